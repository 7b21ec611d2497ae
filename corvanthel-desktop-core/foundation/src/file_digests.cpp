#include "corvanthel/foundation/file_digests.hpp"

#include "corvanthel/foundation/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

namespace corvanthel {

namespace {

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The identity of the regular file at `path` itself, a final link not followed.
std::optional<OpenedFileIdentity> named_file_identity(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return OpenedFileIdentity{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim),
                              nanoseconds(st.st_ctim)};
}

} // namespace

std::optional<OpenedFileIdentity> opened_file_identity(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return OpenedFileIdentity{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim),
                              nanoseconds(st.st_ctim)};
}

FileDigests::FileDigests(std::chrono::nanoseconds settle, std::size_t capacity)
    : settle_(settle), capacity_(capacity) {}

std::expected<crypto::Sha256Digest, FileDigestFailure> FileDigests::sha256(int fd,
                                                                           std::uint64_t limit) {
    // Taken before the file is looked at: a change after this moment is newer
    // than the read, whatever the clock says later.
    timespec started{};
    ::clock_gettime(CLOCK_REALTIME, &started);
    const auto before = opened_file_identity(fd);
    // Only a regular file has bytes that stay put to be named by a digest.
    if (!before) {
        return std::unexpected(FileDigestFailure::Read);
    }
    if (static_cast<std::uint64_t>(before->size) > limit) {
        return std::unexpected(FileDigestFailure::TooLarge);
    }
    if (auto digest = remembered(*before)) {
        return *digest;
    }
    // One buffer per thread, kept between calls. The bytes are public program
    // text, so nothing needs wiping.
    constexpr std::size_t chunk = 1 << 20;
    thread_local std::unique_ptr<std::uint8_t[]> buffer;
    if (!buffer) {
        buffer.reset(new std::uint8_t[chunk]);
    }
    crypto::Sha256 hasher;
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer.get(), chunk, static_cast<off_t>(total));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(FileDigestFailure::Read);
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(n);
        if (total > limit) {
            return std::unexpected(FileDigestFailure::TooLarge);
        }
        hasher.update(crypto::Bytes(buffer.get(), static_cast<std::size_t>(n)));
    }
    const auto digest = hasher.finish();
    {
        std::lock_guard guard(mutex_);
        bytes_read_ += total;
    }
    // A file changed while it was read, or too lately to be sure no write
    // shares its change time, is not remembered.
    if (opened_file_identity(fd) == before &&
        before->changed_ns + settle_.count() <= nanoseconds(started)) {
        remember(*before, digest);
    }
    return digest;
}

std::uint64_t FileDigests::bytes_read() const {
    std::lock_guard guard(mutex_);
    return bytes_read_;
}

std::optional<crypto::Sha256Digest>
FileDigests::remembered(const OpenedFileIdentity& identity) const {
    std::lock_guard guard(mutex_);
    auto found = std::ranges::find(entries_, identity, &decltype(entries_)::value_type::first);
    if (found == entries_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void FileDigests::remember(const OpenedFileIdentity& identity, const crypto::Sha256Digest& digest) {
    std::lock_guard guard(mutex_);
    std::erase_if(entries_, [&](const auto& entry) {
        return entry.first.device == identity.device && entry.first.inode == identity.inode;
    });
    if (entries_.size() >= capacity_) {
        entries_.erase(entries_.begin());
    }
    entries_.emplace_back(identity, digest);
}

FileDigests& file_digests() {
    static FileDigests digests;
    return digests;
}

std::optional<crypto::Sha256Digest> path_sha256(const std::filesystem::path& path,
                                                std::uint64_t limit) {
    // Not left waiting on a pipe put where a file was expected.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return std::nullopt;
    }
    auto digest = file_digests().sha256(fd.get(), limit);
    return digest ? std::optional(*digest) : std::nullopt;
}

bool same_file_contents(const std::filesystem::path& first, const std::filesystem::path& second) {
    auto a = path_sha256(first);
    auto b = a ? path_sha256(second) : std::nullopt;
    return a && b && *a == *b;
}

SettledFileTexts::SettledFileTexts(std::chrono::nanoseconds settle, std::size_t capacity)
    : settle_(settle), capacity_(capacity) {}

FileResult<std::string> SettledFileTexts::read(const std::filesystem::path& path,
                                               std::size_t max_bytes) {
    timespec started{};
    ::clock_gettime(CLOCK_REALTIME, &started);
    const auto before = named_file_identity(path);
    if (before) {
        std::lock_guard guard(mutex_);
        for (const Entry& entry : entries_) {
            if (entry.path == path.native() && entry.identity == *before &&
                entry.max_bytes == max_bytes) {
                return entry.text;
            }
        }
    }
    auto text = read_file_bounded(path, max_bytes);
    // Kept only when the same file stood at the path before and after the
    // read, so the bytes are that file's, and changed too long ago for a write
    // still to come to share its change time.
    const bool keep = text && before &&
                      before->changed_ns + settle_.count() <= nanoseconds(started) &&
                      named_file_identity(path) == before;
    std::lock_guard guard(mutex_);
    ++reads_;
    if (keep) {
        std::erase_if(entries_, [&](const Entry& entry) { return entry.path == path.native(); });
        if (entries_.size() >= capacity_) {
            entries_.erase(entries_.begin());
        }
        entries_.push_back(Entry{path.native(), *before, max_bytes, *text});
    }
    return text;
}

std::uint64_t SettledFileTexts::reads() const {
    std::lock_guard guard(mutex_);
    return reads_;
}

SettledFileTexts& settled_file_texts() {
    static SettledFileTexts texts;
    return texts;
}

} // namespace corvanthel
