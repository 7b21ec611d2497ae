/*
 * Brings this installation's device account in step with the hub's signed record and pairs a hub
 * client with the selected account. registered_client loads the stored session and takes one of
 * two roads by its auth_provider. The bootstrap road registers the app instance, fetches or
 * creates the record, and synchronises it; the device_native road checks the host state and picks
 * from the accounts already listed. link_shared_device_account runs the registering steps for a
 * session it is given. A failing step ends the call with its text, and earlier steps are not
 * undone.
 */
#include "commands/shared/registered_client.hpp"

#include "corvanthel/actor_hub/device_account_operations.hpp"
#include "corvanthel/actor_hub/session_bearer.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

namespace corvanthel::app {

SessionResult<ActorAccountSyncAssertion> actor_device_account(const SessionSources& sources,
                                                              const ActorBrokerClient& client,
                                                              std::string_view device_id) {
    auto first = device_account_registry_record(client);
    if (first) {
        return std::move(*first);
    }
    // A rejection with status 404 is the one answer taken to mean that no record exists yet. Any
    // other failure, such as a 403 or a request without an answer, returns here, so no enrollment
    // is created on it.
    if (first.error().kind() != DesktopCoreError::Kind::ActorHubRejected ||
        first.error().status() != 404) {
        return std::unexpected(error_text(first.error()));
    }
    auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
        sources.store(), desktop_application_id, client.context().app_instance_id, sources.trust());
    if (!enrollment) {
        return std::unexpected(error_text(enrollment.error()));
    }
    if (auto created = create_device_account_enrollment(client, device_id, enrollment->public_key(),
                                                        current_instant());
        !created) {
        return std::unexpected(error_text(created.error()));
    }
    // The creation's own answer is not used as the record. It is read once more, and a second 404
    // is now a plain failure, not another round.
    auto second = device_account_registry_record(client);
    if (!second) {
        return std::unexpected(error_text(second.error()));
    }
    return std::move(*second);
}

SessionResult<DeviceAccountSummary>
synchronize_shared_device_account(const SessionSources& sources,
                                  const ActorAccountSyncAssertion& assertion,
                                  const ActorAppContext& context) {
    auto found = account_service_caller(sources);
    if (!found) {
        return std::unexpected(found.error());
    }
    return synchronize_shared_device_account(*found, assertion, context);
}

SessionResult<DeviceAccountSummary>
synchronize_shared_device_account(const AccountServiceCaller& found,
                                  const ActorAccountSyncAssertion& assertion,
                                  const ActorAppContext& context) {
    const DeviceAccountClient& service = found.service;
    const LocalApplicationIdentity& caller = found.caller;
    // All four fields must agree before the assertion is handed over. The same application under
    // another app_instance_id, for example, is refused before anything is synchronised.
    if (caller.application_id != context.application_id ||
        caller.app_instance_id != context.app_instance_id ||
        caller.signer_identity != context.signer_identity || caller.platform != context.platform) {
        return std::unexpected(
            std::string("Actor session does not match the OS-verified local application"));
    }
    if (auto synced = service.synchronize_actor_account(assertion); !synced) {
        return std::unexpected(error_text(synced.error()));
    }
    // Listed after the synchronisation, because a list taken before it could lack the account or
    // hold an older revision than the context asks for.
    auto accounts = listed_accounts(service);
    if (!accounts) {
        return std::unexpected(accounts.error());
    }
    auto selected =
        require_selected_actor_account(*accounts, context.actor_registration_id,
                                       context.account_space_id, context.account_space_revision);
    if (!selected) {
        return std::unexpected(error_text(selected.error()));
    }
    return **selected;
}

SessionResult<void> link_shared_device_account(const SessionSources& sources,
                                               const DesktopLinkedSession& session) {
    auto hub = client(sources);
    if (!hub) {
        return std::unexpected(hub.error());
    }
    // Registration comes before the record is asked for, so the hub knows this instance by then.
    // The role here is "broker_client"; the bootstrap road in registered_client registers as
    // "lantrove_host".
    if (auto registered = hub->register_app_instance(session.device_id, "broker_client");
        !registered) {
        return std::unexpected(error_text(registered.error()));
    }
    auto assertion = actor_device_account(sources, *hub, session.device_id);
    if (!assertion) {
        return std::unexpected(assertion.error());
    }
    // No caller was handed in, so this overload asks for one itself. The summary is dropped, as
    // linking needs no more than success.
    auto synced = synchronize_shared_device_account(sources, *assertion, hub->context());
    if (!synced) {
        return std::unexpected(synced.error());
    }
    return {};
}

SessionResult<std::pair<ActorBrokerClient, DeviceAccountSummary>>
registered_client(const SessionSources& sources) {
    auto found = account_service_caller(sources);
    if (!found) {
        return std::unexpected(found.error());
    }
    return registered_client(sources, *found);
}

SessionResult<std::pair<ActorBrokerClient, DeviceAccountSummary>>
registered_client(const SessionSources& sources, const AccountServiceCaller& found) {
    // One negotiated service and one read of this process's identity and its
    // session serve the hub client, the account synchronisation and the
    // account list: none of them changes while the command runs.
    auto verified = verified_identity(found.caller);
    if (!verified) {
        return std::unexpected(verified.error());
    }
    auto session = as_session_result(load_linked_session_from_store(
        sources.store(), desktop_application_id, found.caller.app_instance_id, *verified));
    if (!session) {
        return std::unexpected(session.error());
    }
    auto hub = client_for_session(sources, *session);
    if (!hub) {
        return std::unexpected(hub.error());
    }
    if (session->auth_provider == "lantrove_alignment_bootstrap") {
        if (auto registered = hub->register_app_instance(session->device_id, "lantrove_host");
            !registered) {
            return std::unexpected(error_text(registered.error()));
        }
        auto assertion = actor_device_account(sources, *hub, session->device_id);
        if (!assertion) {
            return std::unexpected(assertion.error());
        }
        auto summary = synchronize_shared_device_account(found, *assertion, hub->context());
        if (!summary) {
            return std::unexpected(summary.error());
        }
        return std::pair(std::move(*hub), std::move(*summary));
    }
    // The bootstrap road has returned by now, so anything but "device_native" stops here, before
    // the hub is asked for its host state.
    if (session->auth_provider != "device_native") {
        return std::unexpected(
            std::string("Lantrove host approval is required before enabling custody."));
    }
    auto host = hub->native_host_state();
    if (!host) {
        return std::unexpected(error_text(host.error()));
    }
    if (host->state != "ready") {
        return std::unexpected(
            std::string("Finish protected Lantrove activation before enabling custody."));
    }
    // Nothing is synchronised on this road: the account list is taken as the service holds it now.
    auto accounts = listed_accounts(found.service);
    if (!accounts) {
        return std::unexpected(accounts.error());
    }
    // The answer has two layers. An error means the selection failed and carries its own text; an
    // empty value means it ran without finding an account, which the user is told to settle by
    // finishing activation.
    auto selected = native_host::account_selection(*accounts, *session);
    if (!selected) {
        return std::unexpected(error_text(selected.error()));
    }
    if (!selected->has_value()) {
        return std::unexpected(
            std::string("Finish protected activation to synchronize this account."));
    }
    return std::pair(std::move(*hub), std::move(**selected));
}

} // namespace corvanthel::app
