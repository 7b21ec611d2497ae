// The shell command group: the application shell's own commands: the badge and the claimed
// navigation. Its rows of the command table and the binding of its bodies.
#pragma once

#include <span>

#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> shell_rows();

void register_shell(CommandBindings& bindings);

} // namespace corvanthel::app
