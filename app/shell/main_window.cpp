/*
 * Prepares the installation and brings up the main window, working through WindowSystem and
 * SetupSteps so that the host supplies the real operations. run_setup first has
 * prepare_installation find the bundle's resources, configure the locations and ensure the
 * installation, and only then builds, shows, centres and focuses the window. Launch links are
 * delivered after that, and a pending activation brings the window out of the minimised state.
 * Errors travel back as text, and the first one ends the sequence. focus_main_window serves a
 * window that already exists and does not build one.
 */
#include "shell/main_window.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/network_bootstrap/profile.hpp"
#include "shell/broker_agent_installation.hpp"

namespace corvanthel::app {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> window_fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

std::int32_t centred_axis(std::int32_t start, std::uint32_t extent, std::uint32_t window) {
    // The comparison comes before the subtraction so that an oversized window gives 0 spare
    // instead of a negative offset. With start 0, extent 1920 and window 960, spare is 960 and the
    // position 480.
    const std::int64_t spare = extent > window ? std::int64_t{extent} - window : 0;
    const std::int64_t at = std::int64_t{start} + spare / 2;
    // Only the upper bound needs clamping: half the spare is never negative, so the sum cannot
    // fall below start, which already fits in 32 bits.
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(at, std::numeric_limits<std::int32_t>::max()));
}

std::expected<void, std::string> centre(WindowSystem& windows) {
    auto current = windows.current_monitor();
    if (!current) {
        return std::unexpected(current.error());
    }
    auto primary = windows.primary_monitor();
    if (!primary) {
        return std::unexpected(primary.error());
    }
    // The monitor the window is on wins, and the primary one is the fallback. Both have been
    // queried by now, so an error from either ends the centring.
    const std::optional<MonitorArea> monitor = *current ? *current : *primary;
    if (!monitor) {
        // With no monitor known the window stays where it is, and this counts as success so that
        // set-up goes on.
        return {};
    }
    auto outer = windows.outer_size();
    if (!outer) {
        return std::unexpected(outer.error());
    }
    return windows.set_position(centred_position(*monitor, *outer));
}

std::expected<fs::path, std::string> home_data_dir() {
    auto home = required_directory_environment();
    if (!home) {
        return std::unexpected("Corvanthel local data path is unavailable: " + home.error());
    }
    return *home / "Library/Application Support" / desktop_application_id;
}

} // namespace

WindowPosition centred_position(const MonitorArea& monitor, const WindowSize& outer) {
    return {centred_axis(monitor.x, monitor.width, outer.width),
            centred_axis(monitor.y, monitor.height, outer.height)};
}

std::expected<fs::path, std::string>
macos_resource_dir_from_executable(const fs::path& executable) {
    std::error_code ec;
    // Resolving symbolic links first means that a link to the executable from elsewhere still
    // leads to the real bundle. For "/Applications/A.app/Contents/MacOS/a" the steps below arrive
    // at "/Applications/A.app/Contents/Resources".
    const fs::path canonical = fs::canonical(executable, ec);
    if (ec) {
        return window_fail("Corvanthel executable path could not be resolved");
    }
    const fs::path macos = canonical.parent_path();
    if (macos.filename() != "MacOS" || !fs::is_directory(macos, ec)) {
        return window_fail("Corvanthel is outside a macOS app bundle");
    }
    const fs::path contents = macos.parent_path();
    if (contents.filename() != "Contents" || !fs::is_directory(contents, ec)) {
        return window_fail("Corvanthel has an invalid app bundle");
    }
    const fs::path resources = contents / "Resources";
    struct stat st{};
    // lstat does not follow a final symbolic link, so a linked "Resources" shows up as a link and
    // fails the directory test below. Using stat here would let it through.
    if (::lstat(resources.c_str(), &st) != 0) {
        return window_fail("Corvanthel resource directory is missing");
    }
    if (!S_ISDIR(st.st_mode)) {
        return window_fail("Corvanthel resource directory is not a real bundle directory");
    }
    fs::path resolved = fs::canonical(resources, ec);
    if (ec) {
        return window_fail("Corvanthel resource directory could not be resolved");
    }
    return resolved;
}

std::expected<void, std::string> focus_main_window(WindowSystem& windows) {
    // Checked first because the calls below name no window and rely on the main one having been
    // built.
    if (!windows.has_window(main_window_settings.label)) {
        return window_fail("Corvanthel main window is unavailable");
    }
    if (auto shown = windows.show(); !shown) {
        return shown;
    }
    if (auto restored = windows.unminimise(); !restored) {
        return restored;
    }
    return windows.set_focus();
}

SetupSteps default_setup_steps() {
    return SetupSteps{
        .current_executable = []() -> std::optional<fs::path> {
            std::error_code ec;
            fs::path self = fs::read_symlink("/proc/self/exe", ec);
            return ec ? std::nullopt : std::optional<fs::path>(self);
        },
        .local_data_dir = home_data_dir,
        .configure_locations = network_bootstrap::configure_installed_locations,
        .ensure_installation =
            [](const fs::path& executable) { return ensure_runtime_installation(executable); },
        .deliver_launch_links = []() -> std::expected<void, std::string> { return {}; },
        .pending_activation = []() -> std::expected<bool, std::string> { return false; },
    };
}

std::expected<void, std::string> prepare_installation(const SetupSteps& steps) {
    auto executable = steps.current_executable();
    if (!executable) {
        return window_fail("Corvanthel executable identity is unavailable");
    }
    auto resources = macos_resource_dir_from_executable(*executable);
    if (!resources) {
        return std::unexpected(resources.error());
    }
    auto data = steps.local_data_dir();
    if (!data) {
        return std::unexpected(data.error());
    }
    if (auto configured = steps.configure_locations(*resources, *data); !configured) {
        return configured;
    }
    // The path is read again once the locations are configured, so the installation step receives
    // the value current at that point, and a failed second read stops the set-up.
    executable = steps.current_executable();
    if (!executable) {
        return window_fail("Corvanthel executable identity is unavailable");
    }
    return steps.ensure_installation(*executable);
}

std::expected<void, std::string> run_setup(WindowSystem& windows, const SetupSteps& steps) {
    if (auto installed = prepare_installation(steps); !installed) {
        return installed;
    }
    // Pointers to members keep the two application-level calls in this order, both ahead of
    // building the window.
    for (auto step : {&WindowSystem::make_regular_application, &WindowSystem::unhide_application}) {
        if (auto done = (windows.*step)(); !done) {
            return done;
        }
    }
    if (auto built = windows.build_window(main_window_settings); !built) {
        return built;
    }
    if (auto shown = windows.show(); !shown) {
        return shown;
    }
    // Centring relies on the window built above, since it reads that window's outer size and
    // current monitor.
    if (auto centred = centre(windows); !centred) {
        return centred;
    }
    if (auto focused = windows.set_focus(); !focused) {
        return focused;
    }
    // Links are delivered before the pending check below, so an activation they bring can be seen
    // by it.
    if (auto delivered = steps.deliver_launch_links(); !delivered) {
        return delivered;
    }
    auto pending = steps.pending_activation();
    if (!pending) {
        return std::unexpected(pending.error());
    }
    // Without a pending activation the minimised state is left alone and set-up ends in success.
    if (*pending) {
        return windows.unminimise();
    }
    return {};
}

} // namespace corvanthel::app
