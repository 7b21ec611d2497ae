// Bringing the shared device account in step with a replacement session: the
// session must be the replacement its retained route names, and the new actor
// hub's registry record is handed to the account service.
#pragma once

#include <memory>
#include <string_view>

#include "commands/authority_transition/authority_transition_route.hpp"
#include "commands/shared/session_clients.hpp"

namespace corvanthel::app {

inline constexpr std::string_view reconcile_no_route =
    "No completed authority transition route is available.";
inline constexpr std::string_view reconcile_not_replacement =
    "The current session does not match the completed authority transition.";
inline constexpr std::string_view reconcile_projection_unavailable =
    "The replacement Actor account projection is unavailable.";
inline constexpr std::string_view transition_routing_invalid =
    "Protected authority transition routing is invalid.";

// Repeatable; only the account service's device account changes.
[[nodiscard]] SessionResult<void>
reconcile_authority_transition_session(const SessionSources& sources,
                                       const DesktopLinkedSession& session,
                                       std::shared_ptr<platform::Keychain> keychain = {});

// The new actor origin of a route as an absolute URL.
[[nodiscard]] SessionResult<Url>
authority_transition_actor_origin(const AuthorityTransitionRouteBinding& route);

} // namespace corvanthel::app
