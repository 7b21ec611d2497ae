// The linked session command group: sign-in method removal.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <memory>
#include <span>

#include "commands/shared/session_clients.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> linked_session_rows();

void register_linked_session(CommandBindings& bindings,
                             std::shared_ptr<const SessionSources> sources);

} // namespace corvanthel::app
