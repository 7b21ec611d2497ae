// The protected enrollment command group: protected profile enrollment.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <memory>
#include <span>

#include "commands/shared/session_clients.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> protected_enrollment_rows();

void register_protected_enrollment(CommandBindings& bindings,
                                   std::shared_ptr<const SessionSources> sources);

} // namespace corvanthel::app
