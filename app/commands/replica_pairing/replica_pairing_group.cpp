/*
 * Describes two guarded commands as constant table rows and, in a separate call, binds their
 * bodies to the installed sources; a row holds only names, argument kinds and texts, no body.
 */
#include "commands/replica_pairing/replica_pairing_group.hpp"

#include <vector>

#include "commands/replica_pairing/replica_pairing_command.hpp"

namespace corvanthel::app {

namespace {

// clang-format off
const std::vector<CommandSpec> replica_pairing_commands{
    {"initialize_native_replica_journals", "Replica pairing", Mode::Guarded, {{"confirmation", ArgumentKind::Text}}, {}, "null", "Replica journal initialization task failed."},
    {"native_replica_pairing", "Replica pairing", Mode::Guarded, {{"request", ArgumentKind::Record, "PairingRequest"}, {"expectedDeviceAccountId", ArgumentKind::Text}}, {}, "PairingView", "Native replica pairing task failed."},
};
// clang-format on

} // namespace

// The span views a namespace-scope vector, so it needs no owner but must not be taken during
// another file's static initialisation.
std::span<const CommandSpec> replica_pairing_rows() {
    return replica_pairing_commands;
}

void register_replica_pairing(CommandBindings& bindings) {
    // Sources are built once per registration, the replica ones from the session ones, and passed
    // by value.
    bind_replica_pairing_commands(bindings,
                                  installed_replica_operation_sources(installed_session_sources()));
}

} // namespace corvanthel::app
