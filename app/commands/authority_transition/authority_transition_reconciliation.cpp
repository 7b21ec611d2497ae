/*
 * Hands the new actor hub's registry record to the account service once a session is shown to be
 * the replacement its retained route names. The steps run from local to remote, and the first
 * failure ends the run with its text.
 */
#include "commands/authority_transition/authority_transition_reconciliation.hpp"

#include "commands/shared/registered_client.hpp"
#include "corvanthel/actor_hub/device_account_operations.hpp"

namespace corvanthel::app {

SessionResult<void>
reconcile_authority_transition_session(const SessionSources& sources,
                                       const DesktopLinkedSession& session,
                                       std::shared_ptr<platform::Keychain> keychain) {
    auto route = load_authority_transition_route(session.app_instance_id, std::move(keychain));
    if (!route) {
        return std::unexpected(std::move(route.error()));
    }
    if (!route->has_value()) {
        return std::unexpected(std::string(reconcile_no_route));
    }
    // Checked before a hub client is made, so a session still on the old actor, or on an unrelated
    // one, never gets its record synchronised.
    if (!(*route)->matches_replacement(session)) {
        return std::unexpected(std::string(reconcile_not_replacement));
    }
    auto hub = client_for_session(sources, session);
    if (!hub) {
        return std::unexpected(std::move(hub.error()));
    }
    // The hub's own text is not shown: any failure reads the same.
    auto record = device_account_registry_record(*hub);
    if (!record) {
        return std::unexpected(std::string(reconcile_projection_unavailable));
    }
    auto synced = synchronize_shared_device_account(sources, *record, hub->context());
    if (!synced) {
        return std::unexpected(std::move(synced.error()));
    }
    return {};
}

// Only parses: the route's valid() is not called here, and an origin that does not parse gives the
// routing-invalid text.
SessionResult<Url> authority_transition_actor_origin(const AuthorityTransitionRouteBinding& route) {
    auto url = Url::parse(route.new_actor_origin);
    if (!url) {
        return std::unexpected(std::string(transition_routing_invalid));
    }
    return std::move(*url);
}

} // namespace corvanthel::app
