// The command groups, one folder each under commands/. The command table is
// their rows joined; a group's register_<group>() binds the bodies of its rows.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "dispatch/command_table.hpp"

namespace corvanthel::app {

struct CommandGroup {
    std::string_view folder;
    std::span<const CommandSpec> rows;
};

// Every group, in the order the groups are listed.
[[nodiscard]] std::vector<CommandGroup> command_groups();

// The rows of every group, group by group.
[[nodiscard]] std::vector<std::span<const CommandSpec>> command_group_rows();

} // namespace corvanthel::app
