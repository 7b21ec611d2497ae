/*
 * Holds the command table rows of four replica commands and ties each one to its body. A row fixes
 * a command's argument names and kinds, its result type and its task failure sentence.
 * Registration binds the record readers, builds one set of operation sources and hands that same
 * set to the four binders, so the commands work over one installed application.
 */
#include "commands/replica_approval/replica_approval_group.hpp"

#include <vector>

#include "commands/replica_approval/replica_approval_command.hpp"
#include "commands/replica_approval/replica_approval_requests.hpp"
#include "commands/replica_approval/replica_exchange_command.hpp"
#include "commands/replica_approval/replica_preparation_status.hpp"
#include "commands/replica_approval/replica_reconstruction_review.hpp"

namespace corvanthel::app {

namespace {

// clang-format off
const std::vector<CommandSpec> replica_approval_commands{
    {"native_replica_approval", "Replica approval and exchange", Mode::Guarded, {{"request", ArgumentKind::Record, "ApprovalRequest"}, {"expectedDeviceAccountId", ArgumentKind::Text}}, {}, "ApprovalView", "Native replica approval task failed."},
    {"native_replica_exchange", "Replica approval and exchange", Mode::Guarded, {{"request", ArgumentKind::Record, "ExchangeRequest"}, {"expectedDeviceAccountId", ArgumentKind::Text}}, {}, "ExchangeView", "Native replica exchange task failed; reconcile preparation status before retrying."},
    {"native_replica_preparation_status", "Replica approval and exchange", Mode::Guarded, {{"role", ArgumentKind::Text}, {"runtimeFamilyId", ArgumentKind::Text}, {"runtimeNetworkLaneId", ArgumentKind::Text}, {"refreshOperation", ArgumentKind::OptionalText}}, {}, "list of ReplicaPreparationStatus", "Replica preparation status task failed."},
    {"native_replica_reconstruction_review", "Replica approval and exchange", Mode::Guarded, {{"selection", ArgumentKind::Record, "ReplicaReconstructionSelection"}}, {}, "ReconstructionSummary", "Native recovery inventory task failed."},
};
// clang-format on

} // namespace

std::span<const CommandSpec> replica_approval_rows() {
    // The span borrows a namespace-scope vector, so it stays usable after the call, until static
    // destruction.
    return replica_approval_commands;
}

void register_replica_approval(CommandBindings& bindings) {
    // The names bound in this call have to match the type names in the rows' Record arguments,
    // such as "ApprovalRequest"; renaming one side alone would leave that argument without its
    // reader.
    bind_replica_approval_records(bindings);
    const auto sources = installed_replica_operation_sources(installed_session_sources());
    bind_replica_approval(bindings, sources);
    bind_replica_exchange(bindings, sources);
    bind_replica_preparation_status(bindings, sources);
    bind_replica_reconstruction_review(bindings, sources);
}

} // namespace corvanthel::app
