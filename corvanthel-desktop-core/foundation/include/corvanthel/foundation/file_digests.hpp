// Digests of whole files through their open handles. The installation checks
// run on every request and hash the same tens of megabytes of program text
// each time, so the digest of a file found unchanged is remembered.
#pragma once

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/private_files.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace corvanthel {

// What identifies an opened file's bytes: any write to the file, and any
// replacement of it under the same inode, moves its change time, which no
// caller can set back.
struct OpenedFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const OpenedFileIdentity&) const = default;
};

// The identity of a regular file; nothing for any other kind or a failed stat.
[[nodiscard]] std::optional<OpenedFileIdentity> opened_file_identity(int fd);

enum class FileDigestFailure { Read, TooLarge };

class FileDigests {
  public:
    // A change within `settle` of a read could share its change time with a
    // write still to come in the same clock tick, so only files last changed
    // longer ago than that are remembered.
    explicit FileDigests(std::chrono::nanoseconds settle = std::chrono::seconds(2),
                         std::size_t capacity = 64);

    // SHA-256 of everything in the file from its start, whatever the handle's
    // position; TooLarge for more than `limit` bytes, Read for a handle to
    // anything but a regular file.
    [[nodiscard]] std::expected<crypto::Sha256Digest, FileDigestFailure>
    sha256(int fd, std::uint64_t limit = UINT64_MAX);

    // How many bytes were read from files so far.
    [[nodiscard]] std::uint64_t bytes_read() const;

  private:
    std::optional<crypto::Sha256Digest> remembered(const OpenedFileIdentity& identity) const;
    void remember(const OpenedFileIdentity& identity, const crypto::Sha256Digest& digest);

    std::chrono::nanoseconds settle_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<std::pair<OpenedFileIdentity, crypto::Sha256Digest>> entries_;
    std::uint64_t bytes_read_ = 0;
};

// The process's own.
[[nodiscard]] FileDigests& file_digests();

// Small files read on every request (a trust list, a signature record), kept
// by path with the identity they were read under. A file still at its path
// under that identity, and last changed longer ago than `settle`, holds the
// bytes read then: a write, a rename or an unlink moves its change time, so
// one stat stands for a re-read.
class SettledFileTexts {
  public:
    explicit SettledFileTexts(std::chrono::nanoseconds settle = std::chrono::seconds(2),
                              std::size_t capacity = 16);

    // What read_file_bounded(path, max_bytes) gives, from memory where the
    // file is unchanged; failures are never kept.
    [[nodiscard]] FileResult<std::string> read(const std::filesystem::path& path,
                                               std::size_t max_bytes);

    // How many times a file was read rather than found unchanged.
    [[nodiscard]] std::uint64_t reads() const;

  private:
    struct Entry {
        std::string path;
        OpenedFileIdentity identity;
        std::size_t max_bytes = 0;
        std::string text;
    };

    std::chrono::nanoseconds settle_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t reads_ = 0;
};

// The process's own.
[[nodiscard]] SettledFileTexts& settled_file_texts();

// The digest of the regular file at `path` through the process's table;
// nothing when it cannot be opened or read, or holds more than `limit` bytes.
[[nodiscard]] std::optional<crypto::Sha256Digest> path_sha256(const std::filesystem::path& path,
                                                              std::uint64_t limit = UINT64_MAX);

// Whether both paths name readable regular files with the same bytes, judged by
// their digests in the process's table: unchanged files are not read again.
[[nodiscard]] bool same_file_contents(const std::filesystem::path& first,
                                      const std::filesystem::path& second);

} // namespace corvanthel
