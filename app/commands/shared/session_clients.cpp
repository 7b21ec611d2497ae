/*
 * Builds what a session command needs, from this machine's identity up to ready clients for the
 * hub and the account API. One source object reads the real installation; a second wraps another
 * source for the span of one command. The usual path starts at the account service transport,
 * negotiates, asks who the caller is, checks the application id, loads the stored session for that
 * caller, picks the authority the session may use, and builds a client with a proof provider on
 * top. Failures stop the path and travel up as display text. The shared state is the kept caller
 * with its change count, which requests not known to be read-only clear.
 */
#include "commands/shared/session_clients.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "commands/authority_transition/authority_transition_route.hpp"
#include "commands/shared/passing_answers.hpp"
#include "corvanthel/account_service_client/account_service_installer.hpp"
#include "corvanthel/account_service_client/account_service_read_sharing.hpp"
#include "corvanthel/account_service_client/installed_authority_binding.hpp"
#include "corvanthel/actor_hub/first_native_host_challenge.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/gateway_enrollment/request_proof.hpp"
#include "corvanthel/host_presence/presence_records.hpp"
#include "corvanthel/installation_integrity/broker_installation.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/network_bootstrap/profile.hpp"
#include "corvanthel/session_flows/session_refresh.hpp"

namespace corvanthel::app {

namespace fs = std::filesystem;

namespace {

// Compared word for word with the error text of the bootstrap lookup. If the two texts drift
// apart, discovered_service_url stops retrying and hands the busy error straight back.
constexpr std::string_view bootstrap_cache_busy = "Bootstrap cache is busy; retry";

// Presence assertions for the proof provider come from the account service.
class AccountServicePresence final : public FirstNativeLantroveHostPresenceAssertionProvider {
  public:
    explicit AccountServicePresence(DeviceAccountClient client) : client_(std::move(client)) {}
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    assertion(const FirstNativeLantroveHostPresenceRequest& request) const override {
        auto assertion = client_.assertion(request);
        if (!assertion) {
            return std::unexpected(assertion.error());
        }
        // The provider interface deals in JSON, so the typed record is converted here; an error
        // passes through unchanged.
        return presence_record_value(*assertion);
    }

  private:
    DeviceAccountClient client_;
};

// An unset HOME gives an empty path, not a failure. The null check is needed because a path cannot
// be built from a null pointer.
fs::path home_folder() {
    const char* home = std::getenv("HOME");
    return home == nullptr ? fs::path() : fs::path(home);
}

// Has no fields, so separate instances behave alike. It leaves trust() and command_caller() at the
// base defaults: no replacement roots, and no kept caller unless one_command_sources wraps it.
class InstalledSessionSources final : public SessionSources {
  public:
    // The installation evidence is loaded first because the binding is loaded against it, together
    // with the path of the running executable. Both are read again on each call.
    std::expected<VerifiedAuthorityBinding, std::string> authority_binding() const override {
        auto home = home_folder();
        auto evidence = BrokerInstallationEvidence::load(broker_installation_evidence_path(home),
                                                         host_platform_word);
        if (!evidence) {
            return std::unexpected(evidence.error());
        }
        // /proc/self/exe links to the running executable. With the error_code overload a failed
        // read does not throw but leaves `running` empty, and the loader is handed that empty
        // path.
        std::error_code ignored;
        auto running = fs::read_symlink("/proc/self/exe", ignored);
        return load_installed_macos_authority_binding(
            installed_authority_binding_path(home).parent_path(), running, *evidence);
    }
    std::expected<Url, std::string>
    discovered_service_url(std::string_view service,
                           std::string_view expected_origin) const override {
        // The page loads several panels at once and each resolves through the
        // bootstrap cache, whose lock refuses a second holder instead of waiting.
        // Resolutions in this process queue on a mutex; a holder in another
        // process (the broker, a second window) gets a short bounded wait.
        static std::mutex resolving;
        std::lock_guard lock(resolving);
        // 40 attempts have 39 pauses of 25 ms between them, so a lookup that stays busy gives up
        // after at least 975 ms.
        constexpr int attempts = 40;
        for (int attempt = 1;; ++attempt) {
            auto url = network_bootstrap::configured_service_url(service, service, expected_origin);
            // Only the busy text is retried. Success and other errors return at once, and the last
            // attempt returns the busy error itself, so the loop needs no code after it.
            if (url || url.error() != bootstrap_cache_busy || attempt == attempts) {
                return url;
            }
            // The mutex stays held during the pause, so other threads of this process queue behind
            // the whole retry and do not compete for the cache lock in between.
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    std::expected<std::shared_ptr<AccountServiceTransport>, std::string>
    account_service_transport() const override {
        auto connection = resolve_account_service_connection();
        if (!connection) {
            return std::unexpected(connection.error().to_string());
        }
        return std::make_shared<UnixAccountServiceTransport>(*connection);
    }
    // Has three outcomes: an error when the route cannot be loaded, an empty optional when none is
    // retained, and a route. matches_replacement is worked out here for the given session, so the
    // result must not be reused for another one.
    std::expected<std::optional<AuthorityTransitionRoute>, std::string>
    transition_route(const DesktopLinkedSession& session) const override {
        auto binding = load_authority_transition_route(session.app_instance_id);
        if (!binding) {
            return std::unexpected(binding.error());
        }
        // Having no route is a normal answer, not a failure; installed_session_authority decides
        // what it means for the session.
        if (!binding->has_value()) {
            return std::optional<AuthorityTransitionRoute>();
        }
        return std::optional<AuthorityTransitionRoute>(AuthorityTransitionRoute{
            .old_actor_origin = (*binding)->old_actor_origin,
            .new_actor_origin = (*binding)->new_actor_origin,
            .matches_replacement = (*binding)->matches_replacement(session),
        });
    }
    CredentialStore store() const override { return CredentialStore::keychain(); }
    // One service per user: every command of this process shares its reads.
    std::shared_ptr<AccountServiceReadSharing> account_reads() const override {
        return installed_account_service_reads();
    }
    std::shared_ptr<ActorHubReadSharing> hub_reads() const override {
        // A function-local static is initialised once even when threads race here, so the
        // instances of this class hand out one and the same sharing object. One object per call
        // would leave nothing to share between clients.
        static const auto reads = std::make_shared<ActorHubReadSharing>();
        return reads;
    }
    std::expected<DesktopLinkedSession, DesktopCoreError>
    stored_refreshable_session(std::string_view app_instance_id,
                               const VerifiedApplicationIdentity& identity) const override {
        return session_refresh::refreshable_session(desktop_application_id, app_instance_id,
                                                    identity);
    }
    std::expected<void, DesktopCoreError>
    renew_session(const Url& vidudovu_url, const DesktopLinkedSession& session,
                  const DeviceAccountClient& accounts) const override {
        // Only success or failure is passed on; the value refresh returns is dropped here.
        auto renewed = session_refresh::refresh(vidudovu_url, session, accounts);
        if (!renewed) {
            return std::unexpected(renewed.error());
        }
        return {};
    }
};

// Tells the command's kept caller of each request that may change something,
// before it is sent and once it is answered.
// The kept caller holds a client over this transport, so the transport only
// looks the kept caller up.
class ChangeWatchingTransport final : public AccountServiceTransport {
  public:
    ChangeWatchingTransport(std::shared_ptr<AccountServiceTransport> inner,
                            std::weak_ptr<CommandCaller> caller)
        : inner_(std::move(inner)), caller_(std::move(caller)) {}

    // Requests count as changes unless proven to be reads: a missing operation, one that is not a
    // string, or one account_service_read_only does not accept all take the watched path. The
    // string test has to come before get_ref, and the verdict is stored before the request is
    // moved away.
    std::expected<json::Value, std::string> exchange(json::Value request) override {
        const auto operation = request.find("operation");
        const bool read = operation != request.end() && operation->is_string() &&
                          account_service_read_only(operation->get_ref<const std::string&>());
        if (read) {
            return inner_->exchange(std::move(request));
        }
        // The first call drops the kept caller before the service can act; the second catches
        // identities read while the request was under way. With the count at 5, the calls make it
        // 6 and then 7: a read begun at 5 or at 6 is refused by keep. The second call also follows
        // an error answer, since the service may have acted before the exchange failed.
        changed();
        auto answer = inner_->exchange(std::move(request));
        changed();
        return answer;
    }

  private:
    void changed() const {
        // The lock comes back empty once the command's sources are gone. The request is still
        // sent; there is just no kept caller left to clear.
        if (auto caller = caller_.lock()) {
            caller->changed();
        }
    }

    std::shared_ptr<AccountServiceTransport> inner_;
    // Must stay weak. The kept caller owns a client, the client owns this transport, and a strong
    // pointer back would close a circle that is never freed.
    std::weak_ptr<CommandCaller> caller_;
};

// Forwards to the inner sources except in two places: the transport is wrapped, and command_caller
// returns this object's own. Several forwarded methods have defaults in the base class, so a new
// virtual with a default must be forwarded here too, or the default silently replaces the inner
// answer.
class OneCommandSources final : public SessionSources {
  public:
    explicit OneCommandSources(std::shared_ptr<const SessionSources> inner)
        : inner_(std::move(inner)) {}

    std::expected<VerifiedAuthorityBinding, std::string> authority_binding() const override {
        return inner_->authority_binding();
    }
    std::expected<Url, std::string>
    discovered_service_url(std::string_view service,
                           std::string_view expected_origin) const override {
        return inner_->discovered_service_url(service, expected_origin);
    }
    std::expected<std::shared_ptr<AccountServiceTransport>, std::string>
    account_service_transport() const override {
        auto transport = inner_->account_service_transport();
        if (!transport) {
            return transport;
        }
        // Each call wraps a new transport around the same caller_, so a change sent over one
        // connection clears the caller for the whole command.
        return std::make_shared<ChangeWatchingTransport>(std::move(*transport), caller_);
    }
    std::expected<std::optional<AuthorityTransitionRoute>, std::string>
    transition_route(const DesktopLinkedSession& session) const override {
        return inner_->transition_route(session);
    }
    CredentialStore store() const override { return inner_->store(); }
    std::expected<DesktopLinkedSession, DesktopCoreError>
    stored_refreshable_session(std::string_view app_instance_id,
                               const VerifiedApplicationIdentity& identity) const override {
        return inner_->stored_refreshable_session(app_instance_id, identity);
    }
    std::expected<void, DesktopCoreError>
    renew_session(const Url& vidudovu_url, const DesktopLinkedSession& session,
                  const DeviceAccountClient& accounts) const override {
        return inner_->renew_session(vidudovu_url, session, accounts);
    }
    TrustRoots trust() const override { return inner_->trust(); }
    std::shared_ptr<AccountServiceReadSharing> account_reads() const override {
        return inner_->account_reads();
    }
    std::shared_ptr<ActorHubReadSharing> hub_reads() const override { return inner_->hub_reads(); }
    // The pointer is borrowed: it is valid only while this object lives, so callers must not store
    // it.
    CommandCaller* command_caller() const override { return caller_.get(); }

  private:
    std::shared_ptr<const SessionSources> inner_;
    std::shared_ptr<CommandCaller> caller_ = std::make_shared<CommandCaller>();
};

// Takes off the whole run of closing slashes: "host//" becomes "host", and "//" becomes an empty
// string. Slashes inside the text stay.
std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

} // namespace

std::shared_ptr<const SessionSources> installed_session_sources() {
    return std::make_shared<InstalledSessionSources>();
}

// Each call starts with an empty kept caller, a change count of 0 and no agreed protocol. Call it
// once per command and pass the result around; a second wrapping shares nothing with the first.
std::shared_ptr<const SessionSources>
one_command_sources(std::shared_ptr<const SessionSources> sources) {
    return std::make_shared<OneCommandSources>(std::move(sources));
}

// Both values are taken under one lock so that they belong together, and the caller is copied out
// so that a later changed() cannot pull it from under its reader.
std::pair<std::optional<AccountServiceCaller>, std::uint64_t> CommandCaller::kept() const {
    std::lock_guard lock(mutex_);
    return {caller_, changes_};
}

// The count must be the one kept() returned before the service was asked. If a reader saw 3 and a
// change then made it 4, keep(caller, 3) stores nothing, because the answer may predate the
// change.
void CommandCaller::keep(const AccountServiceCaller& caller, std::uint64_t changes) {
    std::lock_guard lock(mutex_);
    if (changes == changes_) {
        caller_ = caller;
    }
}

// The reset removes a caller already kept; the raised count stops one still being read from being
// kept afterwards. Both are needed, under the same lock.
void CommandCaller::changed() {
    std::lock_guard lock(mutex_);
    ++changes_;
    caller_.reset();
}

bool CommandCaller::negotiated() const {
    std::lock_guard lock(mutex_);
    return negotiated_;
}

void CommandCaller::negotiated_now() {
    std::lock_guard lock(mutex_);
    negotiated_ = true;
}

// The count goes up and is not set back to 0. A read left over from the earlier command may still
// call keep with its old count, and a restarted count could match it again.
void CommandCaller::next_command() {
    std::lock_guard lock(mutex_);
    ++changes_;
    caller_.reset();
    negotiated_ = false;
}

std::string error_text(const DesktopCoreError& error) {
    return passing_failure(error) ? passing_text(error.to_string()) : error.to_string();
}

// The selector only picks which service is meant; the address comes from discovery and must agree
// with the authority binding. An unknown selector is refused before anything is read.
SessionResult<Url> configured_url(const SessionSources& sources, std::string_view selector) {
    std::string_view service;
    if (selector == vidudovu_selector) {
        service = "vidudovu";
    } else if (selector == actor_hub_selector) {
        service = "actor";
    } else {
        return std::unexpected(fmt::format("Unsupported authority selection: {}", selector));
    }
    auto binding = sources.authority_binding();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    const std::string& expected =
        service == "actor" ? binding->actor.base_url : binding->vidudovu.base_url;
    auto url = sources.discovered_service_url(service, expected);
    if (!url) {
        return std::unexpected(url.error());
    }
    // This is an exact text comparison, so base_url must be stored just as serialize_origin writes
    // it; one with a closing slash added would be refused. Only the origin is compared, while the
    // URL is returned whole.
    if (url->serialize_origin() != expected) {
        return std::unexpected(fmt::format(
            "Discovered {} service differs from the installed authority binding.", service));
    }
    return url;
}

SessionResult<std::string> configured_actor_realm(const SessionSources& sources) {
    auto binding = sources.authority_binding();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return binding->actor.realm_id;
}

// The same value gives the same id: "device_" followed by the 64 lowercase hex digits of a
// SHA-256, 71 characters in all. The label line and both newlines are part of the hashed text, so
// changing them changes every id.
std::string stable_device_id(std::string_view value) {
    auto digest = crypto::sha256(fmt::format("corvanthel.desktop.device.v1\n{}\n", value));
    return "device_" + encoding::hex_encode_lower(digest);
}

// Sends no negotiation; use negotiated_account_service for that. For a command's sources the read
// sharing sits outside the change watching, so the watcher sees the requests that the sharing
// layer passes on.
SessionResult<DeviceAccountClient> account_service(const SessionSources& sources) {
    auto transport = sources.account_service_transport();
    if (!transport) {
        return std::unexpected(transport.error());
    }
    if (auto reads = sources.account_reads()) {
        return DeviceAccountClient(
            std::make_shared<SharedReadsTransport>(std::move(*transport), std::move(reads)));
    }
    return DeviceAccountClient(std::move(*transport));
}

SessionResult<DeviceAccountClient> negotiated_account_service(const SessionSources& sources) {
    auto service = account_service(sources);
    if (!service) {
        return std::unexpected(service.error());
    }
    CommandCaller* command = sources.command_caller();
    // The client is new on each call, but the agreement is remembered per command, so later
    // clients skip the exchange. Test and set are separate locked steps, so two threads starting
    // together may both negotiate.
    if (command != nullptr && command->negotiated()) {
        return service;
    }
    if (auto negotiated = service->negotiate(); !negotiated) {
        return std::unexpected(error_text(negotiated.error()));
    }
    // Recorded only after success, so a failed negotiation is tried again by the next call.
    if (command != nullptr) {
        command->negotiated_now();
    }
    return service;
}

SessionResult<std::vector<DeviceAccountSummary>>
listed_accounts(const DeviceAccountClient& service) {
    auto accounts = service.list_accounts();
    if (!accounts) {
        return std::unexpected(error_text(accounts.error()));
    }
    return std::move(*accounts);
}

SessionResult<AccountServiceCaller> account_service_caller(const SessionSources& sources) {
    CommandCaller* kept = sources.command_caller();
    std::uint64_t changes = 0;
    if (kept != nullptr) {
        auto [caller, seen] = kept->kept();
        if (caller) {
            return std::move(*caller);
        }
        // The count is noted before the service is asked. Taken afterwards, it would hide a change
        // made in the meantime, and keep would store an outdated caller.
        changes = seen;
    }
    auto service = negotiated_account_service(sources);
    if (!service) {
        return std::unexpected(service.error());
    }
    auto identity = service->describe_caller();
    if (!identity) {
        return std::unexpected(error_text(identity.error()));
    }
    AccountServiceCaller found{std::move(*service), std::move(*identity)};
    if (kept != nullptr) {
        // `found` is copied into the store because it is also returned. If keep refuses it, this
        // call still gives its answer, and the next one asks again.
        kept->keep(found, changes);
    }
    return found;
}

SessionResult<LocalApplicationIdentity> local_application_identity(const SessionSources& sources) {
    auto found = account_service_caller(sources);
    if (!found) {
        return std::unexpected(found.error());
    }
    return std::move(found->caller);
}

// Only the application id is tested here; platform and signer are carried over as the account
// service gave them.
SessionResult<VerifiedApplicationIdentity>
verified_identity(const LocalApplicationIdentity& identity) {
    if (identity.application_id != desktop_application_id) {
        return std::unexpected(std::string("The OS-verified application is not Corvanthel."));
    }
    return VerifiedApplicationIdentity{identity.platform, identity.application_id,
                                       identity.signer_identity};
}

SessionResult<VerifiedApplicationIdentity> verified_local_identity(const SessionSources& sources,
                                                                   LocalApplicationIdentity& out) {
    auto identity = local_application_identity(sources);
    if (!identity) {
        return std::unexpected(identity.error());
    }
    // Filled before the application id is checked, so `out` holds the identity even when that
    // check fails. It is left untouched when no identity could be obtained.
    out = *identity;
    return verified_identity(*identity);
}

SessionResult<DesktopLinkedSession> linked_session(const SessionSources& sources) {
    LocalApplicationIdentity local;
    auto verified = verified_local_identity(sources, local);
    if (!verified) {
        return std::unexpected(verified.error());
    }
    // The instance id comes from the account service's answer, so the session looked up is that of
    // the caller the service recognised.
    auto session = load_linked_session_from_store(sources.store(), desktop_application_id,
                                                  local.app_instance_id, *verified);
    if (!session) {
        return std::unexpected(error_text(session.error()));
    }
    return std::move(*session);
}

SessionResult<DesktopLinkedSession> refreshable_native_session(const SessionSources& sources) {
    LocalApplicationIdentity local;
    auto verified = verified_local_identity(sources, local);
    if (!verified) {
        return std::unexpected(verified.error());
    }
    auto session = sources.stored_refreshable_session(local.app_instance_id, *verified);
    if (!session) {
        // One fixed text replaces whatever the store reported, so the cause is not shown, and
        // error_text does not mark a passing failure here.
        return std::unexpected(std::string("The original native account credential is "
                                           "unavailable. Refresh cannot create a replacement "
                                           "account."));
    }
    return std::move(*session);
}

SessionResult<DesktopVidudovuAccountClient> vidudovu_account_client(const SessionSources& sources) {
    LocalApplicationIdentity local;
    auto verified = verified_local_identity(sources, local);
    if (!verified) {
        return std::unexpected(verified.error());
    }
    // The same store value serves the session and the account client's own credential. The session
    // is loaded before the URL is resolved, so without a session neither the binding nor discovery
    // is read.
    auto store = sources.store();
    auto session = load_linked_session_from_store(store, desktop_application_id,
                                                  local.app_instance_id, *verified);
    if (!session) {
        return std::unexpected(error_text(session.error()));
    }
    auto url = configured_url(sources, vidudovu_selector);
    if (!url) {
        return std::unexpected(url.error());
    }
    auto client = DesktopVidudovuAccountClient::load_from_store(*url, *session, *verified, store,
                                                                sources.trust());
    if (!client) {
        return std::unexpected(error_text(client.error()));
    }
    return std::move(*client);
}

SessionResult<EnrolledInstallation> enrolled_installation(const SessionSources& sources) {
    LocalApplicationIdentity local;
    auto verified = verified_local_identity(sources, local);
    if (!verified) {
        return std::unexpected(verified.error());
    }
    // May write to the store, as a missing enrollment is created. It runs after the identity check
    // so that nothing is created for an application that fails it.
    auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
        sources.store(), desktop_application_id, local.app_instance_id, sources.trust());
    if (!enrollment) {
        return std::unexpected(error_text(enrollment.error()));
    }
    return EnrolledInstallation{std::move(local), std::move(*verified), std::move(*enrollment)};
}

SessionResult<DesktopLantroveGatewayEnrollment>
remote_enrollment_installation(const SessionSources& sources) {
    auto installation = enrolled_installation(sources);
    if (!installation) {
        return std::unexpected(installation.error());
    }
    return std::move(installation->enrollment);
}

// Tries the cases in order by the session's Actor address: the installed Actor, then a recovery
// authority from the binding, then a match apart from closing slashes or a retained transition. A
// session that fits none is refused, so a client is not built for an authority the installation
// does not know.
SessionResult<InstalledSessionAuthority>
installed_session_authority(const SessionSources& sources, const DesktopLinkedSession& session) {
    auto binding = sources.authority_binding();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    // Parses both addresses and reports the failure text that belongs to the one that did not
    // parse. The addresses come straight from the binding, without discovery.
    auto pair = [](const std::string& actor, std::string_view actor_failure,
                   const std::string& vidudovu, std::string_view vidudovu_failure,
                   const std::string& realm) -> SessionResult<InstalledSessionAuthority> {
        auto actor_url = Url::parse(actor);
        if (!actor_url) {
            return std::unexpected(std::string(actor_failure));
        }
        auto vidudovu_url = Url::parse(vidudovu);
        if (!vidudovu_url) {
            return std::unexpected(std::string(vidudovu_failure));
        }
        return InstalledSessionAuthority{std::move(*actor_url), std::move(*vidudovu_url), realm};
    };
    if (session.actor_base_url == binding->actor.base_url) {
        return pair(binding->actor.base_url, "The installed Actor authority is invalid.",
                    binding->vidudovu.base_url, "The installed Vidudovu authority is invalid.",
                    binding->actor.realm_id);
    }
    if (const auto* recovery = binding->recovery_authority_for_actor_origin(session.actor_base_url);
        recovery != nullptr) {
        // Actor, Vidudovu and realm all come from the same recovery entry; mixing in the installed
        // values would pair a session with services of another authority.
        return pair(recovery->actor.base_url, "The installed recovery Actor is invalid.",
                    recovery->vidudovu.base_url, "The installed recovery Vidudovu is invalid.",
                    recovery->actor.realm_id);
    }
    auto installed = Url::parse(binding->actor.base_url);
    if (!installed) {
        return std::unexpected(std::string("The installed Actor authority is invalid."));
    }
    auto installed_text = strip_trailing_slashes(installed->href());
    Url actor = *installed;
    // Both sides lose their closing slashes first, so "host" and "host/" count as the same Actor
    // and need no route. Only a real difference makes the route worth reading.
    if (installed_text != strip_trailing_slashes(session.actor_base_url)) {
        auto route = sources.transition_route(session);
        if (!route) {
            return std::unexpected(route.error());
        }
        if (!route->has_value()) {
            return std::unexpected(std::string(
                "The linked session belongs to a different installed Actor authority."));
        }
        // The route must start at the installed Actor and name this session as its replacement.
        // With A installed and a session on B, a matching route from A to B passes, while one from
        // C to B is refused. old_actor_origin has to be stored without a closing slash, since it
        // is compared with the stripped text.
        if ((*route)->old_actor_origin != installed_text || !(*route)->matches_replacement) {
            return std::unexpected(std::string(
                "The linked session is not covered by the retained authority transition."));
        }
        auto routed = Url::parse((*route)->new_actor_origin);
        if (!routed) {
            return std::unexpected(
                std::string("Protected authority transition routing is invalid."));
        }
        // The address used is the one the route names, not the text found in the session.
        actor = std::move(*routed);
    }
    // Even after a routed Actor, Vidudovu and the realm are those of the installed binding. Both
    // calls read the binding again, and this Vidudovu address does pass through discovery.
    auto vidudovu = configured_url(sources, vidudovu_selector);
    if (!vidudovu) {
        return std::unexpected(vidudovu.error());
    }
    auto realm = configured_actor_realm(sources);
    if (!realm) {
        return std::unexpected(realm.error());
    }
    return InstalledSessionAuthority{std::move(actor), std::move(*vidudovu), std::move(*realm)};
}

SessionResult<ActorBrokerClient> client_for_session(const SessionSources& sources,
                                                    const DesktopLinkedSession& session) {
    // This identity is made from the session's own fields, so the check tests the session against
    // itself. Matching it to the running application happens earlier, where linked_session loads
    // it with the verified identity.
    VerifiedApplicationIdentity own{session.platform, session.application_id,
                                    session.signer_identity};
    if (auto valid = session.validate_identity_binding(own); !valid) {
        return std::unexpected(error_text(valid.error()));
    }
    auto context = session.actor_context();
    auto authority = installed_session_authority(sources, session);
    if (!authority) {
        return std::unexpected(authority.error());
    }
    // Proofs are built for the Vidudovu chosen together with the Actor, so a session on a recovery
    // authority uses the recovery Vidudovu and not the installed one.
    auto proofs =
        shared_proof_provider(sources, authority->vidudovu_base_url, session.app_instance_id);
    if (!proofs) {
        return std::unexpected(std::move(proofs.error()));
    }
    return ActorBrokerClient(std::move(authority->actor_base_url), std::move(context),
                             std::move(*proofs), sources.trust())
        .with_shared_reads(sources.hub_reads());
}

SessionResult<std::shared_ptr<VidudovuDesktopLantroveGatewayProofProvider>>
shared_proof_provider(const SessionSources& sources, const Url& vidudovu_url,
                      std::string_view app_instance_id) {
    auto provider = VidudovuDesktopLantroveGatewayProofProvider::load_from_store(
        vidudovu_url, desktop_application_id, app_instance_id, sources.store(), sources.trust());
    if (!provider) {
        return std::unexpected(error_text(provider.error()));
    }
    // Takes the client without negotiating. It is handed to the presence object, which the
    // provider holds and uses for the assertions it needs later.
    auto service = account_service(sources);
    if (!service) {
        return std::unexpected(service.error());
    }
    auto presence = std::make_shared<AccountServicePresence>(std::move(*service));
    return std::make_shared<VidudovuDesktopLantroveGatewayProofProvider>(
        std::move(*provider).with_first_native_lantrove_host_presence_provider(presence));
}

// Runs the whole path from caller identity to hub client on each call. A command that already
// holds its session can call client_for_session and skip the lookup.
SessionResult<ActorBrokerClient> client(const SessionSources& sources) {
    auto session = linked_session(sources);
    if (!session) {
        return std::unexpected(session.error());
    }
    return client_for_session(sources, *session);
}

} // namespace corvanthel::app
