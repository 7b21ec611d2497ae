/*
 * Holds the command table for the account space commands and ties their names to their bodies.
 * Rows are constant data giving a name, a label, a mode, the text arguments, the pending state
 * used and the name of the result. The bodies are bound separately, from the session sources.
 */
#include "commands/account_space/account_space_group.hpp"

#include "commands/account_space/account_space_commands.hpp"

#include <vector>

namespace corvanthel::app {

namespace {

// clang-format off
const std::vector<CommandSpec> account_space_commands{
    {"account_space_partition_status", "Account space partition", Mode::Task, {}, {StateParameter::PendingAccountSpacePartitionReview}, "AccountSpacePartitionPresentation", {}},
    {"account_space_self_unlink_status", "Account space partition", Mode::Task, {}, {}, "AccountSpaceSelfUnlinkPresentation", {}},
    {"approve_account_space_partition", "Account space partition", Mode::Task, {}, {StateParameter::PendingAccountSpacePartitionReview}, "AccountSpacePartitionPresentation", {}},
    {"cancel_account_space_partition", "Account space partition", Mode::Task, {}, {StateParameter::PendingAccountSpacePartitionReview}, "AccountSpacePartitionPresentation", {}},
    {"execute_account_space_partition", "Account space partition", Mode::Task, {{"confirmation", ArgumentKind::Text}}, {StateParameter::PendingAccountSpacePartitionReview}, "AccountSpacePartitionPresentation", {}},
    {"execute_account_space_self_unlink", "Account space partition", Mode::Task, {{"confirmation", ArgumentKind::Text}}, {StateParameter::PendingAccountSpaceUnlinkReview}, "AccountSpaceSelfUnlinkPresentation", {}},
    {"import_account_space_partition_consent_file", "Account space partition", Mode::Task, {{"fileName", ArgumentKind::Text}}, {StateParameter::PendingAccountSpacePartitionReview}, "AccountSpacePartitionPresentation", {}},
    {"import_account_space_partition_review_file", "Account space partition", Mode::Task, {{"fileName", ArgumentKind::Text}}, {StateParameter::PendingAccountSpacePartitionReview}, "AccountSpacePartitionPresentation", {}},
    {"list_account_space_partition_carriers", "Account space partition", Mode::Task, {}, {StateParameter::PendingAccountSpacePartitionReview}, "AccountSpacePartitionCarriers", {}},
    {"review_account_space_self_unlink", "Account space partition", Mode::Task, {}, {StateParameter::PendingAccountSpaceUnlinkReview}, "AccountSpaceSelfUnlinkPresentation", {}},
};
// clang-format on

} // namespace

// The span looks into a vector filled during static initialization, so another file's static
// initializer must not call this: it could run first and see no rows. Once the program has
// started, the view holds until exit. Partition rows name the pending partition review, the unlink
// review and execute rows name the unlink review, and the unlink status row names no state.
std::span<const CommandSpec> account_space_rows() {
    return account_space_commands;
}

void register_account_space(CommandBindings& bindings,
                            std::shared_ptr<const SessionSources> sources) {
    // Ownership of the shared sources passes on here, so `sources` is empty afterwards.
    bind_account_space_commands(bindings, installed_account_space_sources(std::move(sources)));
}

} // namespace corvanthel::app
