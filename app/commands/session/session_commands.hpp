// Binds the session commands of the account gate to their names.
#pragma once

#include <memory>

#include "commands/shared/session_clients.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

// The connection status, the device-account chooser and selection, the
// bootstrap begin, pending list, decision and completion, the device-native
// start and the refresh.
void bind_session_commands(CommandBindings& bindings,
                           std::shared_ptr<const SessionSources> sources);

} // namespace corvanthel::app
