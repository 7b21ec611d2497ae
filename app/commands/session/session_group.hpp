// The session command group: the account gate's session commands: connection, device accounts and
// bootstrap, device-native start and refresh, personas, remote enrollment, account link, presence
// enrollment, host alignment, source-absent admission, the first native host activation. Its rows
// of the command table and the binding of its bodies.
#pragma once

#include <memory>
#include <span>

#include "commands/shared/session_clients.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> session_rows();

// The installed application binds them over its installed sources; the first
// native host activation takes the installed host sources built on them.
void register_session(CommandBindings& bindings, std::shared_ptr<const SessionSources> sources);

} // namespace corvanthel::app
