// What every session command starts from: which application this process is
// (as the account service established it), the stored linked session, the
// authorities that session may use, and freshly built clients for them. Each
// call reads its inputs again; nothing is cached between commands.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanthel/account_service_client/account_service_client.hpp"
#include "corvanthel/account_service_client/account_service_read_sharing.hpp"
#include "corvanthel/account_service_client/account_service_transport.hpp"
#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/device_account_records/application_identity.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/gateway_enrollment/request_proof.hpp"
#include "corvanthel/installation_integrity/authority_binding.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/linked_session/vidudovu_account_client.hpp"

namespace corvanthel::app {

inline constexpr std::string_view vidudovu_selector = "CORVANTHEL_VIDUDOVU_URL";
inline constexpr std::string_view actor_hub_selector = "CORVANTHEL_ACTOR_HUB_URL";
inline constexpr std::string_view sibling_application_id = "com.tessiverde.desktop.palavorin";

// The retained route of a completed authority transition, as far as the
// session clients read it.
struct AuthorityTransitionRoute {
    std::string old_actor_origin;
    std::string new_actor_origin;
    // The route names the session's actor origin, registration and runtime as
    // the replacement.
    bool matches_replacement = false;
};

class CommandCaller;

// Where the session clients read the installation from. The installed form
// reads the real files, keychain and socket; tests hand in their own.
class SessionSources {
  public:
    virtual ~SessionSources() = default;
    [[nodiscard]] virtual std::expected<VerifiedAuthorityBinding, std::string>
    authority_binding() const = 0;
    // The service's URL from the signed network bootstrap, or the expected
    // origin when none is installed.
    [[nodiscard]] virtual std::expected<Url, std::string>
    discovered_service_url(std::string_view service, std::string_view expected_origin) const = 0;
    [[nodiscard]] virtual std::expected<std::shared_ptr<AccountServiceTransport>, std::string>
    account_service_transport() const = 0;
    [[nodiscard]] virtual std::expected<std::optional<AuthorityTransitionRoute>, std::string>
    transition_route(const DesktopLinkedSession& session) const = 0;
    [[nodiscard]] virtual CredentialStore store() const = 0;
    // The stored session that may be renewed; its expiry is not looked at.
    [[nodiscard]] virtual std::expected<DesktopLinkedSession, DesktopCoreError>
    stored_refreshable_session(std::string_view app_instance_id,
                               const VerifiedApplicationIdentity& identity) const = 0;
    // Renews the session with vidudovu and stores the renewed credential.
    [[nodiscard]] virtual std::expected<void, DesktopCoreError>
    renew_session(const Url& vidudovu_url, const DesktopLinkedSession& session,
                  const DeviceAccountClient& accounts) const = 0;
    // Local services and tests replace the system roots.
    [[nodiscard]] virtual TrustRoots trust() const { return {}; }
    // Where identical reads in flight at once share one request; none sends each.
    [[nodiscard]] virtual std::shared_ptr<AccountServiceReadSharing> account_reads() const {
        return nullptr;
    }
    // The same for the hub's host-state reads.
    [[nodiscard]] virtual std::shared_ptr<ActorHubReadSharing> hub_reads() const { return nullptr; }
    // Where one command keeps the caller it was told; none asks each time.
    [[nodiscard]] virtual CommandCaller* command_caller() const { return nullptr; }
};

// The sources of the installed application.
[[nodiscard]] std::shared_ptr<const SessionSources> installed_session_sources();

// `sources` as one command sees them: the protocol is agreed once, and the
// caller the account service names is asked once and kept until the command
// sends the service a request that may change something (a fresh identity's
// switch names another caller). The authority binding is read each time: a
// ceremony's check looks for an authority changed under it. Every request
// still goes over its own connection.
[[nodiscard]] std::shared_ptr<const SessionSources>
one_command_sources(std::shared_ptr<const SessionSources> sources);

struct InstalledSessionAuthority {
    Url actor_base_url;
    Url vidudovu_base_url;
    std::string actor_realm;
};

template <class T> using SessionResult = std::expected<T, std::string>;

[[nodiscard]] SessionResult<Url> configured_url(const SessionSources& sources,
                                                std::string_view selector);
[[nodiscard]] SessionResult<std::string> configured_actor_realm(const SessionSources& sources);
[[nodiscard]] std::string stable_device_id(std::string_view value);
[[nodiscard]] SessionResult<DeviceAccountClient> account_service(const SessionSources& sources);
// account_service, then the protocol negotiation.
[[nodiscard]] SessionResult<DeviceAccountClient>
negotiated_account_service(const SessionSources& sources);
// A negotiated account service client and the caller as that service
// established it.
struct AccountServiceCaller {
    DeviceAccountClient service;
    LocalApplicationIdentity caller;
};
[[nodiscard]] SessionResult<AccountServiceCaller>
account_service_caller(const SessionSources& sources);

// The caller one command was told, until the command changes something at the service.
class CommandCaller {
  public:
    // The kept caller, with the count of changes it was read after.
    [[nodiscard]] std::pair<std::optional<AccountServiceCaller>, std::uint64_t> kept() const;
    // Keeps `caller` unless the command changed something since `changes`.
    void keep(const AccountServiceCaller& caller, std::uint64_t changes);
    // The command sent a request that may change what the service answers.
    void changed();
    // The protocol was agreed within the command; no change of the command's undoes that.
    [[nodiscard]] bool negotiated() const;
    void negotiated_now();
    // A later command goes on with what an earlier one captured: it asks everything again.
    void next_command();

  private:
    mutable std::mutex mutex_;
    std::optional<AccountServiceCaller> caller_;
    std::uint64_t changes_ = 0;
    bool negotiated_ = false;
};
// The account service's device accounts; failures as their display text.
[[nodiscard]] SessionResult<std::vector<DeviceAccountSummary>>
listed_accounts(const DeviceAccountClient& service);
[[nodiscard]] SessionResult<LocalApplicationIdentity>
local_application_identity(const SessionSources& sources);
[[nodiscard]] SessionResult<VerifiedApplicationIdentity>
verified_identity(const LocalApplicationIdentity& identity);
// local_application_identity, then verified_identity; `local` keeps the first.
[[nodiscard]] SessionResult<VerifiedApplicationIdentity>
verified_local_identity(const SessionSources& sources, LocalApplicationIdentity& local);
[[nodiscard]] SessionResult<DesktopLinkedSession> linked_session(const SessionSources& sources);
[[nodiscard]] SessionResult<DesktopLinkedSession>
refreshable_native_session(const SessionSources& sources);
// The account API client of the stored linked session.
[[nodiscard]] SessionResult<DesktopVidudovuAccountClient>
vidudovu_account_client(const SessionSources& sources);
// This installation's verified identity and its gateway enrollment, whose key is
// created on first use.
struct EnrolledInstallation {
    LocalApplicationIdentity local;
    VerifiedApplicationIdentity verified;
    DesktopLantroveGatewayEnrollment enrollment;
};
[[nodiscard]] SessionResult<EnrolledInstallation>
enrolled_installation(const SessionSources& sources);
// enrolled_installation's enrollment alone.
[[nodiscard]] SessionResult<DesktopLantroveGatewayEnrollment>
remote_enrollment_installation(const SessionSources& sources);
[[nodiscard]] SessionResult<InstalledSessionAuthority>
installed_session_authority(const SessionSources& sources, const DesktopLinkedSession& session);
[[nodiscard]] SessionResult<ActorBrokerClient>
client_for_session(const SessionSources& sources, const DesktopLinkedSession& session);
[[nodiscard]] SessionResult<ActorBrokerClient> client(const SessionSources& sources);
// The request-proof provider of this app instance for the vidudovu URL, its
// presence assertions answered by the account service; one shared object.
[[nodiscard]] SessionResult<std::shared_ptr<VidudovuDesktopLantroveGatewayProofProvider>>
shared_proof_provider(const SessionSources& sources, const Url& vidudovu_url,
                      std::string_view app_instance_id);

// The display text of a core error, as the front end is given it: behind the
// passing lead where the service did not answer.
[[nodiscard]] std::string error_text(const DesktopCoreError& error);

// A core result with its error as display text.
template <class T>
[[nodiscard]] SessionResult<T> as_session_result(std::expected<T, DesktopCoreError> result) {
    if (!result) {
        return std::unexpected(error_text(result.error()));
    }
    return std::move(*result);
}

} // namespace corvanthel::app
