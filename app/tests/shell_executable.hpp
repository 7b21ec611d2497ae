// Runs the built application executable with exact arguments in a scratch
// runtime folder, for the tests that need a real process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "corvanthel/foundation/process.hpp"

namespace corvanthel::app::testing {

inline std::filesystem::path shell_executable() {
    return std::filesystem::path(CORVANTHEL_BINARY_DIR) /
           "Corvanthel.app/Contents/MacOS/corvanthel-desktop-corvanthel";
}

inline ProcessResult run_shell(const std::vector<std::string>& arguments,
                               const std::filesystem::path& runtime_folder) {
    ProcessSpec spec{.program = shell_executable(), .args = arguments};
    spec.timeout = std::chrono::seconds(30);
    spec.environment = {
        {"XDG_RUNTIME_DIR", runtime_folder.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    auto result = run_process(spec);
    return result ? *result : ProcessResult{};
}

} // namespace corvanthel::app::testing
