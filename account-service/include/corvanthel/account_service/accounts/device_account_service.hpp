// The account service's one state object: the open vault (a VaultSession),
// the trusted application policy, the actor and receipt trust keys and the
// host presence authority. Its operations come in groups, each defined in its
// own source file: accounts (listing, selection, logout, removal and
// account-space coordination), fresh-identity logical credential slots, local
// app bootstrap grants with the actor's account synchronisation, and host
// presence enrollment.
//
// Every operation takes a caller that has already passed the trusted
// application policy: the dispatcher checks it once per request, before any
// operation runs, so the operations (and the ones they call) do not check it
// again. Changes reach disk only through the session's `persist`.
#pragma once

#include "corvanthel/account_service/bootstrap/bootstrap_grants.hpp"
#include "corvanthel/account_service/bootstrap/bootstrap_records.hpp"
#include "corvanthel/account_service/presence/host_presence.hpp"
#include "corvanthel/account_service/requests/ipc_time.hpp"
#include "corvanthel/account_service/vault/trusted_application_policy.hpp"
#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/account_service/vault/vault_file.hpp"
#include "corvanthel/account_service/vault/vault_key_store.hpp"
#include "corvanthel/account_service/vault/vault_session.hpp"
#include "corvanthel/account_service/vault/vault_snapshot.hpp"
#include "corvanthel/device_account_records/logical_credential_slot.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "corvanthel/foundation/product_identity.hpp"
#include <vector>

namespace corvanthel::account_service {

inline constexpr std::string_view main_desktop_application_id = desktop_application_id;

// True when the slot is valid, pending for exactly this candidate, and `at` is
// before its pending expiry.
[[nodiscard]] bool permits_pending_candidate(const FreshIdentityCredentialSlotRecord& slot,
                                             std::string_view candidate, rfc3339::Instant at);

class DeviceAccountService {
  public:
    // Opens the vault session (VaultSession::open), then checks the policy
    // (Unauthorized unless platform and signer identity are identifiers and
    // some application is allowed). Every argument is released on failure,
    // the vault lock included.
    [[nodiscard]] static std::expected<DeviceAccountService, VaultError>
    open_with_actor_sync_presence_and_receipt_policy(
        EncryptedVaultFile vault, std::unique_ptr<VaultCredentialStore> key_store,
        TrustedApplicationPolicy policy, ActorTrustKeys actor_trust_keys,
        std::unique_ptr<FirstNativeLantroveHostPresenceAuthority> presence_authority,
        ActorTrustKeys receipt_trust_keys);

    DeviceAccountService(DeviceAccountService&&) = default;
    DeviceAccountService& operator=(DeviceAccountService&&) = default;

    [[nodiscard]] const VaultSnapshot& working_snapshot() const { return session_.working(); }
    [[nodiscard]] const VaultSnapshot& committed_snapshot() const { return session_.committed(); }
    [[nodiscard]] const TrustedApplicationPolicy& policy() const { return policy_; }

    // The clock request times are judged against; the system clock unless replaced.
    void set_clock(ServiceClock clock) { clock_ = std::move(clock); }
    [[nodiscard]] rfc3339::Instant clock_now() const { return clock_(); }

    // Keys that verify account-synchronisation assertions beside the actor
    // trust keys: the replacement actors of the installed recovery routes, whose
    // records a recovered or moved session brings. Lifecycle receipts stay with
    // the actor trust keys alone.
    void accept_actor_sync_keys(const ActorTrustKeys& keys) {
        actor_sync_keys_.insert(keys.begin(), keys.end());
    }

    // Null when the service was opened without one.
    [[nodiscard]] FirstNativeLantroveHostPresenceAuthority* presence_authority() const {
        return presence_authority_.get();
    }

    // Accounts (account_operations.cpp). Every trusted caller is shown every account.
    [[nodiscard]] std::expected<std::vector<DeviceAccountRecord>, VaultError>
    accounts_for(const VerifiedCaller& caller) const;
    [[nodiscard]] std::expected<std::vector<MigrationAccountHint>, VaultError>
    migration_accounts_for(const VerifiedCaller& caller) const;
    [[nodiscard]] std::expected<void, VaultError> select_account(std::string_view device_account_id,
                                                                 const VerifiedCaller& caller,
                                                                 std::string_view now);
    [[nodiscard]] std::expected<void, VaultError> logout_app(std::string_view device_account_id,
                                                             const VerifiedCaller& caller,
                                                             std::string_view now);
    // The caller with its fresh identity slot's active instance, when it has a slot.
    [[nodiscard]] std::expected<VerifiedCaller, VaultError>
    active_logical_caller(const VerifiedCaller& caller) const;
    [[nodiscard]] std::expected<void, VaultError> remove_account(ActorLifecycleReceipt receipt,
                                                                 const VerifiedCaller& caller,
                                                                 std::string_view now);
    // Revokes the account's requests and deliveries that no longer fit it.
    void reconcile_account_coordination(std::string_view device_account_id);

    // Fresh-identity logical credential slots (fresh_identity_slots.cpp).
    [[nodiscard]] std::expected<FreshIdentityCredentialSlotRecord, VaultError>
    fresh_identity_credential_slot(const VerifiedCaller& caller, std::string_view now) const;
    [[nodiscard]] std::expected<FreshIdentityCredentialSlotRecord, VaultError>
    prepare_fresh_identity_credential_slot(const VerifiedCaller& caller,
                                           std::string_view expected_active_app_instance_id,
                                           std::string_view candidate_app_instance_id,
                                           std::string_view now, std::string_view expires_at);
    [[nodiscard]] std::expected<FreshIdentityCredentialSlotRecord, VaultError>
    close_fresh_identity_old_access(const VerifiedCaller& caller,
                                    std::string_view expected_old_app_instance_id,
                                    std::string_view candidate_app_instance_id,
                                    std::string_view closure_operation_id,
                                    ActorLifecycleReceipt receipt, std::string_view now);
    [[nodiscard]] std::expected<FreshIdentityCredentialSlotRecord, VaultError>
    activate_fresh_identity_credential_slot(const VerifiedCaller& caller,
                                            std::string_view expected_old_app_instance_id,
                                            std::string_view candidate_app_instance_id,
                                            std::string_view closure_operation_id,
                                            std::string_view now);

    // Local app bootstrap and the actor's account synchronisation
    // (bootstrap_grants.cpp): the target asks which path is open and opens a
    // request; the source lists and rejects requests, or records the actor's
    // grant; the target collects the grant.
    [[nodiscard]] std::expected<BootstrapDisposition, VaultError>
    bootstrap_disposition(const VerifiedCaller& caller,
                          std::string_view preferred_source_application_id) const;
    [[nodiscard]] std::expected<LocalBootstrapRequest, VaultError>
    begin_bootstrap(std::string_view device_account_id, std::string_view target_public_key,
                    std::string_view challenge_hash, std::vector<std::string> runtime_families,
                    const VerifiedCaller& caller, std::string_view now,
                    std::string_view expires_at);
    [[nodiscard]] std::expected<std::vector<LocalBootstrapRequest>, VaultError>
    pending_bootstraps(const VerifiedCaller& caller, std::string_view now);
    [[nodiscard]] std::expected<void, VaultError> reject_bootstrap(std::string_view request_id,
                                                                   const VerifiedCaller& caller,
                                                                   std::string_view now);
    [[nodiscard]] std::expected<void, VaultError>
    record_bootstrap_delivery(BootstrapDelivery delivery, const VerifiedCaller& caller);
    [[nodiscard]] std::expected<BootstrapDelivery, VaultError>
    deliver_bootstrap(std::string_view grant_id, const VerifiedCaller& caller,
                      std::string_view now);
    [[nodiscard]] std::expected<BootstrapDelivery, VaultError>
    deliver_ready_bootstrap(const VerifiedCaller& caller, std::string_view now);
    // Checks the actor-signed assertion at the service clock and inserts or
    // replaces the account's registry record. A stored account whose identity
    // the actor states differently is only marked for reconciliation, and that
    // mark is committed before the assertion is refused.
    [[nodiscard]] std::expected<void, VaultError>
    apply_actor_account_sync(ActorAccountSyncAssertion assertion, const VerifiedCaller& caller);

    // Host presence enrollment (presence_operations.cpp).
    // The caller the presence kinds act for: the logical caller when it is that
    // instance, else the instance pending in the caller's own slot at `at`.
    [[nodiscard]] std::expected<VerifiedCaller, VaultError>
    presence_logical_caller(const VerifiedCaller& caller, std::string_view app_instance_id,
                            rfc3339::Instant at) const;
    [[nodiscard]] std::expected<void, VaultError>
    commit_lantrove_host_presence_enrollment(LantroveHostPresenceEnrollmentCommitRequest request,
                                             const VerifiedCaller& presence_caller);
    // The same for a presence caller that may be the verified caller's pending
    // candidate: the installation's presence key is described for the verified
    // caller, as it was when the enrollment was initialized.
    [[nodiscard]] std::expected<void, VaultError>
    commit_lantrove_host_presence_enrollment(LantroveHostPresenceEnrollmentCommitRequest request,
                                             const VerifiedCaller& verified_caller,
                                             const VerifiedCaller& presence_caller);
    [[nodiscard]] std::expected<void, VaultError> revoke_lantrove_host_presence_enrollment(
        LantroveHostPresenceEnrollmentRevocationRequest request,
        const VerifiedCaller& presence_caller);

  private:
    // The snapshot the operations read and change.
    [[nodiscard]] VaultSnapshot& working() { return session_.working(); }
    [[nodiscard]] const VaultSnapshot& working() const { return session_.working(); }

    DeviceAccountService(VaultSession session, TrustedApplicationPolicy policy,
                         ActorTrustKeys actor_trust_keys,
                         std::unique_ptr<FirstNativeLantroveHostPresenceAuthority> presence,
                         ActorTrustKeys receipt_trust_keys);

    [[nodiscard]] std::expected<void, VaultError>
    check_receipt(const ActorLifecycleReceipt& receipt, std::string_view now) const;
    // Stores the validated slot as the caller's and persists it under `event`.
    [[nodiscard]] std::expected<FreshIdentityCredentialSlotRecord, VaultError>
    persist_slot(const FreshIdentityCredentialSlotRecord& slot, std::string_view event,
                 const VerifiedCaller& caller, std::string_view now);

    VaultSession session_;
    TrustedApplicationPolicy policy_;
    ActorTrustKeys actor_trust_keys_;
    ActorTrustKeys actor_sync_keys_;
    std::unique_ptr<FirstNativeLantroveHostPresenceAuthority> presence_authority_;
    ActorTrustKeys receipt_trust_keys_;
    ServiceClock clock_ = system_clock_now;
};

} // namespace corvanthel::account_service
