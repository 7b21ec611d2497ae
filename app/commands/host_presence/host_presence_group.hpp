// The host presence command group: the protected native credential's witness, enrollment and
// revocation. Its rows of the command table and the binding of its bodies.
#pragma once

#include <memory>
#include <span>

#include "commands/shared/session_clients.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> host_presence_rows();

void register_host_presence(CommandBindings& bindings,
                            std::shared_ptr<const SessionSources> sources);

} // namespace corvanthel::app
