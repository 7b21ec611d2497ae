// The private-object carrier file a launch may name: the path checks that run
// before anything reads it. Only the path and the file's kind and size are
// examined; the content is read later, by the private-object commands.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvanthel::private_object {

inline constexpr std::string_view carrier_extension = "corvanthel-private-object";
inline constexpr std::uint64_t carrier_max_bytes = 22020096;

// The text after the last "." of the final path component, when that "." is not
// the component's first character and the text is valid UTF-8.
[[nodiscard]] bool has_carrier_extension(std::string_view path);

// An absolute path with the carrier extension that names, without following a
// final symbolic link, a regular file of 1 to carrier_max_bytes bytes. Returns
// the canonical path.
[[nodiscard]] std::expected<std::filesystem::path, std::string>
validate_carrier_path(std::string_view path);

} // namespace corvanthel::private_object
