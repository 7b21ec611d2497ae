#include "corvanthel/platform/local_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace corvanthel::platform {

static_assert(local_socket_path_limit + 1 == sizeof(sockaddr_un::sun_path));

bool fits_local_socket_address(std::string_view path) {
    return path.size() <= local_socket_path_limit && path.find('\0') == std::string_view::npos;
}

std::expected<UniqueFd, int> connect_local_socket(std::string_view path) {
    if (!fits_local_socket_address(path)) {
        return std::unexpected(ENAMETOOLONG);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::unexpected(errno);
    }
    int rc = 0;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return std::unexpected(errno);
    }
    return fd;
}

bool send_whole_message(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return ::shutdown(fd, SHUT_WR) == 0;
}

std::optional<std::string> receive_whole_message(int fd, std::size_t limit) {
    std::string message;
    std::array<char, 16384> buffer{};
    while (message.size() <= limit) {
        const std::size_t room = limit + 1 - message.size();
        const ssize_t n = ::recv(fd, buffer.data(), std::min(room, buffer.size()), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        message.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return message;
}

} // namespace corvanthel::platform
