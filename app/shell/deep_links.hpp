// Links of the application's scheme and later launches, turned into pending
// state: store what was asked for, bring the window forward, and tell the page
// to read the pending state again. The page never sees a link itself.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "corvanthel/foundation/broker_activation.hpp"
#include "shell/pending_state.hpp"
#include "shell/shell_host.hpp"

namespace corvanthel::app {

// What the routes act on: the pending records and the window.
struct ShellServices {
    PendingState& state;
    ShellHost& host;
};

enum class ActivationOutcome { DeliveredNow, AlreadyDelivered };

// Exactly one link per call: a direct destination, a web sign-in request or a
// broker activation, tried in that order.
[[nodiscard]] std::expected<void, std::string>
deliver_deep_links(ShellServices services, const std::vector<std::string>& urls);

[[nodiscard]] std::expected<ActivationOutcome, std::string>
deliver_broker_activation(ShellServices services, const BrokerActivation& activation);

// A later launch's arguments (already checked in that launch's own process):
// takes one valid carrier file, hands each link of the scheme to
// deliver_deep_links on its own, and otherwise only brings the window forward.
// Reports nothing.
void handle_secondary_instance(ShellServices services, const std::vector<std::string>& arguments);

// Takes the pending destination out, once.
[[nodiscard]] std::expected<std::optional<std::string>, std::string>
claim_direct_navigation(PendingDirectNavigation& record);

} // namespace corvanthel::app
