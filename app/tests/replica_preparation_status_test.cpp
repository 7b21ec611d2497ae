#include "commands/replica_approval/replica_preparation_status.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replica_command_fixture.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

using json::Value;

// The command through the dispatcher, over sources whose capture only counts:
// the checks before the capture answer their own texts.
class PreparationStatusCommand : public testing::CountingReplicaCommand {
  protected:
    PreparationStatusCommand() { bind(bind_replica_preparation_status); }
    CommandOutcome run(Value arguments) {
        return dispatch("native_replica_preparation_status", std::move(arguments));
    }

    static Value status_arguments(std::string role, Value refresh) {
        Value arguments{
            {"role", std::move(role)}, {"runtimeFamilyId", "evm"}, {"runtimeNetworkLaneId", "l1"}};
        if (!refresh.is_discarded()) {
            arguments["refreshOperation"] = std::move(refresh);
        }
        return arguments;
    }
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
