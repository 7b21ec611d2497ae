// What the shell asks of the window system: bring the window "main" forward,
// tell the page that pending state changed, and set the dock badge. The window
// implementation provides it; tests use a recording fake.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvanthel::app {

// The one event the native side sends; it carries no payload.
inline constexpr std::string_view activation_event = "corvanthel://lantrove-broker-activation";

// The window whose page made a command call.
struct CallingWindow {
    std::string label;
};

class ShellHost {
  public:
    virtual ~ShellHost() = default;
    // Fails with "Corvanthel main window is unavailable" when the window is gone.
    [[nodiscard]] virtual std::expected<void, std::string> focus_main_window() = 0;
    // Sends the activation event to every listener.
    [[nodiscard]] virtual std::expected<void, std::string> emit_activation_event() = 0;
    // 0 removes the badge; 1 to 999 shows the number.
    [[nodiscard]] virtual std::expected<void, std::string> set_badge(const CallingWindow& window,
                                                                     std::uint32_t count) = 0;
};

} // namespace corvanthel::app
