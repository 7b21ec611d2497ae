// Joins the shell to the window: the shell's host interface carried to the
// webview host once it exists, and the start of the window application with the
// dispatcher behind the command bridge and the pending records the set-up reads.
#pragma once

#include <atomic>
#include <cstdio>
#include <expected>
#include <string>

#include "dispatch/dispatcher.hpp"
#include "shell/pending_state.hpp"
#include "shell/shell_host.hpp"

namespace corvanthel::app {

class AssetProvider;
class WebviewHost;

// Before the window exists, and after it closed, every request answers
// "Corvanthel main window is unavailable". Callable from any thread.
class WindowShellHost final : public ShellHost {
  public:
    void attach(WebviewHost* host) { host_.store(host); }
    std::expected<void, std::string> focus_main_window() override;
    std::expected<void, std::string> emit_activation_event() override;
    std::expected<void, std::string> set_badge(const CallingWindow& window,
                                               std::uint32_t count) override;

  private:
    std::atomic<WebviewHost*> host_{nullptr};
};

// True when a broker activation, a web sign-in or a private-object file waits;
// a broken record gives its "... state is unavailable" text.
[[nodiscard]] std::expected<bool, std::string> pending_activation_waiting(PendingState& state);

// Runs the window until it closes; the exit status of the application.
[[nodiscard]] int run_application_window(PendingState& state, Dispatcher& dispatcher,
                                         WindowShellHost& host, const AssetProvider& assets,
                                         std::FILE* err, bool automation = false);

} // namespace corvanthel::app
