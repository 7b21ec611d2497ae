// The web signin command group: web sign-in approval and the software signer.
// Its rows of the command table and the binding of its bodies.
#pragma once

#include <span>

#include "commands/web_signin/approval_commands.hpp"
#include "commands/web_signin/home_native_commands.hpp"
#include "commands/web_signin/signer_commands.hpp"
#include "commands/web_signin/web_signin_commands.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

[[nodiscard]] std::span<const CommandSpec> web_signin_rows();

void register_web_signin(CommandBindings& bindings, SignerSources signer,
                         WebSigninSources web_signin, ApprovalSources approvals);

} // namespace corvanthel::app
