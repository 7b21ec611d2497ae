#include "corvanthel/platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace corvanthel::platform {
namespace {

bool from_loopback(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

} // namespace

std::expected<LoopbackListener, int> listen_loopback(int backlog) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::unexpected(errno);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one; getsockname then writes the real port over this
    // field.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd.get(), backlog) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::unexpected(errno);
    }
    return LoopbackListener{.fd = std::move(fd), .port = ntohs(address.sin_port)};
}

std::expected<UniqueFd, int> accept_loopback_before(int listener,
                                                    SocketClock::time_point deadline) {
    for (;;) {
        if (!wait_readable(listener, deadline)) {
            return std::unexpected(errno);
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof(peer);
        UniqueFd connection(
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (!connection) {
            // A connection that went away between the wait and the accept
            // leaves nothing waiting on a non-blocking listener.
            if (errno == EINTR || would_block(errno)) {
                continue;
            }
            return std::unexpected(errno);
        }
        // A refused peer doesn't reset the deadline, so a run of them can't prolong the wait.
        if (from_loopback(peer)) {
            return connection;
        }
    }
}

} // namespace corvanthel::platform
