// One running application per user. The first launch holds a lock in the
// user's private runtime folder and listens on a unix socket beside it; a later
// launch finds the lock held, hands its arguments and working folder over the
// socket and exits. Only a peer of the same user is heard.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/unique_fd.hpp"

namespace corvanthel::app {

// $XDG_RUNTIME_DIR/corvanthel when that is an absolute path, else
// /tmp/corvanthel-<uid>; created 0700 when missing, checked for owner and mode.
[[nodiscard]] std::expected<std::filesystem::path, std::string> private_runtime_folder();

struct LaterLaunch {
    std::vector<std::string> arguments; // the executable first
    std::string working_folder;
};

// Bounds on what a later launch may hand over.
inline constexpr std::size_t later_launch_max_arguments = 256;
inline constexpr std::size_t later_launch_max_bytes = 1 << 20;

[[nodiscard]] std::string encode_later_launch(const LaterLaunch& launch);
[[nodiscard]] std::optional<LaterLaunch> decode_later_launch(std::string_view bytes);

class SingleInstance {
  public:
    using Callback = std::function<void(const LaterLaunch&)>;

    SingleInstance(ScopedFileLock lock, UniqueFd listener, std::filesystem::path socket_path);
    SingleInstance(SingleInstance&&) = delete;
    ~SingleInstance();

    // Starts listening; `on_later_launch` runs on the listening thread.
    void serve(Callback on_later_launch);

    const std::filesystem::path& socket_path() const { return socket_path_; }

  private:
    ScopedFileLock lock_;
    UniqueFd listener_;
    std::filesystem::path socket_path_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// In `folder`: becomes the running instance (returned, not yet serving), or
// hands `launch` to the instance that runs (monostate) and returns once that
// instance took it.
[[nodiscard]] std::expected<std::variant<std::unique_ptr<SingleInstance>, std::monostate>,
                            std::string>
claim_single_instance(const std::filesystem::path& folder, const LaterLaunch& launch);

} // namespace corvanthel::app
