// For tests whose own executable doubles as a stand-in program started by the
// tools under test: its arguments, and a service that only binds its socket.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvanthel::testing {

// This process's arguments as it was started, the program name first.
[[nodiscard]] std::vector<std::string> own_arguments();

// Binds a unix socket at `socket` (a relative bind from its folder, so long
// paths work), listens, and waits to be stopped. Exits 1 when it cannot bind.
[[noreturn]] void bind_and_wait(const std::filesystem::path& socket);

} // namespace corvanthel::testing
