#include "commands/replica_approval/replica_preparation_status.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

using json::Value;

// The command through the dispatcher, over sources whose capture only counts:
// the checks before the capture answer their own texts.
class PreparationStatusCommand : public ::testing::Test {
  protected:
    CommandOutcome run(Value arguments) {
        std::promise<CommandOutcome> replied;
        auto answer = replied.get_future();
        EXPECT_TRUE(dispatcher_.dispatch({"native_replica_preparation_status",
                                          std::move(arguments),
                                          {"main"},
                                          [&](const CommandOutcome& o) { replied.set_value(o); }}));
        return answer.get();
    }

    static Value status_arguments(std::string role, Value refresh) {
        Value arguments{
            {"role", std::move(role)}, {"runtimeFamilyId", "evm"}, {"runtimeNetworkLaneId", "l1"}};
        if (!refresh.is_discarded()) {
            arguments["refreshOperation"] = std::move(refresh);
        }
        return arguments;
    }

    int captures_ = 0;
    PendingState state_;
    testing::RecordingHost host_;
    CommandBindings bindings_ = [this] {
        CommandBindings bindings;
        bind_replica_preparation_status(
            bindings,
            {
                .session = nullptr,
                .ceremony = {.linked_session = [this]() -> SessionResult<DesktopLinkedSession> {
                                 ++captures_;
                                 return std::unexpected(std::string("no session"));
                             },
                             .list_accounts = {},
                             .actor_hub_url = {}},
                .signer = {},
                .authority = {},
            });
        return bindings;
    }();
    Dispatcher dispatcher_{bindings_, state_, host_};
};

TEST_F(PreparationStatusCommand, ChecksBeforeTheCaptureAnswerTheirOwnTexts) {
    const Value absent = Value::value_t::discarded;
    const std::string selector = "sha256:" + std::string(64, 'a');
    struct Case {
        std::string name;
        Value arguments;
        std::string answer;
        int captures;
    };
    const std::vector<Case> cases{
        {"capitalised role", status_arguments("Source", absent), std::string(replica_role_invalid),
         0},
        {"empty role", status_arguments("", absent), std::string(replica_role_invalid), 0},
        {"selector without its prefix", status_arguments("source", std::string(64, 'a')),
         std::string(replica_selector_invalid), 0},
        {"selector with an upper-case digit",
         status_arguments("target", "sha256:A" + std::string(63, 'a')),
         std::string(replica_selector_invalid), 0},
        // Past the checks the capture runs and its own failure is answered.
        {"no refresh", status_arguments("source", absent), "no session", 1},
        {"null refresh", status_arguments("source", nullptr), "no session", 1},
        {"well-formed refresh", status_arguments("target", selector), "no session", 1},
    };
    for (const auto& c : cases) {
        captures_ = 0;
        const auto outcome = run(c.arguments);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error(), c.answer) << c.name;
        EXPECT_EQ(captures_, c.captures) << c.name;
    }
}

TEST_F(PreparationStatusCommand, WaitsForNoOtherNativeAccountStep) {
    {
        std::unique_lock held(NATIVE_ACCOUNT_CEREMONY);
        EXPECT_EQ(run(status_arguments("source", nullptr)).error(), ceremony_running);
        // A missing argument is refused before the lock is tried.
        const auto missing = run(Value{{"role", "source"}, {"runtimeFamilyId", "evm"}});
        ASSERT_FALSE(missing);
        EXPECT_TRUE(missing.error().starts_with("invalid args `runtimeNetworkLaneId`"))
            << missing.error();
    }
    EXPECT_EQ(captures_, 0);
    // The lock is free again after a body's failure.
    EXPECT_EQ(run(status_arguments("source", nullptr)).error(), "no session");
    EXPECT_EQ(run(status_arguments("source", nullptr)).error(), "no session");
}

} // namespace
} // namespace corvanthel::app
