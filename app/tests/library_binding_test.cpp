// The application and the test host bind every library as they start, however
// they were started: each runs itself again with LD_BIND_NOW set before it
// touches anything, so no library's first call saves the registers (and a
// secret a string function left in them) on the stack. Started here with
// LD_BIND_NOW taken away and arguments each refuses, so they end at once.
#include <filesystem>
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

} // namespace
} // namespace corvanthel::app
