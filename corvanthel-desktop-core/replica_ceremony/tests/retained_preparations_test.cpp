// Prepare requests, their records and the preparations retained in the
// journal: reserve, request, observe, list, look up and resume.
#include "corvanthel/replica_ceremony/retained_preparations.hpp"

#include "corvanthel/replica_ceremony/preparation_request.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "support/journal_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvanthel {
namespace {

using namespace std::chrono_literals;

using json::Value;
using test::JournalFixture;

// Follows a preparation from its request through its record to the listings, lookups and
// resumption made from the journal. The two plain tests judge values in memory: the evidence a
// request yields for a role, and the record's checks on its body and on observed results. The
// fixture tests reserve into a journal on disk, where order counts: an approval must be finished
// before a reservation, and a reservation must stand before it can be requested, observed or
// resumed. Time is handed in as an argument, so expiry and clock cases shift `now` instead of
// waiting.
TEST(PreparationRequest, OperationDigestAndRequestBound) {
    // A fixed value pins the digest's whole text, prefix included: records are keyed by such a
    // digest, so a change of form would part stored records from their keys.
    EXPECT_EQ(operation_digest(Value{{"a", 1}}),
              "sha256:2ba9ae97d490a2340c2966da726525ea45a10e0c934f3899529f0dde701cd6b3");
    JournalFixture f;
    const Value source = f.world.envelope("source", f.world.issue("source"), f.now - 1s);
    const Value target = f.world.envelope("target", f.world.issue("target"), f.now - 1s);
    Value request = f.world.prepare_request(source, target);
    auto at_source = preparation_evidence(request, "source", f.now);
    ASSERT_TRUE(at_source) << at_source.error().to_string();
    EXPECT_EQ(at_source->proposal, f.world.proposal);
    auto at_target = preparation_evidence(request, "target", f.now);
    ASSERT_TRUE(at_target);
    EXPECT_NE(operation_digest(at_source->evidence), operation_digest(at_target->evidence));

    Value sixth = request;
    sixth["extra"] = 1;
    EXPECT_FALSE(preparation_evidence(sixth, "source", f.now));
    EXPECT_FALSE(preparation_evidence(request, "mirror", f.now));
    // The same approval on both sides is no pair.
    EXPECT_FALSE(preparation_evidence(f.world.prepare_request(source, source), "source", f.now));
    // Outside the candidates' pairing window the evidence is refused.
    EXPECT_FALSE(preparation_evidence(request, "source", f.now + 10min));
}

TEST(PreparationRecord, ObservationMovesForwardOnly) {
    JournalFixture f;
    auto approved = f.approved();
    ASSERT_TRUE(approved);
    auto submission = f.submission(approved->envelope);
    ASSERT_TRUE(submission);
    PreparationRecord record = submission->record;
    ASSERT_TRUE(record.validate(record.operation_digest, f.now));
    const std::int64_t second = replica::unix_seconds(f.now);
    // Each text starts as a result built from the record, and `change` is applied before it is
    // serialised, so a case departs from the accepted result by one argument or one edit.
    const auto result = [&](std::string lifecycle, std::int64_t prepared_at,
                            std::function<void(Value&)> change = {}) {
        Value whole = test::prepared_result(record, prepared_at, lifecycle);
        if (change) {
            change(whole);
        }
        return whole.dump();
    };
    // Reservations are kept in milliseconds and receipts in seconds, and the division drops the
    // remainder. A reservation at 5900 ms gives second 5, so a receipt prepared at 5 passes
    // although 5000 ms lies before 5900, while 4 is refused.
    const std::int64_t reserved_second = record.reserved_at / 1000;
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"prepared at the reservation's second", result("prepared", reserved_second), true},
        {"a second before the reservation", result("prepared", reserved_second - 1), false},
        {"a second in the future", result("prepared", second + 1), false},
        {"at expiresAt", result("prepared", record.expires_at), false},
        {"lifecycle in another case", result("Prepared", second), false},
        {"another decision",
         result("prepared", second, [](Value& v) { v["receipt"]["decision"] = "declined"; }),
         false},
        {"a fourth member", result("prepared", second, [](Value& v) { v["extra"] = 1; }), false},
        {"a tenth receipt member",
         result("prepared", second, [](Value& v) { v["receipt"]["extra"] = 1; }), false},
        {"a receipt member missing",
         result("prepared", second, [](Value& v) { v["receipt"].erase("role"); }), false},
        {"another operation",
         result(
             "prepared", second,
             [](Value& v) { v["receipt"]["operationDigest"] = "sha256:" + std::string(64, 'f'); }),
         false},
        {"a result past the reader's bound",
         result("prepared", second, [](Value& v) { v["padding"] = std::string(32'768, 'p'); }),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(record.parse_observation(c.text, f.now).has_value(), c.accepted) << c.name;
    }

    // Forward only, and never with another receipt.
    record.observation = *json::parse(result("revoked", second));
    // The held result is `revoked`. A return to `prepared` is refused although the receipt is
    // identical, while the same `revoked` result may come again.
    EXPECT_FALSE(record.parse_observation(result("prepared", second), f.now));
    EXPECT_TRUE(record.parse_observation(result("revoked", second), f.now));
    record.observation = *json::parse(result("prepared", second));
    EXPECT_TRUE(record.parse_observation(result("expired", second), f.now));
    EXPECT_FALSE(record.parse_observation(result("expired", second - 1), f.now));

    // Any edit of the body is caught, and the key must be the operation digest.
    PreparationRecord edited = submission->record;
    edited.body["targetCandidate"]["nonce"] = edited.body["sourceCandidate"]["nonce"];
    // The stored digest was left as it was and is also the key given, so comparing those two is
    // not enough: the body itself has to be judged again.
    EXPECT_FALSE(edited.validate(edited.operation_digest, f.now));
    EXPECT_FALSE(submission->record.validate("sha256:" + std::string(64, '0'), f.now));
    // A reservation in the future (a clock set back) fails.
    EXPECT_FALSE(submission->record.validate(submission->record.operation_digest, f.now - 1s));
    // Long after the candidates lapsed, the record is still judged at its reservation.
    EXPECT_TRUE(submission->record.validate(submission->record.operation_digest, f.now + 24h));
}

// Each test gets its own journal with one ceremony already approved, and reserve() turns that
// approval into a reservation. Nothing on disk is shared, so a test may alter the ledger or the
// consent without touching the next.
class RetainedPreparation : public ::testing::Test {
  protected:
    void SetUp() override {
        auto approved = f_.approved();
        ASSERT_TRUE(approved);
        approved_ = *approved;
    }
    // Builds a new submission on each call because the reservation takes it by move. Calling twice
    // therefore repeats the same request against the same approval, which the journal refuses.
    std::expected<JournalReservedPreparation, DesktopCoreError> reserve() {
        auto submission = f_.submission(approved_.envelope);
        // submission() records its own test failure when it gives nothing, so a test expecting
        // reserve() to fail cannot pass merely because no submission was made.
        if (!submission) {
            return std::unexpected(replica::mismatch());
        }
        return reserve_preparation(*f_.journal, approved_.handle, std::move(*submission),
                                   f_.binding(), f_.context(), f_.now);
    }
    JournalFixture f_;
    JournalFixture::Approved approved_;
};

TEST_F(RetainedPreparation, ReserveRequestObserveThenResumeIsRefused) {
    auto reserved = reserve();
    ASSERT_TRUE(reserved) << reserved.error().to_string();
    EXPECT_FALSE(reserve()); // the same request again
    auto body = reserved->request(f_.binding(), f_.context(), f_.now);
    ASSERT_TRUE(body) << body.error().to_string();
    auto listed = preparation_list(*f_.journal, f_.binding(), f_.context(), f_.now);
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(listed->size(), 1u);
    // `unknown` stands until a result is observed; the reservation alone does not tell whether the
    // hub has answered.
    EXPECT_EQ(listed->front().status, "unknown");
    EXPECT_EQ(listed->front().key, reserved->lookup().key());

    auto record = reserved->lookup().record(f_.binding(), f_.context(), f_.now);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->reserved_at, replica::unix_millis(f_.now));
    // A lost answer: the reservation is resumed, with no new record.
    auto resumed =
        resume_preparation_for_ceremony(*f_.journal, approved_.handle, reserved->lookup().key(),
                                        f_.consent, f_.binding(), f_.context(), f_.now);
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    // The resumed reservation has to give the identical body, so that sending it again repeats the
    // first operation and does not start another.
    EXPECT_EQ(resumed->request(f_.binding(), f_.context(), f_.now), body);

    const std::int64_t second = replica::unix_seconds(f_.now);
    auto observed = reserved->observe(test::prepared_result_text(*record, second), f_.binding(),
                                      f_.context(), f_.now);
    ASSERT_TRUE(observed) << observed.error().to_string();
    EXPECT_EQ(observed->lifecycle, "prepared");
    // A held result ends the sending: neither the reservation at hand nor one resumed by key may
    // give out the body again.
    EXPECT_FALSE(reserved->request(f_.binding(), f_.context(), f_.now));
    EXPECT_FALSE(resume_preparation(*f_.journal, reserved->lookup().key(), f_.consent, f_.binding(),
                                    f_.context(), f_.now));
    // The same result twice is accepted; "revoked" after "prepared" is, but
    // not "prepared" after "revoked".
    EXPECT_TRUE(reserved->observe(test::prepared_result_text(*record, second), f_.binding(),
                                  f_.context(), f_.now));
    // Observed through the lookup this time: it reaches the same journal record as the
    // reservation, so the listing below sees the change.
    EXPECT_TRUE(reserved->lookup().observe(test::prepared_result_text(*record, second, "revoked"),
                                           f_.binding(), f_.context(), f_.now));
    EXPECT_FALSE(reserved->lookup().observe(test::prepared_result_text(*record, second),
                                            f_.binding(), f_.context(), f_.now));
    listed = preparation_list(*f_.journal, f_.binding(), f_.context(), f_.now);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->front().status, "revoked");

    // Unlike the reservation's request, the lookup's stays available once a result is held. It
    // carries the record's intent hash under `approvedIntentHash`.
    auto receipt = reserved->lookup().request(f_.binding(), f_.context(), f_.now);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->at("approvedIntentHash"), record->intent_hash);
    EXPECT_FALSE(receipt->contains("intentHash"));
    // Only the target reviews a reconstruction.
    EXPECT_FALSE(reserved->lookup().reconstruction_bindings(f_.binding(), f_.context(), f_.now));
}

// The only result observed here says `prepared`; `expired` comes from comparing the listing's
// instant with the record's expiry.
TEST_F(RetainedPreparation, StatusFollowsExpiry) {
    auto reserved = reserve();
    ASSERT_TRUE(reserved);
    auto record = reserved->lookup().record(f_.binding(), f_.context(), f_.now);
    ASSERT_TRUE(record);
    ASSERT_TRUE(
        reserved->observe(test::prepared_result_text(*record, replica::unix_seconds(f_.now)),
                          f_.binding(), f_.context(), f_.now));
    const auto at_second = [](std::int64_t second) {
        return rfc3339::Instant{
            std::chrono::duration_cast<rfc3339::Nanoseconds>(std::chrono::seconds(second))};
    };
    // Later listings need the approvals' windows no more, only the records' own checks.
    auto before = preparation_list(*f_.journal, f_.binding(), f_.context(),
                                   at_second(record->expires_at - 1));
    ASSERT_TRUE(before) << before.error().to_string();
    EXPECT_EQ(before->front().status, "prepared");
    auto after =
        preparation_list(*f_.journal, f_.binding(), f_.context(), at_second(record->expires_at));
    ASSERT_TRUE(after);
    // Expiry is exclusive: with expires_at at 1000, a listing at 999 still shows `prepared` and
    // one at 1000 shows `expired`.
    EXPECT_EQ(after->front().status, "expired");
}

TEST_F(RetainedPreparation, ReservationRules) {
    // A pending ceremony cannot carry a preparation.
    const auto pending_issued = f_.world.issue("source", 2);
    auto pending = f_.journal->begin(f_.review(pending_issued), f_.now);
    ASSERT_TRUE(pending);
    auto submission = f_.submission(approved_.envelope);
    ASSERT_TRUE(submission);
    // The submission is one the approved ceremony could carry, so the pending handle is what gets
    // it refused.
    EXPECT_FALSE(reserve_preparation(*f_.journal, *pending, *submission, f_.binding(), f_.context(),
                                     f_.now));
    // A pending ceremony gives an error here, not an empty list.
    EXPECT_FALSE(
        preparation_list_for_ceremony(*f_.journal, *pending, f_.binding(), f_.context(), f_.now));
    // A pairing no longer current stops the reservation before the journal is touched.
    f_.consent->current = false;
    // The text is read straight from the file, so equality afterwards shows that the refused
    // attempt wrote nothing.
    const std::string before = f_.ledger_text();
    EXPECT_FALSE(reserve());
    EXPECT_EQ(f_.ledger_text(), before);
    f_.consent->current = true;
    // Succeeds only because the refused attempt left no record; reserving the same request twice
    // fails.
    auto reserved = reserve();
    ASSERT_TRUE(reserved);
    // The submission was made with this shared consent, and the pairing is checked again at the
    // request, so it can lapse after the reservation too.
    f_.consent->current = false;
    EXPECT_FALSE(reserved->request(f_.binding(), f_.context(), f_.now));
}

TEST_F(RetainedPreparation, StaleRecordsAreLeftOutTamperedOnesFail) {
    auto reserved = reserve();
    ASSERT_TRUE(reserved);
    // A member joined: the account space moved to a new revision.
    ActorAppContext next = f_.context();
    // `next` is a copy, so the fixture's own context still matches the record in the checks at the
    // end.
    next.account_space_revision += 1;
    auto listed = preparation_list(*f_.journal, f_.binding(), next, f_.now);
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_TRUE(listed->empty());
    auto for_ceremony =
        preparation_list_for_ceremony(*f_.journal, approved_.handle, f_.binding(), next, f_.now);
    ASSERT_TRUE(for_ceremony) << for_ceremony.error().to_string();
    EXPECT_TRUE(for_ceremony->empty());
    // Looking the stale record up by its key is still refused.
    EXPECT_FALSE(
        preparation_lookup(*f_.journal, reserved->lookup().key(), f_.binding(), next, f_.now));

    // A new host key changes the binding: left out as well.
    ReplicaEnrollmentBinding rekeyed = f_.binding();
    rekeyed.key_ref = "pk_desktop_" + std::string(24, 'e');
    auto rekeyed_list = preparation_list(*f_.journal, rekeyed, f_.context(), f_.now);
    ASSERT_TRUE(rekeyed_list) << rekeyed_list.error().to_string();
    EXPECT_TRUE(rekeyed_list->empty());

    // A record of the current binding and context that was altered fails,
    // here a recorded receipt moved past now.
    auto record = reserved->lookup().record(f_.binding(), f_.context(), f_.now);
    ASSERT_TRUE(record);
    ASSERT_TRUE(
        reserved->observe(test::prepared_result_text(*record, replica::unix_seconds(f_.now)),
                          f_.binding(), f_.context(), f_.now));
    // Reading and writing through the ledger's own functions keeps the file well formed, so the
    // failure comes from the record's content and not from its syntax.
    auto ledger = read_ceremony_ledger(f_.ledger_text());
    ASSERT_TRUE(ledger);
    // One reservation was made, so begin() is its record. The receipt now claims a time one hour
    // after `now`.
    ledger->preparations.begin()->second.observation["receipt"]["preparedAt"] =
        replica::unix_seconds(f_.now) + 3600;
    f_.put_ledger(write_ceremony_ledger(*ledger));
    // The listing fails as a whole; leaving the record out, as for a stale one, would hide the
    // alteration.
    EXPECT_FALSE(preparation_list(*f_.journal, f_.binding(), f_.context(), f_.now));
}

} // namespace
} // namespace corvanthel
