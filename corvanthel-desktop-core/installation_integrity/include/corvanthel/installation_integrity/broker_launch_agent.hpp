// The broker agent's per-user launch agent file: where it lives and the exact
// text the application writes there. The agent accepts the installed file only
// when it holds this text byte for byte, so both sides build it here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvanthel {

inline constexpr std::string_view broker_launch_agent_label =
    "com.tessiverde.desktop.corvanthel.lantrove-broker";

// `HOME`/Library/LaunchAgents/<label>.plist
[[nodiscard]] std::filesystem::path broker_launch_agent_path(const std::filesystem::path& home);

// Nine lines, each ending in a line feed: the agent path (invalid UTF-8 replaced
// by U+FFFD, then XML-escaped) run with "--serve", started at load, restarted
// after an unsuccessful exit, as a background process.
[[nodiscard]] std::string broker_launch_agent_text(const std::filesystem::path& agent_path);

} // namespace corvanthel
