/*
 * Accepts or refuses a launch's carrier path, testing its text before asking the file system, so a
 * relative or misnamed path is refused without an lstat call.
 */
#include "shell/private_object_carrier.hpp"

#include <sys/stat.h>

#include <system_error>

#include "corvanthel/foundation/unicode_text.hpp"

namespace corvanthel::private_object {

namespace {

constexpr std::string_view path_invalid = "private-object carrier path is invalid";
constexpr std::string_view carrier_unavailable = "private-object carrier is unavailable";
constexpr std::string_view file_invalid = "private-object carrier file is invalid";

} // namespace

bool has_carrier_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view component =
        slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = component.rfind('.');
    // A leading dot belongs to the name: "/d/.corvanthel-private-object" has no extension, while
    // "/d/a.corvanthel-private-object" passes.
    if (dot == std::string_view::npos || dot == 0) {
        return false;
    }
    const std::string_view extension = component.substr(dot + 1);
    return is_valid_utf8(extension) && extension == carrier_extension;
}

std::expected<std::filesystem::path, std::string> validate_carrier_path(std::string_view path) {
    if (path.empty() || path.front() != '/' || !has_carrier_extension(path)) {
        return std::unexpected(std::string(path_invalid));
    }
    const std::string owned(path);
    struct stat info{};
    if (::lstat(owned.c_str(), &info) != 0) {
        return std::unexpected(std::string(carrier_unavailable));
    }
    // Sizes below 1 are refused before the cast, so a negative one never becomes a huge unsigned
    // value; 22020096 bytes pass, 22020097 do not.
    if (!S_ISREG(info.st_mode) || info.st_size < 1 ||
        static_cast<std::uint64_t>(info.st_size) > carrier_max_bytes) {
        return std::unexpected(std::string(file_invalid));
    }
    std::error_code error;
    // Resolves links in the parent folders, which lstat follows without reporting; the error_code
    // overload reports failure without throwing.
    auto canonical = std::filesystem::canonical(owned, error);
    if (error) {
        return std::unexpected(std::string(carrier_unavailable));
    }
    return canonical;
}

} // namespace corvanthel::private_object
