// The protected host signer with the real signing helper, its prompts answered
// by an approver program that logs each one, so a refusal can be shown never
// to have reached a prompt.
#include "corvanthel/host_presence/protected_host_signer.hpp"

#include "contact_issuer.hpp"
#include "corvanthel/contact_points/contact_checks.hpp"
#include "corvanthel/contact_points/contact_requests.hpp"
#include "corvanthel/contact_points/contact_set.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"
#include "intent_fixture.hpp"
#include "support/signing_helper_harness.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvanthel {
namespace {

namespace hp = host_presence;
using Kind = DesktopCoreError::Kind;

// Exercises the signer on its intent, contact point, activation and ceremony paths, comparing each
// outcome with the number of prompts answered, so a refusal before the prompt can be told from one
// after it. The key scope is checked first by itself; the fixture then derives a scope from its
// intent and context, obtains a signer for it, and gives the tests intents and claims that name
// that signer's key. Times come from this helper, which floors the clock to whole seconds before
// adding, so in_seconds(2) lies between one and two seconds ahead.
std::string in_seconds(int seconds) {
    return rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(current_instant()) +
                               std::chrono::seconds(seconds));
}

TEST(HostKeyScope, BoundsControlsAndEscaping) {
    // The array is written with the quote escaped and non-ASCII as it is.
    EXPECT_EQ(lantrove_host_key_scope("realm-1", "principal \"q\"", "inst\xc3\xa9"),
              "f4a3b5c4e04d2c831a89e73fc344c67025a3258670b0124bc7f5c90571936346");
    // An id and whether a scope made from it should be accepted.
    struct Case {
        std::string id;
        bool valid;
    };
    // The limit counts bytes: 2048 pass and 2049 do not. DEL and the two-byte U+0085 are refused
    // as controls, while U+00A0, the first code point after that control range, is accepted. A
    // lone 0xff byte is not UTF-8, and quotes and backslashes are fine because they get escaped.
    const Case cases[] = {
        {std::string(2048, 'a'), true},
        {std::string(2049, 'a'), false},
        {"", false},
        {"a\tb", false},
        {"a\x7f", false},
        {"a\xc2\x85", false},
        {"\xc3\xa9", true},
        {"a\xc2\xa0", true},
        {"a\"b\\c", true},
        {"\xff", false},
    };
    for (const Case& c : cases) {
        // Each id takes each of the three places in turn with plain words in the other two, so ten
        // ids give thirty calls and a check left out for one argument shows up.
        for (int position = 0; position < 3; ++position) {
            std::array<std::string, 3> texts{"realm", "principal", "instance"};
            texts[position] = c.id;
            auto scope = lantrove_host_key_scope(texts[0], texts[1], texts[2]);
            EXPECT_EQ(scope.has_value(), c.valid) << c.id.size() << " at " << position;
            if (!scope) {
                // One message serves every refusal, so the caller learns neither which argument
                // failed nor why.
                EXPECT_EQ(scope.error(), "protected Lantrove key scope is invalid");
            }
        }
    }
}

// Each test gets its own fixture, and with it a new harness and signer. The prompt count is
// cumulative within a test: a later read includes the prompts of earlier signatures.
class ProtectedHostSigner : public ::testing::Test {
  protected:
    void SetUp() override {
        // The hub id of the intent stands as the realm, so an intent for another hub falls outside
        // this signer's scope. The result is dereferenced unchecked, which needs all three ids to
        // be within the scope's bounds.
        scope_ =
            *lantrove_host_key_scope(fixture_.intent.actor_hub_id, fixture_.context.principal_id,
                                     fixture_.context.app_instance_id);
        signer_ = harness_.signer(scope_);
        // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
        // signer_ without checking it.
        ASSERT_TRUE(signer_);
    }

    void delay(int seconds) const { harness_.delay(seconds); }
    std::size_t new_prompts() const { return harness_.new_prompts(); }

    // The fixture's intent made current, addressed to this signer's key, attested again.
    template <class Change> LantroveSigningIntent intent(Change change) const {
        // The change runs after the defaults, so it can override any of them, and before the new
        // attestation. A case therefore fails for the field it altered and not for a stale
        // attestation.
        return fixture_.changed([&](LantroveSigningIntent& i) {
            // The prefix matters: the helper refuses an intent id without it, as one of the
            // refused cases shows.
            i.intent_id = "psi_0123456789abcdef";
            i.requested_key_ref = signer_->key_ref();
            // Starting five seconds back keeps the intent from lying in the future, and 200
            // seconds ahead leaves room for the prompt.
            i.created_at = in_seconds(-5);
            i.expires_at = in_seconds(200);
            change(i);
        });
    }
    LantroveSigningIntent intent() const {
        return intent([](LantroveSigningIntent&) {});
    }

    // The claims are put together as text because the signature covers their exact bytes. The tail
    // continues the hostKey object, so it must start with a comma and end with the brace that
    // closes hostKey; the last brace added here closes the whole object. Values go in unescaped
    // and must need no escaping.
    std::string claims(std::string_view host_key_tail = ",\"userPresenceRequired\":true}") const {
        return R"({"contract":"corvanthel.lantrove.first-native-host-proof.v1",)"
               R"("activationIntent":"activate_exact_principal_first_native_host",)"
               R"("challengeRef":"pnhc_challenge_0001","actorRealm":")" +
               fixture_.intent.actor_hub_id + R"(","principalId":")" +
               fixture_.context.principal_id + R"(","appInstanceId":")" +
               fixture_.context.app_instance_id +
               R"(","hostKey":{"algorithm":"P-256","custodyClass":"lantrove_vault","publicKey":")" +
               signer_->public_key() + "\"" + std::string(host_key_tail) + "}";
    }

    // Declared before signer_, so it is destroyed after the signer that was obtained from it.
    test::SigningHelperHarness harness_;
    std::string scope_;
    test::AttestedIntentFixture fixture_;
    // Optional because the scope has to be computed in SetUp before a signer can be made.
    std::optional<ProtectedFirstNativeLantroveHostSigner> signer_;
};

TEST_F(ProtectedHostSigner, AnAttestedIntentGivesAResultThatVerifiesAgainstTheHostKey) {
    // Kept in a variable because the hash and the signature are later recomputed from this same
    // intent.
    const LantroveSigningIntent signed_intent = intent();
    auto result = signer_->sign_intent(signed_intent, fixture_.context, nullptr,
                                       fixture_.trusted_keys, current_instant());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(new_prompts(), 1u);
    EXPECT_EQ(result->contract, "corvanthel.lantrove.signing-result.v1");
    EXPECT_EQ(result->outcome, "approved");
    EXPECT_EQ(result->intent_id, signed_intent.intent_id);
    EXPECT_EQ(result->intent_hash, intent_hash(signed_intent));
    // Eleven characters of prefix and 24 hex digits make 35.
    EXPECT_EQ(result->key_ref.size(), 35u);
    // The key ref follows from the public key text alone: the first 24 of the 64 hex digits of its
    // SHA-256.
    EXPECT_EQ(result->key_ref, "pk_desktop_" + sha256_hex(signer_->public_key()).substr(0, 24));
    EXPECT_EQ(result->public_key, signer_->public_key());
    // 24 characters fit a UTC time with milliseconds, such as 2026-01-01T00:00:00.000Z.
    ASSERT_EQ(result->decided_at.size(), 24u);
    EXPECT_TRUE(rfc3339::parse(result->decided_at));

    auto der = encoding::base64_decode(result->signature);
    ASSERT_TRUE(der);
    // A DER signature for P-256 takes at most 72 bytes: two integers of up to 33 bytes, each with
    // a two-byte header, inside a two-byte sequence header.
    EXPECT_LE(der->size(), 72u);
    auto key = hp::decode_public_key(result->public_key);
    ASSERT_TRUE(key);
    // The check uses the public key from the result and the canonical text built here, so it does
    // not lean on the signer's own hash.
    EXPECT_TRUE(crypto::p256_verify_message_der(
        *key, crypto::bytes_of(canonical_signing_data(signed_intent)), *der));
}

TEST_F(ProtectedHostSigner, RefusedIntentsNeverReachAPrompt) {
    // Attested like the others, but for a hub other than the one the signer's scope was derived
    // from.
    const auto other_hub = intent([](LantroveSigningIntent& i) { i.actor_hub_id = "hub-2"; });
    struct Case {
        std::string name;
        LantroveSigningIntent intent;
        std::string error;
    };
    const std::string invalid = "actor-hub signing intent is invalid, expired, or mismatched";
    // The message tells which check refused. Most cases fail the intent check and share its text,
    // an altered nonce fails the attestation, and an id without its prefix passes both and is
    // stopped by the helper's scope.
    const Case cases[] = {
        {"replica kind", intent([](auto& i) { i.operation_kind = "replica_enrollment"; }), invalid},
        {"contact point kind", intent([](auto& i) { i.operation_kind = "contact_point_mutation"; }),
         invalid},
        {"profile kind", intent([](auto& i) { i.operation_kind = "protected_profile_enrollment"; }),
         invalid},
        {"consumed", intent([](auto& i) { i.state = "consumed"; }), invalid},
        {"cancelled", intent([](auto& i) { i.cancelled_at = "2026-01-01T00:00:00Z"; }), invalid},
        {"another key", intent([](auto& i) { i.requested_key_ref = "pk_desktop_000000000000"; }),
         invalid},
        {"another host scope", other_hub, invalid},
        {"expired", intent([](auto& i) {
             // Both ends move into the past and stay in order, so the intent is refused for its
             // expiry and not for a reversed window.
             i.created_at = in_seconds(-100);
             i.expires_at = in_seconds(-1);
         }),
         invalid},
        {"not attested",
         [&] {
             // The nonce changes after the attestation was made, so the attested content no longer
             // matches. Passing the change to intent() would attest it again and defeat the case.
             auto i = intent();
             i.nonce += "x";
             return i;
         }(),
         "actor-hub signing intent attestation is not trusted"},
        {"intent id without its prefix", intent([](auto& i) { i.intent_id = "intent-0001"; }),
         "first native Lantrove host user presence is unavailable: protected presence helper "
         "scope is invalid"},
    };
    for (const Case& c : cases) {
        auto result = signer_->sign_intent(c.intent, fixture_.context, nullptr,
                                           fixture_.trusted_keys, current_instant());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().to_string(), c.error) << c.name;
    }
    // The dedicated paths refuse what the hub already marked.
    auto marked = intent([](auto& i) { i.operation_kind = "contact_point_mutation"; });
    EXPECT_EQ(signer_
                  ->sign_contact_point_mutation(marked, fixture_.context, fixture_.trusted_keys,
                                                current_instant())
                  .error()
                  .kind(),
              Kind::InvalidSigningIntent);
    // The ordinary path signs this same plain intent, so the refusal comes from the enrollment
    // path itself.
    EXPECT_EQ(signer_
                  ->sign_protected_profile_enrollment(intent(), fixture_.context,
                                                      fixture_.trusted_keys, current_instant())
                  .error()
                  .kind(),
              Kind::InvalidSigningIntent);
    // Covers the table and both dedicated paths, since the count runs from the start of the test.
    EXPECT_EQ(new_prompts(), 0u);
}

TEST_F(ProtectedHostSigner, SignsARehomeIntentOfTheContactIssuer) {
    namespace cp = contact_points;
    // A published head of a stored controller, rehomed on an in-memory keychain.
    const std::int64_t now_s = cp::system_unix_seconds();
    // The clock is frozen at now_s, so every time read through the environment agrees with the
    // times computed here, even if the second turns during the test.
    cp::ContactEnvironment env{platform::make_memory_keychain(), [now_s] { return now_s; },
                               [](std::size_t n) { return crypto::random_bytes(n); }};
    const cp::ContactScope scope{"public", "vidudovu", "sha256", std::nullopt};
    const std::string& principal = fixture_.context.principal_id;
    cp::ControllerRecord record;
    record.contract = cp::controller_contract;
    record.principal_digest = cp::principal_digest(principal);
    record.subject_id = "subject-1";
    record.scope = scope;
    record.anchor_ref = "sha256:" + std::string(64, '1');
    record.authority_epoch = 1;
    record.seed_base64 =
        crypto::SecureBuffer(std::string_view(encoding::base64_encode(std::string(32, '\x05'))));
    // The rehome request receives only the environment and the principal, not the record, so the
    // controller has to be in the keychain first.
    ASSERT_TRUE(cp::store_controller(*env.keychain, principal, record));
    const cp::ContactPointInput point{"inbox", "actor:one", "https://contact.example.com",
                                      encoding::base64_encode(std::string(32, '\x09'))};
    auto head = cp::signed_set(record, "subject-1", scope, 1, std::nullopt, {point}, now_s + 3600,
                               now_s - 60);
    ASSERT_TRUE(head) << head.error();
    json::Value item = json::Value::object();
    item["set"] = *head;
    item["disabled"] = false;
    auto prepared = cp::rehome_request(env, principal, item, {point}, now_s + 3600);
    ASSERT_TRUE(prepared) << prepared.error();

    // The issuer signs with the fixture's hub key, so the fixture's trusted keys accept its
    // attestation.
    testing::ContactIssuer issuer(fixture_.hub_key, "hub-key-1", fixture_.intent.actor_hub_id);
    auto answer =
        issuer.issue(prepared->request, fixture_.context, signer_->key_ref(), current_instant());
    ASSERT_TRUE(answer) << answer.error();
    auto issuance = cp::read_issuance(*answer);
    ASSERT_TRUE(issuance) << issuance.error().message;
    const cp::ContactOperation operation{fixture_.context, fixture_.trusted_keys,
                                         signer_->key_ref()};
    // The issuance is checked against the request that was sent, not just for being well formed.
    auto accepted =
        cp::validate_issuance(operation, prepared->request, *issuance, current_instant());
    ASSERT_TRUE(accepted) << accepted.error();

    // The signer takes the general intent type, so the contact intent is written out and read back
    // as one.
    auto shared = read_signing_intent(cp::write_contact_intent(issuance->intent));
    ASSERT_TRUE(shared) << shared.error().message;
    auto result = signer_->sign_contact_point_mutation(*shared, fixture_.context,
                                                       fixture_.trusted_keys, current_instant());
    ASSERT_TRUE(result) << result.error().to_string();
    // The hash is computed once from the contact intent and once by the signer from the shared
    // one. Equality shows that the conversion lost nothing the hash covers.
    EXPECT_EQ(result->intent_hash, *cp::contact_intent_hash(issuance->intent));
    EXPECT_EQ(new_prompts(), 1u);
}

TEST_F(ProtectedHostSigner, AnIntentThatExpiresDuringASlowPromptFailsItsSecondValidation) {
    // The answer takes three seconds and the intent has at most two left, so it is valid when the
    // prompt opens and expired when the answer arrives.
    delay(3);
    const auto short_lived = intent([](auto& i) { i.expires_at = in_seconds(2); });
    auto result = signer_->sign_intent(short_lived, fixture_.context, nullptr,
                                       fixture_.trusted_keys, current_instant());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::InvalidSigningIntent);
    // One prompt proves that the first validation passed. The instant handed in was still before
    // the expiry, so the refusal needs a time read after the prompt.
    EXPECT_EQ(new_prompts(), 1u);
}

TEST_F(ProtectedHostSigner, ActivationClaimsAreCheckedAsGivenAndSignedByteForByte) {
    const std::string good = claims();
    auto signature = signer_->sign_after_explicit_user_presence(good);
    ASSERT_TRUE(signature) << signature.error().to_string();
    // Activation signatures are raw, 32 bytes each for r and s, not DER as in a signing result.
    ASSERT_EQ(signature->size(), 64u);
    auto key = hp::decode_public_key(signer_->public_key());
    EXPECT_TRUE(crypto::p256_verify_message(*key, crypto::bytes_of(good), *signature));
    EXPECT_EQ(new_prompts(), 1u);

    std::string padded = good;
    // The spaces go before the closing brace, so the text stays valid JSON and is exactly
    // activation_claims_limit bytes long.
    padded.insert(padded.size() - 1, std::string(activation_claims_limit - good.size(), ' '));
    // Dropping the first brace of the good claims and prefixing another contract gives the member
    // twice, the right value last. A reader that keeps the last value would let it through.
    const std::string repeated = R"({"contract":"other",)" + good.substr(1);
    struct Case {
        std::string name;
        std::string ref;
        std::string claims;
    };
    const Case refused[] = {
        {"presence as a string", "pnhc_challenge_0001",
         claims(R"(,"userPresenceRequired":"true"})")},
        {"repeated member", "pnhc_challenge_0001", repeated},
        {"one byte over the limit", "pnhc_challenge_0001", padded + " "},
        {"another reference", "pnhc_challenge_0002", good},
        {"signing reference", "psi_challenge_0001", good},
        {"not JSON", "pnhc_challenge_0001", "{"},
    };
    for (const Case& c : refused) {
        auto r = signer_->sign_after_explicit_user_presence(c.ref, c.claims);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), Kind::InvalidHostActivation) << c.name;
    }
    // Still the one prompt of the first signature, so none of the refused claims reached the
    // approver.
    EXPECT_EQ(new_prompts(), 1u);
    // At the limit, and with members in another order, the claims are signed as given.
    EXPECT_TRUE(signer_->sign_after_explicit_user_presence("pnhc_challenge_0001", padded));
}

TEST_F(ProtectedHostSigner, CeremonyTextsAreRefusedOutsideTheirBoundsBeforeAPrompt) {
    const std::string transition = "corvanthel.vidudovu.authority-transition-native-approval.v1\n";
    // The line with its newline is 60 bytes, which is also the shortest text accepted; the sizes
    // below are reckoned from it.
    ASSERT_EQ(transition.size(), 60u);
    const std::string promotion = "corvanthel.protected-recovery-promotion-authorization.v1\n";
    const std::string mismatch = "runtime returned an invalid or mismatched public contract";
    struct Case {
        std::string name;
        // Each call is held back until the loop runs it, so a failure is reported under its case
        // name.
        std::function<std::expected<std::vector<std::uint8_t>, DesktopCoreError>()> sign;
    };
    const Case refused[] = {
        {"transition of 59 bytes",
         [&] {
             // Cutting the first byte leaves 59, which also breaks the opening line.
             return signer_->sign_authority_transition("psi_0123456789", transition.substr(1));
         }},
        {"transition over its limit",
         [&] {
             // The total is 393,217 bytes, one more than 384 KiB.
             return signer_->sign_authority_transition("psi_0123456789",
                                                       transition + std::string(393'217 - 60, 'x'));
         }},
        {"authorization id with a slash",
         [&] { return signer_->sign_recovery_promotion_authorization("a/b", promotion); }},
        {"authorization id with a space",
         [&] { return signer_->sign_recovery_promotion_authorization("a b", promotion); }},
        {"authorization id of 129 bytes",
         [&] {
             // One byte too long; the same call with 128 bytes succeeds below.
             return signer_->sign_recovery_promotion_authorization(std::string(129, 'a'),
                                                                   promotion);
         }},
        {"authorization over its limit",
         [&] {
             // The total is 32,769 bytes, one more than 32 KiB.
             return signer_->sign_recovery_promotion_authorization(
                 "auth-1", promotion + std::string(32'769 - promotion.size(), 'x'));
         }},
        {"preparation text under the promotion line",
         [&] {
             // The text opens with the line of the other ceremony, so an approval for one cannot
             // be obtained through the method for the other.
             return signer_->sign_recovery_promotion_preparation_authorization("a", promotion);
         }},
    };
    for (const Case& c : refused) {
        auto r = c.sign();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_string(), mismatch) << c.name;
    }
    EXPECT_EQ(new_prompts(), 0u);

    // The bare line, at exactly 60 bytes, is enough to be signed.
    auto raw = signer_->sign_authority_transition("psi_0123456789", transition);
    ASSERT_TRUE(raw) << raw.error().to_string();
    EXPECT_EQ(raw->size(), 64u);
    // Unlike the transition, which gives 64 raw bytes, this method returns DER, so the DER
    // verifier is used below.
    auto der = signer_->sign_recovery_promotion_authorization(std::string(128, 'a'), promotion);
    ASSERT_TRUE(der) << der.error().to_string();
    auto key = hp::decode_public_key(signer_->public_key());
    EXPECT_TRUE(crypto::p256_verify_message_der(*key, crypto::bytes_of(promotion), *der));
    EXPECT_EQ(new_prompts(), 2u);
}

} // namespace
} // namespace corvanthel
