#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "commands/account_space/account_space_commands.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "hub_account_spaces.hpp"
#include "linked_app_instance.hpp"
#include "local_service_set.hpp"
#include "scratch_environment.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

using namespace account_space;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One computer: its own home, keychain, pending state and dispatcher, with its
// session read from what the local services last linked or refreshed for it.
struct Installation {
    Installation(corvanthel::testing::LocalServiceSet& set, const std::string& instance_id)
        : set(set), app(set.services(), instance_id) {}

    CommandBindings bound() {
        CommandBindings bound;
        AccountSpaceSources sources;
        sources.linked_session = [this]() -> SessionResult<DesktopLinkedSession> {
            const auto now = this->set.linked(app.context().app_instance_id);
            if (!now) {
                return std::unexpected("not linked");
            }
            DesktopLinkedSession s;
            s.principal_id = now->principal_id;
            s.account_space_id = now->account_space_id;
            s.app_instance_id = now->app_instance_id;
            return s;
        };
        sources.client_for_session = [this](const DesktopLinkedSession&) {
            return SessionResult<ActorBrokerClient>(app.client());
        };
        sources.actor_realm = [] {
            return SessionResult<std::string>(std::string(corvanthel::testing::local_actor_realm));
        };
        sources.keychain = keychain;
        sources.now = [] { return rfc3339::Instant(std::chrono::system_clock::now()); };
        bind_account_space_commands(bound, std::move(sources));
        return bound;
    }

    // Runs `name` with HOME set to this computer's home.
    CommandOutcome call(corvanthel::testing::EnvGuard& env, std::string name,
                        json::Value arguments = json::Value::object()) {
        env.set("HOME", home.path().string());
        auto replied = std::make_shared<std::promise<CommandOutcome>>();
        auto answer = replied->get_future();
        EXPECT_TRUE(dispatcher.dispatch(
            {std::move(name),
             std::move(arguments),
             {"main"},
             [replied](const CommandOutcome& outcome) { replied->set_value(outcome); }}));
        return answer.get();
    }
    [[nodiscard]] std::string principal() const { return app.context().principal_id; }
    [[nodiscard]] std::string space() const {
        return set.linked(app.context().app_instance_id)->account_space_id;
    }
    [[nodiscard]] fs::path carriers() const {
        return home.path() / "Corvanthel Account Space Carriers";
    }

    corvanthel::testing::LocalServiceSet& set;
    corvanthel::testing::TempDir home;
    corvanthel::testing::LinkedAppInstance app;
    std::shared_ptr<platform::Keychain> keychain = platform::make_memory_keychain();
    PendingState state;
    testing::RecordingHost host;
    CommandBindings bindings = bound();
    Dispatcher dispatcher{bindings, state, host};
};

std::string state_of(const CommandOutcome& outcome) {
    return outcome ? outcome->at("state").get<std::string>() : "error: " + outcome.error();
}

// Three installations linked to local services that put each in one shared
// account space, with nobody else in it.
class ThreeInstallations : public ::testing::Test {
  protected:
    static corvanthel::testing::LocalServiceSet&
    sharing(corvanthel::testing::LocalServiceSet& set) {
        set.share_account_space({});
        return set;
    }

    corvanthel::testing::EnvGuard env_;
    corvanthel::testing::LocalServiceSet set_;
    corvanthel::testing::LocalServiceSet& shared_ = sharing(set_);
    Installation one_{set_, "app-instance-one"};
    Installation two_{set_, "app-instance-two"};
    Installation three_{set_, "app-instance-three"};
    const std::string space_ = one_.space();
};

TEST_F(ThreeInstallations, ALostSeparationAnswerIsSettledByStatusAndTheOthersStayTogether) {
    ASSERT_EQ(three_.space(), space_);
    const auto reviewed = three_.call(env_, "review_account_space_self_unlink");
    ASSERT_EQ(state_of(reviewed), "reviewed");
    EXPECT_EQ(reviewed->at("membershipCount"), 3);

    set_.account_spaces().lose_next_answer(three_.principal());
    EXPECT_FALSE(three_.call(env_, "execute_account_space_self_unlink",
                             json::Value{{"confirmation", "SEPARATE THIS IDENTITY"}}));
    // The lost answer blocks a second separation until the status settles it.
    EXPECT_EQ(state_of(three_.call(env_, "review_account_space_self_unlink")),
              "error: A prior account separation still needs verification.")
        << "the pending record blocks a fresh review";
    EXPECT_EQ(state_of(three_.call(env_, "account_space_self_unlink_status")), "completed");
    EXPECT_EQ(state_of(three_.call(env_, "account_space_self_unlink_status")), "idle");

    // The session the local services refresh now names the new one-member space.
    EXPECT_NE(three_.space(), space_);
    EXPECT_EQ(three_.space(),
              set_.account_spaces().membership(three_.principal())->account_space_id);
    EXPECT_EQ(one_.space(), space_);
    EXPECT_EQ(set_.linked(one_.app.context().app_instance_id)->account_space_revision, 2U);
    const auto others = one_.call(env_, "review_account_space_self_unlink");
    ASSERT_EQ(state_of(others), "reviewed");
    EXPECT_EQ(others->at("membershipCount"), 2);
}

TEST_F(ThreeInstallations, APartitionIsApprovedOnEachComputerCarriedAndExecutedOnce) {
    const auto review = set_.account_spaces().partition_review(
        space_, {{one_.principal(), two_.principal()}, {three_.principal()}});
    const std::string expires = rfc3339::format_utc(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 4min);
    std::string review_file;
    for (Installation* each : {&one_, &two_, &three_}) {
        review_file = set_.account_spaces().write_review_carrier(
            each->home.path(), review, std::string(corvanthel::testing::local_actor_realm),
            "aspartition_three", expires);
    }

    // Each computer reviews the same carrier and approves it; the two others'
    // consent carriers are carried to the first.
    for (Installation* each : {&one_, &two_, &three_}) {
        SCOPED_TRACE(each->principal());
        ASSERT_EQ(state_of(each->call(env_, "import_account_space_partition_review_file",
                                      json::Value{{"fileName", review_file}})),
                  "reviewed");
        const auto approved = each->call(env_, "approve_account_space_partition");
        ASSERT_EQ(state_of(approved), "reviewed");
        ASSERT_TRUE(approved->at("consentFile").is_string());
        if (each != &one_) {
            const fs::path written = approved->at("consentFile").get<std::string>();
            fs::copy_file(written, one_.carriers() / written.filename());
            const auto added = one_.call(env_, "import_account_space_partition_consent_file",
                                         json::Value{{"fileName", written.filename().string()}});
            ASSERT_EQ(state_of(added), "reviewed");
        }
    }
    const auto ready = one_.call(env_, "account_space_partition_status");
    ASSERT_EQ(state_of(ready), "reviewed");
    EXPECT_EQ(ready->at("approvalCount"), 3);

    // A computer holding only its own approval cannot execute.
    EXPECT_EQ(state_of(two_.call(env_, "execute_account_space_partition",
                                 json::Value{{"confirmation", "PARTITION CONNECTED VIEW"}})),
              "error: Every affected identity must approve the exact review.");
    EXPECT_EQ(state_of(one_.call(env_, "execute_account_space_partition",
                                 json::Value{{"confirmation", "PARTITION CONNECTED VIEW"}})),
              "completed");
    EXPECT_EQ(set_.account_spaces().completed_operations(),
              std::vector<std::string>{"aspartition_three"});

    // The first group keeps the space at its next revision; the third computer's
    // refreshed session names its new space.
    EXPECT_EQ(one_.space(), space_);
    EXPECT_EQ(two_.space(), space_);
    EXPECT_EQ(set_.linked(two_.app.context().app_instance_id)->account_space_revision, 2U);
    EXPECT_NE(three_.space(), space_);
    EXPECT_TRUE(three_.space().starts_with("as_"));

    // The executed review is stale for the computers that still hold it.
    EXPECT_EQ(state_of(two_.call(env_, "import_account_space_partition_review_file",
                                 json::Value{{"fileName", review_file}})),
              "reviewed");
    EXPECT_FALSE(two_.call(env_, "approve_account_space_partition"));
}

// Without a shared space each linked installation is alone in the space it was
// linked in: the hub knows it there, refuses its separation review as having
// nothing to separate, and knows no other path under the principal.
TEST(LocalServicesOwnSpace, AFreshInstallationHasNothingToSeparate) {
    corvanthel::testing::EnvGuard env;
    corvanthel::testing::LocalServiceSet set;
    Installation me{set, "app-instance-alone"};
    EXPECT_EQ(set.account_spaces()
                  .membership(me.principal())
                  .value_or(corvanthel::testing::SpaceMembership{})
                  .account_space_id,
              me.space());
    const std::string review = state_of(me.call(env, "review_account_space_self_unlink"));
    EXPECT_TRUE(review.starts_with("error: actor-hub rejected the request (409 Conflict): "))
        << review;
    const auto elsewhere = me.app.client().send("GET", "/actor/principals/" + me.principal() +
                                                           "/account-space/elsewhere");
    ASSERT_FALSE(elsewhere);
    EXPECT_TRUE(
        elsewhere.error().to_string().starts_with("actor-hub rejected the request (404 Not Found)"))
        << elsewhere.error().to_string();
}

// Carries the written review and approval carriers (review first) from
// `written` to this computer and takes them through import, approval and
// execution; the review splits the space two and one.
void partition_with_carriers(corvanthel::testing::EnvGuard& env, Installation& me,
                             const fs::path& written, const std::vector<std::string>& told) {
    fs::create_directories(me.carriers());
    for (const auto& name : told) {
        fs::copy_file(written / name, me.carriers() / name, fs::copy_options::skip_existing);
    }
    const auto reviewed = me.call(env, "import_account_space_partition_review_file",
                                  json::Value{{"fileName", told[0]}});
    ASSERT_EQ(state_of(reviewed), "reviewed");
    EXPECT_EQ(reviewed->at("groupCounts"), json::Value::array({2, 1}));
    ASSERT_EQ(state_of(me.call(env, "approve_account_space_partition")), "reviewed");
    for (std::size_t i = 1; i < told.size(); ++i) {
        ASSERT_EQ(state_of(me.call(env, "import_account_space_partition_consent_file",
                                   json::Value{{"fileName", told[i]}})),
                  "reviewed");
    }
    EXPECT_EQ(state_of(me.call(env, "execute_account_space_partition",
                               json::Value{{"confirmation", "PARTITION CONNECTED VIEW"}})),
              "completed");
}

// A space shared through the local services with two members standing by;
// `told` holds the names of the carriers last written into `carriers_home`.
class LocalServicesSharedSpace : public ::testing::Test {
  protected:
    void SetUp() override {
        set.share_account_space({"principal-standing-by-1", "principal-standing-by-2"},
                                carriers_home.path(),
                                [this](const std::vector<std::string>& names) { told = names; });
    }

    corvanthel::testing::EnvGuard env;
    corvanthel::testing::LocalServiceSet set;
    corvanthel::testing::TempDir carriers_home;
    std::vector<std::string> told;
};

// Sharing a space through the local services, as the program's option does:
// a linked installation joins it, and the carriers written into its home take
// it through import, approval and execution.
TEST_F(LocalServicesSharedSpace, LinkedInstallationsJoinAndTheirCarriersPartitionTheSpace) {
    Installation me{set, "app-instance-shared"};
    const auto joined = me.space();
    EXPECT_TRUE(joined.starts_with("as_shared_"));
    EXPECT_EQ(set.account_spaces().membership(me.principal())->account_space_id, joined);
    ASSERT_EQ(told.size(), 3U);

    partition_with_carriers(env, me, carriers_home.path() / "Corvanthel Account Space Carriers",
                            told);
    EXPECT_NE(me.space(), joined);
    EXPECT_EQ(set.account_spaces().membership("principal-standing-by-1")->account_space_id, joined);
}

// The README's order with the program's option: separated first, the account
// is connected with the standing-by members again and fresh carriers are added
// beside the stale ones, which stay in the folder; the listing offers the fresh
// review only, and once it is pending only its approval carriers, which take it
// through the partition; the review is then no longer offered.
TEST_F(LocalServicesSharedSpace, ASeparationIsFollowedByAFreshPartitionThatFinishes) {
    Installation me{set, "app-instance-readme"};
    const auto shared = me.space();
    const auto first = told;
    ASSERT_EQ(first.size(), 3U);

    ASSERT_EQ(state_of(me.call(env, "review_account_space_self_unlink")), "reviewed");
    ASSERT_EQ(state_of(me.call(env, "execute_account_space_self_unlink",
                               json::Value{{"confirmation", "SEPARATE THIS IDENTITY"}})),
              "completed");
    ASSERT_EQ(told.size(), 3U);
    ASSERT_NE(told, first) << "no fresh carriers after the separation";
    const auto written = carriers_home.path() / "Corvanthel Account Space Carriers";
    fs::create_directories(me.carriers());
    for (const auto& name : first) {
        ASSERT_TRUE(fs::exists(written / name)) << name << " was taken from the user's folder";
    }
    for (const auto& name : fs::directory_iterator(written)) {
        fs::copy_file(name.path(), me.carriers() / name.path().filename());
    }
    // The installation's session, stale or refreshed, names the space it is in again.
    EXPECT_EQ(me.space(), shared);
    EXPECT_EQ(set.account_spaces().membership(me.principal())->account_space_id, shared);

    const auto offered = [&] {
        const auto listed = me.call(env, "list_account_space_partition_carriers");
        EXPECT_TRUE(listed) << listed.error();
        return listed ? listed->at("carriers") : json::OrderedValue::array();
    };
    const auto before = offered();
    EXPECT_EQ(std::count(before.begin(), before.end(), json::Value(first[0])), 0)
        << "the stale review is offered beside the fresh one";
    EXPECT_EQ(std::count(before.begin(), before.end(), json::Value(told[0])), 1) << before.dump();
    // With the fresh review pending, only its approval carriers are offered beside it.
    ASSERT_EQ(state_of(me.call(env, "import_account_space_partition_review_file",
                               json::Value{{"fileName", told[0]}})),
              "reviewed");
    const auto beside = offered();
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(std::count(beside.begin(), beside.end(), json::Value(first[i])), 0)
            << "an approval carrier of the stale review is offered beside the fresh one";
        EXPECT_EQ(std::count(beside.begin(), beside.end(), json::Value(told[i])), 1)
            << beside.dump();
    }
    partition_with_carriers(env, me, written, told);
    EXPECT_NE(me.space(), shared);
    EXPECT_EQ(set.account_spaces().membership("principal-standing-by-1")->account_space_id, shared);
    const auto after = offered();
    EXPECT_EQ(std::count(after.begin(), after.end(), json::Value(told[0])), 0)
        << "the consumed review is still offered";
    EXPECT_EQ(std::count(after.begin(), after.end(), json::Value(first[0])), 0)
        << "the stale review is offered once the fresh one is spent";
}

} // namespace
} // namespace corvanthel::app
