// The recovery promotion command group: recovery promotion.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <span>

#include <memory>

#include "commands/shared/session_clients.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> recovery_promotion_rows();

// The takeover commands over one process-wide pair of stages.
void register_recovery_promotion(CommandBindings& bindings,
                                 std::shared_ptr<const SessionSources> sources);

} // namespace corvanthel::app
