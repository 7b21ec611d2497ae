// The account space command group: account space partition and self-unlink.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <span>

#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> account_space_rows();

// No body of this group is in this build yet: its commands answer the not-built text.
void register_account_space(CommandBindings& bindings);

} // namespace corvanthel::app
