// Where the platform's installed pieces live: the trusted code signers in the
// bundle's Resources beside the running executable's Contents/MacOS, or beside
// an executable installed outside a bundle, unless a test names another path
// through the environment. Every caller asks here; nothing else builds this path.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvanthel::platform {

inline constexpr std::string_view trusted_code_signers_file_name = "trusted-code-signers.json";

// CORVANTHEL_TRUSTED_CODE_SIGNERS, else trusted_code_signers_path_for(<executable dir>).
[[nodiscard]] std::filesystem::path trusted_code_signers_path();

// <dir>/../Resources/trusted-code-signers.json when `executable_dir` is a bundle's
// Contents/MacOS, else <dir>/trusted-code-signers.json.
[[nodiscard]] std::filesystem::path
trusted_code_signers_path_for(const std::filesystem::path& executable_dir);

} // namespace corvanthel::platform
