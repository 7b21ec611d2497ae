// The key replication command group: key replication between devices.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <span>

#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> key_replication_rows();

// No body of this group is in this build yet: its commands answer the not-built text.
void register_key_replication(CommandBindings& bindings);

} // namespace corvanthel::app
