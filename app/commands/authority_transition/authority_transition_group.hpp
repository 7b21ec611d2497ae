// The authority transition command group: actor authority transition.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <memory>
#include <span>

#include "commands/shared/session_clients.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> authority_transition_rows();

void register_authority_transition(CommandBindings& bindings,
                                   std::shared_ptr<const SessionSources> sources);

} // namespace corvanthel::app
