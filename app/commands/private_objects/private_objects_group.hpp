// The private objects command group: private objects.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <span>

#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> private_objects_rows();

// No body of this group is in this build yet: its commands answer the not-built text.
void register_private_objects(CommandBindings& bindings);

} // namespace corvanthel::app
