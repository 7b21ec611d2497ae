#include "corvanthel/platform/tool_paths.hpp"

#include <cstdlib>

#include "corvanthel/foundation/process.hpp"

namespace corvanthel::platform {

namespace {

std::filesystem::path from_env_or(const char* variable, const std::filesystem::path& relative) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0')
        return value;
    auto dir = current_executable_directory().value_or(std::filesystem::path("."));
    return (dir / relative).lexically_normal();
}

} // namespace

std::filesystem::path trusted_code_signers_path() {
    return from_env_or("CORVANTHEL_TRUSTED_CODE_SIGNERS", "../Resources/trusted-code-signers.json");
}

} // namespace corvanthel::platform
