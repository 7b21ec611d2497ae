// The replica approval command group: replica approval, exchange, preparation status and
// reconstruction review. Its rows of the command table and the binding of its bodies.
#pragma once

#include <span>

#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> replica_approval_rows();

// Binds the readers of the group's request records and the four bodies over
// the installed application.
void register_replica_approval(CommandBindings& bindings);

} // namespace corvanthel::app
