// The private objects command group: private objects.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <span>

#include "commands/private_objects/private_object_commands.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> private_objects_rows();

void register_private_objects(CommandBindings& bindings, PrivateObjectSources sources);

} // namespace corvanthel::app
