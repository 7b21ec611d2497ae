#include <cstdio>
#include <string>
#include <vector>

#include "shell/embedded_assets.hpp"
#include "shell/startup.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    return corvanthel::app::run_application(arguments, corvanthel::app::embedded_asset_table(),
                                            stdout, stderr);
}
