// The web signin command group: web sign-in approval and the software signer.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <memory>
#include <span>

#include "commands/web_signin/web_signin_sources.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> web_signin_rows();

// The group's sources are built once over the session sources and shared by
// every body.
void register_web_signin(CommandBindings& bindings, std::shared_ptr<const SessionSources> sessions);

} // namespace corvanthel::app
