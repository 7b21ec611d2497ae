// The replica pairing command group: replica pairing and journal initialisation.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <span>

#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> replica_pairing_rows();

// Binds both commands over the installed application.
void register_replica_pairing(CommandBindings& bindings);

} // namespace corvanthel::app
