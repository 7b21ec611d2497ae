// Links of the application's scheme and later launches, turned into pending
// state: store what was asked for, bring the window forward, and tell the page
// to read the pending state again. The page never sees a link itself.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/broker_activation.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "shell/pending_state.hpp"
#include "shell/shell_host.hpp"

namespace corvanthel::app {

// What the routes act on: the pending records, the window, and the clock a
// link is taken by.
struct ShellServices {
    PendingState& state;
    ShellHost& host;
    std::function<rfc3339::Instant()> now = [] { return current_instant(); };
};

enum class ActivationOutcome { DeliveredNow, AlreadyDelivered };

// The refusal of a link of no known kind, and what the terminal says of one
// that came from outside (never the link itself).
inline constexpr std::string_view unknown_link_refusal =
    "Corvanthel protocol activation is invalid";
inline constexpr std::string_view unknown_link_line =
    "Corvanthel was given a link it does not open; nothing was done.\n";

// Exactly one link per call: a direct destination, a web sign-in request or a
// broker activation, tried in that order. A link of no known kind, and a web
// sign-in link refused because another request waits, are refused and kept
// for the page to say so.
[[nodiscard]] std::expected<void, std::string>
deliver_deep_links(ShellServices services, const std::vector<std::string>& urls);

[[nodiscard]] std::expected<ActivationOutcome, std::string>
deliver_broker_activation(ShellServices services, const BrokerActivation& activation);

// A later launch's arguments (already checked in that launch's own process):
// takes one valid carrier file, hands each link of the scheme to
// deliver_deep_links on its own, and otherwise only brings the window forward.
// Reports nothing but a line on the terminal for a link of no known kind.
void handle_secondary_instance(ShellServices services, const std::vector<std::string>& arguments);

// Takes the pending destination out, once.
[[nodiscard]] std::expected<std::optional<std::string>, std::string>
claim_direct_navigation(PendingDirectNavigation& record);

// The request that was waiting when a web sign-in link was last refused for
// it, once.
[[nodiscard]] std::expected<std::optional<std::string>, std::string>
claim_refused_web_signin(PendingRefusedWebSignin& record);

// Whether a link the application does not open came since the last claim.
[[nodiscard]] std::expected<bool, std::string> claim_unknown_link(PendingUnknownLink& record);

} // namespace corvanthel::app
