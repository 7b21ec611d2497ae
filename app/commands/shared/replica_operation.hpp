// The frozen picture every replica command works against: the linked session
// and selected device account, the installed authority binding, the actor hub
// client for that session, the protected host signer and the hub's record of
// this host. It is captured once per command and rechecked before and after
// every step that writes a journal, signs or calls the hub; any difference
// ends the command. Failures are the sentences the front end shows.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/shared/session_clients.hpp"
#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/device_account_records/application_identity.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/gateway_enrollment/request_proof.hpp"
#include "corvanthel/host_presence/protected_host_signer.hpp"
#include "corvanthel/host_presence/replica_signing_context.hpp"
#include "corvanthel/installation_integrity/authority_binding.hpp"
#include "corvanthel/recovery_promotion/recovery_promotion.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"
#include "corvanthel/signing_host/ceremony.hpp"
#include "corvanthel/signing_host/protected_key_witness.hpp"
#include "corvanthel/signing_host/protected_signer.hpp"

namespace corvanthel::app {

inline constexpr std::string_view replica_no_selected_account =
    "Select a registered Device Account before discovering replica bindings.";
inline constexpr std::string_view replica_account_session_stale =
    "Refresh the selected account session before replica discovery.";
inline constexpr std::string_view replica_authority_selection =
    "Replica discovery requires the exact installed authority selection.";
inline constexpr std::string_view replica_service_url_mismatch =
    "Replica discovery requires the exact installed service URL.";
inline constexpr std::string_view replica_discovery_changed =
    "The installed authority or protected host changed during replica discovery.";
inline constexpr std::string_view replica_selected_account_changed =
    "The selected Device Account changed. Refresh before pairing.";
inline constexpr std::string_view replica_role_invalid =
    "Replica binding role must be source or target.";
inline constexpr std::string_view replica_selector_invalid = "Invalid local preparation selector.";
inline constexpr std::string_view contact_host_unreadable =
    "The Lantrove host registration could not be rechecked.";
inline constexpr std::string_view replica_carrier_scope_tag =
    "corvanthel.desktop.replica-carrier-account.v1";

// Where a replica operation reads the installation. Each call reads afresh.
struct ReplicaOperationSources {
    std::shared_ptr<const SessionSources> session;
    signing_host::CeremonySources ceremony;
    signing_host::ProtectedSignerSources signer;
    // The installed authority binding, verified for the running executable.
    std::function<SessionResult<VerifiedAuthorityBinding>()> authority;
    std::function<rfc3339::Instant()> clock = [] { return current_instant(); };
    // Reads the protected host key through the signing helper; the installed
    // signer over `signer` when unset.
    std::function<SessionResult<ProtectedFirstNativeLantroveHostSigner>(
        const DesktopLinkedSession&)>
        read_signer{};
    // The keychain the helper keeps the host key in; the process's own when unset.
    std::function<std::shared_ptr<platform::Keychain>()> keychain{};
    // Ceremony sources made afresh for each command; `ceremony` when unset.
    std::function<signing_host::CeremonySources()> command_ceremony{};
};

// The installed ceremony sources for one command: the caller's identity, as
// the account service verifies this process, is asked for once and kept for
// the command, as nothing in it moves while the command holds the ceremony;
// the linked session is still loaded afresh for that caller, and the account
// list asked for, at every check.
[[nodiscard]] signing_host::CeremonySources
command_ceremony_sources(std::shared_ptr<const SessionSources> session);

// The installed application's files, keychain, account service and helper.
[[nodiscard]] ReplicaOperationSources
installed_replica_operation_sources(std::shared_ptr<const SessionSources> session);

class ReplicaOperation {
  public:
    [[nodiscard]] static SessionResult<ReplicaOperation> capture(ReplicaOperationSources sources);

    // Session, selection, authority binding and host key as captured, and the
    // captured host record still ready for that key; the network is not asked.
    // The key is read through the helper once, at capture; later its keychain
    // item unchanged since that read stands for it, and only an item that
    // cannot be vouched for is read through the helper again.
    [[nodiscard]] SessionResult<void> check_local() const;

    // The hub's signed replica binding for this host in `role`, taken only
    // when the host record fetched afterwards is unchanged.
    [[nodiscard]] SessionResult<ReplicaEnrollmentBinding>
    binding(std::string_view role, std::string_view runtime_family_id,
            std::string_view runtime_network_lane_id) const;

    // Whether a local check has to run first, or one just ran with nothing
    // since (capture ends on one).
    enum class LocalCheck { Run, JustMade };

    // require_selected_account, binding, require_selected_account, with the
    // local checks that would run back to back with nothing between them
    // (the account check's and the binding's own) made once.
    [[nodiscard]] SessionResult<ReplicaEnrollmentBinding>
    binding_for_account(std::string_view device_account_id, std::string_view role,
                        std::string_view runtime_family_id,
                        std::string_view runtime_network_lane_id,
                        LocalCheck first = LocalCheck::Run) const;

    // The signing context against a fresh host record and authority binding.
    [[nodiscard]] SessionResult<ReplicaSigningContext>
    replica_signing_context(const ReplicaEnrollmentBinding& binding) const;

    // The contact commands' recheck: the local recheck around a fresh host
    // record, which must be the captured one, ready and holding the protected
    // key, under an unchanged installed authority binding.
    [[nodiscard]] SessionResult<void> check_contact_host() const;

    // 64 lower-case hex digits naming this account's carrier folders; it
    // depends only on the actor authority and the app instance's identity.
    [[nodiscard]] std::string carrier_scope() const;

    // check_local, then `device_account_id` is the selected account.
    [[nodiscard]] SessionResult<void>
    require_selected_account(std::string_view device_account_id) const;

    // The captured selection is `device_account_id`; nothing is read, so only
    // right after a local check does it stand for require_selected_account.
    [[nodiscard]] bool selected_account_is(std::string_view device_account_id) const;

    [[nodiscard]] VerifiedApplicationIdentity verified_identity() const;

    // What a recovery takeover under `authority_realm_id` must name: this
    // principal and registration, the hub's device for this host as the
    // recovery authority, and the protected host key.
    [[nodiscard]] recovery_promotion::RecoveryPromotionExpectation
    recovery_expectation(std::string_view authority_realm_id) const;

    [[nodiscard]] const signing_host::Ceremony& ceremony() const { return ceremony_; }
    [[nodiscard]] const VerifiedAuthorityBinding& authority() const { return authority_; }
    [[nodiscard]] const ActorBrokerClient& client() const { return client_; }
    [[nodiscard]] const ActorAppContext& context() const { return client_.context(); }
    [[nodiscard]] const Url& actor_url() const { return actor_url_; }
    [[nodiscard]] const ProtectedFirstNativeLantroveHostSigner& signer() const { return signer_; }
    [[nodiscard]] const NativeHostState& host() const { return host_; }
    [[nodiscard]] const std::shared_ptr<VidudovuDesktopLantroveGatewayProofProvider>&
    proof_provider() const {
        return proof_provider_;
    }
    [[nodiscard]] rfc3339::Instant now() const { return sources_.clock(); }

  private:
    ReplicaOperation(ReplicaOperationSources sources, signing_host::Ceremony ceremony,
                     VerifiedAuthorityBinding authority, ActorBrokerClient client, Url actor_url,
                     ProtectedFirstNativeLantroveHostSigner signer, NativeHostState host,
                     std::shared_ptr<VidudovuDesktopLantroveGatewayProofProvider> proof_provider,
                     signing_host::ProtectedKeyWitness key_item);

    struct HostKey {
        std::string public_key;
        std::string key_ref;
    };
    // The host key as it stands now, behind the installation's checks: the
    // captured signer's while they name its helper and key and its item is
    // unchanged, else the helper's fresh read.
    [[nodiscard]] SessionResult<HostKey> key_now() const;

    // A fresh host record, compared with the captured one between two local checks.
    [[nodiscard]] SessionResult<NativeHostState> fresh_host() const;

    // The binding's hub exchange and host recheck, right after a local check.
    [[nodiscard]] SessionResult<ReplicaEnrollmentBinding>
    binding_after_check(std::string_view role, std::string_view runtime_family_id,
                        std::string_view runtime_network_lane_id) const;

    ReplicaOperationSources sources_;
    signing_host::Ceremony ceremony_;
    VerifiedAuthorityBinding authority_;
    ActorBrokerClient client_;
    Url actor_url_;
    ProtectedFirstNativeLantroveHostSigner signer_;
    NativeHostState host_;
    std::shared_ptr<VidudovuDesktopLantroveGatewayProofProvider> proof_provider_;
    signing_host::ProtectedKeyWitness key_item_;
};

// The configured service URL is exactly the installed one, both serialised.
[[nodiscard]] SessionResult<void> require_replica_service_url(const Url& configured,
                                                              std::string_view expected);

// "sha256:" and 64 lower-case hex digits.
[[nodiscard]] SessionResult<void> validate_preparation_selector(std::string_view selector);

// Nothing moved between two looks at the authority, the host key and the
// hub's host record, the later record is ready and binds the later key.
[[nodiscard]] SessionResult<void>
require_replica_discovery_unchanged(bool authority_unchanged, std::string_view before_key,
                                    std::string_view before_key_ref, std::string_view after_key,
                                    std::string_view after_key_ref, const NativeHostState& before,
                                    const NativeHostState& after);

// The scope digest of the six values, in the order the digest takes them.
[[nodiscard]] std::string replica_carrier_scope(std::string_view actor_realm_id,
                                                std::string_view actor_runtime_id,
                                                std::string_view actor_base_url,
                                                const ActorAppContext& context);

} // namespace corvanthel::app
