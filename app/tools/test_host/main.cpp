/*
 * Parses the command line into options and serves with them until the host stops, its result
 * becoming the exit status.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "corvanthel/foundation/library_binding.hpp"
#include "test_host.hpp"

int main(int argc, char** argv) {
    // Before anything else: every library bound as the program starts.
    corvanthel::bind_libraries_at_start(argv);
    // Leaves out the program name, which the parser would reject as an unknown option.
    auto options =
        corvanthel::app::test_host::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::fprintf(stderr,
                     "corvanthel-test-host: %s\n"
                     "usage: corvanthel-test-host [--port N] [--script FILE] [--link URL]...\n",
                     options.error().c_str());
        // run also returns 2 for an unusable script file, but 1 when listening fails.
        return 2;
    }
    return corvanthel::app::test_host::run(*options);
}
