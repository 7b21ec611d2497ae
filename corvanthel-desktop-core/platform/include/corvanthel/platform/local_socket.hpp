// Local (unix) stream sockets: the address rule; connecting, and one whole
// message each way with a bound on what is read; the listening side (an
// owner-only socket, accepting with a deadline); sending and receiving under a
// deadline. Who the peer is comes from peer_credentials.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvanthel/foundation/unique_fd.hpp"

namespace corvanthel::platform {

// The longest path a local socket address holds (its terminator takes a byte).
inline constexpr std::size_t local_socket_path_limit = 107;

// A path a local socket can be bound or reached at: short enough and without NUL.
[[nodiscard]] bool fits_local_socket_address(std::string_view path);

// Connects a close-on-exec stream socket to `path`; the error is errno's.
[[nodiscard]] std::expected<UniqueFd, int> connect_local_socket(std::string_view path);

// Sends every byte (a closed peer is an error, not a signal), then ends the
// sending side so the peer reads to the end.
[[nodiscard]] bool send_whole_message(int fd, std::string_view bytes);

// Reads to the end, but never more than one byte past `limit`, so a caller
// sees an oversized message without holding it all. Nothing on a read failure.
[[nodiscard]] std::optional<std::string> receive_whole_message(int fd, std::size_t limit);

using SocketClock = std::chrono::steady_clock;

// Binds a close-on-exec stream socket at `path` (nothing may be there yet),
// listens with `backlog` waiting connections, and leaves the socket file
// readable and writable by its owner only. The error is errno's.
[[nodiscard]] std::expected<UniqueFd, int> listen_local_socket(std::string_view path, int backlog);

// Whether a listener answers at `path`: a socket file left by a process that
// ended does not.
[[nodiscard]] bool local_socket_answers(std::string_view path);

// Takes one waiting connection, close-on-exec, without waiting: EAGAIN (or
// EWOULDBLOCK) when none waits.
[[nodiscard]] std::expected<UniqueFd, int> accept_local_connection(int listener);

// Waits up to `wait` for a connection and takes it: ETIMEDOUT when none came.
[[nodiscard]] std::expected<UniqueFd, int> accept_local_connection(int listener,
                                                                   std::chrono::milliseconds wait);

// Waits until `fd` can be read (or written) or the deadline passes; an
// interrupted wait goes on. False on time-out (errno ETIMEDOUT) or failure (errno).
[[nodiscard]] bool wait_readable(int fd, SocketClock::time_point deadline);
[[nodiscard]] bool wait_writable(int fd, SocketClock::time_point deadline);

// Sends every byte before the deadline; a closed peer is EPIPE, not a signal.
// The sending side stays open.
[[nodiscard]] std::expected<void, int> send_before(int fd, std::string_view bytes,
                                                   SocketClock::time_point deadline);

// Fills `out` before the deadline; false when the peer ends first, on failure
// or on time-out.
[[nodiscard]] bool receive_exact_before(int fd, std::span<char> out,
                                        SocketClock::time_point deadline);

// One read of what has arrived, at most `limit` bytes, waiting for it until the
// deadline; empty when the peer ended without sending. The error is errno's
// (ETIMEDOUT on time-out).
[[nodiscard]] std::expected<std::string, int> receive_some_before(int fd, std::size_t limit,
                                                                  SocketClock::time_point deadline);

// A call on a non-blocking socket found nothing to do yet (EAGAIN or EWOULDBLOCK).
[[nodiscard]] bool would_block(int error);

// Reads to the peer's end before the deadline, never more than one byte past
// `limit`, as receive_whole_message does. The error is errno's (ETIMEDOUT on time-out).
[[nodiscard]] std::expected<std::string, int>
receive_whole_message_before(int fd, std::size_t limit, SocketClock::time_point deadline);

// Appends what has already arrived to `message` without waiting, never past
// one byte beyond `limit`. True when the message is complete (the peer ended it
// or it passed the limit), false when more may come; the error is errno's.
[[nodiscard]] std::expected<bool, int> receive_available(int fd, std::string& message,
                                                         std::size_t limit);

} // namespace corvanthel::platform
