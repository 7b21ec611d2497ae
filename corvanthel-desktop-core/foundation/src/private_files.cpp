#include "corvanthel/foundation/private_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace corvanthel {

namespace {

constexpr std::string_view temporary_marker = ".tmp-";
constexpr std::size_t temporary_suffix_hex = 16;

FileFailure failure(FileError code, const std::filesystem::path& path, int sys_errno = 0) {
    return FileFailure{code, path.string(), sys_errno};
}

FileFailure os_failure(const std::filesystem::path& path, int sys_errno) {
    switch (sys_errno) {
    case ENOENT:
        return failure(FileError::Missing, path, sys_errno);
    case ELOOP:
        return failure(FileError::SymbolicLink, path, sys_errno);
    default:
        return failure(FileError::Io, path, sys_errno);
    }
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

FileResult<void> check_owner_and_mode(const struct stat& st, const std::filesystem::path& path) {
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(failure(FileError::WrongOwner, path));
    }
    if ((st.st_mode & 077) != 0) {
        return std::unexpected(failure(FileError::WrongMode, path));
    }
    return {};
}

FileResult<UniqueFd> open_directory_checked(const std::filesystem::path& path, bool fix_mode) {
    UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        if (err == ENOTDIR) {
            // O_DIRECTORY refuses a symbolic link with ENOTDIR as well; say which.
            struct stat lst{};
            if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
                return std::unexpected(failure(FileError::SymbolicLink, path));
            }
            return std::unexpected(failure(FileError::NotDirectory, path, err));
        }
        return std::unexpected(os_failure(path, err));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(failure(FileError::Io, path, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(failure(FileError::NotDirectory, path));
    }
    if (fix_mode && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700) {
        // A folder we have just made may have lost bits to the umask.
        if (::fchmod(fd.get(), 0700) != 0) {
            return std::unexpected(failure(FileError::Io, path, errno));
        }
        st.st_mode = (st.st_mode & ~07777) | 0700;
    }
    if (auto checked = check_owner_and_mode(st, path); !checked) {
        return std::unexpected(checked.error());
    }
    return fd;
}

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

std::string random_hex(std::size_t digits) {
    std::array<unsigned char, 32> raw{};
    std::size_t need = (digits + 1) / 2;
    std::size_t got = 0;
    while (got < need) {
        ssize_t n = ::getrandom(raw.data() + got, need - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {};
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char digits_text[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < need; ++i) {
        out.push_back(digits_text[raw[i] >> 4]);
        out.push_back(digits_text[raw[i] & 0x0f]);
    }
    out.resize(digits);
    return out;
}

void step(DurableStepHook hook, std::string_view name, const std::filesystem::path& path) {
    if (hook != nullptr) {
        hook(name, path);
    }
}

// Removes the temporary unless the rename has consumed it.
class TemporaryFile {
  public:
    TemporaryFile(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
    ~TemporaryFile() {
        if (!name_.empty()) {
            ::unlinkat(dir_fd_, name_.c_str(), 0);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    void consumed() { name_.clear(); }

  private:
    int dir_fd_;
    std::string name_;
};

} // namespace

FileResult<void> sync_folder(const std::filesystem::path& folder) {
    UniqueFd dir(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) {
        return std::unexpected(os_failure(folder, errno));
    }
    return {};
}

std::string_view message(FileError code) {
    switch (code) {
    case FileError::Missing:
        return "file or folder does not exist";
    case FileError::Busy:
        return "file is in use by another operation";
    case FileError::SymbolicLink:
        return "path is a symbolic link";
    case FileError::NotDirectory:
        return "path is not a folder";
    case FileError::NotRegularFile:
        return "path is not a regular file";
    case FileError::WrongOwner:
        return "path is owned by another user";
    case FileError::WrongMode:
        return "path is accessible to other users";
    case FileError::MultipleLinks:
        return "file has more than one hard link";
    case FileError::TooLarge:
        return "file is larger than allowed";
    case FileError::Io:
        return "file operation failed";
    }
    return "file operation failed";
}

std::string FileFailure::message() const {
    std::string text(corvanthel::message(code));
    if (!path.empty()) {
        text += ": ";
        text += path;
    }
    if (sys_errno != 0 && code == FileError::Io) {
        text += " (";
        text += std::strerror(sys_errno);
        text += ")";
    }
    return text;
}

bool write_all(int fd, std::span<const std::byte> bytes) {
    const std::byte* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    return write_all(fd, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

FileResult<bool> make_folder_durably(const std::filesystem::path& path, DurableStepHook hook) {
    if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno == EEXIST) {
            return false;
        }
        return std::unexpected(os_failure(path, errno));
    }
    step(hook, "folder-created", path);
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) {
        parent = ".";
    }
    if (auto synced = sync_folder(parent); !synced) {
        return std::unexpected(failure(FileError::Io, parent, synced.error().sys_errno));
    }
    step(hook, "parent-synced", parent);
    return true;
}

FileResult<void> ensure_private_directory(const std::filesystem::path& path, DurableStepHook hook) {
    if (path.empty()) {
        return std::unexpected(failure(FileError::Missing, path, ENOENT));
    }
    std::filesystem::path prefix;
    bool created_last = false;
    for (const auto& part : path) {
        prefix /= part;
        if (part == prefix.root_path() || part == prefix.root_directory() || part.empty()) {
            continue;
        }
        auto made = make_folder_durably(prefix, hook);
        if (!made) {
            return std::unexpected(made.error());
        }
        created_last = *made;
    }
    auto fd = open_directory_checked(path, created_last);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return {};
}

std::filesystem::path user_runtime_folder_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return std::filesystem::path(runtime) / "corvanthel";
    }
    return std::filesystem::path("/tmp") / ("corvanthel-" + std::to_string(::geteuid()));
}

FileResult<std::filesystem::path> user_runtime_folder() {
    std::filesystem::path folder = user_runtime_folder_path();
    if (auto made = ensure_private_directory(folder); !made) {
        return std::unexpected(made.error());
    }
    return folder;
}

FileResult<void> check_private_directory(const std::filesystem::path& path) {
    auto fd = open_directory_checked(path, false);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return {};
}

FileResult<UniqueFd> open_private_directory(const std::filesystem::path& path) {
    return open_directory_checked(path, false);
}

bool is_temporary_file_name(std::string_view name) {
    constexpr std::size_t tail = temporary_marker.size() + temporary_suffix_hex;
    if (name.size() < 2 + tail || name.front() != '.') {
        return false;
    }
    std::string_view suffix = name.substr(name.size() - tail);
    if (!suffix.starts_with(temporary_marker)) {
        return false;
    }
    for (char c : suffix.substr(temporary_marker.size())) {
        if (!is_lower_hex(c)) {
            return false;
        }
    }
    return true;
}

FileResult<void> write_file_atomic(const std::filesystem::path& path,
                                   std::span<const std::byte> bytes,
                                   const AtomicWriteOptions& options) {
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(failure(FileError::NotRegularFile, path));
    }
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    UniqueFd dir(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return std::unexpected(os_failure(folder, errno));
    }

    auto create = [&](const std::string& temporary) {
        int fd;
        do {
            fd = ::openat(dir.get(), temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        return fd;
    };
    UniqueFd file;
    std::string temporary;
    if (!options.temporary_suffix.empty()) {
        temporary = name + std::string(options.temporary_suffix);
        if (::unlinkat(dir.get(), temporary.c_str(), 0) != 0 && errno != ENOENT) {
            return std::unexpected(failure(FileError::Io, path, errno));
        }
        file.reset(create(temporary));
        if (!file) {
            return std::unexpected(failure(FileError::Io, path, errno));
        }
    }
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        std::string suffix = random_hex(temporary_suffix_hex);
        if (suffix.empty()) {
            return std::unexpected(failure(FileError::Io, path, errno));
        }
        temporary = "." + name + std::string(temporary_marker) + suffix;
        int fd = create(temporary);
        if (fd < 0 && errno != EEXIST) {
            return std::unexpected(failure(FileError::Io, path, errno));
        }
        file.reset(fd);
    }
    if (!file) {
        return std::unexpected(failure(FileError::Io, path, EEXIST));
    }
    TemporaryFile guard(dir.get(), temporary);
    step(options.hook, "temporary-created", path);

    if (!write_all(file.get(), bytes)) {
        return std::unexpected(failure(FileError::Io, path, errno));
    }
    step(options.hook, "data-written", path);
    if (::fchmod(file.get(), options.mode) != 0 || ::fsync(file.get()) != 0) {
        return std::unexpected(failure(FileError::Io, path, errno));
    }
    step(options.hook, "data-synced", path);
    if (::close(file.release()) != 0) {
        return std::unexpected(failure(FileError::Io, path, errno));
    }
    if (options.before_replacing) {
        if (auto ready = options.before_replacing(); !ready) {
            return std::unexpected(ready.error());
        }
    }
    const unsigned flags = options.keep_existing ? RENAME_NOREPLACE : 0;
    if (::renameat2(dir.get(), temporary.c_str(), dir.get(), name.c_str(), flags) != 0) {
        return std::unexpected(failure(FileError::Io, path, errno));
    }
    guard.consumed();
    step(options.hook, "renamed", path);
    // Without this the rename itself may not survive a crash.
    if (::fsync(dir.get()) != 0) {
        return std::unexpected(failure(FileError::Io, folder, errno));
    }
    step(options.hook, "folder-synced", path);
    return {};
}

FileResult<void> write_file_atomic(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> bytes,
                                   const AtomicWriteOptions& options) {
    return write_file_atomic(path, std::as_bytes(bytes), options);
}

FileResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                   const AtomicWriteOptions& options) {
    return write_file_atomic(path, std::as_bytes(std::span(bytes.data(), bytes.size())), options);
}

FileResult<void> write_file_atomic(const std::filesystem::path& path,
                                   std::span<const std::byte> bytes, mode_t mode) {
    AtomicWriteOptions options;
    options.mode = mode;
    return write_file_atomic(path, bytes, options);
}

FileResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                   mode_t mode) {
    return write_file_atomic(path, std::as_bytes(std::span(bytes.data(), bytes.size())), mode);
}

namespace {

std::expected<OpenedFile, OpenFailure> open_and_stat(const std::filesystem::path& path, int flags) {
    OpenedFile file{UniqueFd(open_retrying(path.c_str(), flags)), {}};
    if (!file.fd) {
        return std::unexpected(OpenFailure{true, errno});
    }
    if (::fstat(file.fd.get(), &file.st) != 0) {
        return std::unexpected(OpenFailure{false, errno});
    }
    return file;
}

} // namespace

std::expected<OpenedFile, OpenFailure> open_no_follow(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO planted at the path from stalling the open.
    return open_and_stat(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

std::expected<OpenedFile, OpenFailure> open_folder_no_follow(const std::filesystem::path& path) {
    return open_and_stat(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::expected<std::string, int> read_up_to(int fd, std::size_t limit) {
    std::string out;
    std::vector<char> buffer(std::min<std::size_t>(limit, 65536) + 1);
    while (out.size() < limit) {
        std::size_t room = std::min(buffer.size(), limit - out.size());
        ssize_t n = ::read(fd, buffer.data(), room);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno);
        }
        if (n == 0) {
            break;
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status{};
    if (!fd || ::fstat(fd.get(), &status) != 0) {
        return std::nullopt;
    }
    // Sized once from fstat: executables of megabytes are read this way.
    std::string bytes(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            bytes.resize(bytes.size() * 2);
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

FileResult<BoundedFile> open_file_bounded(const std::filesystem::path& path, std::size_t max_bytes,
                                          ReadOptions options) {
    auto opened = open_no_follow(path);
    if (!opened) {
        const OpenFailure& why = opened.error();
        return std::unexpected(why.at_open ? os_failure(path, why.sys_errno)
                                           : failure(FileError::Io, path, why.sys_errno));
    }
    auto& [fd, st] = *opened;
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(failure(FileError::NotRegularFile, path));
    }
    if (options.require_owner && st.st_uid != ::geteuid()) {
        return std::unexpected(failure(FileError::WrongOwner, path));
    }
    if (options.require_private_mode && (st.st_mode & 077) != 0) {
        return std::unexpected(failure(FileError::WrongMode, path));
    }
    if (options.require_single_link && st.st_nlink != 1) {
        return std::unexpected(failure(FileError::MultipleLinks, path));
    }
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        return std::unexpected(failure(FileError::TooLarge, path));
    }
    return BoundedFile{std::move(fd), static_cast<std::size_t>(st.st_size), path};
}

FileResult<void> read_exactly(const BoundedFile& file, std::span<std::byte> out) {
    std::size_t filled = 0;
    // One byte past the end tells a file that grew in place from one that did not.
    std::byte probe{};
    while (true) {
        std::byte* target = filled < out.size() ? out.data() + filled : &probe;
        std::size_t room = filled < out.size() ? out.size() - filled : 1;
        ssize_t n = ::read(file.fd.get(), target, room);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(failure(FileError::Io, file.path, errno));
        }
        if (n == 0) {
            break;
        }
        if (filled >= out.size()) {
            ::explicit_bzero(&probe, sizeof probe);
            return std::unexpected(failure(FileError::Io, file.path, EAGAIN));
        }
        filled += static_cast<std::size_t>(n);
    }
    if (filled != out.size()) {
        return std::unexpected(failure(FileError::Io, file.path, EAGAIN));
    }
    return {};
}

FileResult<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes,
                                          ReadOptions options) {
    auto file = open_file_bounded(path, max_bytes, options);
    if (!file) {
        return std::unexpected(file.error());
    }
    std::string content(file->size, '\0');
    auto read =
        read_exactly(*file, std::as_writable_bytes(std::span(content.data(), content.size())));
    if (!read) {
        ::explicit_bzero(content.data(), content.size());
        return std::unexpected(read.error());
    }
    return content;
}

FileResult<ScopedFileLock> ScopedFileLock::try_acquire(UniqueFd fd) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        return ScopedFileLock(std::move(fd));
    }
    int err = errno;
    fd.reset();
    if (err == EWOULDBLOCK) {
        return std::unexpected(FileFailure{FileError::Busy, {}, 0});
    }
    return std::unexpected(FileFailure{FileError::Io, {}, err});
}

FileResult<ScopedFileLock> ScopedFileLock::try_acquire(const std::filesystem::path& path) {
    UniqueFd fd(open_retrying(
        path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (!fd && errno == EISDIR) {
        fd.reset(open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd) {
        return std::unexpected(os_failure(path, errno));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(failure(FileError::Io, path, errno));
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return std::unexpected(failure(FileError::NotRegularFile, path));
    }
    auto lock = try_acquire(std::move(fd));
    if (!lock) {
        FileFailure named = lock.error();
        named.path = path.string();
        return std::unexpected(named);
    }
    return lock;
}

FileResult<ScopedFileLock> ScopedFileLock::acquire(const std::filesystem::path& path, Retry retry) {
    for (int attempt = 1;; ++attempt) {
        auto lock = try_acquire(path);
        if (lock || lock.error().code != FileError::Busy || attempt >= retry.attempts) {
            return lock;
        }
        std::this_thread::sleep_for(retry.pause);
    }
}

ScopedFileLock& ScopedFileLock::operator=(ScopedFileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

ScopedFileLock::~ScopedFileLock() {
    release();
}

void ScopedFileLock::release() noexcept {
    if (fd_) {
        // Closing drops the lock even if this unlock fails.
        (void)::flock(fd_.get(), LOCK_UN);
        fd_.reset();
    }
}

} // namespace corvanthel
