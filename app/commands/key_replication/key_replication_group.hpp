// The key replication command group: key replication between devices.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <memory>
#include <span>

#include "commands/shared/session_clients.hpp"

#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> key_replication_rows();

void register_key_replication(CommandBindings& bindings,
                              std::shared_ptr<const SessionSources> sources);

} // namespace corvanthel::app
