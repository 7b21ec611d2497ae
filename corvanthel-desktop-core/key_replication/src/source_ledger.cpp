/*
 * Keeps the sending side's transfers as one JSON document in the platform keychain. A transfer
 * starts as a pending record that holds a confirmation secret, and it turns active when an import
 * receipt from the receiving device brings that same secret back. Adding and confirming follow one
 * path under a shared mutex: load and check the document, drop expired pending records, edit the
 * copy in memory, then check and save the whole document again. Loading and saving do not take the
 * mutex themselves, so code that pairs them must hold it across both.
 */
#include "corvanthel/key_replication/source_ledger.hpp"

#include <set>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/key_replication/import_receipt.hpp"

namespace corvanthel::key_replication {
namespace {

// The two states have opposite shapes: a pending record has its secret and none of the three
// confirmation fields, an active one has all three and an empty secret. Any other state string
// fails at the end.
bool ledger_record_valid(const SourceTransferRecord& r) {
    if (!rfc3339::parse(r.expires_at)) {
        return false;
    }
    if (!opaque_id(r.source_receipt_id, "krrc_", 8) || !opaque_id(r.replication_id, "krt_", 8) ||
        !opaque_id(r.bundle_id, "pkb_", 8)) {
        return false;
    }
    // The set collapses repeats, so refs a, a, b give size 2 against 3 and the record is refused.
    // The views point into r and must not outlive it.
    const std::set<std::string_view> refs(r.key_refs.begin(), r.key_refs.end());
    if (refs.size() != r.key_refs.size() || refs.contains("")) {
        return false;
    }
    // A transfer has to carry something: an empty key list is accepted only when the recovery seed
    // is included.
    if (r.key_refs.empty() && !r.recovery_seed_protected) {
        return false;
    }
    if (r.state == "pending") {
        return opaque_id(r.destination_confirmation_secret, "kcp_", 16) &&
               !r.target_import_receipt_id && !r.target_import_receipt_sha256 && !r.confirmed_at;
    }
    if (r.state == "active") {
        if (!r.target_import_receipt_id || !opaque_id(*r.target_import_receipt_id, "kir_", 8) ||
            !r.destination_confirmation_secret.empty() || !r.target_import_receipt_sha256 ||
            !sha256_ref(*r.target_import_receipt_sha256) || !r.confirmed_at) {
            return false;
        }
        // The expiry can be dereferenced unchecked because the same string was parsed at the top.
        // A confirmation at exactly the expiry instant still counts.
        const auto confirmed = rfc3339::parse(*r.confirmed_at);
        const auto expires = rfc3339::parse(r.expires_at);
        return confirmed && confirmed->instant <= expires->instant;
    }
    return false;
}

// Any other effect fails for a record with the seed, including the "conflict_preserve_target" that
// the importing side refuses.
bool seed_effect_fits(const SourceTransferRecord& record, std::string_view effect) {
    if (record.recovery_seed_protected) {
        return effect == "install_missing" || effect == "already_present";
    }
    return effect == "not_included";
}

} // namespace

// Every record wipes its own secret when destroyed, so a ledger abandoned by an early return needs
// no extra cleanup.
SourceTransferRecord::~SourceTransferRecord() {
    crypto::wipe(destination_confirmation_secret);
}

// These strings are the keys of the stored JSON, so renaming one changes the format of ledgers
// already in the keychain. The last three are optional because a pending record has no values for
// them.
const json::Record<SourceTransferRecord>& source_record_schema() {
    static const auto record = [] {
        using R = SourceTransferRecord;
        json::Record<R> r("SourceTransferRecord");
        r.field("sourceReceiptId", &R::source_receipt_id)
            .field("replicationId", &R::replication_id)
            .field("bundleId", &R::bundle_id)
            .field("keyRefs", &R::key_refs)
            .field("recoverySeedProtected", &R::recovery_seed_protected)
            .field("destinationConfirmationSecret", &R::destination_confirmation_secret)
            .field("expiresAt", &R::expires_at)
            .field("state", &R::state)
            .field_optional("targetImportReceiptId", &R::target_import_receipt_id)
            .field_optional("targetImportReceiptSha256", &R::target_import_receipt_sha256)
            .field_optional("confirmedAt", &R::confirmed_at);
        return r;
    }();
    return record;
}

const json::Record<SourceTransferLedger>& source_ledger_schema() {
    static const auto record = [] {
        using L = SourceTransferLedger;
        json::Record<L> r("SourceTransferLedger");
        r.field("contract", &L::contract).field("records", &L::records);
        return r;
    }();
    return record;
}

const json::Record<KeyReplicationSourceConfirmation>& source_confirmation_schema() {
    static const auto record = [] {
        using C = KeyReplicationSourceConfirmation;
        json::Record<C> r("KeyReplicationSourceConfirmation");
        r.field("receiptId", &C::receipt_id)
            .field("replicationId", &C::replication_id)
            .field("targetImportReceiptId", &C::target_import_receipt_id)
            .field("confirmed", &C::confirmed)
            .field("confirmedAt", &C::confirmed_at);
        return r;
    }();
    return record;
}

// This and the two functions below all go through the one record schema, so reading, tree encoding
// and text writing cannot drift apart in their field lists.
json::DecodeResult decode_json(const json::Value& value, SourceTransferRecord& out) {
    return source_record_schema().read_into(value, out);
}
json::OrderedValue encode_json(const SourceTransferRecord& in) {
    return source_record_schema().write(in);
}
void write_text(json::TextWriter& w, const SourceTransferRecord& in) {
    source_record_schema().write_to(w, in);
}

// Runs after each load from existing text and before each write, so a broken ledger is neither
// used nor stored. Beyond the single records it requires that no two share a source receipt id or
// a replication id.
bool valid_source_ledger(const SourceTransferLedger& ledger) {
    if (ledger.contract != source_ledger_contract || ledger.records.size() > source_ledger_limit) {
        return false;
    }
    std::set<std::string_view> receipts;
    std::set<std::string_view> replications;
    std::set<std::string_view> target_receipts;
    for (const SourceTransferRecord& r : ledger.records) {
        if (!ledger_record_valid(r)) {
            return false;
        }
        if (!receipts.insert(r.source_receipt_id).second ||
            !replications.insert(r.replication_id).second) {
            return false;
        }
        // One import receipt may confirm only one transfer. The dereference relies on
        // ledger_record_valid having required the id for active records.
        if (r.state == "active" && !target_receipts.insert(*r.target_import_receipt_id).second) {
            return false;
        }
    }
    return true;
}

// Active records stay however old they are. Others stay only while now is strictly before the
// expiry, so one expiring at 12:00:00 is dropped at 12:00:00, as is one whose expiry does not
// parse. The order is preserved, which the trimming in record() depends on.
std::vector<SourceTransferRecord> cleanup_source_ledger(std::vector<SourceTransferRecord> records,
                                                        rfc3339::Instant now) {
    std::vector<SourceTransferRecord> kept;
    kept.reserve(records.size());
    for (SourceTransferRecord& r : records) {
        const auto expires = rfc3339::parse(r.expires_at);
        if (r.state == "active" || (expires && now < expires->instant)) {
            kept.push_back(std::move(r));
        }
    }
    return kept;
}

// One mutex for the whole process, created on first use. It is not recursive, so a thread holding
// it must not call record() or confirm(), which would lock it again.
std::mutex& source_ledger_changes() {
    static std::mutex lock;
    return lock;
}

Result<SourceTransferLedger> SourceLedgerStore::load() const {
    if (!keychain_) {
        return failure(ledger_store_unavailable);
    }
    auto text = keychain_->get(source_ledger_service, source_ledger_account);
    if (!text) {
        // No entry yet means an empty ledger, not an error. The contract is filled in because
        // save() would refuse a ledger without it.
        if (text.error().code == platform::KeychainError::Missing) {
            return SourceTransferLedger{.contract = std::string(source_ledger_contract),
                                        .records = {}};
        }
        if (text.error().code == platform::KeychainError::InvalidName) {
            return failure(ledger_store_unavailable);
        }
        return failure(ledger_store_locked);
    }
    // Its records wipe their secrets themselves, read in full or not.
    auto ledger =
        source_ledger_schema().read_secret_text(text->view(), [](SourceTransferLedger&) {});
    // Text that cannot be decoded and text that decodes but breaks the ledger rules get separate
    // errors, and neither is replaced by an empty ledger.
    if (!ledger) {
        return failure(stored_ledger_corrupt);
    }
    if (!valid_source_ledger(*ledger)) {
        return failure(stored_ledger_invalid);
    }
    return std::move(*ledger);
}

// Replaces the whole stored document. Checking and encoding come first, so a ledger that fails
// either never reaches the keychain.
Result<void> SourceLedgerStore::save(const SourceTransferLedger& ledger) const {
    if (!valid_source_ledger(ledger)) {
        return failure(ledger_invalid);
    }
    // Written straight into a wiping buffer: a tree of the records would copy
    // each pending secret as its members grow.
    auto text = written_text(source_ledger_schema(), ledger);
    if (!text) {
        return failure(ledger_not_encoded);
    }
    if (!keychain_) {
        return failure(ledger_store_unavailable);
    }
    auto stored = keychain_->set(source_ledger_service, source_ledger_account,
                                 crypto::bytes_of(text->view()));
    if (!stored) {
        if (stored.error().code == platform::KeychainError::InvalidName) {
            return failure(ledger_store_unavailable);
        }
        return failure(ledger_store_refused);
    }
    return {};
}

// Adds one transfer. The new record's own fields are checked only by the final save(), which then
// refuses the whole ledger and writes nothing.
Result<void> SourceLedgerStore::record(SourceTransferRecord record, rfc3339::Instant now) const {
    const std::lock_guard hold(source_ledger_changes());
    auto ledger = load();
    if (!ledger) {
        return std::unexpected(ledger.error());
    }
    // Expired pending records go first, so their ids no longer block a new transfer and they take
    // up no room under the limit.
    ledger->records = cleanup_source_ledger(std::move(ledger->records), now);
    for (const SourceTransferRecord& r : ledger->records) {
        if (r.source_receipt_id == record.source_receipt_id ||
            r.replication_id == record.replication_id) {
            return failure(transfer_identity_exists);
        }
    }
    ledger->records.push_back(std::move(record));
    // New records go to the back, so the front is the oldest, whatever its state. load() refuses
    // more than the limit, so a full ledger reaches limit + 1 here and loses one record.
    while (ledger->records.size() > source_ledger_limit) {
        ledger->records.erase(ledger->records.begin());
    }
    return save(*ledger);
}

// Turns a pending record active on the strength of the target's import receipt. Repeating the call
// with the same receipt succeeds again and returns the first confirmation time. The phrase, size
// and parsing checks need no ledger and run before the lock is taken.
Result<KeyReplicationSourceConfirmation>
SourceLedgerStore::confirm(std::string_view source_receipt_id, std::string_view receipt_text,
                           std::string_view confirmation_text, rfc3339::Instant now) const {
    if (confirmation_text != source_confirmation_phrase) {
        return failure(confirmation_phrase_mismatch);
    }
    if (receipt_text.size() > receipt_text_limit) {
        return failure(receipt_too_large);
    }
    auto receipt = read_import_receipt_text(receipt_text);
    if (!receipt) {
        return failure(receipt_invalid);
    }

    const std::lock_guard hold(source_ledger_changes());
    auto ledger = load();
    if (!ledger) {
        return std::unexpected(ledger.error());
    }
    if (auto valid = validate_import_receipt(*receipt, now); !valid) {
        return std::unexpected(valid.error());
    }
    auto canonical = import_receipt_text(*receipt);
    if (!canonical) {
        return failure(metadata_not_encoded);
    }
    // The digest covers the receipt as encoded again here, not the text handed in, so it depends
    // on the parsed fields alone and a repeated confirmation can match it.
    const std::string digest = sha256_ref_of(crypto::bytes_of(canonical->view()));
    // This has to precede the search: it moves the records into a new vector, which would leave an
    // earlier iterator or reference dangling.
    ledger->records = cleanup_source_ledger(std::move(ledger->records), now);

    auto found = std::ranges::find(ledger->records, source_receipt_id,
                                   &SourceTransferRecord::source_receipt_id);
    if (found == ledger->records.end()) {
        return failure(source_receipt_not_found);
    }
    SourceTransferRecord& record = *found;
    // Already confirmed: only the same receipt id with the same digest passes, and the stored
    // fields stay untouched.
    if (record.state == "active") {
        if (record.target_import_receipt_id != receipt->receipt_id ||
            record.target_import_receipt_sha256 != digest) {
            return failure(source_receipt_not_awaiting);
        }
    } else {
        // The uniqueness check in save() would also stop a reused receipt, but only with the
        // general ledger_invalid error.
        for (const SourceTransferRecord& other : ledger->records) {
            if (&other != &record && other.target_import_receipt_id == receipt->receipt_id) {
                return failure(receipt_already_used);
            }
        }
        // The proof is the secret itself, returned by the target. The constant-time comparison
        // keeps its duration from showing how much of a wrong value matched.
        if (receipt->bundle_id != record.bundle_id ||
            !crypto::constant_time_equal(
                crypto::bytes_of(receipt->destination_confirmation_proof),
                crypto::bytes_of(record.destination_confirmation_secret))) {
            return failure(receipt_transfer_mismatch);
        }
        // Added and skipped keys together must equal the keys sent. With a, b, c sent, added a and
        // skipped b, c passes, while a missing c or an extra d fails.
        std::set<std::string_view> covered(receipt->added_key_refs.begin(),
                                           receipt->added_key_refs.end());
        covered.insert(receipt->skipped_key_refs.begin(), receipt->skipped_key_refs.end());
        const std::set<std::string_view> sent(record.key_refs.begin(), record.key_refs.end());
        if (covered != sent || !seed_effect_fits(record, receipt->seed_effect)) {
            return failure(receipt_keys_uncovered);
        }
        // These changes belong together, since ledger_record_valid refuses an active record that
        // lacks a field or still has a secret. The wipe comes before clear(), which only resets
        // the length and may leave the bytes in the buffer.
        record.state = "active";
        record.target_import_receipt_id = receipt->receipt_id;
        record.target_import_receipt_sha256 = digest;
        record.confirmed_at = format_time(now);
        crypto::wipe(record.destination_confirmation_secret);
        record.destination_confirmation_secret.clear();
    }
    KeyReplicationSourceConfirmation answer{
        .receipt_id = std::string(source_receipt_id),
        .replication_id = record.replication_id,
        .target_import_receipt_id = receipt->receipt_id,
        .confirmed = true,
        .confirmed_at = *record.confirmed_at,
    };
    // The answer is returned only after the save succeeds, so no caller is told of a confirmation
    // that was not stored.
    if (auto saved = save(*ledger); !saved) {
        return std::unexpected(saved.error());
    }
    return answer;
}

} // namespace corvanthel::key_replication
