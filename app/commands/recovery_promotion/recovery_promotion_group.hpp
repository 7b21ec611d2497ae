// The recovery promotion command group: recovery promotion.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <span>

#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> recovery_promotion_rows();

// No body of this group is in this build yet: its commands answer the not-built text.
void register_recovery_promotion(CommandBindings& bindings);

} // namespace corvanthel::app
