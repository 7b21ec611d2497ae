// File primitives shared by the installation-integrity modules: one no-follow
// open whose handle is then checked and read, bounded reads, streamed hashing
// and a few path and text helpers. Private to the core library.
#pragma once

#include "corvanthel/foundation/unique_fd.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel::integrity {

struct OpenedFile {
    UniqueFd fd;
    struct stat st {};
};

struct OpenFailure {
    bool at_open = true; // false: the open worked and its fstat failed
    int sys_errno = 0;
};

// Opens read-only without following a final symbolic link and without blocking
// on a FIFO or device, then fstats the handle. A symbolic link fails with ELOOP.
[[nodiscard]] std::expected<OpenedFile, OpenFailure>
open_no_follow(const std::filesystem::path& path);

// Opens a folder without following a final symbolic link; the handle is fstatted.
// A symbolic link fails with ELOOP or ENOTDIR.
[[nodiscard]] std::expected<OpenedFile, OpenFailure>
open_folder_no_follow(const std::filesystem::path& path);

// Reads from the handle until end of file or until `limit` bytes are held; a
// caller that passes its bound plus one can tell an oversized file apart.
[[nodiscard]] std::expected<std::string, int> read_up_to(int fd, std::size_t limit);

enum class HashFailure { Read, TooLarge };

// SHA-256 of everything left in the handle, in chunks of `chunk` bytes with one
// buffer; TooLarge as soon as more than `limit` bytes have been read.
[[nodiscard]] std::expected<std::string, HashFailure> sha256_of_fd(int fd, std::size_t chunk,
                                                                   std::uint64_t limit);

[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// The installed-executable rules on an opened file (regular, 1 to 512 MiB, some
// execute bit) and its digest, streamed in 64 KiB pieces; failures carry the
// broker evidence's texts.
[[nodiscard]] std::expected<std::string, std::string> executable_sha256_of(const OpenedFile& file);

// Exactly 64 characters of 0-9 and a-f.
[[nodiscard]] bool is_lower_hex64(std::string_view text);
// Exactly 64 hex digits of either case.
[[nodiscard]] bool is_hex64(std::string_view text);
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Writes everything, retrying short writes and EINTR.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

// Lower-case hex of `count` bytes from the kernel's random source.
[[nodiscard]] std::optional<std::string> random_hex(std::size_t count);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// The whole file, or nothing when it cannot be opened or read.
[[nodiscard]] std::optional<std::string> read_whole(const std::filesystem::path& path);

} // namespace corvanthel::integrity
