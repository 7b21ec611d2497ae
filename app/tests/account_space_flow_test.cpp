/*
 * Drives the account space commands end to end through a real dispatcher, against local hub
 * services, a scratch home and an in-memory keychain. A test dispatches a command by name, waits
 * for its reply, and then checks the reply, the hub's membership or the carrier files on disk.
 * Partition tests keep one order: write a review carrier, import it, approve it, add the other
 * members' consents, execute. Restarting replaces the dispatcher and its pending state but keeps
 * home and keychain, which shows what the commands recover from storage alone.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "commands/account_space/account_space_commands.hpp"
#include "commands/account_space/carrier_files.hpp"
#include "commands/account_space/pending_operations.hpp"
#include "hub_account_spaces.hpp"
#include "linked_app_instance.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

using namespace account_space;
using namespace std::chrono_literals;

// One installation linked to the local services, in a space it shares with two
// other principals, driving the account space commands through the dispatcher.
class AccountSpaceFlow : public ::testing::Test {
  protected:
    AccountSpaceFlow() {
        // These three principals are the membershipCount of 3 that the separation review reports,
        // and the ones split_review divides into groups of one and two.
        spaces_.link_space(me_.context().account_space_id, 5,
                           {me_.context().principal_id, "principal-two", "principal-three"});
    }

    // Returns its argument so that it can initialise the reference home_set_, which makes HOME
    // change in the middle of member construction, before the services and the dispatcher exist.
    static corvanthel::testing::TempDir& set_home(corvanthel::testing::TempDir& home,
                                                  corvanthel::testing::EnvGuard& env) {
        env.set("HOME", home.path().string());
        return home;
    }

    // Called by the initialiser of dispatcher_ and again by restart(). The lambdas capture this
    // and read me_ when a command runs, so the fixture has to outlive each dispatcher built from
    // these bindings.
    CommandBindings bound() {
        CommandBindings bindings;
        AccountSpaceSources sources;
        sources.linked_session = [this] {
            DesktopLinkedSession s;
            s.principal_id = me_.context().principal_id;
            s.account_space_id = me_.context().account_space_id;
            s.app_instance_id = me_.context().app_instance_id;
            return SessionResult<DesktopLinkedSession>(s);
        };
        // The session argument is ignored: whatever session a command passes, it talks to the hub
        // as me_.
        sources.client_for_session = [this](const DesktopLinkedSession&) {
            return SessionResult<ActorBrokerClient>(me_.client());
        };
        // The tests write their review carriers with this same realm string, so carriers and
        // commands agree on the realm.
        sources.actor_realm = [] { return SessionResult<std::string>("realm-1"); };
        // The same keychain object that record_pending and the tests' clear() calls use, so a
        // record written there directly is one the commands find.
        sources.keychain = keychain_;
        // The commands run on the real clock, which is why expiry times in the tests are computed
        // from the current time and not fixed.
        sources.now = [] { return rfc3339::Instant(std::chrono::system_clock::now()); };
        bind_account_space_commands(bindings, std::move(sources));
        return bindings;
    }

    // The application started again: nothing it held in memory is left, the
    // home and the keychain are as they were.
    void restart() {
        // The old dispatcher was built on *state_, so it goes first; assigning state_ destroys the
        // PendingState it was given.
        dispatcher_.reset();
        state_ = std::make_unique<PendingState>();
        dispatcher_ = std::make_unique<Dispatcher>(bound(), *state_, host_);
    }

    // Turns the dispatcher's callback into a plain return value by blocking on a future. The
    // command must reply exactly once: without a reply get() keeps waiting, and a second set_value
    // throws.
    CommandOutcome call(std::string name, json::Value arguments = json::Value::object()) {
        // A promise can only be moved, so it is held by shared_ptr to keep the reply lambda
        // copyable; the lambda's share also keeps the promise alive for as long as the callback
        // exists.
        auto replied = std::make_shared<std::promise<CommandOutcome>>();
        auto answer = replied->get_future();
        EXPECT_TRUE(dispatcher_->dispatch(
            {std::move(name),
             std::move(arguments),
             {"main"},
             [replied](const CommandOutcome& outcome) { replied->set_value(outcome); }}));
        return answer.get();
    }
    // The carrier names the listing offers.
    json::OrderedValue offered() {
        // A failed listing is recorded as a test failure and yields an empty array, so callers can
        // go on comparing without checking the outcome themselves.
        const auto listed = call("list_account_space_partition_carriers");
        EXPECT_TRUE(listed) << (listed ? "" : listed.error());
        return listed ? listed->at("carriers") : json::OrderedValue::array();
    }
    // Folds success and failure into one string, so a command that fails where a state was
    // expected shows its error text in the assertion message.
    std::string state_of(const CommandOutcome& outcome) {
        return outcome ? outcome->at("state").get<std::string>() : "error: " + outcome.error();
    }
    std::string path(const std::string& rest) const {
        return "/actor/principals/" + me_.context().principal_id + "/account-space/" + rest;
    }
    // Writes the keychain record directly, as if an earlier execution had left an operation whose
    // result is not known. The record is keyed by the app instance and carries a digest of the
    // principal, not its id.
    void record_pending(const std::string& operation) {
        ASSERT_TRUE(PendingOperationStore(keychain_, PendingKind::Partition)
                        .save(me_.context().app_instance_id,
                              {1, operation, principal_digest(me_.context().principal_id),
                               rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(
                                   std::chrono::system_clock::now()))}));
    }

    // A review splitting this member from the two others.
    AccountSpacePartitionReview split_review() {
        // This member is alone in the first group. Group order matters: after the execution the
        // tests expect principal-two, from the second group, to be in a different space.
        return spaces_.partition_review(
            me_.context().account_space_id,
            {{me_.context().principal_id}, {"principal-two", "principal-three"}});
    }
    // A carrier's expiry, four minutes on.
    static std::string four_minutes_on() {
        // Cut to whole seconds before the minutes are added: 12:00:07.9 gives 12:04:07. Tests call
        // it once and reuse the string, so a review and its consents carry the same expiry.
        return rfc3339::format_utc(
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 4min);
    }

    // The other members' consent carriers, as their computers would write them,
    // added to the review pending here.
    void carry_other_consents(const AccountSpacePartitionReview& review,
                              const std::string& operation, const std::string& expires) {
        // Incremented before use, so principal-two gets the consent id ending in other1 and
        // principal-three the one ending in other2.
        int n = 0;
        for (const char* other : {"principal-two", "principal-three"}) {
            const auto name = *carrier_file_name("consent", operation, other);
            // A consent is tied to its review by the operation and the partition digest, so both
            // come from the review being carried. The consent digest is only well formed: 64 hex
            // digits, the length of a SHA-256.
            ASSERT_TRUE(write_account_space_partition_carrier(
                name,
                write_consent_carrier({std::string(consent_carrier_contract),
                                       std::string(carrier_version),
                                       operation,
                                       review.partition_digest,
                                       {other, "aspartitionconsent_other" + std::to_string(++n),
                                        "sha256:" + std::string(64, 'a'), expires}})));
            // The review must already be imported, since a consent is added to the pending one. A
            // failed ASSERT leaves only this helper; the calling test carries on.
            ASSERT_EQ(state_of(call("import_account_space_partition_consent_file",
                                    json::Value{{"fileName", name}})),
                      "reviewed");
        }
    }

    // Members are constructed in this order, and it matters: home_ and env_ exist before home_set_
    // uses them, and HOME is set before anything below is built. Destruction runs in reverse, so
    // the dispatcher goes before the state and host it was given.
    corvanthel::testing::TempDir home_;
    corvanthel::testing::EnvGuard env_;
    corvanthel::testing::TempDir& home_set_ = set_home(home_, env_);
    corvanthel::testing::LocalRemoteServices services_;
    corvanthel::testing::HubAccountSpaces spaces_{services_};
    corvanthel::testing::LinkedAppInstance me_{services_, "app-instance-flow"};
    // Held by the fixture and not by the dispatcher, so pending records survive restart().
    std::shared_ptr<platform::Keychain> keychain_ = platform::make_memory_keychain();
    std::unique_ptr<PendingState> state_ = std::make_unique<PendingState>();
    testing::RecordingHost host_;
    // Stays last because bound() copies keychain_ and the dispatcher takes *state_ and host_, all
    // of which must be constructed by then.
    std::unique_ptr<Dispatcher> dispatcher_ = std::make_unique<Dispatcher>(bound(), *state_, host_);
};

TEST_F(AccountSpaceFlow, SeparationIsReviewedExecutedAndLeavesTheSpace) {
    EXPECT_EQ(state_of(call("account_space_self_unlink_status")), "idle");
    const auto reviewed = call("review_account_space_self_unlink");
    ASSERT_EQ(state_of(reviewed), "reviewed");
    EXPECT_EQ(reviewed->at("membershipCount"), 3);
    EXPECT_EQ(state_of(call("execute_account_space_self_unlink",
                            json::Value{{"confirmation", "SEPARATE THIS IDENTITY"}})),
              "completed");
    // me_'s context still names the space it was linked in, so the hub's own membership is what
    // shows the move.
    EXPECT_NE(spaces_.membership(me_.context().principal_id)->account_space_id,
              me_.context().account_space_id);
    // Idle, not completed: an execution that got its answer leaves nothing for the status to
    // settle.
    EXPECT_EQ(state_of(call("account_space_self_unlink_status")), "idle");
}

TEST_F(AccountSpaceFlow, APartitionIsImportedApprovedCarriedAndExecuted) {
    const auto review = split_review();
    const std::string expires = four_minutes_on();
    const auto carrier =
        spaces_.write_review_carrier(home_.path(), review, "realm-1", "aspartition_flow", expires);
    // Exact equality: before the import, the review carrier is the only thing on offer.
    EXPECT_EQ(offered(), json::Value::array({carrier}));
    ASSERT_EQ(state_of(call("import_account_space_partition_review_file",
                            json::Value{{"fileName", carrier}})),
              "reviewed");
    const auto approved = call("approve_account_space_partition");
    ASSERT_EQ(state_of(approved), "reviewed");
    // The count is this member's own approval; the two consents carried next bring it to the three
    // that execution needs.
    EXPECT_EQ(approved->at("approvalCount"), 1);
    EXPECT_TRUE(approved->at("consentFile").is_string());

    carry_other_consents(review, "aspartition_flow", expires);
    EXPECT_EQ(state_of(call("execute_account_space_partition",
                            json::Value{{"confirmation", "PARTITION CONNECTED VIEW"}})),
              "completed");
    EXPECT_NE(spaces_.membership("principal-two")->account_space_id,
              me_.context().account_space_id);
    EXPECT_EQ(state_of(call("account_space_partition_status")), "idle");
}

// However the partition is confirmed (its answer, or the status after a lost
// answer, before or after a restart), the review carried out here and its
// consents stay in the folder but are no longer offered, also once the
// application started again.
enum class Confirmed { Answered, StatusAfterLostAnswer, StatusAfterRestart };

class ConsumedReview : public AccountSpaceFlow, public ::testing::WithParamInterface<Confirmed> {};

TEST_P(ConsumedReview, IsNoLongerListedWhileTheOtherCarriersAre) {
    const Confirmed confirmed = GetParam();
    const auto review = split_review();
    const std::string expires = four_minutes_on();
    // Both carriers hold the same review with the same digest and differ only in operation, so the
    // listing has to tell a spent review from a usable one by its operation.
    const auto done =
        spaces_.write_review_carrier(home_.path(), review, "realm-1", "aspartition_done", expires);
    const auto other =
        spaces_.write_review_carrier(home_.path(), review, "realm-1", "aspartition_next", expires);
    ASSERT_EQ(state_of(call("import_account_space_partition_review_file",
                            json::Value{{"fileName", done}})),
              "reviewed");
    ASSERT_EQ(state_of(call("approve_account_space_partition")), "reviewed");
    carry_other_consents(review, "aspartition_done", expires);
    if (confirmed != Confirmed::Answered) {
        // Set only now, after the approval and the consents, because it applies to the next answer
        // and an earlier call could swallow the approval's. The hub still carries out the
        // partition, as the later completed status shows.
        spaces_.lose_next_answer(me_.context().principal_id);
    }
    const auto executed = call("execute_account_space_partition",
                               json::Value{{"confirmation", "PARTITION CONNECTED VIEW"}});
    if (confirmed == Confirmed::Answered) {
        ASSERT_EQ(state_of(executed), "completed");
    } else {
        // The caller sees a failure although the partition took place. After a restart the status
        // can settle this only from what was stored outside the dispatcher's memory.
        ASSERT_FALSE(executed);
        if (confirmed == Confirmed::StatusAfterRestart) {
            restart();
        }
        ASSERT_EQ(state_of(call("account_space_partition_status")), "completed");
    }

    // The first pass checks the listing in the process that confirmed the partition, the second
    // what a new process reads back from storage.
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "as confirmed");
        if (restarted) {
            restart();
        }
        // The carried-out review's three consents are spent with it: only the
        // next review is of use.
        const auto listed = offered();
        EXPECT_EQ(listed, json::Value::array({other})) << listed.dump();
        // The file is still on disk, so its absence from the listing comes from filtering and not
        // from deletion.
        EXPECT_TRUE(std::filesystem::exists(home_.path() / carrier_folder_name / done));
    }
}

INSTANTIATE_TEST_SUITE_P(AnsweredOrVerified, ConsumedReview,
                         ::testing::Values(Confirmed::Answered, Confirmed::StatusAfterLostAnswer,
                                           Confirmed::StatusAfterRestart),
                         [](const auto& info) {
                             // The returned text becomes the test name's suffix, so it must be
                             // unique and free of spaces. With no default case, compilers that
                             // check switches over enums can warn about an unhandled enumerator.
                             switch (info.param) {
                             case Confirmed::Answered:
                                 return "Answered";
                             case Confirmed::StatusAfterLostAnswer:
                                 return "StatusAfterLostAnswer";
                             case Confirmed::StatusAfterRestart:
                                 break;
                             }
                             return "StatusAfterRestart";
                         });

// A separation or partition since gives the space a later revision: the review
// of the earlier one stays in the folder beside the fresh review but is not
// offered. Revisions are only compared within one account space.
TEST_F(AccountSpaceFlow, AReviewBesideALaterOneOfTheSameSpaceIsNotOffered) {
    const auto earlier = split_review();
    // The digest is derived from the review's contents, so it is computed again after the source
    // changes; otherwise the carrier would contradict itself.
    const auto with_source = [&](std::string space, std::uint64_t revision) {
        auto review = earlier;
        review.source.account_space_id = std::move(space);
        review.source.revision = revision;
        review.partition_digest = *partition_digest_of(review);
        return review;
    };
    const std::string expires = four_minutes_on();
    const auto write = [&](const AccountSpacePartitionReview& review, const std::string& op) {
        return spaces_.write_review_carrier(home_.path(), review, "realm-1", op, expires);
    };
    const auto stale = write(earlier, "aspartition_stale");
    const auto fresh =
        write(with_source(me_.context().account_space_id, earlier.source.revision + 2),
              "aspartition_fresh");
    // Revision 1 is below the fresh review's, which is at least 2, yet this carrier must still be
    // offered because it belongs to another space.
    const auto elsewhere = write(with_source("as_elsewhere", 1), "aspartition_elsewhere");
    ASSERT_TRUE(std::filesystem::exists(home_.path() / carrier_folder_name / stale));

    // The listing is compared in sorted order, so the expected names are sorted too and not kept
    // in the order they were written.
    auto expected = json::Value::array({fresh, elsewhere});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(offered(), expected);
}

// A review the hub refuses as made before the space last changed, at the
// approval or at the execution, is not offered again, also after a restart,
// though no later review of the space is in the folder.
TEST_F(AccountSpaceFlow, AReviewTheHubRefusesAsStaleIsNoLongerOffered) {
    // Both passes share one fixture, so each uses its own operation name and its own joining
    // member, and takes its review anew before that member joins.
    for (const bool at_execution : {false, true}) {
        SCOPED_TRACE(at_execution ? "at the execution" : "at the approval");
        const std::string operation = at_execution ? "aspartition_late" : "aspartition_early";
        const auto review = split_review();
        const std::string expires = four_minutes_on();
        const auto carrier =
            spaces_.write_review_carrier(home_.path(), review, "realm-1", operation, expires);
        ASSERT_EQ(state_of(call("import_account_space_partition_review_file",
                                json::Value{{"fileName", carrier}})),
                  "reviewed");
        // Execution needs every consent first; without them the command would fail on the missing
        // approvals and not on the hub's refusal.
        if (at_execution) {
            ASSERT_EQ(state_of(call("approve_account_space_partition")), "reviewed");
            carry_other_consents(review, operation, expires);
        }
        // Another member joins: the space is at a later revision than the review.
        spaces_.connect(me_.context().account_space_id,
                        at_execution ? "principal-five" : "principal-four");
        const auto refused = at_execution
                                 ? call("execute_account_space_partition",
                                        json::Value{{"confirmation", "PARTITION CONNECTED VIEW"}})
                                 : call("approve_account_space_partition");
        ASSERT_FALSE(refused);
        // The full text is compared to show that the refusal came from the hub, with this reason,
        // and not from a check made before the request.
        EXPECT_EQ(refused.error(),
                  R"(actor-hub rejected the request (409 Conflict): {"error":"stale_review"})");
        for (const bool restarted : {false, true}) {
            if (restarted) {
                restart();
            }
            const auto listed = offered();
            // Counts this one carrier and does not compare the whole list, since the folder also
            // holds files from the other pass.
            EXPECT_EQ(std::count(listed.begin(), listed.end(), json::Value(carrier)), 0)
                << listed.dump() << (restarted ? " after a restart" : "");
        }
        // Removes any pending record of this pass, so the next one starts without an unsettled
        // operation in its way.
        PendingOperationStore(keychain_, PendingKind::Partition)
            .clear(me_.context().app_instance_id);
    }
}

TEST_F(AccountSpaceFlow, AHubFailureKeepsTheRecordAndAnUnknownOperationFreesIt) {
    // A 500 says nothing about whether the operation took place, so the record must stay. Asking
    // twice shows that the first status call did not drop it.
    services_.hub_reply("GET", path("partition-operations/aspartition_lost"),
                        corvanthel::testing::TestReply{.status = 500, .body = "{}"});
    record_pending("aspartition_lost");
    EXPECT_EQ(state_of(call("account_space_partition_status")), "verification_pending");
    EXPECT_EQ(state_of(call("account_space_partition_status")), "verification_pending");
    PendingOperationStore(keychain_, PendingKind::Partition).clear(me_.context().app_instance_id);

    record_pending("aspartition_unknown");
    // No reply is set up for this operation and the hub does not know it, so a retry is allowed.
    // That answer also removes the record, which is why the second call finds the status idle.
    EXPECT_EQ(state_of(call("account_space_partition_status")), "retry_allowed");
    EXPECT_EQ(state_of(call("account_space_partition_status")), "idle");
}

} // namespace
} // namespace corvanthel::app
