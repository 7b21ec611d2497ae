// The portable keys command group: the portable key vault.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <memory>
#include <span>

#include "commands/shared/session_clients.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> portable_keys_rows();

// The vault's nine key commands, gated by the registered client of `sources`;
// the backup file commands are not in this build yet and answer the not-built text.
void register_portable_keys(CommandBindings& bindings,
                            std::shared_ptr<const SessionSources> sources);

} // namespace corvanthel::app
