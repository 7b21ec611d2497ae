// The fresh identity command group: fresh identity and its inventories.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <span>

#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> fresh_identity_rows();

// No body of this group is in this build yet: its commands answer the not-built text.
void register_fresh_identity(CommandBindings& bindings);

} // namespace corvanthel::app
