// Where the platform's installed pieces live: the trusted code signers in the
// bundle's Resources beside the running executable's Contents/MacOS, unless a
// test names another path through the environment. Every caller asks here;
// nothing else builds this path.
#pragma once

#include <filesystem>

namespace corvanthel::platform {

// CORVANTHEL_TRUSTED_CODE_SIGNERS, else <executable dir>/../Resources/trusted-code-signers.json.
[[nodiscard]] std::filesystem::path trusted_code_signers_path();

} // namespace corvanthel::platform
