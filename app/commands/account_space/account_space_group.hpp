// The account space command group: account space partition and self-unlink.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <span>

#include <memory>

#include "commands/shared/session_clients.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> account_space_rows();

// Binds the ten bodies over the installation's session sources.
void register_account_space(CommandBindings& bindings,
                            std::shared_ptr<const SessionSources> sources);

} // namespace corvanthel::app
