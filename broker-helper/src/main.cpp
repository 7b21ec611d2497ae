#include <string>
#include <vector>

#include "corvanthel/broker_helper/broker_agent.hpp"
#include "corvanthel/foundation/library_binding.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/platform/process_memory.hpp"

int main(int argc, char** argv) {
    // Before anything else: every library bound as the program starts.
    corvanthel::bind_libraries_at_start(argv);
    // Activation links and approvals pass through this process; nobody checks it
    // through /proc, so it can close its memory to the user's other processes.
    if (!corvanthel::platform::keep_memory_private()) {
        (void)corvanthel::write_all(2, "Corvanthel broker helper could not protect its memory\n");
        return 1;
    }
    std::vector<std::string> args(argv, argv + argc);
    return corvanthel::broker_helper::broker_main(args);
}
