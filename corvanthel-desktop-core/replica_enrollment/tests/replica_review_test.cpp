/*
 * Follows an enrollment request from the hub through its whole life on the desktop. The request
 * text and the local binding are prepared into a review, the review is rechecked against retained
 * state just before signing, and the signed result is put in an envelope that is then verified. A
 * scenario for one fixed time plays the hub and the controller and holds their keys, so tests can
 * attest or sign altered data properly. Steps are ordered: members changed before issue() end up
 * in the issued request, later edits act on what was already issued.
 */
#include "corvanthel/replica_enrollment/replica_review.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"
#include "replica_scenario.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace corvanthel {
namespace {

using json::Value;
using Kind = DesktopCoreError::Kind;
using Scenario = test::ReplicaScenario;
using namespace std::chrono_literals;

rfc3339::Instant review_at(const char* text) {
    return rfc3339::parse(text)->instant;
}
// Initialised after review_at is defined and used as the starting time of every scenario in these
// tests.
const rfc3339::Instant review_base_time = review_at("2026-03-01T12:00:00Z");

// Shifts a timestamp and writes it back with three fraction digits, so a shift of 300'001 ms keeps
// its last millisecond.
std::string offset(const std::string& time, std::chrono::milliseconds by) {
    return rfc3339::format_utc(rfc3339::parse(time)->instant + by, 3);
}

// The happy path: the review keeps the parsed proposal, the caller's binding and the intent, and
// names its role from the request.
TEST(ReplicaReview, PreparedFromTheHubRequest) {
    Scenario s(review_base_time);
    auto review = prepare_replica_enrollment(s.request_text(), s.source, s.now);
    ASSERT_TRUE(review) << review.error().to_string();
    EXPECT_EQ(review->role(), "source");
    EXPECT_EQ(review->proposal, s.proposal);
    EXPECT_EQ(review->binding, s.source);
    EXPECT_EQ(review->intent, s.intent);
    // The digest covers the whole request, not just the intent, so a change to any member of the
    // request gives another review digest.
    EXPECT_EQ(review->review_digest, replica::digest(s.request));
    EXPECT_EQ(review->canonical_intent(), canonical_signing_data(s.intent));
    // The effect text names both sides and the expiry with three fraction digits.
    EXPECT_EQ(s.intent.human_summary.effect,
              "Copy continuity_application_state, profiles from actor-a at "
              "https://hub-a.replica.example to actor-b at https://hub-b.replica.example:8443 "
              "until 2026-03-01T12:59:00.000Z. Read-only; no private keys, sessions, writer "
              "authority or protected writes.");
    // Key order and spacing of the received text change neither the review nor its digest.
    auto spaced = prepare_replica_enrollment(s.request.dump(2), s.source, s.now);
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->review_digest, review->review_digest);
}

TEST(ReplicaReview, RequestRefusals) {
    using Change = std::function<void(Scenario&)>;
    const Change none = [](Scenario&) {};
    // The two hooks differ in what stays consistent. An edit before issue() goes into the request
    // that is then issued, so a rule about its content has to catch it; an edit after issue()
    // leaves the issued request and the local state disagreeing.
    struct Case {
        std::string name;
        Change before_issue; // on the scenario's members, followed by issue()
        Change after_issue;  // on the issued request, as the hub might send it
        // The defaults describe a refusal with the common error kind; rows state these two members
        // only where they differ. For an accepted row the kind is not looked at.
        Kind kind = Kind::InvalidSigningIntent;
        bool prepared = false;
    };
    // Changes the request JSON without renewing the attestation. The cases that use it still
    // expect the invalid-intent kind, not the untrusted-attestation one.
    const auto intent_member = [](const char* name, Value value) {
        return [name, value](Scenario& s) { s.request["intent"][name] = value; };
    };
    // Limits are tested from both sides: a lifetime of 300 seconds passes and 300.001 fails, a
    // nonce of 32 characters passes and 31 fails. The intent's lifetime must also lie within the
    // proposal's. Rows that replace s.source after issue change the binding handed in by the
    // caller, while the request keeps the old one.
    const Case cases[] = {
        {"a sixth key", none, [](Scenario& s) { s.request["extra"] = 1; }},
        {"without appInstanceId", none, [](Scenario& s) { s.request.erase("appInstanceId"); }},
        {"another contract version", none,
         [](Scenario& s) {
             s.request["contract"] = "corvanthel.lantrove.replica-enrollment-request.v2";
         }},
        {"the other installation's binding", none, [](Scenario& s) { s.source = s.target; }},
        {"role target with a source binding", none,
         [](Scenario& s) { s.request["role"] = "target"; }},
        {"a source binding that holds a recipient key", none,
         [](Scenario& s) { s.source.replica_recipient_key_spki = test::replica_recipient_spki; }},
        {"another app instance", none,
         [](Scenario& s) { s.request["appInstanceId"] = "desktop-instance-z"; }},
        {"an intent with a state", none, intent_member("state", "pending")},
        {"a network context with a chain", none,
         [](Scenario& s) { s.request["intent"]["networkContext"]["chainNetworkId"] = "c-1"; }},
        {"a payload hashed for the target role", none,
         [](Scenario& s) {
             // Same members as the payload is hashed from, except that the role is the wrong one.
             const Value payload{{"contract", replica_payload_contract},
                                 {"proposal", s.request["proposal"]},
                                 {"role", "target"},
                                 {"appInstanceId", s.source.app_instance_id}};
             // The order matters: first the new hash, then the hub's signature over the changed
             // intent, then the copy into the request. With a genuine attestation in place, the
             // payload hash is what remains wrong.
             s.intent.payload_hash.value = replica::digest(payload);
             s.intent.actor_attestation.signature = encoding::base64_encode(crypto::ed25519_sign(
                 s.hub_key, crypto::bytes_of(canonical_signing_data(s.intent))));
             s.request["intent"] = s.request_intent_value();
         }},
        {"an effect with another fraction format", none,
         [](Scenario& s) {
             std::string effect = s.intent.human_summary.effect;
             // Turns 12:59:00.000Z into 12:59:00Z. The instant is the same, yet the request is
             // refused, because the effect has to match as text.
             effect.replace(effect.find(".000Z"), 5, "Z");
             s.intent.human_summary.effect = effect;
             // Attested again by the hub key, so the refusal is about the wording and not about
             // the signature.
             s.intent.actor_attestation.signature = encoding::base64_encode(crypto::ed25519_sign(
                 s.hub_key, crypto::bytes_of(canonical_signing_data(s.intent))));
             s.request["intent"] = s.request_intent_value();
         }},
        {"exactly 300 seconds",
         [](Scenario& s) { s.intent.expires_at = offset(s.intent.created_at, 300s); }, none,
         Kind::InvalidSigningIntent, true},
        {"300.001 seconds",
         [](Scenario& s) { s.intent.expires_at = offset(s.intent.created_at, 300'001ms); }, none},
        {"created a second before the proposal",
         [](Scenario& s) { s.proposal.issued_at = replica::unix_seconds(s.now) - 4; }, none},
        {"expiring a second after the proposal",
         [](Scenario& s) {
             // Ends the proposal one second before the intent, so the intent would outlive what it
             // approves.
             s.proposal.expires_at =
                 replica::unix_seconds(rfc3339::parse(s.intent.expires_at)->instant) - 1;
         },
         none},
        {"a nonce of 31 characters", [](Scenario& s) { s.intent.nonce = std::string(31, 'n'); },
         none},
        {"a nonce of 32 characters", [](Scenario& s) { s.intent.nonce = std::string(32, 'n'); },
         none, Kind::InvalidSigningIntent, true},
        {"another operation kind",
         [](Scenario& s) { s.intent.operation_kind = "contact_point_mutation"; }, none},
        {"another title", [](Scenario& s) { s.intent.human_summary.title = "Approve"; }, none},
        {"another key ref", [](Scenario& s) { s.intent.requested_key_ref = "pk_desktop_x"; }, none},
        {"an attestation key id other than the binding's",
         [](Scenario& s) { s.intent.actor_attestation.key_id = "hub-key-z"; }, none},
        {"an attestation by another key", none,
         [](Scenario& s) {
             // A correct signature over the correct bytes, but made with a freshly generated key.
             // The key id is left alone, so the check against the bound hub key has to notice it,
             // and this is the one row with the untrusted kind.
             s.request["intent"]["actorAttestation"]["signature"] = encoding::base64_encode(
                 crypto::ed25519_sign(*crypto::ed25519_generate(),
                                      crypto::bytes_of(canonical_signing_data(s.intent))));
         },
         Kind::UntrustedSigningIntentAttestation},
        {"an integer where a text belongs", none, intent_member("nonce", 12)},
    };
    for (const Case& c : cases) {
        Scenario s(review_base_time);
        c.before_issue(s);
        s.issue();
        c.after_issue(s);
        // s.source is passed apart from the request, as the binding the installation holds itself.
        auto review = prepare_replica_enrollment(s.request_text(), s.source, s.now);
        EXPECT_EQ(review.has_value(), c.prepared) << c.name;
        if (!review) {
            EXPECT_EQ(review.error().kind(), c.kind) << c.name;
        }
    }
}

// Between showing a review and signing, stored state may have moved on. The recheck compares the
// review with the digest, intent, binding, context and time given to it now, and a difference in
// one of them is enough to refuse.
TEST(ReplicaReview, RecheckBeforeSigning) {
    using Change =
        std::function<void(Scenario&, std::string&, LantroveSigningIntent&,
                           ReplicaEnrollmentBinding&, ActorAppContext&, rfc3339::Instant&)>;
    struct Case {
        std::string name;
        Change change;
        bool rechecks;
    };
    const Case cases[] = {
        {"everything unchanged", [](auto&, auto&, auto&, auto&, auto&, auto&) {}, true},
        {"another review digest",
         [](auto&, std::string& digest, auto&, auto&, auto&, auto&) { digest[0] ^= 1; }, false},
        {"a binding with another lane",
         [](auto&, auto&, auto&, ReplicaEnrollmentBinding& b, auto&, auto&) {
             // The review was prepared with the original binding, so a binding that changed since
             // then no longer fits it.
             b.runtime_network_lane_id = "lane-2";
         },
         false},
        {"another principal's context",
         [](auto&, auto&, auto&, auto&, ActorAppContext& c, auto&) { c.principal_id = "p-2"; },
         false},
        {"another application's context",
         [](auto&, auto&, auto&, auto&, ActorAppContext& c, auto&) {
             c.application_id = "com.example.other";
         },
         false},
        {"an intent no longer pending",
         [](auto&, auto&, LantroveSigningIntent& i, auto&, auto&, auto&) { i.state = "consumed"; },
         false},
        {"a consumed intent",
         [](auto&, auto&, LantroveSigningIntent& i, auto&, auto&, auto&) {
             // The state is left as it was: a consumption time alone is enough to refuse, just as
             // a changed state alone is in the row above.
             i.consumed_at = "2026-03-01T12:00:01Z";
         },
         false},
        {"an intent with another nonce",
         [](auto&, auto&, LantroveSigningIntent& i, auto&, auto&, auto&) { i.nonce += "x"; },
         false},
        {"another attestation",
         [](auto&, auto&, LantroveSigningIntent& i, auto&, auto&, auto&) {
             // The attestation is compared too, although the signed content of the intent is
             // unchanged.
             i.actor_attestation.signature = "AAAA";
         },
         false},
        {"after the intent expired",
         [](Scenario& s, auto&, auto&, auto&, auto&, rfc3339::Instant& now) {
             // Sets the clock to the exact expiry, which already counts as expired; the last
             // usable moment lies before it.
             now = rfc3339::parse(s.intent.expires_at)->instant;
         },
         false},
    };
    for (const Case& c : cases) {
        Scenario s(review_base_time);
        // The review is prepared before the change is applied, so it always reflects the unaltered
        // scenario.
        auto review = prepare_replica_enrollment(s.request_text(), s.source, s.now);
        ASSERT_TRUE(review);
        std::string digest = s.review_digest();
        // Local copies let a row alter what is passed to the recheck while the scenario keeps its
        // own values.
        LantroveSigningIntent retained = s.retained;
        ReplicaEnrollmentBinding binding = s.source;
        ActorAppContext context = s.context;
        rfc3339::Instant now = s.now;
        c.change(s, digest, retained, binding, context, now);
        auto keys = review->recheck(digest, retained, binding, context, now);
        EXPECT_EQ(keys.has_value(), c.rechecks) << c.name;
        if (keys) {
            // On success the caller gets the keys to trust for the attestation, keyed by key id:
            // here just the hub key named in the binding.
            ASSERT_EQ(keys->size(), 1U);
            EXPECT_EQ(keys->begin()->first, "hub-key-a");
            EXPECT_TRUE(std::ranges::equal(keys->begin()->second, s.hub_key.public_key()));
        } else {
            EXPECT_EQ(keys.error().kind(), Kind::InvalidSigningIntent) << c.name;
        }
    }
}

// Prepares one valid review per test. The assertion in SetUp is fatal, so a test body does not run
// with an empty review_.
class ReplicaApproval : public ::testing::Test {
  protected:
    void SetUp() override {
        auto prepared = prepare_replica_enrollment(s_.request_text(), s_.source, s_.now);
        ASSERT_TRUE(prepared);
        review_.emplace(std::move(*prepared));
    }
    // Assembles the envelope by hand instead of calling envelope() on the review. That lets
    // results which envelope() would refuse, such as a declined one, reach the verifier.
    std::string envelope_text(const LantroveSigningResult& result) const {
        return *json::write_compact(
            Value{{"contract", replica_approval_contract},
                  {"request", s_.request},
                  {"result", json::to_value(signing_result_value(result))}});
    }

    Scenario s_{review_base_time};
    // Optional because the review comes out of a call that can fail and is filled in by SetUp.
    std::optional<ReplicaEnrollmentReview> review_;
};

TEST_F(ReplicaApproval, EnvelopeHasItsGoldenShape) {
    const LantroveSigningResult result = s_.approve(s_.now);
    auto envelope = review_->envelope(result, s_.now);
    ASSERT_TRUE(envelope) << envelope.error().to_string();
    const std::string text = *json::write_compact(*envelope);
    // The outer members stand in the order contract, request, result, and both nested parts are in
    // canonical form. The request is embedded in full, so the verifier can rebuild the review from
    // the envelope and the binding.
    EXPECT_EQ(text,
              R"({"contract":"corvanthel.lantrove.replica-enrollment-approval.v1","request":)" +
                  replica::canonical(s_.request) + R"(,"result":)" +
                  replica::canonical(json::to_value(signing_result_value(result))) + "}");
    EXPECT_TRUE(text.find(R"("result":{"contract":"corvanthel.lantrove.signing-result.v1",)"
                          R"("decidedAt":"2026-03-01T12:00:00.000Z","intentHash":")") !=
                std::string::npos)
        << text;
    // Verification rebuilds the review from the text; an equal digest shows that it concerns the
    // same request.
    auto verified = verify_replica_enrollment_approval(text, s_.source, s_.now);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->review_digest, review_->review_digest);

    // A refusal by the user cannot be wrapped as an approval, even though the signature in the
    // copied result is still there.
    LantroveSigningResult declined = result;
    declined.outcome = "declined";
    EXPECT_FALSE(review_->envelope(declined, s_.now));
}

TEST_F(ReplicaApproval, VerificationRefusals) {
    // Signs the text and converts the signature to DER, the form that results carry in base64.
    const auto sign_der = [&](std::string_view text, const crypto::P256PrivateKey& key) {
        auto signature = *crypto::p256_sign_message(key, crypto::bytes_of(text));
        return *crypto::p256_signature_to_der(signature);
    };
    const std::string created = s_.intent.created_at;
    const std::string expires = s_.intent.expires_at;
    using Change = std::function<void(LantroveSigningResult&)>;
    // `signature`: what the signature alone says, whatever the time.
    using Signature = ReplicaApprovalSignature;
    // A row has two expectations, because the full verification also judges outcome and time while
    // the signature check takes no clock. A row can therefore fail verification although its
    // signature holds.
    struct Case {
        std::string name;
        Change change;
        bool verified;
        Signature signature;
    };
    // decidedAt is not part of the signed text, so the rows that move it keep a signature that
    // holds. It may equal createdAt but not expiresAt, and may run ahead of the verifier's clock
    // by 30 seconds but not 31. A wrong outcome, key ref or intent hash is classed as Other, not
    // as a broken signature.
    const Case cases[] = {
        {"as signed", [](auto&) {}, true, Signature::Holds},
        {"declined", [](LantroveSigningResult& r) { r.outcome = "declined"; }, false,
         Signature::Other},
        {"signed over the intent hash text",
         [&](LantroveSigningResult& r) {
             // The controller must sign the canonical intent itself; its own key over the hash
             // text does not count.
             r.signature = encoding::base64_encode(sign_der(r.intent_hash, *s_.controller_secret));
         },
         false, Signature::Broken},
        {"signed by another key",
         [&](LantroveSigningResult& r) {
             // The right text under a key that is not the binding's controller key.
             r.signature = encoding::base64_encode(
                 sign_der(review_->canonical_intent(), *crypto::p256_generate()));
         },
         false, Signature::Broken},
        {"an integer with a superfluous leading zero",
         [](LantroveSigningResult& r) {
             auto der = *encoding::base64_decode(r.signature);
             // In DER, byte 1 is the length of the sequence, byte 3 the length of the first
             // integer, and its value starts at byte 4. A start of 30 44 02 20 becomes 30 45 02 21
             // 00. The number is unchanged, so the refusal shows that the encoding must be
             // minimal.
             der.insert(der.begin() + 4, 0x00);
             der[3] += 1;
             der[1] += 1;
             r.signature = encoding::base64_encode(der);
         },
         false, Signature::Broken},
        {"decided at createdAt", [&](LantroveSigningResult& r) { r.decided_at = created; }, true,
         Signature::Holds},
        {"decided at expiresAt", [&](LantroveSigningResult& r) { r.decided_at = expires; }, false,
         Signature::Holds},
        {"decided 30 s after verification",
         [&](LantroveSigningResult& r) { r.decided_at = rfc3339::format_utc(s_.now + 30s, 3); },
         true, Signature::Holds},
        {"decided 31 s after verification",
         [&](LantroveSigningResult& r) { r.decided_at = rfc3339::format_utc(s_.now + 31s, 3); },
         false, Signature::Holds},
        {"another key ref", [](LantroveSigningResult& r) { r.key_ref = "pk_desktop_other"; }, false,
         Signature::Other},
        {"another intent hash",
         [](LantroveSigningResult& r) { r.intent_hash = std::string(64, '0'); }, false,
         Signature::Other},
    };
    for (const Case& c : cases) {
        LantroveSigningResult result = s_.approve(s_.now);
        c.change(result);
        const std::string text = envelope_text(result);
        auto verified = verify_replica_enrollment_approval(text, s_.source, s_.now);
        EXPECT_EQ(verified.has_value(), c.verified) << c.name;
        // The same text goes to both functions, so the two verdicts concern one envelope.
        EXPECT_EQ(replica_enrollment_approval_signature(text, s_.source), c.signature) << c.name;
    }
    // Without the envelope's members there is no signature to judge, which is reported as Other
    // rather than Broken.
    EXPECT_EQ(replica_enrollment_approval_signature("{}", s_.source), Signature::Other);

    // Unknown members are refused at both levels, first beside contract, request and result, then
    // inside the result. The envelope is otherwise a valid approval.
    Value fourth_key = *replica::parse(envelope_text(s_.approve(s_.now)));
    fourth_key["extra"] = 1;
    EXPECT_FALSE(
        verify_replica_enrollment_approval(*json::write_compact(fourth_key), s_.source, s_.now));
    Value extra_result_key = *replica::parse(envelope_text(s_.approve(s_.now)));
    extra_result_key["result"]["extra"] = "x";
    EXPECT_FALSE(verify_replica_enrollment_approval(*json::write_compact(extra_result_key),
                                                    s_.source, s_.now));
}

} // namespace
} // namespace corvanthel
