// A TCP listener on the loopback address, for a page the system browser is
// sent back to: bound to 127.0.0.1 at a port the system picks, accepting only
// loopback peers before a deadline. Reads and replies go out with
// receive_some_before and send_before (local_socket.hpp), which work on any stream socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "corvanthel/foundation/unique_fd.hpp"
#include "corvanthel/platform/local_socket.hpp"

namespace corvanthel::platform {

struct LoopbackListener {
    UniqueFd fd; // close-on-exec, non-blocking
    std::uint16_t port = 0;
};

// Binds a stream socket to 127.0.0.1 at a port the system picks and listens
// with `backlog` waiting connections. The error is errno's.
[[nodiscard]] std::expected<LoopbackListener, int> listen_loopback(int backlog);

// Waits until the deadline for a connection from a loopback address and takes
// it (close-on-exec); one from any other address is closed unread and the wait
// goes on. ETIMEDOUT when none came; otherwise the error is errno's.
[[nodiscard]] std::expected<UniqueFd, int> accept_loopback_before(int listener,
                                                                  SocketClock::time_point deadline);

} // namespace corvanthel::platform
