// Installation-integrity helpers over the foundation's file primitives:
// streamed hashing of installed executables and a few text checks, shared with
// the account service client's installer.
#pragma once

#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel::integrity {

enum class HashFailure { Read, TooLarge };

// SHA-256 of the whole file from its start, through the process's remembered
// digests; TooLarge for more than `limit` bytes.
[[nodiscard]] std::expected<std::string, HashFailure> sha256_of_fd(int fd, std::uint64_t limit);

// The installed-executable rules on an opened file (regular, 1 to 512 MiB, some
// execute bit) and its digest; failures carry the
// broker evidence's texts.
[[nodiscard]] std::expected<std::string, std::string> executable_sha256_of(const OpenedFile& file);

// Exactly 64 characters of 0-9 and a-f.
[[nodiscard]] bool is_lower_hex64(std::string_view text);
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Lower-case hex of `count` bytes from the kernel's random source.
[[nodiscard]] std::optional<std::string> random_hex(std::size_t count);

} // namespace corvanthel::integrity
