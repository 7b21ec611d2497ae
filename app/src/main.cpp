#include <cstdio>
#include <string>
#include <vector>

#include "corvanthel/foundation/library_binding.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/startup.hpp"

int main(int argc, char** argv) {
    // Before anything else: every library bound as the program starts.
    corvanthel::bind_libraries_at_start(argv);
    std::vector<std::string> arguments(argv, argv + argc);
    return corvanthel::app::run_application(arguments, corvanthel::app::embedded_asset_table(),
                                            stdout, stderr);
}
