#include "corvanthel/platform/peer_credentials.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "corvanthel/foundation/file_digests.hpp"
#include "corvanthel/foundation/json.hpp"

// Older headers lack the option; the kernel answers ENOPROTOOPT where it has none.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace corvanthel::platform {

namespace {

UniqueFd open_pidfd(pid_t pid) {
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

std::expected<std::string, int> read_whole(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(errno);
    }
    std::string text;
    std::array<char, 16384> buffer{};
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(errno);
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

struct MappedFile {
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
};

// One line of /proc/<pid>/maps: "start-end perms offset major:minor inode path".
// Only executable mappings backed by a file are kept.
std::optional<MappedFile> executable_mapping(std::string_view line) {
    std::array<std::string_view, 5> fields{};
    for (auto& field : fields) {
        while (!line.empty() && line.front() == ' ') {
            line.remove_prefix(1);
        }
        const auto end = line.find(' ');
        field = line.substr(0, end);
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    while (!line.empty() && line.front() == ' ') {
        line.remove_prefix(1);
    }
    const std::string_view perms = fields[1], device = fields[3], inode = fields[4];
    if (perms.size() < 3 || perms[2] != 'x') {
        return std::nullopt;
    }
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode_number = 0;
    const auto colon = device.find(':');
    if (colon == std::string_view::npos) {
        return MappedFile{0, 0, std::string(line)};
    }
    (void)std::from_chars(device.data(), device.data() + colon, major_number, 16);
    (void)std::from_chars(device.data() + colon + 1, device.data() + device.size(), minor_number,
                          16);
    (void)std::from_chars(inode.data(), inode.data() + inode.size(), inode_number);
    if (inode_number == 0) {
        return std::nullopt; // anonymous memory, the stack, the vDSO
    }
    return MappedFile{::makedev(major_number, minor_number), static_cast<ino_t>(inode_number),
                      std::string(line)};
}

bool writable_only_by_root(const struct stat& info) {
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Every folder above `path`, up to the root, must be root's and closed to others.
bool folders_closed(const std::filesystem::path& path, std::map<std::string, bool>& seen) {
    for (auto folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        auto [at, fresh] = seen.try_emplace(folder.native(), false);
        if (fresh) {
            struct stat info{};
            at->second = ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                         writable_only_by_root(info);
        }
        if (!at->second) {
            return false;
        }
        if (folder == folder.root_path()) {
            break;
        }
    }
    return true;
}

struct FileKey {
    dev_t device;
    ino_t inode;
    timespec changed;
    bool operator==(const FileKey& other) const {
        return device == other.device && inode == other.inode &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// Paths of system files found sound, with the file they were found at.
class SoundSystemFiles {
  public:
    bool contains(const std::string& path, const FileKey& key) {
        std::lock_guard hold(mutex_);
        auto at = files_.find(path);
        return at != files_.end() && at->second == key;
    }
    void remember(const std::string& path, const FileKey& key) {
        std::lock_guard hold(mutex_);
        if (files_.size() >= 4096) {
            files_.clear();
        }
        files_.insert_or_assign(path, key);
    }

  private:
    std::mutex mutex_;
    std::map<std::string, FileKey> files_;
};

SoundSystemFiles& sound_system_files() {
    static SoundSystemFiles files;
    return files;
}

} // namespace

std::expected<PeerCredentials, int> peer_credentials(int socket_fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        return std::unexpected(errno);
    }
    if (length != sizeof cred || cred.pid <= 0) {
        return std::unexpected(EPROTO);
    }
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::expected<PeerProcess, int> peer_process(int socket_fd) {
    auto credentials = peer_credentials(socket_fd);
    if (!credentials) {
        return std::unexpected(credentials.error());
    }
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 &&
        length == sizeof pidfd && pidfd >= 0) {
        return PeerProcess{*credentials, UniqueFd(pidfd)};
    }
    if (errno != ENOPROTOOPT && errno != EINVAL) {
        return std::unexpected(errno);
    }
    // Without the option the id is opened at once: a process that ended since
    // it connected and whose id went to another is the one gap left.
    UniqueFd opened = open_pidfd(credentials->pid);
    if (!opened) {
        return std::unexpected(errno);
    }
    return PeerProcess{*credentials, std::move(opened)};
}

bool process_still_running(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

std::expected<void, int> check_process_code(pid_t pid, int executable) {
    struct stat running{};
    if (::fstat(executable, &running) != 0) {
        return std::unexpected(errno);
    }
    auto maps = read_whole("/proc/" + std::to_string(pid) + "/maps");
    if (!maps) {
        return std::unexpected(maps.error());
    }
    std::set<std::pair<dev_t, ino_t>> judged;
    std::map<std::string, bool> folders;
    std::string_view rest = *maps;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        auto mapped = executable_mapping(line);
        if (!mapped) {
            continue;
        }
        if (mapped->device == running.st_dev && mapped->inode == running.st_ino) {
            continue;
        }
        if (!judged.emplace(mapped->device, mapped->inode).second) {
            continue;
        }
        // The path must still name the mapped file: a deleted, replaced or
        // memory-only file has no path to judge it by.
        struct stat info{};
        if (mapped->path.empty() || mapped->path.front() != '/' ||
            ::lstat(mapped->path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_dev != mapped->device || info.st_ino != mapped->inode) {
            return std::unexpected(EPERM);
        }
        const FileKey key{info.st_dev, info.st_ino, info.st_ctim};
        if (sound_system_files().contains(mapped->path, key)) {
            continue;
        }
        if (!writable_only_by_root(info) || !folders_closed(mapped->path, folders)) {
            return std::unexpected(EPERM);
        }
        sound_system_files().remember(mapped->path, key);
    }
    return {};
}

std::expected<ProcessExecutable, int> open_process_executable(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::array<char, 4096> buffer{};
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0) {
        return std::unexpected(n < 0 ? errno : ENOENT);
    }
    if (static_cast<std::size_t>(n) >= buffer.size()) {
        return std::unexpected(ENAMETOOLONG);
    }
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    if (!json::is_valid_utf8(path)) {
        return std::unexpected(EILSEQ);
    }

    UniqueFd file(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return std::unexpected(errno);
    }
    // The running file must still be the one at its path: a replaced or deleted
    // executable would make the path name other bytes than the ones running.
    struct stat running{}, named{};
    if (::fstat(file.get(), &running) != 0) {
        return std::unexpected(errno);
    }
    if (::stat(path.c_str(), &named) != 0) {
        return std::unexpected(errno);
    }
    if (running.st_dev != named.st_dev || running.st_ino != named.st_ino ||
        !S_ISREG(running.st_mode)) {
        return std::unexpected(ESTALE);
    }
    return ProcessExecutable{std::move(path), std::move(file)};
}

std::expected<crypto::Sha256Digest, int> hash_open_file(int fd) {
    auto digest = file_digests().sha256(fd);
    if (!digest) {
        return std::unexpected(EIO);
    }
    return *digest;
}

} // namespace corvanthel::platform
