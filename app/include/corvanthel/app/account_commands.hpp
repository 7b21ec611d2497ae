// Binds the account commands: personas and sign-in methods, and remote device
// enrollment.
#pragma once

#include <memory>

#include "corvanthel/app/dispatcher.hpp"
#include "corvanthel/app/session_clients.hpp"
#include "corvanthel/gateway_enrollment/invitation_enrollment.hpp"
#include "corvanthel/platform/open_url.hpp"

namespace corvanthel::app {

// What the installed application takes from the desktop, replaced in tests.
struct AccountCommandHooks {
    platform::UrlOpener opener = platform::open_url;
    // The process's one pending remote enrollment.
    DeviceEnrollmentHost* enrollments = &remote_device_enrollment();
};

void bind_account_commands(CommandBindings& bindings,
                           std::shared_ptr<const SessionSources> sources);
void bind_account_commands(CommandBindings& bindings, std::shared_ptr<const SessionSources> sources,
                           AccountCommandHooks hooks);

} // namespace corvanthel::app
