// The application and the test host bind every library as they start, however
// they were started: each runs itself again with LD_BIND_NOW set before it
// touches anything, so no library's first call saves the registers (and a
// secret a string function left in them) on the stack. Started here with
// LD_BIND_NOW taken away and arguments each refuses, so they end at once. The
// product's own starters set the variable, so there they need not run again.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/foundation/process.hpp"
#include "loader_record.hpp"
#include "shell_executable.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;

TEST(LibraryBinding, TheApplicationAndTheTestHostBindEveryLibraryAtStart) {
    struct Case {
        fs::path program;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        // As a desktop entry or the broker agent starts it, with a link it refuses.
        {testing::shell_executable(), {"corvanthel://no-such-route"}},
        // As the browser tests start it, with an option it does not know.
        {fs::path(CORVANTHEL_BINARY_DIR) / "app/corvanthel-test-host", {"--no-such-option"}},
    };
    for (const Case& c : cases) {
        corvanthel::testing::LoaderRecord record;
        corvanthel::testing::TempDir runtime;
        auto environment = record.environment();
        environment.emplace_back("XDG_RUNTIME_DIR", runtime.path().string());
        environment.emplace_back("DISPLAY", "");
        environment.emplace_back("WAYLAND_DISPLAY", "");
        auto ran = run_process({.program = c.program,
                                .args = c.arguments,
                                .timeout = std::chrono::seconds(60),
                                .environment = environment});
        ASSERT_TRUE(ran) << c.program;
        EXPECT_TRUE(ran->exited) << c.program;
        EXPECT_TRUE(record.bound_at_start(c.program.filename().string(), 1)) << c.program;
    }
}

// Started as the desktop's launcher starts it from the desktop entry (the Exec
// line split into words, the link in place of %u, the program found on PATH),
// the application is bound at start without running itself again.
TEST(LibraryBinding, TheDesktopEntryStartsTheApplicationBound) {
    std::ifstream entry(fs::path(CORVANTHEL_SOURCE_DIR) /
                        "app/corvanthel-desktop-corvanthel.desktop");
    std::vector<std::string> words;
    for (std::string line; std::getline(entry, line);) {
        if (line.starts_with("Exec=")) {
            std::istringstream split(line.substr(5));
            for (std::string word; split >> word;) {
                words.push_back(word == "%u" ? "corvanthel://no-such-route" : word);
            }
        }
    }
    ASSERT_FALSE(words.empty());
    const std::string path = testing::shell_executable().parent_path().string() + ":/usr/bin:/bin";
    // The launcher's look-up of the first word on PATH.
    fs::path program;
    std::istringstream folders(path);
    for (std::string folder; program.empty() && std::getline(folders, folder, ':');) {
        if (fs::exists(fs::path(folder) / words.front())) {
            program = fs::path(folder) / words.front();
        }
    }
    ASSERT_FALSE(program.empty()) << words.front() << " is not on " << path;
    corvanthel::testing::LoaderRecord record;
    corvanthel::testing::TempDir runtime;
    auto environment = record.environment();
    environment.emplace_back("PATH", path);
    environment.emplace_back("XDG_RUNTIME_DIR", runtime.path().string());
    environment.emplace_back("DISPLAY", "");
    environment.emplace_back("WAYLAND_DISPLAY", "");
    auto ran = run_process({.program = program,
                            .args = {words.begin() + 1, words.end()},
                            .timeout = std::chrono::seconds(60),
                            .environment = environment});
    ASSERT_TRUE(ran) << program;
    EXPECT_TRUE(ran->exited);
    EXPECT_TRUE(record.started_bound(testing::shell_executable().filename().string(), 1));
}

} // namespace
} // namespace corvanthel::app
