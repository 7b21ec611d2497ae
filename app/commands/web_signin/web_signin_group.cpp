/*
 * Holds the command table rows for web sign-in approval and the signer, and binds the bodies that
 * run behind them. The two sides are handed out separately: one function exposes the rows as plain
 * data, the other passes four binders the same factory of sources. A body that calls the factory
 * gets a newly built set, so nothing read through one set is carried over by this code to the
 * next, while the underlying session sources stay shared.
 */
#include "commands/web_signin/web_signin_group.hpp"

#include <vector>

#include "commands/web_signin/approval_commands.hpp"
#include "commands/web_signin/home_native_commands.hpp"
#include "commands/web_signin/signer_commands.hpp"
#include "commands/web_signin/web_signin_commands.hpp"

namespace corvanthel::app {

namespace {

// clang-format off
const std::vector<CommandSpec> web_signin_commands{
    {"approve_native_web_signin", "Web sign-in approval", Mode::Task, {{"requestId", ArgumentKind::Text}}, {StateParameter::PendingNativeWebSignin}, "request id and state (as AccountBootstrapState)", "Protected web sign-in task failed.", Secrecy::Plain, StepLock::Account},
    {"claim_home_native_operation_activation", "Web sign-in approval", Mode::Task, {}, {StateParameter::PendingBrokerActivation, StateParameter::PendingHomeNativeOperation}, "HomeNativeOperationActivation or null", {}},
    {"complete_home_native_operation_activation", "Web sign-in approval", Mode::Task, {}, {StateParameter::PendingBrokerActivation, StateParameter::PendingHomeNativeOperation}, "HomeNativeOperationCompletion", {}},
    {"decide_approval", "Web sign-in approval", Mode::Task, {{"requestId", ArgumentKind::Text}, {"decision", ArgumentKind::Text}}, {}, "null", "Protected signing task failed.", Secrecy::Plain, StepLock::Account},
    {"enable_lantrove_signer", "Web sign-in approval", Mode::Task, {}, {}, "SignerStatus", {}, Secrecy::Plain, StepLock::Account},
    {"held_native_web_signin", "Web sign-in approval", Mode::Immediate, {}, {StateParameter::PendingNativeWebSignin}, "text or null", {}},
    {"lantrove_signer_status", "Web sign-in approval", Mode::Task, {}, {}, "SignerStatus", {}},
    {"pending_approvals", "Web sign-in approval", Mode::Task, {}, {}, "list of Approval", {}},
    {"pending_native_web_signin", "Web sign-in approval", Mode::Task, {}, {StateParameter::PendingNativeWebSignin}, "NativeWebSigninPresentation or null", {}},
    {"reject_native_web_signin", "Web sign-in approval", Mode::Task, {{"requestId", ArgumentKind::Text}}, {StateParameter::PendingNativeWebSignin}, "request id and state (as AccountBootstrapState)", {}},
};
// clang-format on

} // namespace

// The span borrows the namespace-level vector and copies nothing, so it stays valid while the
// program runs. The vector is filled during start-up, so an initializer of a global in another
// source file must not rely on seeing the rows.
std::span<const CommandSpec> web_signin_rows() {
    return web_signin_commands;
}

void register_web_signin(CommandBindings& bindings,
                         std::shared_ptr<const SessionSources> sessions) {
    // Each command asks the account service who the caller is once.
    const WebSigninCommandSources sources([sessions = std::move(sessions)] {
        // This runs at each call of the factory, not at registration. The closure keeps its own
        // shared pointer to the session sources and passes on a copy, so it can be called
        // repeatedly.
        return std::make_shared<const WebSigninSources>(
            installed_web_signin_sources(one_command_sources(sessions)));
    });
    // Copies of the factory share one session pointer.
    bind_signer_commands(bindings, sources);
    bind_home_native_commands(bindings, sources);
    bind_approval_commands(bindings, sources);
    bind_web_signin_commands(bindings, sources);
}

} // namespace corvanthel::app
