// Where the platform's helper programs live: beside the running executable in
// the bundle's Contents/MacOS, unless a test names another path through the
// environment. Every caller asks here; nothing else builds these paths.
#pragma once

#include <filesystem>

namespace corvanthel::platform {

// CORVANTHEL_CODESIGN_TOOL, else <executable dir>/corvanthel-codesign.
[[nodiscard]] std::filesystem::path codesign_tool_path();
// CORVANTHEL_PLUTIL_TOOL, else <executable dir>/corvanthel-plutil.
[[nodiscard]] std::filesystem::path plutil_tool_path();
// CORVANTHEL_LAUNCHCTL_TOOL, else <executable dir>/corvanthel-launchctl.
[[nodiscard]] std::filesystem::path launchctl_tool_path();
// CORVANTHEL_TRUSTED_CODE_SIGNERS, else <executable dir>/../Resources/trusted-code-signers.json.
[[nodiscard]] std::filesystem::path trusted_code_signers_path();

} // namespace corvanthel::platform
