// Binds the account commands: personas and sign-in methods, remote device
// enrollment and the account link through the browser.
#pragma once

#include <chrono>
#include <memory>

#include "corvanthel/app/dispatcher.hpp"
#include "corvanthel/app/session_clients.hpp"
#include "corvanthel/gateway_enrollment/browser_authorization.hpp"
#include "corvanthel/gateway_enrollment/invitation_enrollment.hpp"
#include "corvanthel/platform/open_url.hpp"

namespace corvanthel::app {

// What the installed application takes from the desktop, replaced in tests.
struct AccountCommandHooks {
    platform::UrlOpener opener = platform::open_url;
    // How long the link waits for the browser to come back.
    std::chrono::milliseconds link_limit = browser_callback_limit;
    // The process's one pending remote enrollment.
    DeviceEnrollmentHost* enrollments = &remote_device_enrollment();
};

void bind_account_commands(CommandBindings& bindings,
                           std::shared_ptr<const SessionSources> sources);
void bind_account_commands(CommandBindings& bindings, std::shared_ptr<const SessionSources> sources,
                           AccountCommandHooks hooks);

} // namespace corvanthel::app
