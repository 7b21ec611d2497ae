#include "corvanthel/platform/tool_paths.hpp"

#include <cstdlib>

#include "corvanthel/foundation/process.hpp"

namespace corvanthel::platform {

std::filesystem::path trusted_code_signers_path() {
    if (const char* value = std::getenv("CORVANTHEL_TRUSTED_CODE_SIGNERS");
        value != nullptr && *value != '\0') {
        return value;
    }
    return trusted_code_signers_path_for(
        current_executable_directory().value_or(std::filesystem::path(".")));
}

std::filesystem::path trusted_code_signers_path_for(const std::filesystem::path& executable_dir) {
    const std::filesystem::path dir = executable_dir.lexically_normal();
    // The account service runs from its installed release folder, not from the
    // bundle, and finds there the copy the installer laid beside it.
    const bool in_bundle = dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents";
    return in_bundle ? dir.parent_path() / "Resources" / trusted_code_signers_file_name
                     : dir / trusted_code_signers_file_name;
}

} // namespace corvanthel::platform
