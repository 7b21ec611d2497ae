#include "corvanthel/platform/peer_credentials.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>

#include "corvanthel/foundation/file_digests.hpp"
#include "corvanthel/foundation/json.hpp"

namespace corvanthel::platform {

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
