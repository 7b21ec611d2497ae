#include "corvanthel/platform/open_url.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_environment.hpp"

namespace corvanthel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The opener's verdict is its exit status: a desktop with no handler for the
// URL makes xdg-open exit at once with a non-zero status, and that must not be
// taken for an open browser. One that fails only after the verdict is told to
// whoever waits on the browser, and only then.
TEST(OpenUrl, TakesTheOpenersExitStatusAsItsVerdict) {
    struct Case {
        const char* name;
        const char* body; // the stand-in xdg-open's script; empty: no xdg-open at all
        bool opened;
        std::chrono::milliseconds at_most;
        const char* late;               // the late failure's reason; none: never told
        std::chrono::milliseconds ends; // after the verdict, by when the stand-in has ended
    };
    const Case cases[] = {
        {"handler found", "exit 0", true, 1500ms, nullptr, 0ms},
        {"no handler", "echo 'xdg-open: no method available' >&2; exit 3", false, 1500ms, nullptr,
         0ms},
        {"handler keeps running", "exec /bin/sleep 30", true, opener_verdict_wait + 1500ms, nullptr,
         0ms},
        {"handler fails after the verdict", "/bin/sleep 3; exit 4", true,
         opener_verdict_wait + 900ms, "xdg-open failed with status 4", 5000ms},
        {"handler ends well after the verdict", "/bin/sleep 3; exit 0", true,
         opener_verdict_wait + 900ms, nullptr, 3000ms},
        {"no opener installed", "", false, 1500ms, nullptr, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir bin;
        testing::EnvGuard env;
        env.set("PATH", bin.path().string());
        if (*c.body != '\0') {
            const fs::path opener = bin.path() / "xdg-open";
            std::ofstream(opener) << "#!/bin/sh\n" << c.body << "\n";
            fs::permissions(opener, fs::perms::owner_all);
        }
        auto told = std::make_shared<std::promise<std::string>>();
        auto late = told->get_future();
        const auto started = std::chrono::steady_clock::now();
        auto opened = open_url("https://a.test/authorize",
                               [told](const std::string& reason) { told->set_value(reason); });
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(opened.has_value(), c.opened) << (opened ? "" : opened.error());
        EXPECT_LT(took, c.at_most);
        if (c.late != nullptr) {
            ASSERT_EQ(late.wait_for(c.ends), std::future_status::ready);
            EXPECT_EQ(late.get(), c.late);
        } else {
            EXPECT_EQ(late.wait_for(c.ends), std::future_status::timeout);
        }
    }
}

// Our programs run with LD_BIND_NOW=1, which everything they start inherits;
// the browser is the person's, and its opener starts without it. The rest of
// the environment (the display, the person's settings) still reaches it.
TEST(OpenUrl, HandsTheOpenerTheEnvironmentWithoutLdBindNow) {
    testing::TempDir bin;
    testing::EnvGuard env;
    env.set("PATH", bin.path().string());
    env.set("LD_BIND_NOW", "1");
    env.set("CORVANTHEL_OPENER_MARK", "kept");
    const fs::path seen = bin.path() / "environment";
    const fs::path opener = bin.path() / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\n/usr/bin/env >'" << seen.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    auto opened = open_url("https://a.test/authorize");
    ASSERT_TRUE(opened) << opened.error();
    std::ifstream in(seen);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    EXPECT_TRUE(std::ranges::find(lines, "CORVANTHEL_OPENER_MARK=kept") != lines.end());
    EXPECT_TRUE(std::ranges::none_of(
        lines, [](const std::string& line) { return line.starts_with("LD_BIND_NOW="); }));
}

} // namespace
} // namespace corvanthel::platform
