// The set-up step that runs once when the event loop starts, and the one window
// "main": its settings, the window operations the set-up needs (provided by the
// webview host; tests use a recording stand-in), centring on a monitor, the
// bundle's resources folder and bringing the window forward.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel::app {

struct WindowSettings {
    std::string_view label;
    std::string_view title;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t min_width;
    std::uint32_t min_height;
    bool centred;
};

inline constexpr WindowSettings main_window_settings{
    .label = "main",
    .title = "Corvanthel",
    .width = 960,
    .height = 640,
    .min_width = 760,
    .min_height = 580,
    .centred = true,
};

// Physical pixels.
struct MonitorArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
struct WindowSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
struct WindowPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const WindowPosition&) const = default;
};

// The window's outer frame centred on the monitor; a window larger than the
// monitor keeps the monitor's corner on that axis.
[[nodiscard]] WindowPosition centred_position(const MonitorArea& monitor, const WindowSize& outer);

// Every operation answers with success or the window system's own error text.
class WindowSystem {
  public:
    virtual ~WindowSystem() = default;
    [[nodiscard]] virtual std::expected<void, std::string> make_regular_application() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> unhide_application() = 0;
    [[nodiscard]] virtual std::expected<void, std::string>
    build_window(const WindowSettings& settings) = 0;
    [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;
    [[nodiscard]] virtual std::expected<void, std::string> show() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> unminimise() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> set_focus() = 0;
    [[nodiscard]] virtual std::expected<std::optional<MonitorArea>, std::string>
    current_monitor() = 0;
    [[nodiscard]] virtual std::expected<std::optional<MonitorArea>, std::string>
    primary_monitor() = 0;
    [[nodiscard]] virtual std::expected<WindowSize, std::string> outer_size() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> set_position(WindowPosition at) = 0;
};

// The canonical "Contents/Resources" of the bundle whose "Contents/MacOS" holds
// the executable; a symbolic link in its place is refused.
[[nodiscard]] std::expected<std::filesystem::path, std::string>
macos_resource_dir_from_executable(const std::filesystem::path& executable);

// Show, leave the minimised state, take the keyboard focus.
[[nodiscard]] std::expected<void, std::string> focus_main_window(WindowSystem& windows);

// What the set-up calls around the window; each defaults to the real routine.
struct SetupSteps {
    std::function<std::optional<std::filesystem::path>()> current_executable;
    // The per-user data folder of the application.
    std::function<std::expected<std::filesystem::path, std::string>()> local_data_dir;
    std::function<std::expected<void, std::string>(const std::filesystem::path& resources,
                                                   const std::filesystem::path& data)>
        configure_locations;
    std::function<std::expected<void, std::string>(const std::filesystem::path& executable)>
        ensure_installation;
    // Registers the open-URL handler and delivers the launch links.
    std::function<std::expected<void, std::string>()> deliver_launch_links;
    // True when a pending activation waits for the user.
    std::function<std::expected<bool, std::string>()> pending_activation;
};

[[nodiscard]] SetupSteps default_setup_steps();

// The set-up before the window: the service locations, then the installation.
[[nodiscard]] std::expected<void, std::string> prepare_installation(const SetupSteps& steps);

// Runs once; the first failure is returned and nothing after it runs.
[[nodiscard]] std::expected<void, std::string> run_setup(WindowSystem& windows,
                                                         const SetupSteps& steps);

} // namespace corvanthel::app
