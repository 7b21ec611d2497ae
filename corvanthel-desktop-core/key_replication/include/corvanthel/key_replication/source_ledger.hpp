// The source's memory of the transfers it sealed: one keychain item of at most 32
// records, each pending until the target's import receipt comes back with the bundle's
// confirmation secret and accounts for every key sent.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/key_replication/transfer_forms.hpp"
#include "corvanthel/platform/keychain.hpp"

namespace corvanthel::key_replication {

// Service and account together name the keychain item. The target's state uses the same service
// text under a different account, which keeps the two items apart; changing either text here would
// leave a ledger already stored under the old name unfound.
inline constexpr std::string_view source_ledger_service = "com.tessiverde.desktop.corvanthel";
inline constexpr std::string_view source_ledger_account =
    "lantrove-key-replication-source-ledger-v1";
inline constexpr std::string_view source_ledger_contract =
    "corvanthel.desktop.key-replication-source-ledger.v1";
inline constexpr std::size_t source_ledger_limit = 32;
inline constexpr std::size_t receipt_text_limit = 65'536;
// The words are spelled out again in `confirmation_phrase_mismatch`, so a change here must be made
// there too.
inline constexpr std::string_view source_confirmation_phrase = "I VERIFIED THE TARGET IMPORT";

inline constexpr std::string_view ledger_store_unavailable =
    "OS credential store is unavailable for transfer receipts";
inline constexpr std::string_view ledger_store_locked =
    "OS credential store is locked for transfer receipts";
inline constexpr std::string_view stored_ledger_corrupt = "stored transfer receipts are corrupt";
inline constexpr std::string_view stored_ledger_invalid =
    "stored transfer receipt ledger is invalid";
inline constexpr std::string_view ledger_invalid = "transfer receipt ledger is invalid";
inline constexpr std::string_view ledger_not_encoded = "transfer receipts could not be encoded";
inline constexpr std::string_view ledger_store_refused =
    "OS credential store refused transfer receipts";
inline constexpr std::string_view transfer_identity_exists =
    "transfer receipt identity already exists";
inline constexpr std::string_view confirmation_phrase_mismatch =
    "type I VERIFIED THE TARGET IMPORT to confirm replication";
inline constexpr std::string_view receipt_too_large =
    "target import receipt exceeds the size limit";
inline constexpr std::string_view source_receipt_not_found =
    "private-key replication receipt was not found";
inline constexpr std::string_view source_receipt_not_awaiting =
    "private-key replication receipt is not awaiting confirmation";
inline constexpr std::string_view receipt_already_used = "target import receipt was already used";
inline constexpr std::string_view receipt_transfer_mismatch =
    "target import receipt does not match the pending transfer";
inline constexpr std::string_view receipt_keys_uncovered =
    "target import receipt does not cover every replicated key";

// Because constructors are declared, this is not an aggregate: make an empty record and set its
// fields by name.
struct SourceTransferRecord {
    std::string source_receipt_id;
    std::string replication_id;
    std::string bundle_id;
    std::vector<std::string> key_refs;
    bool recovery_seed_protected = false;
    // The value the target can return only after opening the bundle; it comes back as
    // `destination_confirmation_proof` in the import receipt.
    std::string destination_confirmation_secret;
    // Counts only while the record is pending. With an expiry of 12:00 and a cleanup at 13:00, a
    // pending record is dropped, while an active one with the same expiry stays.
    std::string expires_at;
    std::string state;
    // This and the next two fields are optional because a pending transfer has no target receipt
    // or confirmation time to name yet.
    std::optional<std::string> target_import_receipt_id;
    std::optional<std::string> target_import_receipt_sha256;
    std::optional<std::string> confirmed_at;

    // The declared destructor suppresses the implicit moves, so without these defaults a move
    // would quietly become a copy and duplicate the secret. `noexcept` lets the ledger's vector
    // move its records when it grows.
    SourceTransferRecord() = default;
    SourceTransferRecord(const SourceTransferRecord&) = default;
    SourceTransferRecord& operator=(const SourceTransferRecord&) = default;
    SourceTransferRecord(SourceTransferRecord&&) noexcept = default;
    SourceTransferRecord& operator=(SourceTransferRecord&&) noexcept = default;
    // The pending secret is wiped with the record.
    ~SourceTransferRecord();
    bool operator==(const SourceTransferRecord&) const = default;
};

// Needs no destructor of its own: destroying the vector runs each record's, which wipes that
// record's secret.
struct SourceTransferLedger {
    std::string contract;
    std::vector<SourceTransferRecord> records;
    bool operator==(const SourceTransferLedger&) const = default;
};

// Carries neither the secret nor the proof, so it has no wiping destructor. `confirmed` starts out
// true because a refusal is returned as the error of `confirm`, not as a false value here.
struct KeyReplicationSourceConfirmation {
    std::string receipt_id;
    std::string replication_id;
    std::string target_import_receipt_id;
    bool confirmed = true;
    std::string confirmed_at;
};

[[nodiscard]] const json::Record<SourceTransferRecord>& source_record_schema();
[[nodiscard]] const json::Record<SourceTransferLedger>& source_ledger_schema();
[[nodiscard]] const json::Record<KeyReplicationSourceConfirmation>& source_confirmation_schema();
json::DecodeResult decode_json(const json::Value& value, SourceTransferRecord& out);
json::OrderedValue encode_json(const SourceTransferRecord& in);
// Straight to text, so the ledger writes a pending secret without a value tree.
void write_text(json::TextWriter& w, const SourceTransferRecord& in);

[[nodiscard]] bool valid_source_ledger(const SourceTransferLedger& ledger);
// Keeps active records and pending ones that have not expired, in order.
[[nodiscard]] std::vector<SourceTransferRecord>
cleanup_source_ledger(std::vector<SourceTransferRecord> records, rfc3339::Instant now);

// Held from the ledger's read to its write by recording and confirming, so neither
// loses the other's change.
[[nodiscard]] std::mutex& source_ledger_changes();

// The lock comes from a free function and not from a member, so it is not tied to one store
// object. `std::mutex` is not recursive: calling `record` or `confirm` while already holding it
// would deadlock.
class SourceLedgerStore {
  public:
    explicit SourceLedgerStore(std::shared_ptr<platform::Keychain> keychain)
        : keychain_(std::move(keychain)) {}

    // Code that pairs `load` with `save` itself must hold `source_ledger_changes()` across both,
    // or it can overwrite what a concurrent `record` or `confirm` wrote.
    [[nodiscard]] Result<SourceTransferLedger> load() const;
    [[nodiscard]] Result<void> save(const SourceTransferLedger& ledger) const;

    // Take the lock.
    [[nodiscard]] Result<void> record(SourceTransferRecord record, rfc3339::Instant now) const;
    // The three texts share one type, so swapped arguments still compile: first the source's own
    // receipt id, then the target's receipt text, then the typed phrase.
    [[nodiscard]] Result<KeyReplicationSourceConfirmation>
    confirm(std::string_view source_receipt_id, std::string_view receipt_text,
            std::string_view confirmation_text, rfc3339::Instant now) const;

  private:
    // Copies of the store share this keychain. The const methods leave the pointer alone but can
    // still change the stored item.
    std::shared_ptr<platform::Keychain> keychain_;
};

} // namespace corvanthel::key_replication
