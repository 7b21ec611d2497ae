// The home-native operation commands: claim the operation behind the pending
// broker activation at the hub and hold it locally, then tell the hub it was
// opened and let both go. Each of the two states is locked only to copy,
// compare or set it, never across a hub call and never together; races are
// settled by comparing again before storing or clearing.
#pragma once

#include <functional>
#include <string_view>

#include "commands/session/session_clients.hpp"
#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "dispatch/dispatcher.hpp"
#include "shell/pending_state.hpp"

namespace corvanthel::app {

inline constexpr std::string_view home_activation_unavailable =
    "Corvanthel pending activation state is unavailable";
inline constexpr std::string_view home_claim_unavailable =
    "Corvanthel claimed operation state is unavailable";
inline constexpr std::string_view home_claimed_for_another =
    "Another Home native operation is already claimed";
inline constexpr std::string_view home_pending_changed =
    "The pending Home native operation changed during claim";
inline constexpr std::string_view home_claim_lost =
    "Another Home native operation won the local claim";
inline constexpr std::string_view home_nothing_opened = "No Home native operation has been opened";

struct HomeNativeSources {
    // The actor hub client of the current linked session.
    std::function<SessionResult<ActorBrokerClient>()> client;
    std::function<rfc3339::Instant()> now;
};

// {"operation","destination"}, or null when no activation is pending.
[[nodiscard]] CommandOutcome
claim_home_native_operation_activation(PendingBrokerActivation& pending,
                                       PendingHomeNativeOperation& claimed,
                                       const HomeNativeSources& sources);
// {"operation","state":"consumed"}.
[[nodiscard]] CommandOutcome
complete_home_native_operation_activation(PendingBrokerActivation& pending,
                                          PendingHomeNativeOperation& claimed,
                                          const HomeNativeSources& sources);

void bind_home_native_commands(CommandBindings& bindings, HomeNativeSources sources);

} // namespace corvanthel::app
