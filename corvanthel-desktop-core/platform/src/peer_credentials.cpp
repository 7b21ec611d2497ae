#include "corvanthel/platform/peer_credentials.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Older headers lack the query; kernels before 6.11 answer ENOTTY.
struct MapsQuery {
    std::uint64_t size;
    std::uint64_t query_flags;
    std::uint64_t query_addr;
    std::uint64_t vma_start;
    std::uint64_t vma_end;
    std::uint64_t vma_flags;
    std::uint64_t vma_page_size;
    std::uint64_t vma_offset;
    std::uint64_t inode;
    std::uint32_t dev_major;
    std::uint32_t dev_minor;
    std::uint32_t vma_name_size;
    std::uint32_t build_id_size;
    std::uint64_t vma_name_addr;
    std::uint64_t build_id_addr;
};
constexpr unsigned long maps_query_request = _IOWR('f', 17, MapsQuery);
constexpr std::uint64_t maps_query_executable = 0x04;
constexpr std::uint64_t maps_query_covering_or_next = 0x10;
constexpr std::uint64_t maps_query_file_backed = 0x20;

// One line of /proc/<pid>/maps: "start-end perms offset major:minor inode path".
// Only executable mappings are kept; `path` views into `line`.
struct MappedLine {
    dev_t device = 0;
    ino_t inode = 0;
    std::string_view path;
};

std::expected<std::optional<MappedLine>, int> executable_mapping(std::string_view line) {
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
        return std::optional<MappedLine>();
    }
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode_number = 0;
    const auto colon = device.find(':');
    if (colon == std::string_view::npos) {
        return std::unexpected(EPROTO);
    }
    (void)std::from_chars(device.data(), device.data() + colon, major_number, 16);
    (void)std::from_chars(device.data() + colon + 1, device.data() + device.size(), minor_number,
                          16);
    (void)std::from_chars(inode.data(), inode.data() + inode.size(), inode_number);
    return MappedLine{::makedev(major_number, minor_number), static_cast<ino_t>(inode_number),
                      line};
}

// Calls `visit(device, inode, name)` for each executable mapping of the open
// maps file, in address order, where `name()` gives the mapped file's path
// (empty when it cannot be had); false from `visit` stops the walk. The
// kernel's query hands over the executable mappings alone, where the text lists
// every mapping with its path and costs far more for a process of many
// libraries; the query names a file only when asked, as most are known already.
template <typename Visit>
std::expected<void, int> each_executable_mapping(int maps, MapsSource source, Visit&& visit) {
    if (source == MapsSource::Query) {
        std::array<char, 4096> name{};
        std::uint64_t address = 0;
        for (bool first = true;; first = false) {
            MapsQuery query{};
            query.size = sizeof query;
            // Memory no file backs is skipped by the kernel: it is never judged.
            query.query_flags =
                maps_query_executable | maps_query_covering_or_next | maps_query_file_backed;
            query.query_addr = address;
            if (::ioctl(maps, maps_query_request, &query) != 0) {
                if (errno == ENOENT) {
                    return {};
                }
                if (first && (errno == ENOTTY || errno == EINVAL)) {
                    break; // no query here: the text below
                }
                return std::unexpected(errno);
            }
            const dev_t device = ::makedev(query.dev_major, query.dev_minor);
            const auto inode = static_cast<ino_t>(query.inode);
            // Asked again for the same mapping, now with its path; a mapping
            // replaced in between gives no path.
            auto named = [&]() -> std::string_view {
                MapsQuery again{};
                again.size = sizeof again;
                again.query_flags = maps_query_executable;
                again.query_addr = query.vma_start;
                again.vma_name_addr = reinterpret_cast<std::uintptr_t>(name.data());
                again.vma_name_size = name.size();
                if (::ioctl(maps, maps_query_request, &again) != 0 || again.inode != query.inode ||
                    ::makedev(again.dev_major, again.dev_minor) != device ||
                    again.vma_name_size == 0) {
                    return {};
                }
                return {name.data(), again.vma_name_size - 1};
            };
            if (!visit(device, inode, named)) {
                return {};
            }
            if (query.vma_end <= address) {
                return std::unexpected(EPROTO);
            }
            address = query.vma_end;
        }
    }
    std::string text;
    // On the heap: a small thread's whole stack could not hold it.
    std::vector<char> buffer(65536);
    for (;;) {
        ssize_t n = ::read(maps, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(errno);
        }
        if (n == 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        auto mapped = executable_mapping(line);
        if (!mapped) {
            return std::unexpected(mapped.error());
        }
        if (*mapped &&
            !visit((*mapped)->device, (*mapped)->inode, [&] { return (*mapped)->path; })) {
            return {};
        }
    }
    return {};
}

UniqueFd open_maps(pid_t pid) {
    std::array<char, 32> path{};
    std::snprintf(path.data(), path.size(), "/proc/%d/maps", static_cast<int>(pid));
    return UniqueFd(::open(path.data(), O_RDONLY | O_CLOEXEC));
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

struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId&) const = default;
};

struct FileIdHash {
    std::size_t operator()(const FileId& id) const {
        return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.device) *
                                              0x9e3779b97f4a7c15ULL ^
                                          static_cast<std::uint64_t>(id.inode));
    }
};

// System files found sound, by device and inode, each held open. While a file
// is held its inode number names no other file on its device, and the user can
// neither write a file of root's closed to others nor make it another's, so a
// mapping of that device and inode is code already judged, wherever it is
// named from.
class SoundSystemFiles {
  public:
    bool contains(const FileId& id) {
        std::lock_guard hold(mutex_);
        return files_.contains(id);
    }
    void remember(const FileId& id, UniqueFd held) {
        std::lock_guard hold(mutex_);
        if (files_.size() >= max_files) {
            files_.clear();
        }
        files_.insert_or_assign(id, std::move(held));
    }

  private:
    // Each costs a descriptor; an application maps a few hundred files.
    static constexpr std::size_t max_files = 512;
    std::mutex mutex_;
    std::unordered_map<FileId, UniqueFd, FileIdHash> files_;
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

std::expected<std::vector<MappedCode>, int> executable_mappings(pid_t pid, MapsSource source) {
    UniqueFd maps = open_maps(pid);
    if (!maps) {
        return std::unexpected(errno);
    }
    std::vector<MappedCode> found;
    auto walked =
        each_executable_mapping(maps.get(), source, [&](dev_t device, ino_t inode, auto&& named) {
            found.push_back(MappedCode{device, inode, std::string(named())});
            return true;
        });
    if (!walked) {
        return std::unexpected(walked.error());
    }
    return found;
}

std::expected<void, int> check_process_code(pid_t pid, int executable) {
    struct stat running{};
    if (::fstat(executable, &running) != 0) {
        return std::unexpected(errno);
    }
    UniqueFd maps = open_maps(pid);
    if (!maps) {
        return std::unexpected(errno);
    }
    std::map<std::string, bool> folders;
    bool sound = true;
    auto walked = each_executable_mapping(
        maps.get(), MapsSource::Query, [&](dev_t device, ino_t inode, auto&& name) {
            if (inode == 0) {
                return true; // anonymous memory, the stack, the vDSO
            }
            // A file judged sound is remembered at once, so one mapped many
            // times is judged once; an unsound one ends the walk.
            const FileId id{device, inode};
            if ((device == running.st_dev && inode == running.st_ino) ||
                sound_system_files().contains(id)) {
                return true;
            }
            // The path must still name the mapped file: a deleted, replaced or
            // memory-only file has no path to judge it by.
            struct stat info{};
            std::string named(name());
            UniqueFd held;
            if (!named.empty() && named.front() == '/') {
                held = UniqueFd(::open(named.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            }
            if (!held || ::fstat(held.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
                info.st_dev != device || info.st_ino != inode || !writable_only_by_root(info) ||
                !folders_closed(named, folders)) {
                sound = false;
                return false;
            }
            sound_system_files().remember(id, std::move(held));
            return true;
        });
    if (!walked) {
        return std::unexpected(walked.error());
    }
    if (!sound) {
        return std::unexpected(EPERM);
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
