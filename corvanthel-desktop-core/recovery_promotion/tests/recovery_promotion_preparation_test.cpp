/*
 * Takes a takeover preparation from the hub's answer to its consumed result, with a fixed time, a
 * software signer and a credential store in memory. The answer is parsed into a review, the typed
 * approval is signed and kept in the store, the kept entry is loaded back as a retry, and the
 * hub's result is read against that retry. PreparationTest builds a valid authorization that the
 * case tables alter, so a refusal points at the altered value. PreparationResultTest adds a
 * retained approval and matching evidence, so its setup already needs parsing, approval and
 * loading to work.
 */
#include "corvanthel/recovery_promotion/recovery_promotion_preparation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/url.hpp"
#include "hub_recovery_promotion.hpp"
#include "linked_session_fixture.hpp"

namespace corvanthel::recovery_promotion_preparation {
namespace {

namespace rp = recovery_promotion;
using testing::SoftwareRecoveryHostSigner;

// The parsers under test take text, not a JSON value. The cases edit the value tree and turn it
// into text here as the last step.
std::string prep_compact(const json::Value& value) {
    return json::write_compact(value).value();
}

// The tests ask for this kind by name because a missing entry (ActorAccountRequired) and a
// declined signature (HostPresenceUnavailable) have to stay distinguishable from a broken rule.
bool prep_contract_error(const DesktopCoreError& error) {
    return error.kind() == DesktopCoreError::Kind::InvalidRuntimeContract;
}

// Members are initialised in the order they are declared, and later ones read earlier ones:
// expected_ needs session_ and signer_, authorization_ needs expected_ and now_. Moving a line up
// would read a member before it exists. GoogleTest constructs a new fixture for each test, so a
// test starts with its own store and signer.
class PreparationTest : public ::testing::Test {
  protected:
    DesktopLinkedSession session_ = test::valid_session();
    VerifiedApplicationIdentity identity_ = test::verified_identity();
    SoftwareRecoveryHostSigner signer_;
    // The session's device id stands as the recovery authority and the key reference comes from
    // the signer. Session, signer and expectation therefore have to belong to the same device, and
    // the approval tests swap one of them to get a refusal.
    RecoveryPromotionExpectation expected_{"realm-north", session_.principal_id,
                                           session_.actor_registration_id, session_.device_id,
                                           signer_.key_ref()};
    // Whole Unix seconds, handed to the calls under test as an argument. This lets a case hit a
    // limit to the second, such as now + 5 against now + 6.
    std::int64_t now_ = rp::unix_seconds(test::test_now());
    PreparationAuthorization authorization_ =
        testing::takeover_preparation_authorization(expected_, now_);
    CredentialStore store_ = CredentialStore::in_memory();

    json::Value response() const {
        return testing::takeover_preparation_response(authorization_,
                                                      session_.actor_registration_id);
    }
    // The change goes into a copy of the authorization before the answer is built, so review,
    // signing message and digest are derived from the changed value. An edit to the finished
    // answer would be refused for the mismatch, whatever the rule about the value itself says.
    json::Value response_with(const std::function<void(PreparationAuthorization&)>& change) const {
        auto a = authorization_;
        change(a);
        return testing::takeover_preparation_response(a, session_.actor_registration_id);
    }
    std::expected<PreparedRecoveryPromotionPreparation, DesktopCoreError>
    parse(const json::Value& value) const {
        return PreparedRecoveryPromotionPreparation::parse(prep_compact(value), expected_, now_);
    }
    // value() throws when the answer is refused, so a test that starts from here stops at once if
    // the fixture's own answer is no longer valid.
    PreparedRecoveryPromotionPreparation prepared() const { return parse(response()).value(); }
    // Plays a user who types exactly what the review asks for: handle and confirmation are taken
    // from the review inside p. Tests of wrong input call approve_and_retain themselves.
    std::expected<void, DesktopCoreError> approve(const PreparedRecoveryPromotionPreparation& p) {
        return p.approve_and_retain(p.review.handle, p.review.confirmation, signer_, expected_,
                                    session_, identity_, now_, store_);
    }
    // EXPECT_TRUE and not ASSERT_TRUE, because a failed ASSERT_ returns without a value and this
    // function has to return one. If the approval failed, there is no entry to load and value()
    // throws.
    PreparationRetry retained() {
        EXPECT_TRUE(approve(prepared()));
        return load_retained(expected_, session_, identity_, now_, store_).value();
    }
};

TEST_F(PreparationTest, ParsesTheHubsAnswerIntoTheReview) {
    auto p = parse(response());
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->intent_id, "prep-intent-1");
    EXPECT_EQ(p->authorization, authorization_);
    // The handle covers the intent id, a line feed and the signing message. Two intents with the
    // same authorization text therefore get different handles, and a handle typed for one does not
    // approve the other.
    EXPECT_EQ(p->review.handle,
              rp::digest_ref(review_domain, "prep-intent-1\n" + p->signing_message));
    // The signed text leaves the signature out and starts at the first key in byte order.
    EXPECT_TRUE(p->signing_message.starts_with(std::string(authorization_domain) +
                                               "\n{\"authorityRealmId\":"));
    EXPECT_EQ(p->signing_message.find("signature"), std::string::npos);
    // Nested objects are sorted too: byteCount stands before checkpoint here, while the review
    // further down names the checkpoint first.
    EXPECT_NE(p->signing_message.find(R"("committedClosure":{"byteCount":4096,"checkpoint":)"),
              std::string::npos);
    // digest_ref puts the domain and a line feed in front of its data, and the signing message
    // already begins with both. Cutting off the domain's length plus one for the line feed keeps
    // them from being hashed twice, so the digest is the hash of exactly the text that gets
    // signed.
    EXPECT_EQ(p->authorization_digest,
              rp::digest_ref(authorization_domain,
                             p->signing_message.substr(authorization_domain.size() + 1)));
    // The whole text is compared, so the order of the members is pinned along with their values.
    // It is not the sorted order of the signed text: the handle comes first and the confirmation
    // last. The expiry is a plain number of seconds, here now + 60.
    const std::string review = json::write_compact(write_review(p->review)).value();
    EXPECT_EQ(review, R"({"handle":")" + p->review.handle +
                          R"(","currentWriter":"m-1","proposedWriter":"m-2","currentTerm":7,)"
                          R"("proposedTerm":8,"committedLogPosition":42,"committedCheckpoint":)"
                          R"("ckpt-42","committedObjectCount":3,"committedByteCount":4096,)"
                          R"("expiresAt":)" +
                          std::to_string(now_ + 60) + R"(,"warning":")" +
                          std::string(warning_text) +
                          R"(","secondApprovalRequired":true,)"
                          R"("confirmation":"PREPARE TAKEOVER AS m-2"})");
}

TEST_F(PreparationTest, RefusesEachBrokenMemberOfTheAnswer) {
    // The why text is printed with a failure. Without it a failed row could not be told from its
    // neighbours, as the loop reports the same source line for all of them.
    struct Case {
        const char* why;
        std::function<void(json::Value&)> change;
    };
    // The return type has to be spelled out. Without it the lambda would return a copy of the
    // intent, the edits below would be lost and the answer would stay valid. The rows capture this
    // lambda by reference, so it has to live as long as the table.
    const auto intent = [](json::Value& v) -> json::Value& { return v["intent"]; };
    // Three kinds of break are mixed here: a member too many, missing or of the wrong type; a
    // value other than the one the session, the key or the contract asks for; and a text that no
    // longer follows from the authorization. The two expiries differ in type: the review's is
    // integer seconds, the intent's is a timestamp text, and the other form is refused for both.
    const std::vector<Case> cases{
        {"sixth member", [](json::Value& v) { v["x"] = 1; }},
        {"eighteenth intent member", [&](json::Value& v) { intent(v)["x"] = 1; }},
        {"no network context", [&](json::Value& v) { intent(v).erase("networkContext"); }},
        {"network context member", [&](json::Value& v) { intent(v)["networkContext"]["a"] = 1; }},
        {"third audience member", [&](json::Value& v) { intent(v)["audience"]["x"] = "y"; }},
        {"attestation without key",
         [&](json::Value& v) { intent(v)["actorAttestation"].erase("keyId"); }},
        {"approval flag as text",
         [&](json::Value& v) { intent(v)["requiresInteractiveApproval"] = "true"; }},
        {"approval flag false",
         [&](json::Value& v) { intent(v)["requiresInteractiveApproval"] = false; }},
        {"review expiry as text",
         [](json::Value& v) { v["review"]["expiresAt"] = "2026-06-01T00:01:00Z"; }},
        {"intent expiry as integer", [&](json::Value& v) { intent(v)["expiresAt"] = 1; }},
        {"authorization without signature",
         [&](json::Value& v) {
             // The member has to be present even though nothing is signed yet. Dropping it is
             // refused here, and filling it is refused in AuthorizationRulesAndWindow.
             intent(v)["protectedFailoverTakeoverPreparation"].erase("signature");
         }},
        {"other response contract", [](json::Value& v) { v["contract"] = "x"; }},
        {"other intent contract", [&](json::Value& v) { intent(v)["contract"] = "x"; }},
        {"intent id ..", [&](json::Value& v) { intent(v)["intentId"] = ".."; }},
        {"intent id .", [&](json::Value& v) { intent(v)["intentId"] = "."; }},
        {"hub id with a space", [&](json::Value& v) { intent(v)["actorHubId"] = "hub local"; }},
        {"other registration",
         [&](json::Value& v) { intent(v)["actorRegistrationRef"] = "reg-9"; }},
        {"other key", [&](json::Value& v) { intent(v)["requestedKeyRef"] = "pk_desktop_x"; }},
        {"key class device_managed",
         [&](json::Value& v) { intent(v)["requestedKeyClass"] = "device_managed"; }},
        {"operation kind", [&](json::Value& v) { intent(v)["operationKind"] = "x"; }},
        {"audience kind", [&](json::Value& v) { intent(v)["audience"]["kind"] = "hub"; }},
        {"audience id in upper case",
         [&](json::Value& v) { intent(v)["audience"]["id"] = "HUB-local"; }},
        {"hash algorithm",
         [&](json::Value& v) { intent(v)["payloadHash"]["algorithm"] = "sha512"; }},
        {"hash in upper case",
         [&](json::Value& v) {
             // Upper case leaves the hash the same number, so this row shows that it has to be
             // written in lower-case digits.
             auto h = intent(v)["payloadHash"]["value"].get<std::string>();
             for (auto& c : h) {
                 // std::toupper is undefined for a negative argument other than EOF, and char may
                 // be signed, hence the cast on the way in.
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
             intent(v)["payloadHash"]["value"] = h;
         }},
        {"hash with prefix",
         [&](json::Value& v) {
             // The payload hash is bare hex beside its own algorithm member, while
             // authorizationDigest carries the sha256: prefix. The two forms are not
             // interchangeable.
             intent(v)["payloadHash"]["value"] =
                 "sha256:" + intent(v)["payloadHash"]["value"].get<std::string>();
         }},
        {"title", [&](json::Value& v) { intent(v)["humanSummary"]["title"] = "Prepare"; }},
        {"effect", [&](json::Value& v) { intent(v)["humanSummary"]["effect"] = "Authorize"; }},
        {"risk", [&](json::Value& v) { intent(v)["humanSummary"]["risk"] = "low"; }},
        {"nonce", [&](json::Value& v) { intent(v)["nonce"] = "other"; }},
        {"created one second off",
         [&](json::Value& v) { intent(v)["createdAt"] = "2026-06-01T00:00:01Z"; }},
        {"attestation algorithm",
         [&](json::Value& v) { intent(v)["actorAttestation"]["algorithm"] = "ed25519"; }},
        {"attestation of 63 bytes",
         [&](json::Value& v) {
             // 63 bytes encode to 84 Base64 digits without padding, which is a well-formed text.
             // The row is therefore about the decoded length and not about the encoding.
             intent(v)["actorAttestation"]["signature"] =
                 encoding::base64_encode(std::vector<std::uint8_t>(63, 7));
         }},
        {"attestation unpadded",
         [&](json::Value& v) {
             // 64 bytes encode to 86 digits and two padding signs. Without the padding the bytes
             // are still the same, so it is the written form that is refused.
             intent(v)["actorAttestation"]["signature"] = encoding::base64_encode(
                 std::vector<std::uint8_t>(64, 7), encoding::Base64Alphabet::Standard,
                 encoding::Padding::Unpadded);
         }},
        {"digest", [](json::Value& v) { v["authorizationDigest"] = rp::digest_ref("x", "y"); }},
        {"message with trailing line feed",
         [](json::Value& v) {
             // The message is what gets signed, so it has to equal the text built from the
             // authorization byte for byte. One more line feed would be another text to sign.
             v["signingMessage"] = v["signingMessage"].get<std::string>() + "\n";
         }},
        {"review effect with trailing space",
         [](json::Value& v) { v["review"]["effect"] = std::string(warning_text) + " "; }},
        {"review closure one object more",
         [](json::Value& v) { v["review"]["committedClosure"]["objectCount"] = 4; }},
        {"review current writer",
         [](json::Value& v) { v["review"]["currentWriterMemberId"] = "m-9"; }},
    };
    // A fresh answer for each row keeps one break from hiding another. ASSERT_FALSE has to come
    // before error(), which must not be called on an accepted answer.
    for (const auto& c : cases) {
        auto value = response();
        c.change(value);
        auto p = parse(value);
        ASSERT_FALSE(p) << c.why;
        EXPECT_TRUE(prep_contract_error(p.error())) << c.why;
    }
}

TEST_F(PreparationTest, CreationInstantMayCarryAFractionAndAnOffset) {
    // The instant counts in whole seconds with the fraction cut off, not rounded: .750 and .900
    // both stay in second 0. The second text is 02:00:00.900 two hours ahead of UTC, which is
    // 00:00:00.900 UTC and so the same second. A full second more is refused in the table above.
    for (const char* created : {"2026-06-01T00:00:00.750Z", "2026-06-01T02:00:00.900+02:00"}) {
        auto value = response();
        value["intent"]["createdAt"] = created;
        EXPECT_TRUE(parse(value)) << created;
    }
}

TEST_F(PreparationTest, AuthorizationRulesAndWindow) {
    struct Case {
        const char* why;
        std::function<void(PreparationAuthorization&)> change;
        bool accepted;
    };
    const std::int64_t now = now_;
    // Sets both ends together, because the permitted life depends on their distance. The inner
    // lambda copies the two numbers, since the parameters are gone by the time a row runs.
    const auto window = [](std::int64_t issued, std::int64_t expires) {
        return [issued, expires](PreparationAuthorization& a) {
            a.issued_at = issued;
            a.expires_at = expires;
        };
    };
    // The window lasts at most 60 s: now - 10 to now + 50 passes, now - 11 to now + 50 is 61 s and
    // does not. The issue may lie up to 5 s ahead of the clock, and the end has to lie after it.
    // The term may jump, as 7 to 9 shows, but it may not stay the same or reach term_bound.
    const std::vector<Case> cases{
        {"lives 60 s", window(now - 10, now + 50), true},
        {"lives 61 s", window(now - 11, now + 50), false},
        {"issued now + 5", window(now + 5, now + 60), true},
        {"issued now + 6", window(now + 6, now + 60), false},
        {"expires now", window(now - 30, now), false},
        {"expires now + 1", window(now - 30, now + 1), true},
        {"terms 7 to 9", [](auto& a) { a.proposed_term = 9; }, true},
        {"proposed equals current", [](auto& a) { a.proposed_term = a.current_term; }, false},
        {"proposed 2^53", [](auto& a) { a.proposed_term = rp::term_bound; }, false},
        {"current term 0", [](auto& a) { a.current_term = 0; }, false},
        {"log position 0", [](auto& a) { a.committed_log_position = 0; }, true},
        {"log position -1", [](auto& a) { a.committed_log_position = -1; }, false},
        {"object count 1e9", [](auto& a) { a.committed_closure.object_count = 1'000'000'000; },
         true},
        {"object count 1e9 + 1", [](auto& a) { a.committed_closure.object_count = 1'000'000'001; },
         false},
        {"byte count 2^50",
         [](auto& a) { a.committed_closure.byte_count = rp::largest_byte_count; }, true},
        {"byte count 2^50 + 1",
         [](auto& a) { a.committed_closure.byte_count = rp::largest_byte_count + 1; }, false},
        {"negative byte count", [](auto& a) { a.committed_closure.byte_count = -1; }, false},
        {"counts 0",
         [](auto& a) {
             // An empty closure is allowed. Zero is the lowest count, as the row above refuses -1
             // bytes.
             a.committed_closure.object_count = 0;
             a.committed_closure.byte_count = 0;
         },
         true},
        {"candidate is the current writer",
         [](auto& a) { a.candidate_member_id = a.current_writer_member_id; }, false},
        {"id of 129 bytes", [](auto& a) { a.authorization_id = std::string(129, 'a'); }, false},
        {"id with a slash", [](auto& a) { a.nonce = "n/1"; }, false},
        {"digest in upper case",
         [](auto& a) { a.configuration_digest = "sha256:" + std::string(64, 'A'); }, false},
        {"signature filled", [](auto& a) { a.signature = "x"; }, false},
        {"other purpose", [](auto& a) { a.purpose = "manual_actor_takeover"; }, false},
        {"other contract", [](auto& a) { a.contract = "x"; }, false},
        {"other realm", [](auto& a) { a.authority_realm_id = "realm-south"; }, false},
        {"other owner", [](auto& a) { a.owner_principal_id = "principal-2"; }, false},
        {"other authority", [](auto& a) { a.recovery_authority_id = "device-2"; }, false},
    };
    for (const auto& c : cases) {
        auto a = authorization_;
        c.change(a);
        // The rule is asked directly first and through the whole answer second. If the two
        // disagree, the failing line tells whether the rule or the parsing around it has changed.
        EXPECT_EQ(authorization_valid(a, expected_, now_), c.accepted) << c.why;
        // The whole answer, every derived text in step, agrees.
        EXPECT_EQ(parse(response_with(c.change)).has_value(), c.accepted) << c.why;
    }
}

TEST_F(PreparationTest, RecordsReadStrictly) {
    // The record as encoded has to decode before the refusals below mean anything.
    const json::Value good = json::to_value(encode_json(authorization_));
    // One output serves for the good value and for the broken ones. Its content is not looked at,
    // the return value carries the verdict.
    PreparationAuthorization out;
    EXPECT_TRUE(decode_json(good, out));
    struct Case {
        const char* why;
        std::function<void(json::Value&)> change;
    };
    // The number 1.0 is refused although it equals an integer. These records end up in signed and
    // hashed text, where one value needs one spelling.
    const std::vector<Case> cases{
        {"term 1.0", [](json::Value& v) { v["currentTerm"] = 1.0; }},
        {"term as text", [](json::Value& v) { v["currentTerm"] = "1"; }},
        {"closure extra member", [](json::Value& v) { v["committedClosure"]["x"] = 1; }},
        {"extra member", [](json::Value& v) { v["x"] = 1; }},
        {"null text", [](json::Value& v) { v["nonce"] = nullptr; }},
        {"array form", [](json::Value& v) { v = json::Value::array(); }},
    };
    for (const auto& c : cases) {
        auto value = good;
        c.change(value);
        EXPECT_FALSE(decode_json(value, out)) << c.why;
    }
}

TEST_F(PreparationTest, AnswerSizeIsBoundedBeforeReading) {
    // JSON allows spaces after the value, so padding gives an answer of exactly the largest size
    // with the same meaning. The plain answer has to be shorter than the limit, as resize would
    // otherwise cut it. One space more is refused, and there it is the length that decides.
    std::string text = prep_compact(response());
    text.resize(rp::largest_response, ' ');
    EXPECT_TRUE(PreparedRecoveryPromotionPreparation::parse(text, expected_, now_));
    text.push_back(' ');
    EXPECT_FALSE(PreparedRecoveryPromotionPreparation::parse(text, expected_, now_));
    EXPECT_FALSE(PreparedRecoveryPromotionPreparation::parse("", expected_, now_));
}

// ---- approval and retention ---------------------------------------------------------------

TEST_F(PreparationTest, ApprovalChecksBeforeSigning) {
    const auto p = prepared();
    struct Case {
        const char* why;
        std::string handle;
        std::string confirmation;
        std::int64_t now;
    };
    // The phrase is compared byte for byte, so case and a trailing space count. The promotion's
    // phrase for the same member, TAKE OVER AS m-2, does not approve a preparation, which keeps
    // the two approvals apart. The last row sets the clock to the expiry itself, which is already
    // too late.
    const std::vector<Case> refused{
        {"lower case", p.review.handle, "prepare takeover as m-2", now_},
        {"trailing space", p.review.handle, p.review.confirmation + " ", now_},
        {"promotion's phrase", p.review.handle, "TAKE OVER AS m-2", now_},
        {"other handle", rp::digest_ref("x", "y"), p.review.confirmation, now_},
        {"at expiry", p.review.handle, p.review.confirmation, authorization_.expires_at},
    };
    for (const auto& c : refused) {
        auto r = p.approve_and_retain(c.handle, c.confirmation, signer_, expected_, session_,
                                      identity_, c.now, store_);
        ASSERT_FALSE(r) << c.why;
        EXPECT_TRUE(prep_contract_error(r.error())) << c.why;
    }
    // Another signer brings a key of its own, while expected_ names the key of the first one.
    // Handle and phrase are right here, so the key reference is what stops the approval.
    SoftwareRecoveryHostSigner other_device;
    EXPECT_FALSE(p.approve_and_retain(p.review.handle, p.review.confirmation, other_device,
                                      expected_, session_, identity_, now_, store_));
    // expected_ names the first device as the recovery authority. A session on device-2 is refused
    // even with the right signer.
    auto other_session = session_;
    other_session.device_id = "device-2";
    EXPECT_FALSE(p.approve_and_retain(p.review.handle, p.review.confirmation, signer_, expected_,
                                      other_session, identity_, now_, store_));
    // The count is what shows the order of the steps. If the checks ran after signing, the calls
    // would still be refused, but a signature over the takeover text would already exist.
    EXPECT_EQ(signer_.signatures() + other_device.signatures(), 0);
    EXPECT_FALSE(store_.get(session_.application_id, retention_account(session_)));

    // From here on the input is right and the signer itself declines. That keeps its own error
    // kind, and no entry is left behind that could block the next attempt.
    signer_.refuse_next();
    auto cancelled = approve(p);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), DesktopCoreError::Kind::HostPresenceUnavailable);
    EXPECT_FALSE(store_.get(session_.application_id, retention_account(session_)));

    // One second before the end still passes, and the end itself was refused above, so the end is
    // exclusive. It also shows that a declined signature does not stop a later one.
    EXPECT_TRUE(p.approve_and_retain(p.review.handle, p.review.confirmation, signer_, expected_,
                                     session_, identity_, authorization_.expires_at - 1, store_));
}

TEST_F(PreparationTest, RetainedApprovalIsWriteOnceAndReloads) {
    const auto p = prepared();
    ASSERT_TRUE(approve(p));
    // Copied into a string because the view points into the buffer that get returned, and that
    // buffer is gone when the statement ends.
    const std::string first =
        std::string(store_.get(session_.application_id, retention_account(session_))->view());
    EXPECT_TRUE(first.starts_with(R"({"contract":")" + std::string(retained_contract) +
                                  R"(","approval":{"contract":")"));
    EXPECT_TRUE(approve(p)); // the identical text
    // A new authorization and a new intent give an approval that is valid in itself but has
    // another text. It is refused and the first one stays, since overwriting would lose the
    // approval a retry depends on.
    auto other = authorization_;
    other.authorization_id = "prep-auth-2";
    const auto second = parse(testing::takeover_preparation_response(
                                  other, session_.actor_registration_id, "prep-intent-2"))
                            .value();
    auto refused = approve(second);
    EXPECT_TRUE(!refused && prep_contract_error(refused.error()));
    EXPECT_EQ(store_.get(session_.application_id, retention_account(session_))->view(), first);

    // The retry carries the authorization and the base URL, not just the approval. That is what
    // lets parse_result and the client binding work later without the hub's first answer.
    auto retry = load_retained(expected_, session_, identity_, now_, store_);
    ASSERT_TRUE(retry) << retry.error().to_string();
    EXPECT_EQ(retry->authorization, authorization_);
    EXPECT_EQ(retry->approval.intent_id, "prep-intent-1");
    EXPECT_EQ(retry->approval.authorization_digest, p.authorization_digest);
    EXPECT_EQ(retry->actor_base_url, session_.actor_base_url);
    // Read back and written again, the record gives the same bytes.
    EXPECT_EQ(write_retained(read_retained_text(first).value()).value(), first);
}

TEST_F(PreparationTest, LoadRefusesAndKeepsWhatNoLongerHolds) {
    // An empty store gives its own error kind, so a caller can tell that nothing was retained from
    // an entry that no longer holds.
    auto missing = load_retained(expected_, session_, identity_, now_, store_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), DesktopCoreError::Kind::ActorAccountRequired);
    const auto p = prepared();
    ASSERT_TRUE(approve(p));
    const std::string text =
        std::string(store_.get(session_.application_id, retention_account(session_))->view());
    // ASSERT_TRUE leaves the lambda and not the test, and it needs the lambda to return void.
    // After a failed write the test goes on with the earlier entry.
    const auto put = [&](const std::string& value) {
        ASSERT_TRUE(store_.set_validated(session_.application_id, retention_account(session_),
                                         crypto::SecureBuffer(value)));
    };
    // A line feed after the record is tolerated, a letter is not. The good text is then put back,
    // because the refusals that follow have to come from the changed session or expectation and
    // not from the stored entry.
    put(text + "\n");
    EXPECT_TRUE(load_retained(expected_, session_, identity_, now_, store_));
    put(text + "x");
    EXPECT_FALSE(load_retained(expected_, session_, identity_, now_, store_));
    put(text);
    // The session's base URL has to match the kept one exactly, so a slash at the end is already
    // another hub.
    auto slashed = session_;
    slashed.actor_base_url += "/";
    EXPECT_FALSE(load_retained(expected_, slashed, identity_, now_, store_));
    auto other = expected_;
    other.recovery_key_ref += "0";
    EXPECT_FALSE(load_retained(other, session_, identity_, now_, store_));
    // Past its authorization's expiry the entry no longer loads, and stays.
    auto expired = load_retained(expected_, session_, identity_, authorization_.expires_at, store_);
    ASSERT_FALSE(expired);
    EXPECT_TRUE(prep_contract_error(expired.error()));
    EXPECT_EQ(store_.get(session_.application_id, retention_account(session_))->view(), text);
}

TEST_F(PreparationTest, ClientBindingsTieTheClientToTheSession) {
    const auto context = session_.actor_context();
    // The base has to be a valid URL, since the parse result is dereferenced without a check.
    const auto client = [](std::string_view base, ActorAppContext c) {
        return ActorBrokerClient(*Url::parse(base), std::move(c), nullptr);
    };
    EXPECT_TRUE(validate_client_binding(client(session_.actor_base_url, context), expected_,
                                        session_, identity_));
    // The client's context has to match the session's in its revision too. One step up in the
    // account space is enough for a refusal.
    auto other_context = context;
    other_context.account_space_revision += 1;
    EXPECT_FALSE(validate_client_binding(client(session_.actor_base_url, other_context), expected_,
                                         session_, identity_));
    EXPECT_FALSE(validate_client_binding(client("https://actor.example/other", context), expected_,
                                         session_, identity_));
    auto not_authority = expected_;
    not_authority.recovery_authority_id = "device-9";
    EXPECT_FALSE(validate_client_binding(client(session_.actor_base_url, context), not_authority,
                                         session_, identity_));

    const auto retry = retained();
    EXPECT_TRUE(validate_retry_client_binding(client("HTTPS://ACTOR.example/hub", context), retry));
    EXPECT_FALSE(
        validate_retry_client_binding(client("https://actor.example/hub2", context), retry));
    // The right hub is not enough: a client of another app instance may not send this instance's
    // retry.
    auto other_instance = context;
    other_instance.app_instance_id = "desktop-instance-0002";
    EXPECT_FALSE(
        validate_retry_client_binding(client(session_.actor_base_url, other_instance), retry));
}

// ---- the result ---------------------------------------------------------------------------------

class PreparationResultTest : public PreparationTest {
  protected:
    // The initialiser approves and loads through the base class. That works because the base, with
    // its store and signer, is complete before the members of this class are set up.
    PreparationRetry retry_ = retained();
    json::Value evidence_ = testing::takeover_promotion_evidence(authorization_, now_);

    // The result is consumed at now + 1 but read at now_. That lies within the 5 s ahead that
    // ConsumptionWindow allows. Passing the evidence in lets a case hand over a changed one and
    // still get a result built around it.
    json::Value result(const json::Value& evidence) const {
        return testing::takeover_preparation_result(authorization_, "prep-intent-1", evidence,
                                                    now_ + 1);
    }
    std::expected<RecoveryPromotionPreparationResult, DesktopCoreError>
    parse_value(const json::Value& value) const {
        return parse_result(prep_compact(value), retry_, now_);
    }
};

TEST_F(PreparationResultTest, AcceptedResultHandsTheEvidenceOnAsRead) {
    auto accepted = parse_value(result(evidence_));
    ASSERT_TRUE(accepted) << accepted.error().to_string();
    EXPECT_EQ(accepted->intent_id, "prep-intent-1");
    // The evidence is moved out of the result, so intent_id has to be read before this line.
    const auto evidence = std::move(*accepted).into_recovery_promotion_evidence();
    EXPECT_EQ(evidence.value(), evidence_);
    EXPECT_EQ(evidence.authority_realm_id(), "realm-north");
    EXPECT_EQ(evidence.owner_principal_id(), session_.principal_id);
}

TEST_F(PreparationResultTest, RefusesEachBrokenMember) {
    struct Case {
        const char* why;
        std::function<void(json::Value&)> change;
    };
    // The result has exactly seven members and takeoverRequest exactly two, the contract and the
    // evidence. Both objects are tried with one too many, and the request with either one missing.
    const std::vector<Case> cases{
        {"other contract", [](json::Value& v) { v["contract"] = "x"; }},
        {"state with a hyphen", [](json::Value& v) { v["state"] = "evidence-ready"; }},
        {"other intent", [](json::Value& v) { v["intentId"] = "prep-intent-2"; }},
        {"other authorization", [](json::Value& v) { v["authorizationId"] = "prep-auth-2"; }},
        {"digest without the domain line",
         [this](json::Value& v) {
             // This is a correct hash of the right canonical text, but without the domain line in
             // front. It has to fail, or a digest made for another purpose could stand in for this
             // one.
             v["promotionEvidenceDigest"] =
                 "sha256:" +
                 encoding::hex_encode_lower(crypto::sha256(rp::canonical_value(evidence_).value()));
         }},
        {"request third member", [](json::Value& v) { v["takeoverRequest"]["x"] = 1; }},
        {"request without contract",
         [](json::Value& v) { v["takeoverRequest"].erase("contract"); }},
        {"request contract numeric", [](json::Value& v) { v["takeoverRequest"]["contract"] = 1; }},
        {"request without evidence",
         [](json::Value& v) { v["takeoverRequest"].erase("promotionEvidence"); }},
        {"evidence as array",
         [](json::Value& v) { v["takeoverRequest"]["promotionEvidence"] = json::Value::array(); }},
        {"request null", [](json::Value& v) { v["takeoverRequest"] = nullptr; }},
        {"eighth member", [](json::Value& v) { v["x"] = 1; }},
        {"consumed not a time", [](json::Value& v) { v["consumedAt"] = "soon"; }},
    };
    for (const auto& c : cases) {
        auto value = result(evidence_);
        c.change(value);
        auto r = parse_value(value);
        ASSERT_FALSE(r) << c.why;
        EXPECT_TRUE(prep_contract_error(r.error())) << c.why;
    }
}

TEST_F(PreparationResultTest, ConsumptionWindow) {
    struct Case {
        std::int64_t consumed_at;
        bool accepted;
    };
    // Both limits are inclusive: the second of issue passes and the one before does not, now + 5
    // passes and now + 6 does not.
    for (const Case& c :
         {Case{authorization_.issued_at, true}, Case{authorization_.issued_at - 1, false},
          Case{now_ + 5, true}, Case{now_ + 6, false}}) {
        auto value = testing::takeover_preparation_result(authorization_, "prep-intent-1",
                                                          evidence_, c.consumed_at);
        EXPECT_EQ(parse_value(value).has_value(), c.accepted) << c.consumed_at;
    }
}

TEST_F(PreparationResultTest, EvidenceAndVotes) {
    struct Case {
        const char* why;
        std::function<void(json::Value&)> change;
        bool accepted;
    };
    const auto a = authorization_;
    const std::int64_t now = now_;
    // Between 1 and 64 votes are accepted. A vote may be issued from the authorization's issue up
    // to the second before its expiry. The evidence may end together with the authorization but
    // not later, and it has to end after now.
    const std::vector<Case> cases{
        {"one vote",
         [a, now](json::Value& e) { e = testing::takeover_promotion_evidence(a, now, 1); }, true},
        {"64 votes",
         [a, now](json::Value& e) { e = testing::takeover_promotion_evidence(a, now, 64); }, true},
        {"65 votes",
         [a, now](json::Value& e) { e = testing::takeover_promotion_evidence(a, now, 65); }, false},
        {"no votes", [](json::Value& e) { e["votes"] = json::Value::array(); }, false},
        {"repeated member",
         [](json::Value& e) {
             // The second vote takes over the first one's member id but gets another signature, so
             // the two are not plain copies. The repeated id has to be enough for a refusal, or
             // one member could count twice.
             e["votes"][1]["memberId"] = e["votes"][0]["memberId"];
             e["votes"][1]["signature"] = testing::hub_signature_text("other");
         },
         false},
        {"members differing in case",
         [](json::Value& e) { e["votes"][1]["memberId"] = "REPLICA-1"; }, true},
        {"vote issued at expiry", [a](json::Value& e) { e["votes"][0]["issuedAt"] = a.expires_at; },
         false},
        {"vote issued a second before expiry",
         [a](json::Value& e) { e["votes"][0]["issuedAt"] = a.expires_at - 1; }, true},
        {"vote before the authorization",
         [a](json::Value& e) { e["votes"][0]["issuedAt"] = a.issued_at - 1; }, false},
        {"vote signature unpadded",
         [](json::Value& e) {
             // Cuts off the two padding signs that 64 bytes leave at the end. The digits still
             // hold the whole signature, the form alone is wrong.
             auto s = e["votes"][0]["signature"].get<std::string>();
             e["votes"][0]["signature"] = s.substr(0, s.size() - 2);
         },
         false},
        {"vote contract", [](json::Value& e) { e["votes"][0]["contract"] = "x"; }, false},
        {"vote term", [](json::Value& e) { e["votes"][0]["proposedTerm"] = 9; }, false},
        {"vote closure",
         [](json::Value& e) { e["votes"][0]["committedClosure"]["objectCount"] = 4; }, false},
        {"vote thirteenth member", [](json::Value& e) { e["votes"][0]["x"] = 1; }, false},
        {"evidence expiry at the authorization's",
         [a](json::Value& e) { e["expiresAt"] = a.expires_at; }, true},
        {"evidence expiry a second later",
         [a](json::Value& e) { e["expiresAt"] = a.expires_at + 1; }, false},
        {"evidence expiry now", [now](json::Value& e) { e["expiresAt"] = now; }, false},
        {"evidence issued before the authorization",
         [a](json::Value& e) { e["issuedAt"] = a.issued_at - 1; }, false},
        {"candidate signature", [](json::Value& e) { e["candidateSignature"] = "AAAA"; }, false},
        {"evidence realm", [](json::Value& e) { e["authorityRealmId"] = "realm-south"; }, false},
        {"evidence contract", [](json::Value& e) { e["contract"] = "x"; }, false},
    };
    for (const auto& c : cases) {
        auto evidence = evidence_;
        c.change(evidence);
        // The digest is recomputed, so only the evidence rule decides.
        EXPECT_EQ(parse_value(result(evidence)).has_value(), c.accepted) << c.why;
    }
}

TEST_F(PreparationResultTest, DigestCoversTheCanonicalTextNotTheSendersOrder) {
    // The hub sends its members in its own order; the digest still matches.
    std::string text = prep_compact(result(evidence_));
    // The ordered parser keeps the members as the text has them, which a test about the sender's
    // order needs.
    auto ordered = json::parse_ordered(text).value();
    auto& evidence = ordered["takeoverRequest"]["promotionEvidence"];
    json::OrderedValue reversed = json::OrderedValue::object();
    // The reversed object is built beside the original, because evidence refers into the tree that
    // the loop is walking. The outer members change places, the votes inside keep their own order.
    for (auto it = evidence.rbegin(); it != evidence.rend(); ++it) {
        reversed[it.key()] = it.value();
    }
    evidence = reversed;
    // The digest in the text was made before the reversal. It still matches because the members
    // are sorted again before hashing; a hash over the received bytes would fail here.
    EXPECT_TRUE(parse_result(json::write_compact(ordered).value(), retry_, now_));
}

} // namespace
} // namespace corvanthel::recovery_promotion_preparation
