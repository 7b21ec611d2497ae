// The protected enrollment command group: protected profile enrollment.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <span>

#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> protected_enrollment_rows();

// No body of this group is in this build yet: its commands answer the not-built text.
void register_protected_enrollment(CommandBindings& bindings);

} // namespace corvanthel::app
