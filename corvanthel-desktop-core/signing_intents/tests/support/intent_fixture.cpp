/*
 * Builds the intents that the tests share, from fixed keys, ids and times, so that texts and
 * signatures are the same on each run. The plain example is read from JSON; the fixture turns it
 * into a valid intent, signs it and sets up the keys, context and clock that go with it. The two
 * binding builders go through the fixture's changed(), which copies that intent, edits the copy
 * and signs it last. Many values repeat across these functions and must be edited together.
 */
#include "intent_fixture.hpp"

#include <array>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"

namespace corvanthel::test {

namespace {

// The seed is the bytes 1 to 32. Ed25519 signing is deterministic, so a fixed seed also fixes the
// signatures.
crypto::Ed25519KeyPair fixed_key() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<std::uint8_t>(i + 1);
    }
    return *crypto::ed25519_keypair_from_seed(seed);
}

} // namespace

// These values are the source of the expected text and hash in the signing text tests, so an edit
// here means working those out again.
json::Value example_intent_value() {
    return json::Value{
        {"contract", "example.signing-intent.v1"},
        {"intentId", "intent-0001"},
        {"actorHubId", "hub-1"},
        {"actorRegistrationRef", "reg-1"},
        {"requestedKeyRef", "key-1"},
        {"requestedKeyClass", "device_manager"},
        {"operationKind", "sample_operation"},
        {"audience", {{"kind", "actor_hub"}, {"id", "hub-1"}}},
        {"networkContext",
         {{"chainNetworkId", "chain-1"},
          {"runtimeFamilyId", "family-1"},
          {"runtimeNetworkLaneId", "lane-1"}}},
        {"payloadHash",
         {{"algorithm", "sha256"},
          {"value", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}},
        {"humanSummary", {{"title", "Approve"}, {"effect", "Signs a sample"}, {"risk", "high"}}},
        {"requiresInteractiveApproval", true},
        {"nonce", "0123456789abcdef"},
        {"createdAt", "2025-01-01T00:00:00Z"},
        {"expiresAt", "2025-01-01T00:05:00Z"},
        {"actorAttestation", {{"algorithm", "Ed25519"}, {"keyId", "hub-key-1"}, {"signature", ""}}},
        {"state", "pending"},
        {"consumedAt", ""},
        {"cancelledAt", ""},
    };
}

// Goes through the real reader, so the example must remain a record that it accepts.
LantroveSigningIntent example_intent() {
    return *read_signing_intent(example_intent_value());
}

AttestedIntentFixture::AttestedIntentFixture() : hub_key(fixed_key()) {
    // The id must equal the keyId in the example's actorAttestation, which is how the signature is
    // matched to this key.
    trusted_keys["hub-key-1"] =
        std::vector<std::uint8_t>(hub_key.public_key().begin(), hub_key.public_key().end());
    context.principal_id = "principal-1";
    context.account_space_id = "as_1";
    // Same value as the example's actorRegistrationRef.
    context.actor_registration_id = "reg-1";
    context.app_instance_id = "desktop-instance-1";
    context.platform = "linux";
    context.application_id = "app.corvanthel.desktop";
    context.signer_identity = "signer-1";
    intent = example_intent();
    // The example carries a sample contract name; the valid intent needs the real one.
    intent.contract = std::string(signing_intent_contract);
    intent.created_at = "2025-01-01T08:00:00Z";
    intent.expires_at = "2025-01-01T08:04:00Z";
    // Comes after the last edit of a signed field, since the signature covers the text as it is at
    // this moment.
    attest(intent);
    now = at("2025-01-01T08:01:00Z");
}

void AttestedIntentFixture::attest(LantroveSigningIntent& target) const {
    const std::string text = canonical_signing_data(target);
    const auto signature = crypto::ed25519_sign(
        hub_key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The signature is not part of the canonical text, so storing it does not undo what was just
    // signed, and an intent can be attested again after a change.
    target.actor_attestation.signature = encoding::base64_encode(signature);
}

// The text must be a valid RFC 3339 time, because the parse result is used without a check.
rfc3339::Instant AttestedIntentFixture::at(const char* text) const {
    return rfc3339::parse(text)->instant;
}

LantroveSigningIntent contact_point_intent(const AttestedIntentFixture& fixture) {
    return fixture.changed([](LantroveSigningIntent& i) {
        i.operation_kind = "contact_point_mutation";
        ContactPointMutationIntentBinding b;
        b.operation = "enroll";
        b.principal_id = "principal-1";
        b.subject_id = "subject-1";
        // In order: kind, runtime family, lane and context id. The last two strings repeat the
        // example's network context, and the context id is absent.
        b.scope = {"public", "family-1", "lane-1", std::nullopt};
        b.controller_public_key = encoding::base64_encode(std::string(32, '\x07'));
        b.proposed_set_digest = "sha256:" + std::string(64, 'a');
        // A first enrollment: the current revision is 0, the proposed one is 1, and the current
        // set digest stays unset.
        b.proposed_revision = 1;
        b.current_revision = 0;
        b.platform = "linux";
        // Derived from the payload hash so that the two agree; a test that changes one has to
        // change the other.
        b.request_digest = "sha256:" + i.payload_hash.value;
        i.contact_point_mutation = b;
    });
}

std::string enrollment_controller_key() {
    std::array<std::uint8_t, 32> scalar{};
    // The scalar is big-endian, so a 1 in the last byte makes it the number 1.
    scalar[31] = 1;
    const auto point = crypto::p256_public_key(*crypto::p256_private_key_from_scalar(scalar));
    return "p256:x963:" + encoding::base64_encode(*point);
}

json::Value enrollment_consent_value() {
    json::Value c = json::Value::object();
    c["actorId"] = "actor-1";
    c["actorOrigin"] = "https://hub.test";
    c["actorSignature"] = "";
    // Each digest repeats its own digit, which keeps them apart: 3 for the configuration, 2 for
    // the initial closure and 1 for the proposal. The binding in protected_profile_intent repeats
    // the last two, along with the principal, the member and the controller key.
    c["configurationDigest"] = "sha256:" + std::string(64, '3');
    c["consentId"] = "consent-1";
    c["contract"] = "corvanthel.protected-domain-enrollment-consent.v1";
    c["controllerPublicKey"] = enrollment_controller_key();
    c["controllerSignature"] = "";
    c["expiresAt"] = 2000;
    c["initialClosure"] = {{"byteCount", 10},
                           {"checkpoint", "cp-1"},
                           {"digest", "sha256:" + std::string(64, '2')},
                           {"objectCount", 2}};
    c["intent"] = "authorize_protected_domain_replication_and_failover_writes";
    c["issuedAt"] = 1000;
    c["localApprovingPrincipalId"] = "principal-1";
    c["memberId"] = "member-1";
    c["memberRole"] = "writer";
    c["proposalDigest"] = "sha256:" + std::string(64, '1');
    return c;
}

void bind_consent(LantroveSigningIntent& intent, std::string consent_json) {
    // The hash must be taken first, because the next statement moves the text away. The binding
    // must already exist in the intent.
    intent.payload_hash.value =
        encoding::hex_encode_lower(crypto::sha256(std::string_view(consent_json)));
    intent.protected_profile_enrollment->consent_json = std::move(consent_json);
}

LantroveSigningIntent protected_profile_intent(const AttestedIntentFixture& fixture,
                                               const json::Value& consent) {
    return fixture.changed([&](LantroveSigningIntent& i) {
        i.operation_kind = "protected_profile_enrollment";
        // The consent starts out empty here; bind_consent fills it and sets the payload hash, and
        // changed() signs after that.
        i.protected_profile_enrollment =
            ProtectedProfileEnrollmentIntentBinding{"enrollment-1",
                                                    "principal-1",
                                                    "member-1",
                                                    "sha256:" + std::string(64, '1'),
                                                    "sha256:" + std::string(64, '2'),
                                                    enrollment_controller_key(),
                                                    {}};
        bind_consent(i, *json::write_compact(consent));
    });
}

} // namespace corvanthel::test
