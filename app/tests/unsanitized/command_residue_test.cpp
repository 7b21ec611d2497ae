// A command that handles a secret leaves nothing of it in the dead frames of
// the thread that ran it: what a callee put on the stack and returned from is
// cleared once the command ends, whether the body held it itself or handed it
// to a blocking step, and already when the command is answered. The dispatcher
// has one thread of each kind here, so the next command runs on the same
// thread and searches what the last one left; the answer is searched on the
// thread that answers it.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/dispatcher.hpp"
#include "freed_memory_watch.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

using test_support::FreedMemoryWatch;

constexpr std::string_view planted = "planted key 7c41d09e5fa3b862 in a dead frame";
// A command whose answer is secret, and one that handles nothing secret.
constexpr std::string_view secret_command = "portable_key_prepare_recovery_phrase";
constexpr std::string_view plain_command = "account_space_self_unlink_status";

// Copies of the secret all through a frame below the caller's, which stays
// behind on the stack once this returns.
[[gnu::noinline]] void plant_in_a_deeper_frame() {
    volatile char frame[8 * 1024];
    for (std::size_t at = 0; at + planted.size() <= sizeof frame; at += 512) {
        for (std::size_t i = 0; i < planted.size(); ++i) {
            frame[at + i] = planted[i];
        }
    }
}

// Runs `step` inline or as the body's blocking step, on the dispatcher's one
// thread of that kind.
void run_step(CommandContext& context, bool blocking, const std::function<void()>& step) {
    if (blocking) {
        EXPECT_TRUE(run_blocking(context, step));
    } else {
        step();
    }
}

struct Scene {
    explicit Scene(CommandBindings bindings) : dispatcher(std::move(bindings), state, host, 1, 1) {}
    PendingState state;
    testing::RecordingHost host;
    Dispatcher dispatcher;

    // `answered` runs where the answer is given, on the thread that ran the body.
    void call(std::string_view name, const std::function<void()>& answered = [] {}) {
        std::promise<void> replied;
        ASSERT_TRUE(dispatcher.dispatch({std::string(name),
                                         json::Value::object(),
                                         {"main"},
                                         [&replied, &answered](const CommandOutcome&) {
                                             answered();
                                             replied.set_value();
                                         }}));
        ASSERT_EQ(replied.get_future().wait_for(std::chrono::seconds(30)),
                  std::future_status::ready)
            << name;
    }
};

TEST(CommandResidue, ASecretLeftInADeadFrameIsGoneOnceTheCommandEnds) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    struct Case {
        const char* name;
        bool blocking;
        // The searching command plants the secret itself first: it must be found,
        // or the search could not have seen the secret command's copy either.
        bool control;
        // Searched as the secret command is answered, not by a later command.
        bool at_answer = false;
    };
    const Case cases[] = {
        {"in the body", false, false},
        {"in a blocking step", true, false},
        {"in the body, searched as it is answered", false, false, true},
        {"control: planted by the search itself", false, true},
        {"control: planted by the search's own blocking step", true, true},
        {"control: planted by the answer's search itself", false, true, true},
    };
    for (const Case& c : cases) {
        FreedMemoryWatch watch(FreedMemoryWatch::Threads::ThisOne);
        ASSERT_TRUE(watch.watch("the planted key", planted));
        std::vector<FreedMemoryWatch::Finding> findings;
        CommandBindings bindings;
        bindings.bind(secret_command, [&c](CommandContext& context, const CommandArguments&) {
            if (!c.control) {
                run_step(context, c.blocking, plant_in_a_deeper_frame);
            }
            return CommandOutcome(json::OrderedValue::object());
        });
        bindings.bind(plain_command, [&](CommandContext& context, const CommandArguments&) {
            run_step(context, c.blocking, [&] {
                if (c.control) {
                    plant_in_a_deeper_frame();
                }
                findings = watch.live_findings();
            });
            return CommandOutcome(json::OrderedValue::object());
        });
        {
            Scene scene(std::move(bindings));
            if (c.at_answer) {
                scene.call(secret_command, [&] {
                    if (c.control) {
                        plant_in_a_deeper_frame();
                    }
                    findings = watch.live_findings();
                });
            } else {
                if (!c.control) {
                    scene.call(secret_command);
                }
                scene.call(plain_command);
            }
        }
        (void)watch.stop();
        std::size_t on_stack = 0;
        for (const auto& finding : findings) {
            on_stack += finding.stack_depth ? 1 : 0;
        }
        if (c.control) {
            EXPECT_GT(on_stack, 0u) << c.name;
        } else {
            EXPECT_EQ(on_stack, 0u) << c.name << ":\n" << test_support::describe(findings);
        }
    }
}

} // namespace
} // namespace corvanthel::app
