// Loads, starts, restarts, reports and unloads per-user launch agents, where
// the installers would run the platform's launchctl.
#include <string>
#include <vector>

#include "corvanthel/foundation/library_binding.hpp"
#include "corvanthel/platform/launch_agents.hpp"

int main(int argc, char** argv) {
    // Before anything else: every library bound as the program starts.
    corvanthel::bind_libraries_at_start(argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    return corvanthel::platform::launchctl_main(*corvanthel::platform::user_launch_agents(), args);
}
