/*
 * Maps the migration journal, its account hints and the legacy lineage to and from JSON, and
 * checks stored records for consistency. Each record type has one field table, and its decoder,
 * tree encoder and text writer share that table, so the three agree on member names. Decoding
 * applies none of the rules in validate_migration_records, so a caller has to run that check on
 * the decoded records. It compares the journal with the lineage and then with the ids already in
 * the registry.
 */
#include "corvanthel/account_service/vault/migration_records.hpp"

#include <algorithm>
#include <set>

#include "corvanthel/account_service/values/service_values.hpp"

namespace corvanthel::account_service {

namespace {

// Built on the first call and reused afterwards; C++ makes that first initialization thread-safe.
// The quoted names are the JSON member names, so renaming one changes both what is read and what
// is written.
const json::Record<MigrationAccountHint>& hint_schema() {
    static const auto schema =
        json::Record<MigrationAccountHint>("MigrationAccountHint")
            .field("deviceAccountId", &MigrationAccountHint::device_account_id)
            .field("display", &MigrationAccountHint::display)
            .field("selected", &MigrationAccountHint::selected)
            .field("updatedAt", &MigrationAccountHint::updated_at);
    return schema;
}

const json::Record<MigrationJournal>& journal_schema() {
    static const auto schema =
        json::Record<MigrationJournal>("MigrationJournal")
            .field("contract", &MigrationJournal::contract)
            .field("sourceSchemaVersion", &MigrationJournal::source_schema_version)
            .field("sourceRevision", &MigrationJournal::source_revision)
            .field("sourceFingerprint", &MigrationJournal::source_fingerprint)
            .field("state", &MigrationJournal::state)
            .field("pendingAccounts", &MigrationJournal::pending_accounts);
    return schema;
}

const json::Record<LegacyLineage>& lineage_schema() {
    static const auto schema =
        json::Record<LegacyLineage>("LegacyLineage")
            .field("contract", &LegacyLineage::contract)
            .field("sourceSchemaVersion", &LegacyLineage::source_schema_version)
            .field("sourceRevision", &LegacyLineage::source_revision)
            .field("sourceFingerprint", &LegacyLineage::source_fingerprint);
    return schema;
}

// The limits count bytes, not characters: a label of 40 two-byte UTF-8 characters is exactly 80
// and still fits. An empty detail passes, an empty label does not.
bool display_in_bounds(const DisplayRecord& display) {
    return !display.label.empty() && display.label.size() <= 80 && display.detail.size() <= 120;
}

} // namespace

json::DecodeResult decode_json(const json::Value& value, MigrationAccountHint& out) {
    return hint_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, MigrationJournal& out) {
    return journal_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, LegacyLineage& out) {
    return lineage_schema().read_into(value, out);
}
json::OrderedValue encode_json(const MigrationAccountHint& hint) {
    return hint_schema().write(hint);
}
json::OrderedValue encode_json(const MigrationJournal& journal) {
    return journal_schema().write(journal);
}
json::OrderedValue encode_json(const LegacyLineage& lineage) {
    return lineage_schema().write(lineage);
}
void write_text(json::TextWriter& w, const MigrationAccountHint& hint) {
    hint_schema().write_to(w, hint);
}
void write_text(json::TextWriter& w, const MigrationJournal& journal) {
    journal_schema().write_to(w, journal);
}
void write_text(json::TextWriter& w, const LegacyLineage& lineage) {
    lineage_schema().write_to(w, lineage);
}

// Selected hints come first, then ids in byte order: with "b" selected, the ids c, a, b end up as
// b, a, c. Hints equal in both keys may land in either order, since std::sort is not stable.
void sort_hints(std::vector<MigrationAccountHint>& hints) {
    std::sort(hints.begin(), hints.end(), [](const auto& a, const auto& b) {
        if (a.selected != b.selected) {
            return a.selected;
        }
        return a.device_account_id < b.device_account_id;
    });
}

// A lineage may stand without a journal, but a journal is refused without a lineage. With neither
// present the records are valid.
std::expected<void, VaultError>
validate_migration_records(const std::optional<MigrationJournal>& journal,
                           const std::optional<LegacyLineage>& lineage,
                           const std::vector<std::string>& registry_ids) {
    if (lineage) {
        if (lineage->contract != legacy_lineage_contract || lineage->source_schema_version != 2 ||
            !is_sha256_hex(lineage->source_fingerprint)) {
            return std::unexpected(VaultError::invalid_record("legacy vault lineage"));
        }
    }
    if (!journal) {
        return {};
    }
    auto bad = [] {
        return std::unexpected(VaultError::invalid_record("vault migration journal"));
    };
    if (journal->contract != migration_journal_contract || journal->source_schema_version != 2 ||
        !is_sha256_hex(journal->source_fingerprint)) {
        return bad();
    }
    // The journal must name the same source as the lineage in version, revision and fingerprint.
    // Testing for a missing lineage first keeps the dereferences after it valid.
    if (!lineage || lineage->source_schema_version != journal->source_schema_version ||
        lineage->source_revision != journal->source_revision ||
        lineage->source_fingerprint != journal->source_fingerprint) {
        return bad();
    }
    if (journal->state != migration_state) {
        return bad();
    }
    // A journal with nothing pending is refused, so a finished migration must be stored with no
    // journal at all.
    if (journal->pending_accounts.empty() || journal->pending_accounts.size() > 32) {
        return bad();
    }
    std::set<std::string> seen;
    const std::set<std::string> registry(registry_ids.begin(), registry_ids.end());
    // An account may not be both registered and pending, nor pending twice. The insert comes last
    // in the condition, and its result is false when an earlier hint had the same id.
    for (const MigrationAccountHint& hint : journal->pending_accounts) {
        if (!identifier(hint.device_account_id) || !display_in_bounds(hint.display) ||
            !timestamp(hint.updated_at) || registry.contains(hint.device_account_id) ||
            !seen.insert(hint.device_account_id).second) {
            return bad();
        }
    }
    // Registered and pending accounts share one limit of 32: 20 with 12 pass, while 20 with 13
    // fail although each list fits by itself.
    if (registry_ids.size() + journal->pending_accounts.size() > 32) {
        return std::unexpected(VaultError::invalid_record("bounded vault migration"));
    }
    return {};
}

} // namespace corvanthel::account_service
