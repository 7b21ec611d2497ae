/*
 * Joins the command groups' rows into one list ordered by name, on first use. The listing and the
 * lookup share that list, so a row pointer stays valid as long as the static does. Names for state
 * parameters come from a separate switch.
 */
#include "dispatch/command_table.hpp"

#include <algorithm>

#include "commands/command_groups.hpp"

namespace corvanthel::app {

namespace {

// Every group's rows, joined and ordered by name.
const std::vector<CommandSpec>& joined_commands() {
    static const std::vector<CommandSpec> commands = [] {
        std::vector<CommandSpec> all;
        for (auto rows : command_group_rows()) {
            all.insert(all.end(), rows.begin(), rows.end());
        }
        // The search in find_command relies on this order. Names must be unique: rows sharing one
        // would stay in the list, but a lookup reaches just the first of them.
        std::ranges::sort(all, {}, &CommandSpec::name);
        return all;
    }();
    return commands;
}

} // namespace

std::string_view state_parameter_name(StateParameter parameter) {
    switch (parameter) {
    case StateParameter::PendingNativeWebSignin:
        return "PendingNativeWebSignin";
    case StateParameter::PendingDirectNavigation:
        return "PendingDirectNavigation";
    case StateParameter::PendingBrokerActivation:
        return "PendingBrokerActivation";
    case StateParameter::PendingPrivateObjectFile:
        return "PendingPrivateObjectFile";
    case StateParameter::PendingHomeNativeOperation:
        return "PendingHomeNativeOperation";
    case StateParameter::PendingAccountSpaceUnlinkReview:
        return "PendingAccountSpaceUnlinkReview";
    case StateParameter::PendingAccountSpacePartitionReview:
        return "PendingAccountSpacePartitionReview";
    case StateParameter::PendingUnknownLink:
        return "PendingUnknownLink";
    case StateParameter::PendingRefusedWebSignin:
        return "PendingRefusedWebSignin";
    case StateParameter::CallingWindow:
        return "window";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

std::span<const CommandSpec> command_table() {
    return joined_commands();
}

const CommandSpec* find_command(std::string_view name) {
    const auto& commands = joined_commands();
    auto found = std::ranges::lower_bound(commands, name, {}, &CommandSpec::name);
    // lower_bound gives the first name not less than the one asked: b among a and c lands on c,
    // and the comparison turns that into null.
    return found != commands.end() && found->name == name ? &*found : nullptr;
}

} // namespace corvanthel::app
