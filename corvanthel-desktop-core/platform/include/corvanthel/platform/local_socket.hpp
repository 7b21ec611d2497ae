// Local (unix) stream sockets from the connecting side: the address rule,
// connecting, and one whole message each way with a bound on what is read.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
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

} // namespace corvanthel::platform
