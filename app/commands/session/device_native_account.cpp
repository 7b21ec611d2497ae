/*
 * Starts a device-native account where none exists and refreshes the session of one that does. The
 * start insists on an empty account list before it touches the enrollment. The refresh renews the
 * session first and then, if accounts are listed, brings the shared account in step with the hub's
 * record, so a synchronization failure can follow a renewal that has already succeeded.
 */
#include "commands/session/device_native_account.hpp"

#include "commands/shared/registered_client.hpp"
#include "corvanthel/actor_hub/device_account_operations.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/gateway_enrollment/device_native.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"

namespace corvanthel::app {

SessionResult<ConnectionStatus> start_device_native_account(const SessionSources& sources) {
    auto service = negotiated_account_service(sources);
    if (!service) {
        return std::unexpected(service.error());
    }
    auto accounts = listed_accounts(*service);
    if (!accounts) {
        return std::unexpected(accounts.error());
    }
    if (!accounts->empty()) {
        return std::unexpected(std::string(existing_account_text));
    }
    auto installation = enrolled_installation(sources);
    if (!installation) {
        return std::unexpected(installation.error());
    }
    auto vidudovu = configured_url(sources, vidudovu_selector);
    if (!vidudovu) {
        return std::unexpected(vidudovu.error());
    }
    auto actor = configured_url(sources, actor_hub_selector);
    if (!actor) {
        return std::unexpected(actor.error());
    }
    // The URLs and the verified identity are moved into the road and must not be read afterwards;
    // the enrollment stays in the installation.
    auto session = bootstrap_device_native_session(
        installation->enrollment,
        DeviceNativeRoad{
            std::move(*vidudovu), std::move(*actor), std::move(installation->verified), {"home"}});
    if (!session) {
        return std::unexpected(error_text(session.error()));
    }
    // Rests on the new session alone, without the hub read that desktop_connection_status makes
    // for such a session.
    return connection_status_for_session(*session);
}

SessionResult<void> refresh_device_native_session(const SessionSources& sources) {
    auto session = refreshable_native_session(sources);
    if (!session) {
        return std::unexpected(session.error());
    }
    auto authority = installed_session_authority(sources, *session);
    if (!authority) {
        return std::unexpected(authority.error());
    }
    auto service = negotiated_account_service(sources);
    if (!service) {
        return std::unexpected(service.error());
    }
    // The cause of a failed renewal is replaced by one fixed text.
    if (auto renewed = sources.renew_session(authority->vidudovu_base_url, *session, *service);
        !renewed) {
        return std::unexpected(std::string(refresh_unfinished_text));
    }
    auto accounts = listed_accounts(*service);
    if (!accounts) {
        return std::unexpected(accounts.error());
    }
    // With no account listed there is nothing to synchronize, and the renewal alone is a success.
    if (accounts->empty()) {
        return {};
    }
    // Loaded again because the session read at the start predates the renewal; the hub client
    // needs the current one.
    auto current = linked_session(sources);
    if (!current) {
        return std::unexpected(current.error());
    }
    auto hub = client_for_session(sources, *current);
    if (!hub) {
        return std::unexpected(hub.error());
    }
    auto assertion = device_account_registry_record(*hub);
    if (!assertion) {
        return std::unexpected(std::string(refresh_sync_unavailable_text));
    }
    // The record and the context come from the same hub client, so they describe the same session.
    auto synced = synchronize_shared_device_account(sources, *assertion, hub->context());
    if (!synced) {
        return std::unexpected(synced.error());
    }
    return {};
}

} // namespace corvanthel::app
