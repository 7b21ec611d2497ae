/*
 * Tests the source's signing key and the authorization that an actor signs for it. One signer is
 * shared by the tests, and authorizations are issued for its key, then verified against a fixed
 * invitation, source host and time. The table changes one authorization per case and may sign it
 * again, so that a refusal comes either from the rule on a member or from the signature, as the
 * case intends. The other tests check the proof of possession, the envelope signature and the two
 * JSON forms a record can be read from.
 */
#include "corvanthel/key_replication/source_authorization.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/foundation/encoding.hpp"
#include "key_replication_fixtures.hpp"

namespace corvanthel::key_replication {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Authorization = PortableSourceAuthorization;

const rfc3339::Instant auth_issued = rfc3339::parse("2026-12-15T06:00:00Z")->instant;
const std::string auth_invitation_id = "kri_0123456789abcdef0123456789abcdef";
const std::string auth_source_host = "lantrove-host:source-instance-1";

// Generated on first use and then kept, so every call returns the same key. The authorization
// names this key and verification expects it; a fresh key on each call would make the two
// disagree.
const SourceTransferSigner& test_signer() {
    static const auto signer = SourceTransferSigner::generate().value();
    return signer;
}

// Lasts 300 seconds, the longest lifetime verification accepts, so adding one millisecond to the
// expiry is enough to get it refused.
Authorization issued_authorization() {
    return testing::issue_source_authorization({.invitation_id = auth_invitation_id,
                                                .key = test_signer().key(),
                                                .issued_at = auth_issued,
                                                .expires_at = auth_issued + seconds(300)});
}

// The expected invitation and host are always the constants above, so editing them in the
// authorization shows up as a mismatch. The key and the trusted actors are parameters so that a
// case can replace them.
std::string
verification_message(const Authorization& a, rfc3339::Instant now,
                     const PortableSourceAuthorizationKey& key = test_signer().key(),
                     const TrustedActorKeys& trusted = testing::test_trusted_actor_keys()) {
    auto verified =
        verify_source_authorization(a, auth_invitation_id, auth_source_host, key, trusted, now);
    return verified ? std::string() : verified.error();
}

TEST(SourceSigner, KeyFormsAndProofOfPossession) {
    const auto& signer = test_signer();
    // Four characters of prefix and 24 more.
    EXPECT_EQ(signer.key().key_id.size(), 28u);
    EXPECT_TRUE(signer.key().key_id.starts_with("dck_"));
    // 32 bytes are 256 bits, which take 43 base64 characters when unpadded.
    EXPECT_EQ(signer.key().public_key_jwk.x.size(), 43u);
    EXPECT_EQ(signer.key().public_key_jwk.y.size(), 43u);
    EXPECT_EQ(signer.key().algorithm, "ECDSA_P256_SHA256");

    const auto request =
        signer.authorization_request(auth_invitation_id, "source-instance-1").value();
    EXPECT_EQ(request.contract, authorization_request_contract);
    EXPECT_EQ(request.source_authorization_key, signer.key());
    // A 64-byte signature in padded base64: 22 groups of four characters.
    EXPECT_EQ(request.source_authorization_proof_signature.size(), 88u);

    // The proof verifies over the binding text with the key's own coordinates, and only
    // for the instance it names.
    const auto x = decode_url_base64_coordinate(signer.key().public_key_jwk.x).value();
    const auto y = decode_url_base64_coordinate(signer.key().public_key_jwk.y).value();
    // An uncompressed point is the byte 0x04, then x in bytes 1 to 32 and y in bytes 33 to 64,
    // hence the offsets below.
    crypto::P256PublicKey point{0x04};
    std::ranges::copy(x, point.begin() + 1);
    std::ranges::copy(y, point.begin() + 33);
    // Shows that the identifier follows from the public point alone, so a receiver can recompute
    // it from the two coordinates.
    EXPECT_EQ(source_key_id(point), signer.key().key_id);
    // Equal limits demand exactly 64 bytes.
    const auto signature =
        decode_standard_base64(request.source_authorization_proof_signature, 64, 64, "s").value();
    const auto proof =
        binding_proof_text(auth_invitation_id, "source-instance-1", signer.key()).value();
    // The caller passes the bare instance name, and the proof text carries it behind the host
    // prefix.
    EXPECT_TRUE(proof.find(R"("sourceHostRef":"lantrove-host:source-instance-1")") !=
                std::string::npos);
    EXPECT_TRUE(crypto::p256_verify_message(point, crypto::bytes_of(proof), signature));
    // The same signature over a text that differs only in the instance must fail, or a proof could
    // be reused for another host.
    const auto other =
        binding_proof_text(auth_invitation_id, "source-instance-2", signer.key()).value();
    EXPECT_FALSE(crypto::p256_verify_message(point, crypto::bytes_of(other), signature));

    // A fixed scalar signs deterministically.
    std::array<std::uint8_t, 32> scalar{};
    // A P-256 private scalar must lie between 1 and the group order less one, so one byte is set
    // to a nonzero value.
    scalar[31] = 7;
    const auto fixed =
        SourceTransferSigner::from_private_key(crypto::p256_private_key_from_scalar(scalar).value())
            .value();
    const auto object = json::OrderedValue::parse(R"({"b":1,"a":2})");
    EXPECT_EQ(fixed.sign_envelope(object).value(), fixed.sign_envelope(object).value());
    // An envelope signature starts with the scheme and the key's identifier, separated by colons,
    // so a reader can tell which key to check it with.
    EXPECT_TRUE(
        fixed.sign_envelope(object)->starts_with("ECDSA_P256_SHA256:" + fixed.key().key_id + ":"));
}

TEST(SourceAuthorization, VerifiesBindingTimesAndActorSignatureInOrder) {
    struct Case {
        const char* name;
        std::function<void(Authorization&)> edit;
        // True signs the edited authorization again, so the signature is good and the rule on the
        // member decides. False leaves the old signature in place, for cases about the signature
        // itself or about the time alone.
        bool resign;
        std::string_view expected;
        // Moving the clock tests the limits without touching signed members. At 05:59:30.000 the
        // issue time is 30 seconds ahead and accepted, and one millisecond earlier it is refused.
        // At 06:05:00.000 the authorization has expired, while at 06:04:59.999 it is still good.
        rfc3339::Instant now = auth_issued;
    };
    const auto other_key = SourceTransferSigner::generate().value().key();
    // The signature text has three pieces: scheme, runtime and base64. With two pieces the last
    // counts as empty, which decodes to no bytes and fails on size. An extra colon stays within
    // the third piece and fails as base64, so splitting ends at the second colon. The offset case
    // is 06:05:00Z, exactly 300 seconds after issue.
    const std::vector<Case> cases = {
        {"as auth_issued", [](Authorization&) {}, false, ""},
        {"roles repeated and reordered",
         [](Authorization& a) {
             // Roles are compared as a set, so order and repeats do not matter to the rule. They
             // do matter to the signature, as the next case shows by swapping two without signing
             // again.
             a.roles = {"portable_key_source", "lantrove_host", "lantrove_host"};
         },
         true, ""},
        {"roles reordered after signing",
         [](Authorization& a) { std::swap(a.roles[0], a.roles[1]); }, false,
         actor_signature_invalid},
        {"one role", [](Authorization& a) { a.roles = {"lantrove_host"}; }, true,
         source_not_authorized},
        {"a third role", [](Authorization& a) { a.roles.push_back("admin"); }, true,
         source_not_authorized},
        {"another invitation", [](Authorization& a) { a.invitation_id = "kri_other-invitation"; },
         true, source_not_authorized},
        {"another key", [&](Authorization& a) { a.source_authorization_key = other_key; }, true,
         source_not_authorized},
        {"another instance",
         [](Authorization& a) { a.source_app_instance_id = "source-instance-2"; }, true,
         source_not_authorized},
        {"inactive", [](Authorization& a) { a.inventory_status = "suspended"; }, true,
         source_not_authorized},
        {"issue time parsed before the contract",
         [](Authorization& a) {
             // With contract and issue time both wrong, the message about the time must come back,
             // so times are parsed before the contract is compared.
             a.contract = "other";
             a.issued_at = "now";
         },
         true, "source authorization issue time is invalid"},
        {"expiry not a time", [](Authorization& a) { a.expires_at = "later"; }, true,
         "source authorization expiry is invalid"},
        {"auth_issued 30 s ahead", [](Authorization&) {}, false, "", auth_issued - seconds(30)},
        {"auth_issued 30.001 s ahead", [](Authorization&) {}, false, source_not_authorized,
         auth_issued - seconds(30) - milliseconds(1)},
        {"at expiry", [](Authorization&) {}, false, source_not_authorized,
         auth_issued + seconds(300)},
        {"a millisecond before expiry", [](Authorization&) {}, false, "",
         auth_issued + seconds(300) - milliseconds(1)},
        {"300.001 s long",
         [](Authorization& a) {
             a.expires_at = format_time(auth_issued + seconds(300) + milliseconds(1));
         },
         true, source_not_authorized},
        {"offsets are instants",
         [](Authorization& a) { a.expires_at = "2026-12-15T08:05:00+02:00"; }, true, ""},
        {"unknown actor", [](Authorization& a) { a.actor_runtime_id = "actor-runtime-other"; },
         true, actor_key_unavailable},
        {"trust key reference changed",
         [](Authorization& a) { a.actor_trust_key_ref = "ed25519:" + std::string(43, 'A') + "="; },
         true, actor_key_ref_changed},
        {"lower-case scheme", [](Authorization& a) { a.actor_signature.replace(0, 7, "ed25519"); },
         false, actor_signature_invalid},
        {"another runtime in the signature",
         [](Authorization& a) {
             // Keeps the signature bytes and changes only the runtime named before them. Base64
             // contains no colon, so the last one marks where those bytes begin.
             a.actor_signature = "Ed25519:actor-runtime-other:" +
                                 a.actor_signature.substr(a.actor_signature.rfind(':') + 1);
         },
         false, actor_signature_invalid},
        {"two pieces only",
         [](Authorization& a) { a.actor_signature = "Ed25519:" + a.actor_runtime_id; }, false,
         "source Actor signature is not canonical or has an invalid size"},
        {"colon inside the signature", [](Authorization& a) { a.actor_signature += ":x"; }, false,
         "source Actor signature is not valid base64"},
        {"signed member changed", [](Authorization& a) { a.actor_ref = "actor:other"; }, false,
         actor_signature_invalid},
        {"signed by another actor key",
         [](Authorization& a) {
             // The key pair is valid but is not the one trusted for this runtime, so the text is
             // well formed and only the verification itself can fail.
             std::array<std::uint8_t, 32> seed{};
             seed.fill(0x07);
             testing::sign_source_authorization(a, crypto::ed25519_keypair_from_seed(seed).value());
         },
         false, actor_signature_invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Authorization a = issued_authorization();
        c.edit(a);
        // Signing comes after the edit, since the signature covers the edited members.
        if (c.resign) {
            testing::sign_source_authorization(a);
        }
        EXPECT_EQ(verification_message(a, c.now), c.expected);
    }

    // Works on a copy of the trusted keys. An actor whose stored key is one byte short gives the
    // same error as an actor that is not listed at all.
    TrustedActorKeys short_key = testing::test_trusted_actor_keys();
    short_key.begin()->second.pop_back();
    EXPECT_EQ(
        verification_message(issued_authorization(), auth_issued, test_signer().key(), short_key),
        actor_key_unavailable);
}

// A record can be read from an object by member name or from an array by position, and both forms
// refuse input that does not fit exactly.
TEST(SourceAuthorization, RecordsReadStrictlyInBothForms) {
    const Authorization a = issued_authorization();
    const auto object = json::to_value(authorization_record().write(a));
    EXPECT_EQ(authorization_record().read(object).value(), a);

    auto extra = object;
    extra["note"] = 1;
    EXPECT_TRUE(
        authorization_record().read(extra).error().message.starts_with("unknown field `note`"));
    auto nested = object;
    // In a JWK, d holds the private key. Refusing unknown members at every depth keeps a private
    // part from passing unnoticed inside a public key.
    nested["sourceAuthorizationKey"]["publicKeyJwk"]["d"] = "secret";
    EXPECT_FALSE(authorization_record().read(nested));

    json::Value array = json::Value::array();
    // The array form depends on the record's own member order. An ordered tree keeps it, whereas a
    // Value would sort the members by name and put them in the wrong positions.
    const json::OrderedValue written = authorization_record().write(a);
    for (const auto& member : written) {
        array.push_back(json::to_value(member));
    }
    EXPECT_EQ(authorization_record().read(array).value(), a);
    // Index 16 is the last of the 17 elements. A short array must be refused with the expected
    // count named, not read with a member left at its default.
    array.erase(16);
    EXPECT_NE(authorization_record().read(array).error().message.find(
                  "struct PortableSourceAuthorization with 17 elements"),
              std::string::npos);
}

} // namespace
} // namespace corvanthel::key_replication
