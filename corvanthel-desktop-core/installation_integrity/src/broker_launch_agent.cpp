/*
 * Builds the path and the text of a per-user launch agent that runs the given executable with
 * "--serve". One label constant supplies both the file name and the label inside the text, so the
 * two agree.
 */
#include "corvanthel/installation_integrity/broker_launch_agent.hpp"

#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/platform/launch_agents.hpp"

namespace corvanthel {

std::filesystem::path broker_launch_agent_path(const std::filesystem::path& home) {
    return home / "Library" / "LaunchAgents" / (std::string(broker_launch_agent_label) + ".plist");
}

std::string broker_launch_agent_text(const std::filesystem::path& agent_path) {
    return platform::launch_agent_text(
        {.label = std::string(broker_launch_agent_label),
         .program_arguments = {decode_utf8_lossy(agent_path.native()), "--serve"},
         .run_at_load = true,
         .restart_unsuccessful = true},
        "Background");
}

} // namespace corvanthel
