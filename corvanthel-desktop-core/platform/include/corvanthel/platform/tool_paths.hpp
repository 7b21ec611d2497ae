// Where the platform's installed pieces live: the launch-agent tool beside the
// running executable in the bundle's Contents/MacOS (it is re-run as a job's
// supervisor) and the trusted code signers in its Resources, unless a test
// names another path through the environment. Every caller asks here; nothing
// else builds these paths.
#pragma once

#include <filesystem>

namespace corvanthel::platform {

// CORVANTHEL_LAUNCHCTL_TOOL, else <executable dir>/corvanthel-launchctl.
[[nodiscard]] std::filesystem::path launchctl_tool_path();
// CORVANTHEL_TRUSTED_CODE_SIGNERS, else <executable dir>/../Resources/trusted-code-signers.json.
[[nodiscard]] std::filesystem::path trusted_code_signers_path();

} // namespace corvanthel::platform
