/*
 * Drives commands through the gate that stands between the page and the dispatcher, and checks
 * what comes back and what is recorded. A call carries a command, its arguments and its source;
 * the gate refuses a foreign source, answers window services and unknown names itself, and passes
 * admitted commands to the dispatcher, which acts on a recording host. Each call is answered
 * through a callback, which the fixture turns into a waited result. Two optional outputs are also
 * covered: a report of every call and answer, and a terminal log of failures.
 */
#include "shell/command_gate.hpp"

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

using json::Value;

// Holds one gate with everything behind it. GoogleTest builds a new fixture for each test, so
// badges and reports from one test don't reach the next.
class Gate : public ::testing::Test {
  protected:
    // Calls through the gate and waits for its one reply.
    CommandOutcome call(std::string command, Value args, const CallSource& source) {
        // The promise and the counter are shared with the callback so that they stay alive even if
        // the gate keeps or runs it after this function has returned.
        auto replied = std::make_shared<std::promise<CommandOutcome>>();
        auto answer = replied->get_future();
        auto calls = std::make_shared<int>(0);
        gate_.call(std::move(command), std::move(args), source,
                   [replied, calls](const CommandOutcome& outcome) {
                       // Setting a promise twice throws, so the count turns a second answer into a
                       // readable test failure instead.
                       if (++*calls == 1) {
                           replied->set_value(outcome);
                       } else {
                           ADD_FAILURE() << "answered twice";
                       }
                   });
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return answer.get();
    }

    // The order of these members matters: the dispatcher is built from state_ and host_, and the
    // gate from context_ and dispatcher_. Destruction runs in reverse, so the gate goes before
    // what it was given.
    const ApplicationContext context_ = inner();
    PendingState state_;
    testing::RecordingHost host_;
    Dispatcher dispatcher_{default_command_bindings(), state_, host_};
    CommandGate gate_{context_.permissions, dispatcher_};
};

TEST_F(Gate, RoutesAnAdmittedCommandWithItsArgumentsAsParsed) {
    // Success is answered with null, so the effect has to be read from the host: the count 7
    // arrives there together with the label of the calling window.
    EXPECT_EQ(call("set_app_badge", Value{{"count", 7}}, page_source()), Value(nullptr));
    EXPECT_EQ(host_.badge, 7u);
    EXPECT_EQ(host_.badge_window, "main");
    // The dispatcher's own argument checks still answer.
    EXPECT_EQ(call("set_app_badge", Value::object(), page_source()).error(),
              "invalid args `count` for command `set_app_badge`: command set_app_badge missing "
              "required key count");
}

TEST_F(Gate, RefusesEveryCallFromAnotherWindowFrameOrOrigin) {
    // Each source is wrong in just one field, first the window, then the frame flag, then the
    // origin, so every one of the three checks has to work alone.
    const CallSource sources[] = {
        {"second", true, std::string(page_origin)},
        {"main", false, std::string(page_origin)},
        {"main", true, "https://example.invalid"},
    };
    for (const auto& source : sources) {
        // A command, a window service and an unknown name all get the same refusal. The source
        // therefore decides before the name is looked up, and a foreign caller can't learn which
        // commands exist.
        for (const std::string command : {"set_app_badge", "plugin:event|listen", "no_such"}) {
            auto outcome = call(command, Value{{"count", 1}}, source);
            ASSERT_FALSE(outcome) << command;
            EXPECT_EQ(outcome.error(), command + " not allowed");
        }
    }
    // Had one of the refused calls gone through, the host would hold a badge of 1.
    EXPECT_EQ(host_.badge, std::nullopt);
}

TEST_F(Gate, AnswersWindowServicesAndUnknownCommandsItself) {
    // Listening twice gives 1 and then 2, so two registrations for the page stay distinct.
    EXPECT_EQ(call("plugin:event|listen", Value::object(), page_source()), Value(1));
    EXPECT_EQ(call("plugin:event|listen", Value::object(), page_source()), Value(2));
    EXPECT_EQ(call("plugin:event|unlisten", Value::object(), page_source()), Value(nullptr));
    EXPECT_EQ(call("plugin:app|version", Value::object(), page_source()), Value("0.1.18"));
    EXPECT_EQ(call("plugin:app|identifier", Value::object(), page_source()),
              Value("com.tessiverde.desktop.corvanthel"));
    // Granted but kept by no one here: an error, never a made-up null.
    EXPECT_EQ(call("plugin:window|is_maximized", Value::object(), page_source()).error(),
              "plugin:window|is_maximized has no handler in this window");
    // A call from the right page can still fail in three ways, each with its own text: granted
    // without a handler, not granted, and unknown.
    EXPECT_EQ(call("plugin:window|close", Value::object(), page_source()).error(),
              "plugin:window|close not allowed");
    EXPECT_EQ(call("no_such_command", Value::object(), page_source()).error(),
              unknown_command_text("no_such_command"));
}

TEST_F(Gate, ReportsEveryCallAndTheKindOfItsAnswer) {
    // The list and its lock are shared with the sink because gate_ is a fixture member and
    // outlives this test body, along with the sink it was given.
    auto lines = std::make_shared<std::vector<Value>>();
    auto lock = std::make_shared<std::mutex>();
    gate_.report_to([lines, lock](const Value& line) {
        // Guards the list in case the gate reports from another thread; the test takes the same
        // lock before it reads.
        const std::lock_guard hold(*lock);
        lines->push_back(line);
    });
    // call() waits for each reply before the next command is sent, which lets the expected list
    // below fix the order of the lines.
    call("set_app_badge", Value{{"count", 2}}, page_source());
    call("set_app_badge", Value::object(), page_source());
    call("plugin:app|name", Value::object(), page_source());
    call("no_such_command", Value::object(), page_source());
    const std::lock_guard hold(*lock);
    // Every call gives a pair of lines. A success is reported by the JSON type of its answer, a
    // failure by its error text. The count sent and the name returned appear in neither line, so
    // the report doesn't repeat the data exchanged.
    const std::vector<Value> expected{
        {{"call", "set_app_badge"}},
        {{"answered", "set_app_badge"}, {"kind", "null"}},
        {{"call", "set_app_badge"}},
        {{"answered", "set_app_badge"},
         {"error", "invalid args `count` for command `set_app_badge`: command set_app_badge "
                   "missing required key count"}},
        {{"call", "plugin:app|name"}},
        {{"answered", "plugin:app|name"}, {"kind", "string"}},
        {{"call", "no_such_command"}},
        {{"answered", "no_such_command"}, {"error", unknown_command_text("no_such_command")}},
    };
    EXPECT_EQ(*lines, expected);
}

TEST_F(Gate, WritesEveryFailedCallToTheTerminal) {
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    gate_.log_failures_to(log);
    // Succeeds, so it must leave nothing in the log. The next two fail, one as unknown and one
    // refused for its window, and each must leave one line.
    call("set_app_badge", Value{{"count", 2}}, page_source());
    call("no_such_command", Value::object(), page_source());
    call("set_app_badge", Value{{"count", 1}}, {"second", true, std::string(page_origin)});
    // A stream open for both writing and reading has to be repositioned between the two; this also
    // moves back to the first line.
    std::rewind(log);
    std::string text(4096, '\0');
    // fread returns the number of bytes found, and cutting the buffer to it removes the unused
    // zero bytes before the comparison.
    text.resize(std::fread(text.data(), 1, text.size(), log));
    // The gate still has this stream as its log, so no call may be made through it after this.
    std::fclose(log);
    EXPECT_EQ(text, "Corvanthel command no_such_command failed: " +
                        unknown_command_text("no_such_command") +
                        "\nCorvanthel command set_app_badge failed: set_app_badge not allowed\n");
}

// A remote party's text reaches the terminal as one plain line; a failure the
// command marks as a normal state reaches the page only.
TEST(GateTerminal, OneSanitisedLinePerFaultAndNoneForAState) {
    // The error is what the command returns, state is the mark it sets, and logged is the exact
    // terminal output, with nothing expected for a state.
    struct Case {
        const char* name;
        std::string error;
        bool state;
        std::string logged;
    };
    // Each control character becomes one space and the printable rest stays. "said " followed by
    // an escape gives two spaces before "[2J", and the bell and return give two before "ok". The
    // newline also becomes a space, so the forged second line stays inside the first. The other
    // two rows differ only in the mark, which alone decides whether the failure is logged.
    const Case cases[] = {
        {"escapes, a return and a forged line",
         "hub said \x1b[2J\x1b]0;owned\x07\rok\nCorvanthel command unlock failed: forged", false,
         "Corvanthel command set_app_badge failed: hub said  [2J ]0;owned  ok Corvanthel command "
         "unlock failed: forged\n"},
        {"a failure read as a state", "nothing kept yet", true, ""},
        {"the same failure not so marked", "nothing kept yet", false,
         "Corvanthel command set_app_badge failed: nothing kept yet\n"},
    };
    for (const Case& c : cases) {
        CommandBindings bindings = default_command_bindings();
        // Rebinding a command that the gate already admits lets the test choose the failure while
        // the permission check stays the real one.
        bindings.bind("set_app_badge",
                      [&c](CommandContext& context, const CommandArguments&) -> CommandOutcome {
                          context.failure_is_state = c.state;
                          return std::unexpected(c.error);
                      });
        const ApplicationContext context = inner();
        PendingState state;
        testing::RecordingHost host;
        Dispatcher dispatcher(std::move(bindings), state, host);
        CommandGate gate(context.permissions, dispatcher);
        std::FILE* log = std::tmpfile();
        ASSERT_NE(log, nullptr);
        gate.log_failures_to(log);
        // Captured by reference, which holds because get() below waits for the reply before this
        // iteration ends.
        std::promise<CommandOutcome> replied;
        gate.call("set_app_badge", Value{{"count", 1}}, page_source(),
                  [&replied](const CommandOutcome& outcome) { replied.set_value(outcome); });
        const CommandOutcome outcome = replied.get_future().get();
        std::rewind(log);
        std::string text(4096, '\0');
        text.resize(std::fread(text.data(), 1, text.size(), log));
        std::fclose(log);
        // These checks come after fclose because a failed ASSERT returns at once and would leave
        // the stream open.
        ASSERT_FALSE(outcome) << c.name;
        // The page receives the error unchanged, control characters included; the cleaning applies
        // to the terminal line.
        EXPECT_EQ(outcome.error(), c.error) << c.name;
        EXPECT_EQ(text, c.logged) << c.name;
    }
}

TEST(InvocationKey, OnlyTheWholeKeyMatches) {
    EXPECT_TRUE(same_invocation_key("abcdef", "abcdef"));
    // The wrong keys include a shorter start of the key, one that differs in the last character,
    // one with a character added and one in capitals, so neither a prefix match nor a comparison
    // that ignores case would pass.
    for (const std::string_view other : {"", "abcde", "abcdeg", "abcdefa", "ABCDEF"}) {
        EXPECT_FALSE(same_invocation_key(other, "abcdef")) << other;
    }
}

} // namespace
} // namespace corvanthel::app
