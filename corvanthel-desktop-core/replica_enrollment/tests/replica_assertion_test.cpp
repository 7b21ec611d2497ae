// Binding assertions and approval pairs across two installations.
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/replica_enrollment/replica_expectation.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/replica_enrollment/replica_review.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"
#include "replica_world.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvanthel {
namespace {

using json::Value;
using testing::ReplicaWorld;
using namespace std::chrono_literals;

// Fixed clock for the tests below: it builds each world and is also the time given to the
// verifiers, so the window results do not depend on when the tests run.
const rfc3339::Instant assertion_time = rfc3339::parse("2026-03-01T12:00:00Z")->instant;

// Positional initialization, so the order must follow the members of ReplicaBindingExpectation;
// swapping two of the same type would still compile. The binding's replica signing key and
// recipient key are left out, so a verifier has to take those from the assertion itself.
ReplicaBindingExpectation expectation_of(const ReplicaEnrollmentBinding& b) {
    return {b.actor_ref,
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
}

// Sizes 31, 32 and 33 all encode to 44 characters, so the wrong sizes used below do not show in
// the length of the text.
std::string challenge_of(std::size_t size) {
    return encoding::base64_encode(std::vector<std::uint8_t>(size, 0x5a));
}

// Builds the seven unsigned members; the signature added later is the eighth, which is why "extra"
// counts as a ninth. Times are Unix seconds.
Value assertion_value(const testing::ReplicaInstallation& side, const std::string& challenge,
                      std::int64_t issued, std::int64_t expires) {
    return Value{{"contract", replica_binding_assertion_contract},
                 {"role", side.role},
                 {"challenge", challenge},
                 {"audience", side.binding.app_instance_id},
                 {"issuedAt", issued},
                 {"expiresAt", expires},
                 {"binding", json::to_value(encode_json(side.binding))}};
}

// Works on its own copy and signs whatever members the caller left in it, so a changed assertion
// still carries a signature made over its changed text.
std::string signed_assertion(const testing::ReplicaInstallation& side, Value assertion) {
    const std::string text = replica_binding_assertion_signed_text(assertion);
    assertion["signature"] =
        encoding::base64_encode(crypto::ed25519_sign(side.hub_key, crypto::bytes_of(text)));
    return assertion.dump();
}

TEST(ReplicaBindingAssertion, WindowChallengeAndBinding) {
    ReplicaWorld world(assertion_time);
    const std::int64_t t = replica::unix_seconds(assertion_time);
    const std::string challenge = challenge_of(32);
    // The defaults describe an assertion that verifies: issued 10 seconds ago for 60 seconds, so
    // 50 remain. A case names just what differs, and one meant to pass must set accepted.
    struct Case {
        const char* name;
        std::string role = "source";
        std::function<void(Value&)> change = [](Value&) {};
        std::int64_t issued_offset = -10;
        std::int64_t span = 60;
        // Empty means the verifier gets the same challenge the assertion carries; otherwise the
        // assertion keeps its 32-byte challenge and the verifier is given this one.
        std::string challenge_sent = {};
        bool accepted = false;
    };
    // With now = t, the window includes its start and excludes its end: offset -60 puts expiresAt
    // at t and is refused, while -59 puts it at t + 1 and passes. The 61-second case runs from t -
    // 10 to t + 51, so now lies inside it and the length alone is at fault.
    const Case cases[] = {
        {.name = "a 60-second assertion inside its window", .accepted = true},
        {.name = "a target assertion with its recipient key", .role = "target", .accepted = true},
        {.name = "61 seconds long", .span = 61},
        {.name = "issued one second ahead", .issued_offset = 1},
        {.name = "verified at expiresAt", .issued_offset = -60},
        {.name = "verified one second before expiresAt", .issued_offset = -59, .accepted = true},
        {.name = "a 31-byte challenge", .challenge_sent = challenge_of(31)},
        {.name = "a 33-byte challenge", .challenge_sent = challenge_of(33)},
        {.name = "another audience",
         .change = [](Value& a) { a["audience"] = "desktop-instance-z"; }},
        {.name = "another key ref",
         .change = [](Value& a) { a["binding"]["keyRef"] = "pk_desktop_other"; }},
        {.name = "a source binding with a recipient key",
         .change =
             [](Value& a) {
                 // Together with the target case below this fixes the rule by role: a source
                 // binding must not carry a recipient key, and a target binding must.
                 a["binding"]["replicaRecipientKeySpki"] = testing::world_recipient_spki;
             }},
        {.name = "a target binding without its recipient key",
         .role = "target",
         .change = [](Value& a) { a["binding"]["replicaRecipientKeySpki"] = nullptr; }},
        {.name = "the role swapped", .change = [](Value& a) { a["role"] = "target"; }},
        {.name = "a ninth member", .change = [](Value& a) { a["extra"] = 1; }},
    };
    for (const Case& c : cases) {
        const auto& side = world.side(c.role);
        const std::int64_t issued = t + c.issued_offset;
        Value assertion = assertion_value(side, challenge, issued, issued + c.span);
        // The change has to come before signing; made afterwards, it would be refused for a stale
        // signature instead of the rule the case names.
        c.change(assertion);
        const std::string text = signed_assertion(side, assertion);
        const std::string sent = c.challenge_sent.empty() ? challenge : c.challenge_sent;
        // The expectation comes from the side's untouched binding, so a changed keyRef in the
        // assertion disagrees with it.
        const auto verified = verify_replica_binding_assertion(text, expectation_of(side.binding),
                                                               c.role, sent, assertion_time);
        EXPECT_EQ(verified.has_value(), c.accepted) << c.name;
        if (verified) {
            // The result is the whole binding, including the signing and recipient keys that the
            // expectation does not hold.
            EXPECT_EQ(*verified, side.binding) << c.name;
        } else {
            EXPECT_EQ(verified.error().kind(), DesktopCoreError::Kind::InvalidSigningIntent)
                << c.name;
        }
    }
}

TEST(ReplicaBindingAssertion, SignatureCoversEveryMemberButNotLayout) {
    ReplicaWorld world(assertion_time);
    const auto& side = world.source;
    const std::int64_t t = replica::unix_seconds(assertion_time);
    const std::string challenge = challenge_of(32);
    const std::string text = signed_assertion(side, assertion_value(side, challenge, t, t + 30));
    const auto expectation = expectation_of(side.binding);
    // The same members spaced and reordered keep the signature.
    EXPECT_TRUE(verify_replica_binding_assertion(json::parse(text)->dump(4), expectation, "source",
                                                 challenge, assertion_time));
    Value changed = *json::parse(text);
    // Moving the start to t - 1 gives a 31-second window that still contains now, so the old
    // signature is what fails.
    changed["issuedAt"] = t - 1;
    EXPECT_FALSE(verify_replica_binding_assertion(changed.dump(), expectation, "source", challenge,
                                                  assertion_time));
    // A small-order actor key (the identity point) is refused even for a
    // signature that a lax verifier would accept.
    ReplicaBindingExpectation small_order = expectation;
    // Ed25519 encodes a point as its little-endian y coordinate plus a sign bit for x; the
    // identity has x = 0 and y = 1, hence a first byte of 1 and 31 zeros.
    std::array<std::uint8_t, 32> identity{};
    identity[0] = 1;
    small_order.actor_public_key = encoding::base64_encode(identity);
    Value forged = assertion_value(side, challenge, t, t + 30);
    // The binding and the expectation must carry the same key, or the mismatch would be refused
    // before the key itself mattered.
    forged["binding"]["actorPublicKey"] = small_order.actor_public_key;
    // The first 32 bytes are R and the last 32 are S. With the identity as public key, S*B = R +
    // k*A becomes identity = identity for any message, so the plain equation holds without a
    // private key.
    std::array<std::uint8_t, 64> lax{};
    lax[0] = 1; // R = identity, S = 0
    forged["signature"] = encoding::base64_encode(lax);
    EXPECT_FALSE(verify_replica_binding_assertion(forged.dump(), small_order, "source", challenge,
                                                  assertion_time));
}

TEST(ReplicaApprovalPair, BothSidesApproveOneProposal) {
    ReplicaWorld world(assertion_time);
    const auto source_issued = world.issue("source");
    const auto target_issued = world.issue("target");
    const auto decided = assertion_time - 1s;
    const std::string source_text = world.envelope("source", source_issued, decided).dump();
    const std::string target_text = world.envelope("target", target_issued, decided).dump();
    auto pair = verify_replica_enrollment_pair(source_text, target_text, world.source.binding,
                                               world.target.binding, assertion_time);
    ASSERT_TRUE(pair) << pair.error().to_string();
    EXPECT_EQ(*pair, world.proposal);

    // Both approvals of the source side, or the sides swapped, are no pair.
    const std::string second_source =
        world.envelope("source", world.issue("source", 2), decided).dump();
    // The source binding is passed twice so that each envelope faces its own side's binding; what
    // is left to refuse is the missing target approval.
    EXPECT_FALSE(verify_replica_enrollment_pair(source_text, second_source, world.source.binding,
                                                world.source.binding, assertion_time));
    // Texts and bindings are swapped together, so they still match one another and the argument
    // order, source first, is what fails.
    EXPECT_FALSE(verify_replica_enrollment_pair(target_text, source_text, world.target.binding,
                                                world.source.binding, assertion_time));

    // Intents sharing an id or a nonce are refused even when each verifies alone.
    for (const char* shared : {"intentId", "nonce"}) {
        auto copy = world.issue("target");
        if (std::string(shared) == "intentId") {
            copy.intent.intent_id = source_issued.intent.intent_id;
        } else {
            copy.intent.nonce = source_issued.intent.nonce;
        }
        // Re-attest the changed intent as the target's hub.
        copy.intent.actor_attestation.signature.clear();
        auto reissued = world.issue("target");
        reissued.intent = copy.intent;
        // The attestation covers the intent's canonical data, so a new id or nonce needs a new
        // signature from the target's hub key.
        reissued.intent.actor_attestation.signature = encoding::base64_encode(crypto::ed25519_sign(
            world.target.hub_key, crypto::bytes_of(canonical_signing_data(reissued.intent))));
        // The request holds its own JSON form of the intent; id, nonce and signature must be
        // copied there before the envelope is built, or the two would disagree.
        reissued.request["intent"]["intentId"] = reissued.intent.intent_id;
        reissued.request["intent"]["nonce"] = reissued.intent.nonce;
        reissued.request["intent"]["actorAttestation"]["signature"] =
            reissued.intent.actor_attestation.signature;
        const std::string text = world.envelope("target", reissued, decided).dump();
        // Control step: the changed target approval verifies alone, so the refusal that follows
        // comes from the value it shares with the source.
        ASSERT_TRUE(verify_replica_enrollment_approval(text, world.target.binding, assertion_time))
            << shared;
        EXPECT_FALSE(verify_replica_enrollment_pair(source_text, text, world.source.binding,
                                                    world.target.binding, assertion_time))
            << shared;
    }
}

} // namespace
} // namespace corvanthel
