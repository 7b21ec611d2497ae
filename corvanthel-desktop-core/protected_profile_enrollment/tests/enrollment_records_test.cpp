/*
 * Checks the enrollment records as plain values: each test starts from a small valid JSON object
 * or struct, changes it case by case, and asserts what is still taken. Two stages are kept apart
 * throughout. The read functions judge shape and types, while validate, is_valid,
 * accept_proposal_list and is_valid_for judge content, so a record can read and still be refused.
 * The preparation and approval tests share a fixture whose parts agree with one another, so a
 * change to one part shows up as a mismatch.
 */
#include "corvanthel/protected_profile_enrollment/enrollment_records.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "intent_fixture.hpp"

namespace corvanthel {
namespace {

// The accepted digest form is the sha256: prefix and 64 lowercase hex digits. Cases below show
// that uppercase digits or a 65th digit are refused.
const std::string digest_a = "sha256:" + std::string(64, 'a');

// A status that both reads and validates. Its expiresAt of 1 is the lowest that passes, since the
// case with 0 reads but is refused.
json::Value workflow_value() {
    return {{"contract", "corvanthel.actor-protected-profile-enrollment-workflow.v1"},
            {"enrollmentId", "enrollment-1"},
            {"localMemberId", "member-local"},
            {"state", "pending"},
            {"expiresAt", 1}};
}

// receivedAt must come before expiresAt. With 10 and 20 here, raising receivedAt to 20 tests
// equality, which is refused.
json::Value summary_value() {
    return {{"enrollmentId", "enrollment-1"},
            {"memberId", "member-1"},
            {"proposalDigest", digest_a},
            {"receivedAt", 10},
            {"expiresAt", 20}};
}

TEST(EnrollmentRecords, WorkflowStatusReadsBothFormsAndHoldsItsRules) {
    const json::Value object = workflow_value();
    const auto read = read_enrollment_workflow_status(object);
    ASSERT_TRUE(read);
    EXPECT_EQ(body(*read),
              R"({"contract":"corvanthel.actor-protected-profile-enrollment-workflow.v1",)"
              R"("enrollmentId":"enrollment-1","localMemberId":"member-local","state":"pending",)"
              R"("expiresAt":1})");
    json::Value array = json::Value::array();
    // The array form carries no names, so position alone tells the fields apart and this list has
    // to keep the record's field order.
    for (const char* k : {"contract", "enrollmentId", "localMemberId", "state", "expiresAt"}) {
        array.push_back(object[k]);
    }
    EXPECT_EQ(read_enrollment_workflow_status(array), read);
    // A sixth element is refused rather than ignored, just as an extra key is in the object form.
    array.push_back(1);
    EXPECT_FALSE(read_enrollment_workflow_status(array));

    // Reading and validity are separate columns because a value can have the right type and still
    // break a rule: "cancelled" is a string, so it reads, but it is not an accepted state. Where
    // reads is false, the valid column is not looked at. Numbers must be integers in signed 64-bit
    // range to read at all: 1e3 equals 1000 but is refused as written, and 1 shifted left by 63 is
    // one more than the largest signed value.
    const struct {
        const char* name;
        std::function<void(json::Value&)> change;
        bool reads;
        bool valid;
    } cases[] = {
        {"completed, expires 1", [](auto& v) { v["state"] = "completed"; }, true, true},
        {"expired", [](auto& v) { v["state"] = "expired"; }, true, true},
        {"cancelled", [](auto& v) { v["state"] = "cancelled"; }, true, false},
        {"expires 0", [](auto& v) { v["expiresAt"] = 0; }, true, false},
        {"expires 1.5", [](auto& v) { v["expiresAt"] = 1.5; }, false, false},
        {"expires 1e3", [](auto& v) { v["expiresAt"] = *json::parse("1e3"); }, false, false},
        {"expires beyond i64", [](auto& v) { v["expiresAt"] = std::uint64_t{1} << 63; }, false,
         false},
        {"extra key note", [](auto& v) { v["note"] = "x"; }, false, false},
        {"state null", [](auto& v) { v["state"] = nullptr; }, false, false},
        {"missing member id", [](auto& v) { v.erase("localMemberId"); }, false, false},
        {"empty enrollment id", [](auto& v) { v["enrollmentId"] = ""; }, true, false},
        {"contract in upper case",
         [](auto& v) {
             // The contract is compared with case, and only in validation; the reader takes any
             // string here.
             v["contract"] = "CORVANTHEL.actor-protected-profile-enrollment-workflow.v1";
         },
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value v = workflow_value();
        c.change(v);
        const auto status = read_enrollment_workflow_status(v);
        // A failed ASSERT leaves the whole test, so the checks below run only when the reading
        // went as the case expects.
        ASSERT_EQ(status.has_value(), c.reads);
        if (!status) {
            continue;
        }
        const auto valid = validate(*status);
        EXPECT_EQ(valid.has_value(), c.valid);
        if (!valid) {
            // The validation text is the same whichever rule failed, so it does not tell a caller
            // which field was wrong. Read errors do name the key, as the check after the loop
            // shows.
            EXPECT_EQ(valid.error().to_string(),
                      "runtime returned an invalid or mismatched public contract");
        }
    }
    auto unknown = workflow_value();
    unknown["note"] = "x";
    EXPECT_NE(read_enrollment_workflow_status(unknown).error().message.find("`note`"),
              std::string::npos);
}

TEST(EnrollmentRecords, ProposalSummariesAndTheirList) {
    // There is no column for reading, because every change here keeps the field types and must
    // still read.
    const struct {
        const char* name;
        std::function<void(json::Value&)> change;
        bool valid;
    } cases[] = {
        {"valid", [](auto&) {}, true},
        {"one-byte ids",
         [](auto& v) {
             // One byte is enough for an id. The next cases put the upper bound at 128 bytes, with
             // 129 refused.
             v["enrollmentId"] = "a";
             v["memberId"] = "b";
         },
         true},
        {"id 128 bytes", [](auto& v) { v["memberId"] = std::string(128, 'm'); }, true},
        {"id 129 bytes", [](auto& v) { v["memberId"] = std::string(129, 'm'); }, false},
        {"id with a space", [](auto& v) { v["memberId"] = "member 1"; }, false},
        {"digest in upper case",
         [](auto& v) { v["proposalDigest"] = "sha256:" + std::string(64, 'A'); }, false},
        {"digest of 65 digits",
         [](auto& v) { v["proposalDigest"] = "sha256:" + std::string(65, 'a'); }, false},
        {"received equals expires", [](auto& v) { v["receivedAt"] = 20; }, false},
        {"received 0", [](auto& v) { v["receivedAt"] = 0; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value v = summary_value();
        c.change(v);
        // The summary is read inside a list to show that reading applies no content rules: the
        // list reads even when its one entry is bad. Acceptance then checks the entries, and a
        // single invalid one refuses the list.
        const auto list = read_enrollment_proposal_list(
            {{"contract", "corvanthel.lantrove.protected-profile-enrollment-proposals.v1"},
             {"proposals", {v}}});
        ASSERT_TRUE(list);
        EXPECT_EQ(is_valid(list->proposals.at(0)), c.valid);
        EXPECT_EQ(accept_proposal_list(*list).has_value(), c.valid);
    }

    // Builds a list of valid summaries that differ only in memberId, from member-0 upward. It is
    // returned as read, before acceptance, so a list over the size limit can be made too.
    const auto list_of = [](std::size_t count) {
        json::Value proposals = json::Value::array();
        for (std::size_t i = 0; i < count; ++i) {
            json::Value v = summary_value();
            v["memberId"] = "member-" + std::to_string(i);
            proposals.push_back(v);
        }
        return *read_enrollment_proposal_list(
            {{"contract", "corvanthel.lantrove.protected-profile-enrollment-proposals.v1"},
             {"proposals", proposals}});
    };
    // An empty list is accepted and gives no summaries; it is not an error. The limit is 256
    // entries, whose last is member-255, and a 257th refuses the whole list instead of being cut
    // off.
    EXPECT_EQ(accept_proposal_list(list_of(0))->size(), 0U);
    const auto full = accept_proposal_list(list_of(256));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->at(255).member_id, "member-255");
    EXPECT_EQ(accept_proposal_list(list_of(257)).error().to_string(),
              "runtime returned an invalid or mismatched public contract");
    auto wrong = list_of(1);
    // This contract belongs to the preparation message. A list whose entries are valid is still
    // refused under it.
    wrong.contract = "corvanthel.lantrove.protected-profile-enrollment-request.v1";
    EXPECT_FALSE(accept_proposal_list(wrong));

    // The summaries are written as a bare array, without the contract that wrapped them when they
    // were read.
    EXPECT_EQ(write_proposal_summaries(list_of(1).proposals),
              R"([{"enrollmentId":"enrollment-1","memberId":"member-0","proposalDigest":")" +
                  digest_a + R"(","receivedAt":10,"expiresAt":20}])");
}

TEST(EnrollmentRecords, ReviewRolesAndEffectBounds) {
    // Roles are matched exactly, so "Writer" fails where "writer" passes. An effect needs
    // something other than white space, and Unicode spaces count as white space too. Its length is
    // measured in bytes before any trimming: 1024 letters and one trailing space make 1025 and are
    // refused.
    const struct {
        const char* name;
        std::function<void(ProtectedProfileEnrollmentReview&)> change;
        bool valid;
    } cases[] = {
        {"writer", [](auto&) {}, true},
        {"voter", [](auto& r) { r.member_role = "voter"; }, true},
        {"full-data-replica", [](auto& r) { r.member_role = "full-data-replica"; }, true},
        {"Writer", [](auto& r) { r.member_role = "Writer"; }, false},
        {"observer", [](auto& r) { r.member_role = "observer"; }, false},
        {"effect three spaces", [](auto& r) { r.effect = "   "; }, false},
        {"effect of Unicode spaces", [](auto& r) { r.effect = "\xe2\x80\x83\xc2\xa0\n"; }, false},
        {"effect 1024 bytes", [](auto& r) { r.effect = std::string(1024, 'e'); }, true},
        {"effect 1025 bytes with trailing space",
         [](auto& r) { r.effect = std::string(1024, 'e') + " "; }, false},
        {"expires 0", [](auto& r) { r.expires_at = 0; }, false},
        {"enrollment expires at review expiry",
         [](auto& r) { r.enrollment_expires_at = r.expires_at; }, false},
        {"member id empty", [](auto& r) { r.member_id.clear(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last two numbers are the review's own expiry, 100, and the enrollment's, 2000. The
        // enrollment has to outlast the review, so setting both to the same value fails.
        ProtectedProfileEnrollmentReview review{"enrollment-1",  "member-1", "writer",
                                                "Adds a writer", 100,        2000};
        c.change(review);
        EXPECT_EQ(is_valid(review), c.valid);
    }
}

// A prepared proposal as the hub hands it out: its intent not yet pending.
struct PreparationFixture {
    // Runs once the members below are built. The state has to be emptied because validate refuses
    // a preparation whose intent is already pending.
    PreparationFixture() { preparation.intent.state.clear(); }
    // Must stay declared above preparation: members are initialized in declaration order, and the
    // preparation's intent is built from this one.
    test::AttestedIntentFixture intents;
    ProtectedProfileEnrollmentPreparation preparation{
        "corvanthel.lantrove.protected-profile-enrollment-request.v1",
        test::protected_profile_intent(intents),
        {"enrollment-1", "member-1", "writer", "Adds a writer", 100, 2000}};
};

TEST(EnrollmentRecords, PreparationIsReadWithItsIntentAndBoundToTheChosenProposal) {
    PreparationFixture f;
    json::Value review = {
        {"enrollmentId", "enrollment-1"}, {"memberId", "member-1"}, {"memberRole", "writer"},
        {"effect", "Adds a writer"},      {"expiresAt", 100},       {"enrollmentExpiresAt", 2000}};
    // The intent's JSON comes from its own writer, so the equality checks below also show that a
    // written intent reads back unchanged.
    const json::Value intent = *json::parse(write_signing_intent(f.preparation.intent));
    const json::Value object = {
        {"contract", f.preparation.contract}, {"intent", intent}, {"review", review}};
    EXPECT_EQ(read_enrollment_preparation(object), f.preparation);
    EXPECT_EQ(
        read_enrollment_preparation(json::Value::array({f.preparation.contract, intent, review})),
        f.preparation);
    // The array form has no optional tail: leaving out the review refuses the whole array.
    EXPECT_FALSE(read_enrollment_preparation(json::Value::array({f.preparation.contract, intent})));
    auto extra = object;
    extra["note"] = 1;
    EXPECT_NE(read_enrollment_preparation(extra).error().message.find("`note`"), std::string::npos);
    auto missing = object;
    missing.erase("review");
    EXPECT_EQ(read_enrollment_preparation(missing).error().message, "missing field `review`");
    auto bad_review = object;
    // An error inside the nested review fails the preparation as a whole, so no partly read record
    // comes back.
    bad_review["review"]["expiresAt"] = 1.5;
    EXPECT_FALSE(read_enrollment_preparation(bad_review));

    using P = ProtectedProfileEnrollmentPreparation;
    // Each case breaks one tie between the contract, the intent, its enrollment binding and the
    // review. Some leave every part sound by itself: moving the review's enrollment expiry from
    // 2000 to 2001 still gives a valid review, but one that no longer agrees with the consent in
    // the intent. A missing binding is refused like any other mismatch.
    const struct {
        const char* name;
        std::function<void(P&)> change;
        bool valid;
    } cases[] = {
        {"valid", [](P&) {}, true},
        {"no binding", [](P& p) { p.intent.protected_profile_enrollment.reset(); }, false},
        {"wrong contract",
         [](P& p) { p.contract = "corvanthel.lantrove.protected-profile-enrollment-result.v1"; },
         false},
        {"another kind", [](P& p) { p.intent.operation_kind = "sample_operation"; }, false},
        {"another registration", [](P& p) { p.intent.actor_registration_ref = "reg-2"; }, false},
        {"intent pending", [](P& p) { p.intent.state = "pending"; }, false},
        {"review of another member", [](P& p) { p.review.member_id = "member-2"; }, false},
        {"binding of another enrollment",
         [](P& p) { p.intent.protected_profile_enrollment->enrollment_id = "enrollment-2"; },
         false},
        {"consent expiry one past the review's",
         [](P& p) { p.review.enrollment_expires_at = 2001; }, false},
        {"review invalid", [](P& p) { p.review.member_role = "Writer"; }, false},
        {"binding invalid", [](P& p) { p.intent.human_summary.risk = "low"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, so the fixture's preparation stays valid for the next case and for the
        // check after the loop.
        P p = f.preparation;
        c.change(p);
        const auto valid = validate(p, f.intents.context, "enrollment-1", "member-1");
        EXPECT_EQ(valid.has_value(), c.valid);
        if (!valid) {
            EXPECT_EQ(valid.error().to_string(),
                      "actor-hub signing intent is invalid, expired, or mismatched");
        }
    }
    // The preparation itself is sound here. Only the member the caller asked for differs, so
    // validation must compare the ids with the caller's choice and not just with each other.
    EXPECT_FALSE(validate(f.preparation, f.intents.context, "enrollment-1", "member-2"));
}

TEST(EnrollmentRecords, ApprovalFitsOnlyThePreparationItAnswers) {
    PreparationFixture f;
    const json::Value object = {
        {"contract", "corvanthel.lantrove.protected-profile-enrollment-result.v1"},
        {"state", "approved"},
        {"enrollmentId", "enrollment-1"},
        {"memberId", "member-1"},
        {"consentDigest", digest_a}};
    const auto approval = read_enrollment_approval(object);
    ASSERT_TRUE(approval);
    // The approval names the same enrollment and member as the preparation's review, which is what
    // ties the two together.
    EXPECT_TRUE(is_valid_for(*approval, f.preparation));
    EXPECT_EQ(body(*approval),
              R"({"contract":"corvanthel.lantrove.protected-profile-enrollment-result.v1",)"
              R"("state":"approved","enrollmentId":"enrollment-1","memberId":"member-1",)"
              R"("consentDigest":")" +
                  digest_a + R"("})");
    using A = ProtectedProfileEnrollmentApproval;
    // The first two changes give well-formed ids that belong to another proposal; the rest break
    // the approval's own fields. A state of "pending" is refused because only an approved result
    // answers a preparation.
    const std::function<void(A&)> changes[] = {
        [](A& a) { a.member_id = "member-2"; },
        [](A& a) { a.enrollment_id = "enrollment-2"; },
        [](A& a) { a.state = "pending"; },
        [](A& a) { a.contract = "corvanthel.lantrove.protected-profile-enrollment-request.v1"; },
        [](A& a) { a.consent_digest = "sha256:" + std::string(64, 'A'); },
    };
    for (const auto& change : changes) {
        A a = *approval;
        change(a);
        EXPECT_FALSE(is_valid_for(a, f.preparation));
    }
}

TEST(EnrollmentRecords, SigningResultIsSentWithItsKeysInByteOrder) {
    const LantroveSigningResult signed_result{
        "corvanthel.lantrove.protected-profile-enrollment-signing-result.v1",
        "approved",
        "intent-1",
        std::string(64, 'b'),
        "pk_desktop_1",
        "p256:x963:K",
        "MEUC",
        "2025-01-01T08:01:00.000Z"};
    // Turns the general signing result into the enrollment's own record, where the signature is
    // held as controller_signature.
    const auto result = enrollment_signing_result(signed_result);
    EXPECT_EQ(result.controller_signature, "MEUC");
    // The keys are sorted by byte value and do not follow the struct, where the outcome comes
    // second: "contract" precedes "controllerSignature" because a sorts before o, and "intentHash"
    // precedes "intentId" because H sorts before I. A new field has to be written at its sorted
    // place.
    EXPECT_EQ(write_signing_result(result),
              R"({"contract":"corvanthel.lantrove.protected-profile-enrollment-signing-result.v1",)"
              R"("controllerSignature":"MEUC","decidedAt":"2025-01-01T08:01:00.000Z",)"
              R"("intentHash":")" +
                  std::string(64, 'b') +
                  R"(","intentId":"intent-1","keyRef":"pk_desktop_1","outcome":"approved",)"
                  R"("publicKey":"p256:x963:K"})");
}

} // namespace
} // namespace corvanthel
