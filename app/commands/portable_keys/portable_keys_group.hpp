// The portable keys command group: the portable key vault.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <span>

#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> portable_keys_rows();

// No body of this group is in this build yet: its commands answer the not-built text.
void register_portable_keys(CommandBindings& bindings);

} // namespace corvanthel::app
