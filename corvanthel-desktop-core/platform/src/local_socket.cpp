/*
 * Opens Unix stream sockets and moves bytes over them, reporting failure as false, an empty
 * optional or an errno value. A message carries no length: the sender shuts down its writing side
 * and the receiver reads until that end. The plain calls can block as long as the socket does,
 * while those given a deadline pair poll with a non-blocking call and loop against one absolute
 * time, so retries don't extend it. A whole message may come back one byte over its limit, which
 * is how an oversized one shows.
 */
#include "corvanthel/platform/local_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvanthel::platform {

// The spare byte is for the terminating zero: with Linux's 108-byte sun_path the limit is 107.
static_assert(local_socket_path_limit + 1 == sizeof(sockaddr_un::sun_path));

// A zero byte inside would cut the path short wherever it is read as a C string, as chmod does. An
// empty path passes, so listen_local_socket turns it away itself.
bool fits_local_socket_address(std::string_view path) {
    return path.size() <= local_socket_path_limit && path.find('\0') == std::string_view::npos;
}

namespace {

std::optional<sockaddr_un> local_address(std::string_view path) {
    if (!fits_local_socket_address(path)) {
        return std::nullopt;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// True means poll reported something, which may be a hang-up or an error; the caller's next send
// or receive finds out. On false errno is set, to ETIMEDOUT once the deadline has passed, even if
// the descriptor is ready by then.
bool wait_for(int fd, short events, SocketClock::time_point deadline) {
    for (;;) {
        // Rounding up makes 0.4 ms left into 1; rounding down would give 0 and time out early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SocketClock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd waiting{fd, events, 0};
        // poll takes an int, so the wait is capped at 2^30 ms, about 12 days. If that runs out
        // first, poll returns 0 and the loop works out the time left again.
        const int r =
            ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return false;
        }
        if (r > 0) {
            return true;
        }
    }
}

// What one receive takes at most. It lands straight in the message: a buffer
// this size would not fit a small thread's stack, and the bytes may be a
// secret's, which a second copy would leave behind.
constexpr std::size_t receive_piece = 65536;

// One recv(2) appended to `message`, at most `most` bytes; its result, with
// errno kept from the call.
ssize_t receive_into(int fd, std::string& message, std::size_t most, int flags) {
    const std::size_t had = message.size();
    message.resize(had + std::min(most, receive_piece));
    const ssize_t n = ::recv(fd, message.data() + had, message.size() - had, flags);
    const int error = errno;
    // A failed recv returns -1, counted as 0 here, so the message shrinks back to what it held
    // before.
    message.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    errno = error;
    return n;
}

} // namespace

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

std::expected<UniqueFd, int> connect_local_socket(std::string_view path) {
    const auto address = local_address(path);
    if (!address) {
        return std::unexpected(ENAMETOOLONG);
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::unexpected(errno);
    }
    int rc = 0;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return std::unexpected(errno);
    }
    return fd;
}

// The shutdown marks the end of the message and leaves the other direction open for a reply.
// Nothing more can be sent on this socket afterwards.
bool send_whole_message(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which ends the process
        // by default.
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
    while (message.size() <= limit) {
        // Asking for one byte past the limit tells a full message from an oversized one: with a
        // limit of 10, a 25-byte message comes back as 11 bytes and the rest stays unread.
        const ssize_t n = receive_into(fd, message, limit + 1 - message.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
    }
    return message;
}

std::expected<UniqueFd, int> listen_local_socket(std::string_view path, int backlog) {
    const auto address = local_address(path);
    // On Linux an empty path would bind an abstract name, with no file for the chmod below to
    // protect.
    if (!address || path.empty()) {
        return std::unexpected(ENAMETOOLONG);
    }
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // bind creates the file and fails with EADDRINUSE if the path already exists, so a leftover
    // file has to be removed before this call.
    if (!listener ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
            0 ||
        ::listen(listener.get(), backlog) != 0) {
        return std::unexpected(errno);
    }
    // The socket file is made with the process's umask; only its owner may
    // connect through it from here on.
    if (::chmod(address->sun_path, 0600) != 0) {
        return std::unexpected(errno);
    }
    return listener;
}

// This makes a real connection and drops it, so the listening side may accept one that ends
// without data.
bool local_socket_answers(std::string_view path) {
    return connect_local_socket(path).has_value();
}

std::expected<UniqueFd, int> accept_local_connection(int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            return UniqueFd(fd);
        }
        if (errno != EINTR) {
            return std::unexpected(errno);
        }
    }
}

std::expected<UniqueFd, int> accept_local_connection(int listener, std::chrono::milliseconds wait) {
    // The wait becomes a fixed deadline once; a wait of zero gives ETIMEDOUT without polling.
    if (!wait_readable(listener, SocketClock::now() + wait)) {
        return std::unexpected(errno);
    }
    return accept_local_connection(listener);
}

bool wait_readable(int fd, SocketClock::time_point deadline) {
    return wait_for(fd, POLLIN, deadline);
}

bool wait_writable(int fd, SocketClock::time_point deadline) {
    return wait_for(fd, POLLOUT, deadline);
}

// Unlike send_whole_message, this leaves the writing side open. On failure part of the bytes may
// already have gone out.
std::expected<void, int> send_before(int fd, std::string_view bytes,
                                     SocketClock::time_point deadline) {
    while (!bytes.empty()) {
        if (!wait_writable(fd, deadline)) {
            return std::unexpected(errno);
        }
        // Writable may mean room for only some of the bytes; a blocking send could then sit past
        // the deadline.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || would_block(errno)) {
                continue;
            }
            return std::unexpected(errno);
        }
        if (n == 0) {
            return std::unexpected(EPIPE);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// False covers a timeout, an error and a peer that ends early; `out` may then be partly filled.
bool receive_exact_before(int fd, std::span<char> out, SocketClock::time_point deadline) {
    while (!out.empty()) {
        if (!wait_readable(fd, deadline)) {
            return false;
        }
        const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || would_block(errno))) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Returns whatever one successful read yields, not a full `limit` bytes. For a nonzero limit, an
// empty string means the peer has finished sending.
std::expected<std::string, int> receive_some_before(int fd, std::size_t limit,
                                                    SocketClock::time_point deadline) {
    std::string out(limit, '\0');
    for (;;) {
        if (!wait_readable(fd, deadline)) {
            return std::unexpected(errno);
        }
        const ssize_t got = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || would_block(errno)) {
                continue;
            }
            return std::unexpected(errno);
        }
        out.resize(static_cast<std::size_t>(got));
        return out;
    }
}

std::expected<std::string, int> receive_whole_message_before(int fd, std::size_t limit,
                                                             SocketClock::time_point deadline) {
    std::string message;
    for (;;) {
        if (!wait_readable(fd, deadline)) {
            return std::unexpected(errno);
        }
        auto complete = receive_available(fd, message, limit);
        if (!complete) {
            return std::unexpected(complete.error());
        }
        if (*complete) {
            return message;
        }
    }
}

// True means the peer has ended the message or it has passed the limit, so the caller checks the
// size. False means nothing more is waiting yet: keep `message` and pass it in again, as the next
// call appends to it.
std::expected<bool, int> receive_available(int fd, std::string& message, std::size_t limit) {
    while (message.size() <= limit) {
        const ssize_t n = receive_into(fd, message, limit + 1 - message.size(), MSG_DONTWAIT);
        if (n == 0) {
            return true;
        }
        if (n > 0) {
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (would_block(errno)) {
            return false;
        }
        return std::unexpected(errno);
    }
    return true;
}

} // namespace corvanthel::platform
