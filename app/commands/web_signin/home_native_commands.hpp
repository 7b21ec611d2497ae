// The home-native operation commands: claim the operation behind the pending
// broker activation at the hub and hold it locally, then tell the hub it was
// opened and let both go. Each of the two states is locked only to copy,
// compare or set it, never across a hub call and never together; races are
// settled by comparing again before storing or clearing.
#pragma once

#include <memory>
#include <string_view>

#include "commands/web_signin/web_signin_sources.hpp"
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

// {"operation","destination"}, or null when no activation is pending.
[[nodiscard]] CommandOutcome
claim_home_native_operation_activation(PendingBrokerActivation& pending,
                                       PendingHomeNativeOperation& claimed,
                                       const WebSigninSources& sources);
// {"operation","state":"consumed"}.
[[nodiscard]] CommandOutcome
complete_home_native_operation_activation(PendingBrokerActivation& pending,
                                          PendingHomeNativeOperation& claimed,
                                          const WebSigninSources& sources);

void bind_home_native_commands(CommandBindings& bindings, WebSigninCommandSources sources);

} // namespace corvanthel::app
