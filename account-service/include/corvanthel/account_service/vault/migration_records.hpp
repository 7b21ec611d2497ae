// What a migrated legacy vault leaves in the version 3 snapshot: the lineage
// naming the legacy file it came from, and while legacy accounts still wait for
// the actor's signed resynchronisation, the journal listing them as hints.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvanthel/account_service/vault/registry_record.hpp"
#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/foundation/json.hpp"

namespace corvanthel::account_service {

inline constexpr std::string_view migration_journal_contract =
    "corvanthel.desktop.device-account-vault-migration.v1";
inline constexpr std::string_view legacy_lineage_contract =
    "corvanthel.desktop.device-account-vault-lineage.v1";
inline constexpr std::string_view migration_state = "actor_resynchronization_required";

struct MigrationAccountHint {
    std::string device_account_id;
    DisplayRecord display;
    bool selected = false;
    std::string updated_at;
    bool operator==(const MigrationAccountHint&) const = default;
};

struct MigrationJournal {
    std::string contract;
    std::uint16_t source_schema_version = 0;
    std::uint64_t source_revision = 0;
    std::string source_fingerprint;
    std::string state;
    std::vector<MigrationAccountHint> pending_accounts;
    bool operator==(const MigrationJournal&) const = default;
};

struct LegacyLineage {
    std::string contract;
    std::uint16_t source_schema_version = 0;
    std::uint64_t source_revision = 0;
    std::string source_fingerprint;
    bool operator==(const LegacyLineage&) const = default;
};

json::DecodeResult decode_json(const json::Value& value, MigrationAccountHint& out);
json::DecodeResult decode_json(const json::Value& value, MigrationJournal& out);
json::DecodeResult decode_json(const json::Value& value, LegacyLineage& out);
json::OrderedValue encode_json(const MigrationAccountHint& hint);
json::OrderedValue encode_json(const MigrationJournal& journal);
json::OrderedValue encode_json(const LegacyLineage& lineage);
void write_text(json::TextWriter& w, const MigrationAccountHint& hint);
void write_text(json::TextWriter& w, const MigrationJournal& journal);
void write_text(json::TextWriter& w, const LegacyLineage& lineage);

// Selected hints first, then by deviceAccountId in byte order.
void sort_hints(std::vector<MigrationAccountHint>& hints);

// The last checks of the snapshot's validation. `registry_ids` are the keys of
// the snapshot's accounts.
[[nodiscard]] std::expected<void, VaultError>
validate_migration_records(const std::optional<MigrationJournal>& journal,
                           const std::optional<LegacyLineage>& lineage,
                           const std::vector<std::string>& registry_ids);

} // namespace corvanthel::account_service
