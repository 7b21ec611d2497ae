// The local hub's replica answers taken by the real records and journal: a
// binding assertion and an issued intent verify; a preparation is posted,
// observed, its answer lost and retried from the retained record, its
// receipt refreshed; the target reviews the reconstruction the hub reports.
#include "corvanthel/replica_ceremony/retained_preparations.hpp"

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/replica_enrollment/replica_expectation.hpp"
#include "corvanthel/replica_enrollment/replica_model.hpp"
#include "hub_replica_enrollment.hpp"
#include "support/journal_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvanthel {
namespace {

using json::Value;
using test::JournalFixture;
using testing::TestReply;
using namespace std::chrono_literals;

// The copy does not stop at the end of the array, so the key's seed may be no longer than 32
// bytes; a shorter one would leave zeros behind it.
std::array<std::uint8_t, 32> seed_of(const testing::ReplicaInstallation& side) {
    std::array<std::uint8_t, 32> seed{};
    std::ranges::copy(side.hub_key.seed(), seed.begin());
    return seed;
}

class HubPreparation : public ::testing::Test {
  protected:
    // Called by each test and not from SetUp, because the role differs. The order matters: the hub
    // is built from the fixture's binding and the seed of its side's key, and the reservation
    // needs the approval's handle and envelope.
    void start(std::string role) {
        f_.emplace(role);
        hub_ = std::make_unique<testing::HubReplicaEnrollment>(services_, f_->binding(),
                                                               seed_of(f_->side()));
        auto approved = f_->approved();
        ASSERT_TRUE(approved);
        approved_ = *approved;
        auto submission = f_->submission(approved_.envelope);
        ASSERT_TRUE(submission);
        auto reserved = reserve_preparation(*f_->journal, approved_.handle, std::move(*submission),
                                            f_->binding(), f_->context(), f_->now);
        ASSERT_TRUE(reserved) << reserved.error().to_string();
        reserved_.emplace(std::move(*reserved));
    }
    // The hub is asked by a direct call with a path and a body, so no network takes part.
    TestReply post(std::string_view path, const Value& body) {
        return hub_->respond(path, body.dump());
    }

    // Declared ahead of hub_, which is built from it, so that the hub is destroyed first.
    testing::LocalRemoteServices services_;
    std::optional<JournalFixture> f_;
    std::unique_ptr<testing::HubReplicaEnrollment> hub_;
    JournalFixture::Approved approved_;
    // Empty until start() has made the reservation; a test may use it only after that.
    std::optional<JournalReservedPreparation> reserved_;
};

TEST_F(HubPreparation, AssertionAndIntentVerify) {
    start("source");
    const auto& b = f_->binding();
    // Thirty-two bytes of one value are enough, as the test only needs the same challenge in the
    // request and in the verification.
    const std::string challenge = encoding::base64_encode(std::vector<std::uint8_t>(32, 7));
    const TestReply asserted =
        post(replica_binding_path,
             Value{{"audience", b.app_instance_id}, {"challenge", challenge}, {"role", "source"}});
    ASSERT_EQ(asserted.status, 200);
    // The values are matched by position, so their order must be that of the expectation's fields.
    // They come from the fixture's binding, and the verified result is compared with the whole of
    // that binding below.
    const ReplicaBindingExpectation expectation{b.actor_ref,
                                                b.origin,
                                                b.principal_id,
                                                b.controller_key,
                                                b.actor_key_id,
                                                b.actor_public_key,
                                                b.actor_registration_ref,
                                                b.app_instance_id,
                                                b.key_ref,
                                                b.runtime_family_id,
                                                b.runtime_network_lane_id};
    const StrictReplicaEnrollmentModel model;
    auto binding = model.verify_binding_assertion(asserted.body, expectation, "source", challenge,
                                                  current_instant());
    ASSERT_TRUE(binding) << binding.error().to_string();
    EXPECT_EQ(*binding, b);

    // The proposal is encoded by its own writer and then turned into a JSON value, so that it is
    // sent as an object and not as a quoted string. The review read from the answer must give back
    // an equal proposal.
    const TestReply issued = post(
        replica_issue_path, Value{{"proposal", json::to_value(encode_json(f_->world.proposal))},
                                  {"role", "source"},
                                  {"runtimeFamilyId", b.runtime_family_id},
                                  {"runtimeNetworkLaneId", b.runtime_network_lane_id}});
    ASSERT_EQ(issued.status, 201);
    auto review = model.prepare_enrollment(issued.body, b, current_instant());
    ASSERT_TRUE(review) << review.error().to_string();
    // The number counts the hub's intents from 1, and this is the first it has issued.
    EXPECT_EQ(review->intent.intent_id, hub_->intent_id(1));
    EXPECT_EQ(review->proposal, f_->world.proposal);
}

TEST_F(HubPreparation, LostAnswerIsRetriedFromTheRetainedRecord) {
    start("source");
    const auto& b = f_->binding();
    const auto& c = f_->context();
    auto body = reserved_->request(b, c, f_->now);
    ASSERT_TRUE(body) << body.error().to_string();
    // The hub handles the request, but its answer is never passed to observe(). To the journal
    // this is the same as an answer lost on the way, and the status below therefore reads
    // "unknown".
    const TestReply lost = post(replica_prepare_path, *body);
    ASSERT_EQ(lost.status, 200) << lost.body;

    // After a restart the exchange finds the unanswered preparation of its
    // ceremony and resumes it; nothing new is reserved.
    auto listed = preparation_list_for_ceremony(*f_->journal, approved_.handle, b, c, f_->now);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().status, "unknown");
    // Resuming needs the ceremony's handle, the key from the listing and the consent, and it gives
    // back something that can make the prepare request again.
    auto resumed = resume_preparation_for_ceremony(*f_->journal, approved_.handle,
                                                   listed->front().key, f_->consent, b, c, f_->now);
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    auto again = resumed->request(b, c, f_->now);
    ASSERT_TRUE(again);
    // The retained record yields the same body as before, so the hub sees a repeat and answers
    // with the same text. A body put together anew could differ and count as another request.
    EXPECT_EQ(*again, *body);
    const TestReply answered = post(replica_prepare_path, *again);
    EXPECT_EQ(answered.body, lost.body);

    // An answer past the reader's bound records nothing.
    EXPECT_FALSE(resumed->observe(std::string(32'769, ' '), b, c, f_->now));
    // The hub stamps its receipt with its own clock, later than the fixture's.
    auto observed = resumed->observe(answered.body, b, c, current_instant());
    ASSERT_TRUE(observed) << observed.error().to_string();
    EXPECT_EQ(observed->lifecycle, "prepared");
    // The receipt's operation digest is the key the preparation is kept under, which ties the
    // answer to this record. It is compared before `listed` is replaced by the next listing.
    EXPECT_EQ(observed->receipt.at("operationDigest"), listed->front().key);
    // Now the list of the whole journal: the retry has left a single preparation, and its status
    // has moved on from "unknown".
    listed = preparation_list(*f_->journal, b, c, current_instant());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().status, "prepared");

    // The receipt refresh reports a revocation.
    hub_->set_lifecycle(listed->front().key, "revoked");
    // The request made through the lookup goes to the receipt path and asks about an existing
    // preparation; the one made by `resumed` itself is the prepare request. Keep the two apart, as
    // both are called request().
    auto receipt_request = resumed->lookup().request(b, c, current_instant());
    ASSERT_TRUE(receipt_request);
    const TestReply refreshed = post(replica_receipt_path, *receipt_request);
    ASSERT_EQ(refreshed.status, 200);
    // A recorded receipt is not final: a later answer of the hub may move it from "prepared" to
    // "revoked".
    auto revoked = resumed->lookup().observe(refreshed.body, b, c, current_instant());
    ASSERT_TRUE(revoked) << revoked.error().to_string();
    EXPECT_EQ(revoked->lifecycle, "revoked");
}

TEST_F(HubPreparation, HubRefusesAPairThatDoesNotVerify) {
    start("source");
    auto body = reserved_->request(f_->binding(), f_->context(), f_->now);
    ASSERT_TRUE(body);
    // Both approvals stay unaltered and only trade places, so each is now offered for the other
    // role. That alone must bring a 409, the hub's answer for a conflict.
    Value swapped = *body;
    std::swap(swapped["sourceApproval"], swapped["targetApproval"]);
    EXPECT_EQ(post(replica_prepare_path, swapped).status, 409);
}

TEST_F(HubPreparation, TargetReviewsTheReconstruction) {
    start("target");
    const auto& b = f_->binding();
    const auto& c = f_->context();
    auto body = reserved_->request(b, c, f_->now);
    ASSERT_TRUE(body) << body.error().to_string();
    const TestReply prepared = post(replica_prepare_path, *body);
    ASSERT_EQ(prepared.status, 200) << prepared.body;
    // The prepared answer is recorded first, so the bindings below are asked of a record that
    // already holds its receipt.
    ASSERT_TRUE(reserved_->observe(prepared.body, b, c, current_instant()));

    auto bindings = reserved_->lookup().reconstruction_bindings(b, c, current_instant());
    ASSERT_TRUE(bindings) << bindings.error().to_string();
    // The first binding is the source's even though this side is the target, and the review below
    // takes the pair in that same order.
    EXPECT_EQ(bindings->first, f_->world.source.binding);
    // Has the form of a SHA-256 digest, a prefix and 64 hexadecimal digits; its content is
    // arbitrary.
    const std::string descriptor = "sha256:" + std::string(64, '4');
    // The sequence 9 has to agree in three places: in this request, in the manifest digest the
    // review is given, and in the checkpoint of the summary.
    const TestReply manifest = post(
        replica_manifest_path, Value{{"descriptorDigest", descriptor}, {"throughSequence", 9}});
    ASSERT_EQ(manifest.status, 200);
    const StrictReplicaEnrollmentModel model;
    auto summary =
        model.reconstruction_review(manifest.body, descriptor, hub_->manifest_digest(descriptor, 9),
                                    bindings->first, bindings->second);
    ASSERT_TRUE(summary) << summary.error().to_string();
    EXPECT_EQ(summary->checkpoint_sequence, 9u);
    // The review only describes what would be rebuilt; it gives no leave to restore.
    EXPECT_FALSE(summary->restore_authorized);
}

} // namespace
} // namespace corvanthel
