/*
 * Tests the approval command from its parts up to a dispatched call. Fingerprints are compared
 * with fixed digests first. Then a world with a source and a target issues a request, which is
 * prepared into a review, and that review is held against the hub's intent or turned into the
 * page's view. The last tests send whole requests through the dispatcher and use the fixture's
 * capture count to show how far a call got. They also depend on the shared native account lock
 * being free unless a test holds it itself.
 */
#include "commands/replica_approval/replica_approval_command.hpp"

#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/replica_enrollment/replica_review.hpp"
#include "replica_command_fixture.hpp"
#include "replica_world.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

using json::Value;
using namespace std::chrono_literals;

TEST(ReplicaApprovalFingerprints, HashTheDomainALineFeedAndTheKeyText) {
    // The same key text gives different fingerprints under the two domains, f38d... as a
    // controller key and 80e4... as an application key. Changing a domain or the separator would
    // change the fingerprints shown for existing keys, and these fixed digests would catch it.
    EXPECT_EQ(public_key_fingerprint(replica_controller_fingerprint_domain, "AAAA"),
              "sha256:f38d3a730b49c6931cb1e8c2c337935b8aafb7280492ee139fd76a6d051bc603");
    EXPECT_EQ(public_key_fingerprint(replica_application_fingerprint_domain, "AAAA"),
              "sha256:80e4baa179ba4c2afd8d314e5fb7534bede512877cd48b8383aff56c2625cee2");
}

// The hub's intent against the review of the same issued request.
TEST(ReplicaApprovalCheckPending, OnlyThePendingReviewedIntentOfThisKeyInItsWindow) {
    // One instant serves for building the world, preparing the review and checking the intent, so
    // the outcome does not depend on how long the test takes.
    const auto now = std::chrono::floor<std::chrono::milliseconds>(current_instant());
    const corvanthel::testing::ReplicaWorld world(now);
    const auto issued = world.issue("source");
    const auto& binding = world.source.binding;
    const auto review = prepare_replica_enrollment(issued.text(), binding, now);
    ASSERT_TRUE(review);
    const auto intent = issued.pending();
    // The limits are read from the intent's own text, so the edge cases follow whatever window the
    // world issues. The window includes its start and excludes its end: the creation instant is
    // accepted, one millisecond earlier is refused, and so is the expiry instant itself.
    const auto created = rfc3339::parse(intent.created_at)->instant;
    const auto expires = rfc3339::parse(intent.expires_at)->instant;
    struct Case {
        std::string name;
        std::function<void(LantroveSigningIntent&)> edit;
        rfc3339::Instant at;
        bool pending;
    };
    const auto none = [](LantroveSigningIntent&) {};
    // Each edit changes one field of an intent that is otherwise accepted, so a refusal can be
    // traced to that field. The consumed and cancelled cases leave the state word alone, which
    // shows that the time mark is enough to refuse. An unreadable creation time has to give a
    // refusal too, not an exception.
    const std::vector<Case> cases{
        {"as issued", none, now, true},
        {"at its creation", none, created, true},
        {"at its expiry", none, expires, false},
        {"before its creation", none, created - 1ms, false},
        {"consumed", [](auto& i) { i.consumed_at = "2026-03-01T12:00:00Z"; }, now, false},
        {"cancelled", [](auto& i) { i.cancelled_at = "2026-03-01T12:00:00Z"; }, now, false},
        {"approved", [](auto& i) { i.state = "approved"; }, now, false},
        {"another kind", [](auto& i) { i.operation_kind = "web_signin"; }, now, false},
        {"another key", [](auto& i) { i.requested_key_ref = "other-key"; }, now, false},
        {"another actor key", [](auto& i) { i.actor_attestation.key_id = "k2"; }, now, false},
        {"another nonce", [](auto& i) { i.nonce = "different-nonce"; }, now, false},
        {"unreadable creation", [](auto& i) { i.created_at = "yesterday"; }, now, false},
    };
    for (const auto& c : cases) {
        // Edits go to a copy, so that they do not carry into later cases. The expected id is still
        // taken from the untouched intent.
        auto edited = intent;
        c.edit(edited);
        EXPECT_EQ(check_pending(edited, intent.intent_id, *review, binding, c.at).has_value(),
                  c.pending)
            << c.name;
    }
    // The intent is unedited and inside its window here, so the differing id alone has to cause
    // the refusal.
    EXPECT_FALSE(check_pending(intent, "another-intent", *review, binding, now));
}

// The view keeps each peer's keys and times on its own side.
TEST(ReplicaApprovalViews, ReadableAndSummaryCarryTheRowAndBothPeers) {
    const auto now = std::chrono::floor<std::chrono::milliseconds>(current_instant());
    const corvanthel::testing::ReplicaWorld world(now);
    const auto review =
        prepare_replica_enrollment(world.issue("target").text(), world.target.binding, now);
    ASSERT_TRUE(review);
    const CeremonySummary row{
        .handle = {.id = std::string(64, '1'), .review_digest = std::string(64, '2')},
        .intent_id = "intent-1",
        .created_at = 1'000,
        .expires_at = 201'000,
        .expired = false,
        .state = CeremonyState::Pending};
    const ApprovalScope scope{
        .role = "target", .runtime_family_id = "evm", .runtime_network_lane_id = "mainnet"};
    const auto view = readable_approval(*review, std::string(64, 'p'), scope, row);
    const auto& proposal = world.proposal;
    EXPECT_EQ(view["ceremony"],
              Value({{"ceremonyId", row.handle.id}, {"reviewDigest", row.handle.review_digest}}));
    EXPECT_EQ(view["peer"], Value({{"peerConsentId", std::string(64, 'p')}}));
    EXPECT_EQ(view["localRole"], "target");
    EXPECT_EQ(view["sourceOrigin"], proposal.source.origin);
    EXPECT_EQ(view["targetActorRealm"], proposal.target.actor_ref);
    EXPECT_EQ(view["sourceControllerFingerprint"],
              public_key_fingerprint(replica_controller_fingerprint_domain,
                                     proposal.source.controller_key));
    EXPECT_EQ(view["targetApplicationFingerprint"],
              public_key_fingerprint(replica_application_fingerprint_domain,
                                     proposal.target.signing_key));
    // Both fingerprints use the application domain, so they can differ only if they come from
    // different keys. Showing one peer's signing key on both sides would fail here.
    EXPECT_NE(view["sourceApplicationFingerprint"], view["targetApplicationFingerprint"]);
    EXPECT_EQ(view["replicaExpiresAt"], proposal.expires_at);
    EXPECT_EQ(view["intentExpiresAt"], 201'000);
    // Counts top-level members, with ceremony and peer as one each. The lookups above would not
    // notice an added member, but this does.
    EXPECT_EQ(view.size(), 19U);

    for (const auto& [state, word] : std::vector<std::pair<CeremonyState, std::string>>{
             {CeremonyState::Signing, "signing"},
             {CeremonyState::Approved, "approved"},
             {CeremonyState::Cancelled, "cancelled"}}) {
        auto moved = row;
        moved.state = state;
        // The summary takes the flag from the row as it stands, as approval_summary is given no
        // time to compare with.
        moved.expired = true;
        const auto summary = approval_summary(moved);
        EXPECT_EQ(summary["state"], word);
        EXPECT_EQ(summary["createdAt"], 1'000);
        EXPECT_EQ(summary["expiresAt"], 201'000);
        EXPECT_EQ(summary["expired"], true);
    }
}

// The command through the dispatcher, over sources whose capture only counts.
class ApprovalCommand : public testing::CountingReplicaCommand {
  protected:
    ApprovalCommand() {
        bind([](CommandBindings& bindings, ReplicaOperationSources sources) {
            bind_replica_approval_records(bindings);
            bind_replica_approval(bindings, std::move(sources));
        });
    }
    CommandOutcome run(Value request, Value expected = "dacct_1") {
        return dispatch("native_replica_approval",
                        Value{{"request", std::move(request)},
                              {"expectedDeviceAccountId", std::move(expected)}});
    }
};

const Value approval_command_scope = {
    {"role", "target"}, {"runtimeFamilyId", "evm"}, {"runtimeNetworkLaneId", "mainnet"}};

TEST_F(ApprovalCommand, EveryFailureOfTheBodyIsTheOneSentence) {
    const Value list{{"action", "list"}, {"scope", approval_command_scope}};
    // These requests have a readable shape and break a rule on values instead: an empty account,
    // one of 257 bytes, or a capitalised role. They have to be refused before anything is
    // captured, which the count of zero confirms.
    Value upper_role = list;
    upper_role["scope"]["role"] = "Target";
    for (const auto& [request, expected] : std::vector<std::pair<Value, Value>>{
             {list, ""}, {list, std::string(257, 'd')}, {upper_role, "dacct_1"}}) {
        EXPECT_EQ(run(request, expected).error(), approval_failed) << request.dump();
    }
    EXPECT_EQ(captures_, 0);
    // Past the checks the capture's own failure is the same sentence.
    EXPECT_EQ(run(list, std::string(256, 'd')).error(), approval_failed);
    // An account of 256 bytes is the longest accepted, so this call gets past the checks and
    // reaches the capture exactly once. The count tells the two failures apart, since their
    // sentence is the same.
    EXPECT_EQ(captures_, 1);
}

TEST_F(ApprovalCommand, AnotherNativeAccountStepMakesItBusyAndTouchesNothing) {
    // The lock stays held while the call is answered, so the command has to try it and give up. A
    // command that waited for it would never reply.
    std::unique_lock held(NATIVE_ACCOUNT_CEREMONY);
    EXPECT_EQ(run(Value{{"action", "list"}, {"scope", approval_command_scope}}).error(),
              ceremony_running);
    EXPECT_EQ(captures_, 0);
}

} // namespace
} // namespace corvanthel::app
