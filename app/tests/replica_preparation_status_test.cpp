#include "commands/replica_approval/replica_preparation_status.hpp"

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/shared/replica_journal_root.hpp"
#include "replica_command_fixture.hpp"
#include "replica_homes_fixture.hpp"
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

// A linked installation against the local services. The page reads status to
// learn whether the journals exist, first thing on every start: a root never
// initialized is answered as ever but is no fault for the terminal, while a
// root that is there and not whole still is.
class PreparationStatusAtHome : public ::testing::Test {
  protected:
    PreparationStatusAtHome() { hosts_.set(test_hosts_variable, set_.services().test_hosts()); }

    void SetUp() override {
        home_.link();
        ASSERT_TRUE(home_.session);
    }

    struct Answered {
        CommandOutcome outcome;
        bool state = false;
    };

    // The answer, and whether the dispatcher marked its failure as a state.
    Answered status() {
        home_.enter();
        std::promise<CommandOutcome> replied;
        bool state = false;
        const bool dispatched = home_.dispatcher.dispatch(
            {"native_replica_preparation_status",
             Value{{"role", "source"}, {"runtimeFamilyId", "evm"}, {"runtimeNetworkLaneId", "l1"}},
             {"main"},
             [&replied](const CommandOutcome& outcome) { replied.set_value(outcome); },
             [&state] { state = true; }});
        EXPECT_TRUE(dispatched);
        CommandOutcome outcome = replied.get_future().get();
        return {std::move(outcome), state};
    }

    std::filesystem::path root() {
        home_.enter();
        auto root = installed_replica_root();
        EXPECT_TRUE(root) << root.error();
        return root.value_or(std::filesystem::path());
    }

    void initialize() {
        auto made = home_.call("initialize_native_replica_journals",
                               {{"confirmation", std::string(replica_initialize_phrase)}});
        ASSERT_TRUE(made) << made.error();
    }

    corvanthel::testing::EnvGuard env_;
    corvanthel::testing::LocalServiceSet set_{
        corvanthel::testing::ServedNames{"auth-a.corvanthel.test", "hub-a.corvanthel.test"}};
    corvanthel::testing::EnvGuard hosts_;
    testing::ReplicaHome home_{set_, env_, "desktop-instance-status"};
};

TEST_F(PreparationStatusAtHome, ARootNeverInitializedIsAStateAndAnyOtherFailureAFault) {
    namespace fs = std::filesystem;
    struct Case {
        std::string name;
        // What is at the root's name before the read.
        std::function<void(const fs::path&)> leave;
        bool state;
    };
    const std::vector<Case> cases{
        {"never initialized", [](const fs::path&) {}, true},
        {"initialized, then its marker removed",
         [this](const fs::path& root) {
             initialize();
             fs::remove(root / "complete");
         },
         false},
    };
    for (const auto& c : cases) {
        const fs::path at = root();
        fs::remove_all(at);
        c.leave(at);
        const Answered answered = status();
        ASSERT_FALSE(answered.outcome) << c.name;
        EXPECT_EQ(answered.outcome.error(), replica_storage_unavailable) << c.name;
        EXPECT_EQ(answered.state, c.state) << c.name;
    }
    // Once initialized the read answers the empty list.
    fs::remove_all(root());
    initialize();
    const Answered answered = status();
    ASSERT_TRUE(answered.outcome) << answered.outcome.error();
    EXPECT_EQ(*answered.outcome, Value::array());
    EXPECT_FALSE(answered.state);
}

} // namespace
} // namespace corvanthel::app
