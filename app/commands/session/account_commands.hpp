// Binds the account commands: personas, the sign-in method management page,
// remote device enrollment and the account link through the browser.
#pragma once

#include <chrono>
#include <memory>

#include "commands/shared/session_clients.hpp"
#include "corvanthel/gateway_enrollment/browser_authorization.hpp"
#include "corvanthel/gateway_enrollment/invitation_enrollment.hpp"
#include "corvanthel/platform/open_url.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

// What the installed application takes from the desktop, replaced in tests.
struct AccountCommandHooks {
    platform::UrlOpener opener = platform::open_url;
    // How long the link waits for the browser to come back.
    std::chrono::milliseconds link_limit = browser_callback_limit;
    // The process's one pending remote enrollment.
    DeviceEnrollmentHost* enrollments = &remote_device_enrollment();
};

// A record's compact answer text as the JSON value the bridge sends.
[[nodiscard]] CommandOutcome body_outcome(const std::expected<std::string, json::JsonError>& body);

void bind_account_commands(CommandBindings& bindings,
                           std::shared_ptr<const SessionSources> sources);
void bind_account_commands(CommandBindings& bindings, std::shared_ptr<const SessionSources> sources,
                           AccountCommandHooks hooks);

} // namespace corvanthel::app
