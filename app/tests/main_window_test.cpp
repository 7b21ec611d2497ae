/*
 * Checks where the main window is placed and the order in which setup opens it. RecordingWindows
 * stands for the window system and logs each operation, while the Setup fixture replaces the steps
 * around it with ones that write to calls_. A test changes the fixture's state, calls run_setup,
 * then compares the two logs and the error returned. The bundle checks come before the other
 * steps, and the installation comes before the first window operation, so a failure early on must
 * leave the later logs empty.
 */
#include "shell/main_window.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "scratch_environment.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;
using corvanthel::testing::TempDir;

// Used to push a position past the range of a 32-bit coordinate.
constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();

TEST(MainWindow, CentringTable) {
    struct Case {
        MonitorArea monitor;
        WindowSize outer;
        WindowPosition expected;
    };
    // Half the space left over is added to the monitor's origin, rounded down: (1920 - 960) / 2 is
    // 480, and in the second row (2560 - 961) / 2 gives 799, added to 1920. A window larger than
    // its monitor starts at the origin instead of at a negative offset. In the last row the sum
    // would pass the largest 32-bit value, so it stops there.
    const Case cases[] = {
        {{0, 0, 1920, 1080}, {960, 640}, {480, 220}},
        {{1920, -200, 2560, 1440}, {961, 641}, {1920 + 799, -200 + 399}},
        {{0, 0, 800, 600}, {1000, 700}, {0, 0}}, // larger than the monitor
        {{-100, 50, 800, 600}, {800, 600}, {-100, 50}},
        {{int_max - 10, int_max, 4000, 4000}, {0, 0}, {int_max, int_max}}, // clamped
    };
    for (const Case& c : cases) {
        EXPECT_EQ(centred_position(c.monitor, c.outer), c.expected)
            << c.monitor.x << "," << c.monitor.y;
    }
}

// Records every window operation; one of them may be told to fail.
class RecordingWindows final : public WindowSystem {
  public:
    std::expected<void, std::string> make_regular_application() override { return op("regular"); }
    std::expected<void, std::string> unhide_application() override { return op("unhide"); }
    // Once a window has been built, built stays true even if a later build fails.
    std::expected<void, std::string> build_window(const WindowSettings& settings) override {
        auto done = op("build " + std::string(settings.label));
        built = built || done.has_value();
        return done;
    }
    bool has_window(std::string_view label) const override { return built && label == "main"; }
    std::expected<void, std::string> show() override { return op("show"); }
    std::expected<void, std::string> unminimise() override { return op("unminimise"); }
    std::expected<void, std::string> set_focus() override { return op("focus"); }
    // An empty optional means that no monitor was found, which is not a failure; an error means
    // the question itself failed. Setup treats the two differently, so both can be produced here.
    std::expected<std::optional<MonitorArea>, std::string> current_monitor() override {
        if (auto done = op("current monitor"); !done) {
            return std::unexpected(done.error());
        }
        return current;
    }
    std::expected<std::optional<MonitorArea>, std::string> primary_monitor() override {
        if (auto done = op("primary monitor"); !done) {
            return std::unexpected(done.error());
        }
        return primary;
    }
    std::expected<WindowSize, std::string> outer_size() override {
        if (auto done = op("outer size"); !done) {
            return std::unexpected(done.error());
        }
        // With the primary monitor of 2000 by 1000 below, this size centres at 500,150.
        return WindowSize{1000, 700};
    }
    std::expected<void, std::string> set_position(WindowPosition at) override {
        return op("move " + std::to_string(at.x) + "," + std::to_string(at.y));
    }

    // The name is logged before the failure is decided, so a refused operation is the last entry
    // in the log. The tests rely on this to show that nothing ran after it.
    std::expected<void, std::string> op(std::string name) {
        log.push_back(name);
        if (name == failing) {
            return std::unexpected("window system refused " + name);
        }
        return {};
    }

    std::vector<std::string> log;
    // Compared with the whole logged name, so a build is matched as "build main" and a move only
    // with its coordinates.
    std::string failing;
    bool built = false;
    // Empty unless a test sets it, so setup falls back to the primary monitor.
    std::optional<MonitorArea> current;
    std::optional<MonitorArea> primary = MonitorArea{0, 0, 2000, 1000};
};

// Lays out a real bundle on disk, because setup resolves the resource folder from the executable's
// path. The steps capture this and read the members when they are called, so a test can change
// installation_ or pending_ after SetUp has run.
class Setup : public ::testing::Test {
  protected:
    void SetUp() override {
        contents_ = dir_.path() / "Corvanthel.app/Contents";
        fs::create_directories(contents_ / "MacOS");
        fs::create_directories(contents_ / "Resources");
        executable_ = contents_ / "MacOS/corvanthel-desktop-corvanthel";
        std::ofstream(executable_) << "#!/bin/sh\n";
        steps_.current_executable = [this] { return std::optional(executable_); };
        steps_.local_data_dir = [this]() -> std::expected<fs::path, std::string> {
            return dir_.path() / "data";
        };
        // Only the last part of each path is logged, as the scratch folder in front of it is not
        // fixed.
        steps_.configure_locations = [this](const fs::path& resources, const fs::path& data) {
            calls_.push_back("locations " + resources.filename().string() + " " +
                             data.filename().string());
            return std::expected<void, std::string>();
        };
        steps_.ensure_installation = [this](const fs::path& executable) {
            calls_.push_back("install " + executable.filename().string());
            return installation_;
        };
        steps_.deliver_launch_links = [this] {
            calls_.push_back("links");
            return std::expected<void, std::string>();
        };
        steps_.pending_activation = [this] { return pending_; };
    }

    TempDir dir_;
    fs::path contents_;
    fs::path executable_;
    // Starts from the default steps; SetUp then replaces the six that these tests control.
    SetupSteps steps_ = default_setup_steps();
    std::vector<std::string> calls_;
    std::expected<void, std::string> installation_;
    std::expected<bool, std::string> pending_ = false;
    RecordingWindows windows_;
};

TEST_F(Setup, OpensCentresAndFocusesTheWindowAfterTheInstallation) {
    ASSERT_TRUE(run_setup(windows_, steps_));
    EXPECT_EQ(calls_, (std::vector<std::string>{"locations Resources data",
                                                "install corvanthel-desktop-corvanthel", "links"}));
    // With no current monitor the primary one is asked for next. The move comes after show and
    // before focus.
    EXPECT_EQ(windows_.log, (std::vector<std::string>{"regular", "unhide", "build main", "show",
                                                      "current monitor", "primary monitor",
                                                      "outer size", "move 500,150", "focus"}));

    // The second run uses the same window object, so the log has to be emptied for the indexes
    // below to count from its start.
    windows_.log.clear();
    pending_ = true;
    // This monitor is exactly as large as the window, so no space is left over and the window
    // lands on the monitor's origin, 2000,0.
    windows_.current = MonitorArea{2000, 0, 1000, 700};
    ASSERT_TRUE(run_setup(windows_, steps_));
    EXPECT_EQ(windows_.log.at(7), "move 2000,0");
    // With an activation pending, setup goes on after the first focus and brings the window
    // forward again, so focus is no longer the last entry.
    EXPECT_EQ(windows_.log.back(), "unminimise");
}

TEST_F(Setup, FirstFailureEndsIt) {
    installation_ = std::unexpected(std::string("Corvanthel broker LaunchAgent bootstrap failed"));
    EXPECT_EQ(run_setup(windows_, steps_).error(),
              "Corvanthel broker LaunchAgent bootstrap failed");
    // The installation failed before any window operation, so no window exists and focusing it
    // must fail too.
    EXPECT_TRUE(windows_.log.empty());
    EXPECT_EQ(focus_main_window(windows_).error(), "Corvanthel main window is unavailable");

    installation_ = {};
    // The three names fall early, midway and late in the sequence of window operations.
    for (const std::string failing : {"build main", "primary monitor", "focus"}) {
        // A new object clears the log, the failure and the built flag left by the round before.
        windows_ = RecordingWindows();
        windows_.failing = failing;
        calls_.clear();
        EXPECT_EQ(run_setup(windows_, steps_).error(), "window system refused " + failing);
        EXPECT_EQ(windows_.log.back(), failing);
        // The two calls are the locations and the installation; delivering the links would be a
        // third.
        EXPECT_EQ(calls_.size(), 2u) << "launch links were delivered after " << failing;
    }

    // Without either monitor setup carries on, so the error from the pending activation is the one
    // returned, after the focus.
    windows_ = RecordingWindows();
    windows_.primary.reset();
    pending_ = std::unexpected(std::string("broker activation state is unavailable"));
    EXPECT_EQ(run_setup(windows_, steps_).error(), "broker activation state is unavailable");
    EXPECT_EQ(windows_.log.back(), "focus"); // no monitor at all: nothing is moved
}

TEST_F(Setup, BundleLayoutIsRequired) {
    // Each layout below breaks one rule: no bundle around the executable, a folder not named
    // Contents, no Resources, Resources as a symbolic link, and Resources as a plain file. The
    // last one, linked, is a valid bundle reached by another path.
    const fs::path outside = dir_.path() / "bin/corvanthel-desktop-corvanthel";
    fs::create_directories(outside.parent_path());
    std::ofstream(outside) << "";
    fs::create_directories(dir_.path() / "X.app/Stuff/MacOS");
    std::ofstream(dir_.path() / "X.app/Stuff/MacOS/app") << "";
    fs::create_directories(dir_.path() / "Y.app/Contents/MacOS");
    std::ofstream(dir_.path() / "Y.app/Contents/MacOS/app") << "";
    fs::create_directories(dir_.path() / "Z.app/Contents/MacOS");
    std::ofstream(dir_.path() / "Z.app/Contents/MacOS/app") << "";
    fs::create_directories(dir_.path() / "real-resources");
    fs::create_directory_symlink(dir_.path() / "real-resources",
                                 dir_.path() / "Z.app/Contents/Resources");
    fs::create_directories(dir_.path() / "W.app/Contents/MacOS");
    std::ofstream(dir_.path() / "W.app/Contents/MacOS/app") << "";
    std::ofstream(dir_.path() / "W.app/Contents/Resources") << "";
    fs::create_directory_symlink(contents_ / "MacOS", dir_.path() / "linked");

    // The second value is the error text for a refused layout and the resource path for an
    // accepted one, so a single comparison serves both.
    const std::pair<fs::path, std::string> cases[] = {
        {dir_.path() / "missing", "Corvanthel executable path could not be resolved"},
        {outside, "Corvanthel is outside a macOS app bundle"},
        {dir_.path() / "X.app/Stuff/MacOS/app", "Corvanthel has an invalid app bundle"},
        {dir_.path() / "Y.app/Contents/MacOS/app", "Corvanthel resource directory is missing"},
        {dir_.path() / "Z.app/Contents/MacOS/app",
         "Corvanthel resource directory is not a real bundle directory"},
        {dir_.path() / "W.app/Contents/MacOS/app",
         "Corvanthel resource directory is not a real bundle directory"},
        // The executable is reached through a link: its real bundle counts.
        {dir_.path() / "linked/corvanthel-desktop-corvanthel",
         fs::canonical(contents_ / "Resources").string()},
    };
    for (const auto& [executable, expected] : cases) {
        auto resources = macos_resource_dir_from_executable(executable);
        EXPECT_EQ(resources ? resources->string() : resources.error(), expected) << executable;
    }
    steps_.current_executable = [&] { return std::optional(outside); };
    EXPECT_EQ(run_setup(windows_, steps_).error(), "Corvanthel is outside a macOS app bundle");
    steps_.current_executable = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(run_setup(windows_, steps_).error(), "Corvanthel executable identity is unavailable");
    // Neither failure got as far as setting the locations or starting the installation.
    EXPECT_TRUE(calls_.empty());
}

} // namespace
} // namespace corvanthel::app
