// A window stand-in for the shell's tests: records every request and can be
// told to fail.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "shell/shell_host.hpp"

namespace corvanthel::app::testing {

// Takes the place of the window behind the dispatcher and keeps what was asked of it in public
// fields. Each request takes the lock and checks its failure flag before recording, so the counts
// and the badge reflect successful requests only. `window_gone` fails focusing and the badge but
// not the activation event, which has its own flag.
class RecordingHost final : public ShellHost {
  public:
    std::expected<void, std::string> focus_main_window() override {
        std::lock_guard lock(mutex_);
        if (window_gone) {
            return std::unexpected(std::string("Corvanthel main window is unavailable"));
        }
        ++focus_count;
        return {};
    }
    std::expected<void, std::string> emit_activation_event() override {
        std::lock_guard lock(mutex_);
        if (emit_fails) {
            return std::unexpected(std::string("event channel closed"));
        }
        ++event_count;
        return {};
    }
    std::expected<void, std::string> set_badge(const CallingWindow& window,
                                               std::uint32_t count) override {
        std::lock_guard lock(mutex_);
        if (window_gone) {
            return std::unexpected(std::string("window gone"));
        }
        badge = count;
        badge_window = window.label;
        return {};
    }

    bool window_gone = false;
    bool emit_fails = false;
    int focus_count = 0;
    int event_count = 0;
    // Empty until a badge is set, which keeps a badge of 0 distinct from none at all.
    std::optional<std::uint32_t> badge;
    std::string badge_window;

  private:
    std::mutex mutex_;
};

} // namespace corvanthel::app::testing
