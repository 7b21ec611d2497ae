/*
 * Offers the status, enrollment and revocation of the protected native credential as three task
 * commands with no arguments. One loop binds all three: the action word completes the command name
 * and is also passed to protected_native_credential, so the row names and the action words must
 * stay in step.
 */
#include "commands/host_presence/host_presence_group.hpp"

#include <string>
#include <vector>

#include "commands/session/presence_commands.hpp"

namespace corvanthel::app {

namespace {

// clang-format off
const std::vector<CommandSpec> host_presence_commands{
    {"protected_native_credential_enroll", "Host user presence", Mode::Task, {}, {}, "ProtectedNativeCredentialStatus", {}},
    {"protected_native_credential_revoke", "Host user presence", Mode::Task, {}, {}, "ProtectedNativeCredentialStatus", {}},
    {"protected_native_credential_status", "Host user presence", Mode::Task, {}, {}, "ProtectedNativeCredentialStatus", {}},
};
// clang-format on

} // namespace

std::span<const CommandSpec> host_presence_rows() {
    return host_presence_commands;
}

void register_host_presence(CommandBindings& bindings,
                            std::shared_ptr<const SessionSources> sources) {
    for (const char* action : {"status", "enroll", "revoke"}) {
        // The body keeps the bare action pointer and runs long after the loop; this holds because
        // each action is a string literal. For "enroll" the bound name is
        // protected_native_credential_enroll.
        bindings.bind(
            std::string("protected_native_credential_") + action,
            [sources, action](CommandContext&, const CommandArguments&) -> CommandOutcome {
                auto witness = protected_native_credential(*sources, action);
                if (!witness) {
                    return std::unexpected(std::move(witness.error()));
                }
                auto body = write_protected_native_credential_status(*witness);
                if (!body) {
                    return std::unexpected(error_text(
                        DesktopCoreError::invalid_actor_hub_contract(body.error().message)));
                }
                return json::parse_ordered(*body).value_or(json::OrderedValue());
            });
    }
}

} // namespace corvanthel::app
