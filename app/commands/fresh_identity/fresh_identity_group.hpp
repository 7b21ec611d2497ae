// The fresh identity command group: fresh identity and its inventories.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <memory>
#include <span>

#include "commands/shared/session_clients.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> fresh_identity_rows();

void register_fresh_identity(CommandBindings& bindings,
                             std::shared_ptr<const SessionSources> sources);

} // namespace corvanthel::app
