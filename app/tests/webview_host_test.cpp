#include "shell/webview_host.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "shell/command_gate.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

// Runs the default main context on this thread until `done` or a generous bound.
void iterate_until(const std::atomic<bool>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < give_up) {
        g_main_context_iteration(g_main_context_default(), FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The page's objects belong to the loop's thread: a job handed over from a
// worker must wait for that thread, even while nobody is iterating the loop
// (the moment between two iterations, when the worker could take it over).
TEST(MainLoopJobs, AJobFromAWorkerRunsOnTheLoopsThreadAndNotInPlace) {
    std::atomic<bool> ran{false};
    std::thread::id ran_on;
    std::thread worker([&] {
        run_on_main_loop([&] {
            ran_on = std::this_thread::get_id();
            ran = true;
        });
    });
    worker.join();
    EXPECT_FALSE(ran);
    iterate_until(ran);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MainLoopJobs, AJobOnTheLoopsOwnThreadRunsAtOnce) {
    GMainContext* loop = g_main_context_default();
    ASSERT_TRUE(g_main_context_acquire(loop));
    bool ran = false;
    run_on_main_loop([&] { ran = true; });
    g_main_context_release(loop);
    EXPECT_TRUE(ran);
}

// The window's bridge takes a message's text: only a call carrying the
// window's key reaches the gate, and every answer comes back as text.
TEST(WindowBridge, AnswersKeyedCallsAndRefusesTheRest) {
    constexpr std::string_view key = "00112233445566778899aabbccddeeff";
    const ApplicationContext context = inner();
    PendingState state;
    testing::RecordingHost host;
    Dispatcher dispatcher(default_command_bindings(), state, host);
    CommandGate gate(context.permissions, dispatcher);
    const auto keyed = [&](std::string_view rest) {
        return R"({"key":")" + std::string(key) + "\"" + std::string(rest) + "}";
    };
    const std::string refused = "!command call refused";
    const struct {
        const char* what;
        std::string text;
        CommandGate* gate;
        std::string answer; // "=" and the result's text, or "!" and the error
    } cases[] = {
        {"a keyed call", keyed(R"(,"command":"set_app_badge","args":{"count":4})"), &gate, "=null"},
        {"arguments that are not an object count as none",
         keyed(R"(,"command":"set_app_badge","args":[4])"), &gate,
         "!invalid args `count` for command `set_app_badge`: command set_app_badge missing "
         "required key count"},
        {"a window service", keyed(R"(,"command":"plugin:app|name")"), &gate, "=\"Corvanthel\""},
        {"no key", R"({"command":"set_app_badge","args":{"count":5}})", &gate, refused},
        {"another key", R"({"key":"00112233445566778899aabbccddeefe","command":"set_app_badge"})",
         &gate, refused},
        {"a key that is not text", R"({"key":1,"command":"set_app_badge"})", &gate, refused},
        {"no command", keyed(R"(,"args":{"count":5})"), &gate, refused},
        {"a command that is not text", keyed(R"(,"command":["set_app_badge"])"), &gate, refused},
        {"not JSON", "{\"key\":", &gate, refused},
        {"not an object", "[1]", &gate, refused},
        {"larger than any call",
         keyed(R"(,"command":"set_app_badge","padding":")" + std::string(call_size_limit, 'a') +
               "\""),
         &gate, "!" + std::string(call_too_large)},
        {"no gate", keyed(R"(,"command":"set_app_badge","args":{"count":6})"), nullptr,
         "!command dispatcher is unavailable"},
    };
    for (const auto& c : cases) {
        std::promise<std::string> replied;
        auto answered = replied.get_future();
        answer_bridge_message(c.gate, c.text, key, page_source(), [&replied](BridgeAnswer answer) {
            replied.set_value(answer ? "=" + std::string(answer->view()) : "!" + answer.error());
        });
        ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.what;
        EXPECT_EQ(answered.get(), c.answer) << c.what;
    }
    EXPECT_EQ(host.badge, 4u) << "only the keyed call with its count set the badge";
}

// The page's content-policy report is the page's own text: it reaches the
// terminal as one line that neither starts another nor steers the terminal.
TEST(PolicyReport, ThePagesTextStaysOnOneCleanLine) {
    EXPECT_EQ(policy_report_line("script-src https://x.example/a.js"),
              "Corvanthel content policy violation: script-src https://x.example/a.js\n");
    EXPECT_EQ(policy_report_line("img-src \x1b[31mx\nCorvanthel command y failed: "
                                 "\xE2\x80\xAEz\xE2\x80\xA8w\xFF"),
              "Corvanthel content policy violation: img-src  [31mx Corvanthel command y failed: "
              " z w\xEF\xBF\xBD\n");
}

// A page whose process keeps ending is reloaded a few times within any
// minute, and again once the earlier reloads are a minute old.
TEST(PageReloads, AFewWithinAnyMinute) {
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    const struct {
        std::chrono::seconds at;
        bool reloads;
    } ends[] = {
        {0s, true},   {10s, true},   {20s, true},  {30s, false}, {59s, false},
        {60s, true},  {61s, false},  {70s, true},  {80s, true},  {135s, true},
        {136s, true}, {137s, false}, {200s, true},
    };
    PageReloads reloads;
    for (const auto& end : ends) {
        EXPECT_EQ(reloads.reload_at(start + end.at), end.reloads) << end.at.count() << " s";
    }
}

} // namespace
} // namespace corvanthel::app
