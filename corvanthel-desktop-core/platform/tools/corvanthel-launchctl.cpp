// Loads, starts, restarts, reports and unloads per-user launch agents, where
// the installers would run the platform's launchctl.
#include <string>
#include <vector>

#include "corvanthel/foundation/process.hpp"
#include "corvanthel/platform/launch_agents.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto dir = corvanthel::current_executable_directory();
    std::filesystem::path self =
        dir ? *dir / "corvanthel-launchctl" : std::filesystem::path(argv[0]);
    return corvanthel::platform::launchctl_main(self, args);
}
