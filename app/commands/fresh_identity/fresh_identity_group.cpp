/*
 * Keeps the five fresh-identity command rows in one constant table and passes the binding of their
 * bodies on to bind_fresh_identity_commands. The rows and the bodies are obtained through separate
 * calls, so a change to a command's name or arguments has to be made on both sides.
 */
#include "commands/fresh_identity/fresh_identity_group.hpp"

#include "commands/fresh_identity/fresh_identity_commands.hpp"

#include <vector>

namespace corvanthel::app {

namespace {

// clang-format off
const std::vector<CommandSpec> fresh_identity_commands{
    {"begin_fresh_identity", "Fresh identity", Mode::Task, {{"confirmation", ArgumentKind::Text}}, {}, "FreshIdentityPresentation", "Fresh-identity task failed.", Secrecy::Plain, StepLock::Account},
    {"device_access_closure_operations", "Fresh identity", Mode::Task, {}, {}, "list of DeviceAccessClosureSummary", {}},
    {"fresh_identity_status", "Fresh identity", Mode::Immediate, {}, {}, "FreshIdentityPresentation or null", {}},
    {"resume_fresh_identity", "Fresh identity", Mode::Guarded, {}, {}, "FreshIdentityPresentation", "Fresh-identity resume task failed."},
    {"security_dependency_inventory", "Fresh identity", Mode::Task, {}, {}, "SecurityDependencyInventory", {}},
};
// clang-format on

} // namespace

std::span<const CommandSpec> fresh_identity_rows() {
    return fresh_identity_commands;
}

void register_fresh_identity(CommandBindings& bindings,
                             std::shared_ptr<const SessionSources> sources) {
    // The session sources are moved in and wrapped with what a separation needs besides them, so
    // the caller's pointer is empty afterwards.
    bind_fresh_identity_commands(bindings, installed_fresh_identity_sources(std::move(sources)));
}

} // namespace corvanthel::app
