// The decrypted content of the device-account vault: the registry and every
// record the service keeps beside it, the audit trail, and the migration
// records. `validate_snapshot` is the one gate every snapshot passes before it
// is written and after it is read: bounds first, then each record's own rule,
// then the references between the collections.
#pragma once

#include "corvanthel/account_service/bootstrap/bootstrap_records.hpp"
#include "corvanthel/account_service/presence/presence_binding.hpp"
#include "corvanthel/account_service/vault/migration_records.hpp"
#include "corvanthel/account_service/vault/registry_record.hpp"
#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/device_account_records/logical_credential_slot.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvanthel::account_service {

struct AuditEvent {
    std::uint64_t sequence = 0;
    std::string event;
    std::string account_ref;
    std::string caller_application_id;
    std::string occurred_at;
    bool operator==(const AuditEvent&) const = default;
};

json::DecodeResult decode_json(const json::Value& value, AuditEvent& out);
bool pull_json(json::PullReader& r, AuditEvent& out);
json::OrderedValue encode_json(const AuditEvent& event);
void write_text(json::TextWriter& w, const AuditEvent& event);

struct VaultSnapshot {
    std::uint16_t schema_version = 0;
    std::uint64_t revision = 0;
    RecordMap<DeviceAccountRecord> accounts;
    RecordMap<BootstrapDelivery> deliveries;
    RecordMap<LocalBootstrapRequest> bootstrap_requests;
    std::vector<AuditEvent> audit;
    RecordMap<std::uint64_t> account_sync_revisions;
    RecordMap<LifecycleCompletion> lifecycle_completions;
    PresenceBindings lantrove_host_presence_bindings;
    RecordMap<FreshIdentityCredentialSlotRecord> fresh_identity_credential_slots;
    std::optional<MigrationJournal> migration;
    std::optional<LegacyLineage> legacy_lineage;
    bool operator==(const VaultSnapshot&) const = default;
};

inline constexpr std::uint16_t vault_schema_version = 3;

// From the parsed vault plaintext; the vault reports any error as VaultUnavailable.
[[nodiscard]] std::expected<VaultSnapshot, json::JsonError> read_snapshot(const json::Value& value);
// Straight from the plaintext, when the pull reader takes it on (see json::PullReader):
// then the same snapshot as parse and read_snapshot give; otherwise nothing.
[[nodiscard]] std::optional<VaultSnapshot> pull_snapshot(std::string_view text);

// Compact JSON, members in declaration order, in a buffer wiped on release.
// Serialization on a writer failure.
[[nodiscard]] std::expected<crypto::SecureBuffer, VaultError>
write_snapshot(const VaultSnapshot& snapshot);

// The first failure in the fixed order of checks, or success. Reads only.
[[nodiscard]] std::expected<void, VaultError> validate_snapshot(const VaultSnapshot& snapshot);

// validate_snapshot for a snapshot as pull_snapshot gave it: the same answer,
// without writing each account's text again to measure it, since the pull
// reader reads no account whose text would exceed its bound.
[[nodiscard]] std::expected<void, VaultError>
validate_pulled_snapshot(const VaultSnapshot& snapshot);

// validate_snapshot, then write_snapshot, with the same answer: the error
// validate_snapshot gives, else the text.
[[nodiscard]] std::expected<crypto::SecureBuffer, VaultError>
checked_snapshot_text(const VaultSnapshot& snapshot);

// The bootstrap gate: the account is aligned, lists the request's source as an
// active instance with an active enrollment host of the request's enrollment,
// and, when it lists the target instance, the first such entry is active and of
// the target application.
[[nodiscard]] bool account_allows_request(const DeviceAccountRecord& account,
                                          const LocalBootstrapRequest& request);

// The grant names the account's space in `accountSpaceId` (a string) and its
// revision in `accountSpaceRevision` (a non-negative integer, never a float).
[[nodiscard]] bool grant_matches_account(const json::Value& grant,
                                         const DeviceAccountRecord& account);

} // namespace corvanthel::account_service
