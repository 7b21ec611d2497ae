// The authority transition command group: actor authority transition.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <span>

#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> authority_transition_rows();

// No body of this group is in this build yet: its commands answer the not-built text.
void register_authority_transition(CommandBindings& bindings);

} // namespace corvanthel::app
