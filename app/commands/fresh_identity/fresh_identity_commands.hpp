// Starting fresh on this computer: the separation journal kept in the keychain,
// the desktop steps the separation coordinator drives (candidate reservation,
// gateway key and first session, presence and native host activation, old-access
// closure with its kept hub receipt, the local switch), the three commands that
// begin, resume and show a separation, and the hub's two read-only inventories.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/shared/host_commands.hpp"
#include "commands/shared/session_clients.hpp"
#include "corvanthel/actor_hub/device_account_operations.hpp"
#include "corvanthel/fresh_identity/separation_coordinator.hpp"
#include "corvanthel/fresh_identity/separation_journal.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

inline constexpr std::string_view fresh_identity_journal_entry =
    "fresh-identity-separation-journal-v1";
inline constexpr std::string_view fresh_identity_closure_receipt_entry =
    "fresh-identity-closure-receipt-v1";
inline constexpr std::string_view fresh_identity_closure_receipt_contract =
    "corvanthel.desktop.fresh-identity-closure-receipt.v1";
inline constexpr std::string_view fresh_identity_presentation_contract =
    "corvanthel.desktop.fresh-identity-presentation.v1";
inline constexpr std::size_t fresh_identity_closure_receipt_max_bytes = 8192;
inline constexpr std::string_view fresh_identity_confirmation = "START FRESH ON THIS DEVICE";

inline constexpr std::string_view fresh_identity_wrong_confirmation =
    "Type the exact fresh-identity confirmation.";
inline constexpr std::string_view fresh_identity_task_failed = "Fresh-identity task failed.";
inline constexpr std::string_view fresh_identity_custody_not_ready =
    "Protected Lantrove custody must be ready before starting fresh.";
inline constexpr std::string_view fresh_identity_existing_operation =
    "Resume the existing fresh-identity operation before starting another.";
inline constexpr std::string_view fresh_identity_randomness_unavailable =
    "Fresh-identity randomness is unavailable.";
inline constexpr std::string_view fresh_identity_nothing_pending =
    "No fresh-identity operation is pending.";
inline constexpr std::string_view fresh_identity_old_credential_unavailable =
    "The old credential is unavailable before access closure completed.";
inline constexpr std::string_view fresh_identity_no_copy =
    "Desktop selected-data copy is not implemented; start-fresh currently supports no-copy only.";
inline constexpr std::string_view fresh_identity_revocation_pending =
    "Actor closed device authority, but Vidudovu revocation delivery is pending. Keep the "
    "candidate and use account recovery before resuming.";
inline constexpr std::string_view closure_receipt_unavailable =
    "Protected closure-receipt storage is unavailable.";
inline constexpr std::string_view closure_receipt_invalid =
    "Protected closure-receipt record is invalid.";
inline constexpr std::string_view closure_receipt_substituted =
    "Protected closure-receipt record is substituted.";
inline constexpr std::string_view closure_receipt_not_durable =
    "Protected closure-receipt write was not durable.";
inline constexpr std::string_view closure_receipt_cleanup_failed =
    "Protected closure-receipt cleanup failed.";
inline constexpr std::string_view closure_not_persisted =
    "Account Service did not persist the exact old-access closure.";
inline constexpr std::string_view fresh_credential_not_selected =
    "Account Service did not select the exact fresh credential.";

inline constexpr std::string_view device_access_closure_operations_path =
    "/actor/desktop/device-account/compromise-operations";

// What a separation reaches: the session sources, the protected host signer and
// activation of this installed copy, and the one clock every run reads.
struct FreshIdentitySources {
    std::shared_ptr<const SessionSources> session;
    HostCommandSources host;
    std::function<rfc3339::Instant()> now;
};

[[nodiscard]] FreshIdentitySources
installed_fresh_identity_sources(std::shared_ptr<const SessionSources> sources);

// The journal's one keychain entry; every write is read back before it counts.
class DesktopFreshIdentityJournalStorage final : public FreshIdentityJournalStorage {
  public:
    explicit DesktopFreshIdentityJournalStorage(CredentialStore store) : store_(std::move(store)) {}
    FreshIdentityJournalResult<std::optional<std::string>> read() override;
    FreshIdentityJournalResult<void> write(const std::string& bytes) override;
    FreshIdentityJournalResult<void> remove() override;

  private:
    CredentialStore store_;
};

// The hub's revocation answer kept between the hub's closure and the account
// service's, so an interrupted closure never asks the hub twice.
struct PendingFreshIdentityClosureReceipt {
    std::string contract{fresh_identity_closure_receipt_contract};
    std::string closure_operation_id;
    std::string old_app_instance_id;
    std::string candidate_app_instance_id;
    ActorLifecycleReceipt lifecycle_receipt;
    bool operator==(const PendingFreshIdentityClosureReceipt&) const = default;
};

// Compact, members in record order; none when a text is not UTF-8.
[[nodiscard]] std::optional<std::string>
write_closure_receipt_text(const PendingFreshIdentityClosureReceipt& receipt);
// At most 8192 bytes, exactly the five members, nothing but white space after.
[[nodiscard]] std::optional<PendingFreshIdentityClosureReceipt>
read_closure_receipt_text(std::string_view text);

[[nodiscard]] SessionResult<void> save_fresh_identity_closure_receipt(
    const CredentialStore& store, std::string_view closure_operation_id,
    std::string_view old_app_instance_id, std::string_view candidate_app_instance_id,
    const DeviceAccountEnrollmentRevocation& revocation);
[[nodiscard]] SessionResult<void>
clear_fresh_identity_closure_receipt(const CredentialStore& store);

// An owner failure of the coordinator carrying `text`.
[[nodiscard]] FreshIdentityCoordinatorError fresh_identity_error(std::string text);

// `prefix` and 36 lower-case hex digits of 18 random bytes.
[[nodiscard]] SessionResult<std::string> random_fresh_identity_id(std::string_view prefix);

// The front end's view of a record.
[[nodiscard]] json::OrderedValue
fresh_identity_presentation(const FreshIdentitySeparationRecord& record);

// Loads the journal, assembles the coordinator and runs (or resumes) it; a
// completed record is cleared before it is returned.
[[nodiscard]] SessionResult<FreshIdentitySeparationRecord>
execute_fresh_identity(const FreshIdentitySources& sources, FreshIdentityJournalStorage& storage,
                       bool resume);
// The same over the command's reads of host keys.
[[nodiscard]] SessionResult<FreshIdentitySeparationRecord>
execute_fresh_identity(const FreshIdentitySources& sources, FreshIdentityJournalStorage& storage,
                       bool resume, signing_host::ProtectedSignerReads& reads);

// The begin work once the phrase was accepted; the caller holds NATIVE_ACCOUNT_CEREMONY.
[[nodiscard]] SessionResult<FreshIdentitySeparationRecord>
begin_fresh_identity(const FreshIdentitySources& sources);
// The stored record, if any.
[[nodiscard]] SessionResult<std::optional<FreshIdentitySeparationRecord>>
fresh_identity_status(const FreshIdentitySources& sources);

// The hub's inventories of the linked account, read under their bounds.
[[nodiscard]] SessionResult<json::OrderedValue>
device_access_closure_operations(const SessionSources&);
[[nodiscard]] SessionResult<json::OrderedValue>
security_dependency_inventory(const SessionSources&);

void bind_fresh_identity_commands(CommandBindings& bindings, FreshIdentitySources sources);

} // namespace corvanthel::app
