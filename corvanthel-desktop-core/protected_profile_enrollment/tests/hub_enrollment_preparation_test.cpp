// The local services' preparation and consumption of protected enrollment
// intents, driven with a software P-256 controller key in place of the host's
// protected one: what the hub prepares validates for the requesting client, and
// it takes the signed consent once.
#include <gtest/gtest.h>

#include "corvanthel/actor_hub/hub_signing_intents.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/protected_profile_enrollment/enrollment_records.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"
#include "linked_app_instance.hpp"
#include "local_service_set.hpp"
#include "scratch_environment.hpp"

namespace corvanthel {
namespace {

// 64 KiB, passed with both kinds of post below as the bound on the answer.
constexpr std::size_t preparation_answer_limit = 65'536;
constexpr std::string_view preparation_key_ref = "pk_desktop_0123456789abcdef01234567";

// Joins one set of local services, a client instance linked to it and a key generated anew for
// each test. A member proposal is already waiting when a test body starts, but no host is set for
// the instance, so a test has to do that before it can prepare.
class HubEnrollmentPreparation : public ::testing::Test {
  protected:
    HubEnrollmentPreparation() {
        env_.set("HOME", home_.path());
        // The encoded public key is kept because the test gives this same string to the host and
        // later expects it back in the intent's binding.
        const auto point = crypto::p256_public_key(key_).value();
        public_key_ = "p256:x963:" + encoding::base64_encode(point);
        proposal_ = set_.protected_enrollments().add_member_proposal("member-device-2");
    }

    // Returns the raw answer, so a test can check a refusal's status as well as read the record.
    // The member is always the fixture's own; only the enrollment can be varied.
    std::expected<json::Value, DesktopCoreError> prepare(const std::string& enrollment_id) {
        return instance_.client().send_approval_post(
            std::string(testing::hub_enrollment_proposals_path),
            json::Value{{"enrollmentId", enrollment_id}, {"memberId", proposal_.member_id}},
            preparation_answer_limit);
    }

    // The controller's result for the intent, its keys in byte order.
    json::Value signed_result(const LantroveSigningIntent& intent, std::string decided_at) {
        // The intent must carry its enrollment binding, as a validated preparation does.
        const auto& binding = *intent.protected_profile_enrollment;
        // The signature covers the consent text made from the binding's JSON, not the intent. The
        // intent is named separately below, by its id and hash.
        const auto signature =
            crypto::p256_sign_message(
                key_, crypto::bytes_of(controller_consent_text(binding.consent_json)))
                .value();
        // The key reference and public key are copied from the intent, so the result agrees with
        // what was prepared. Varying decided_at gives a second, different result for the same
        // intent.
        return json::Value{
            {"contract", std::string(enrollment_signing_result_contract)},
            {"controllerSignature",
             encoding::base64_encode(crypto::p256_signature_to_der(signature).value())},
            {"decidedAt", std::move(decided_at)},
            {"intentHash", intent_hash(intent)},
            {"intentId", intent.intent_id},
            {"keyRef", intent.requested_key_ref},
            {"outcome", "approved"},
            {"publicKey", binding.controller_public_key}};
    }

    std::expected<json::Value, DesktopCoreError> consume(const LantroveSigningIntent& intent,
                                                         const json::Value& result) {
        return instance_.client().send_approval_post(
            signing_intent_path(intent.intent_id, "/consume"), result, preparation_answer_limit);
    }

    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::LocalServiceSet set_;
    // Declared after set_, whose services it is built from; destruction runs in reverse, so the
    // instance goes before them.
    testing::LinkedAppInstance instance_{set_.services(), "enrollment-instance-2"};
    crypto::P256PrivateKey key_ = crypto::p256_generate().value();
    std::string public_key_;
    testing::HubEnrollmentProposal proposal_;
};

TEST_F(HubEnrollmentPreparation, BindsTheReadyHostKeyAndTakesTheSignedConsentOnce) {
    const std::string id = instance_.context().app_instance_id;
    // No ready host, nothing to bind.
    EXPECT_EQ(prepare(proposal_.enrollment_id).error().status(), 409);
    set_.hosts().set_host_for(
        id, testing::HubNativeHost::Host{public_key_, std::string(preparation_key_ref), "ready"});
    // With a ready host the answer for an unknown enrollment is 404, which shows that the 409
    // above came from the missing host and not from the proposal.
    EXPECT_EQ(prepare("penr_unknown").error().status(), 404);

    const auto answer = prepare(proposal_.enrollment_id);
    ASSERT_TRUE(answer) << answer.error().to_string();
    const auto read = read_enrollment_preparation(*answer);
    ASSERT_TRUE(read) << read.error().message;
    // Validation is given this instance's context and the ids that were asked for, so an intent
    // prepared for another client or proposal would fail here.
    const auto valid =
        validate(*read, instance_.context(), proposal_.enrollment_id, proposal_.member_id);
    ASSERT_TRUE(valid) << valid.error().to_string();
    const LantroveSigningIntent& intent = valid->intent;
    EXPECT_EQ(intent.requested_key_ref, preparation_key_ref);
    EXPECT_EQ(intent.protected_profile_enrollment->controller_public_key, public_key_);
    // The attested check is made on a copy marked pending, which leaves the prepared intent as it
    // was for the signing below.
    LantroveSigningIntent pending = intent;
    pending.state = "pending";
    const auto attested = validate_attested(pending, instance_.context(), nullptr,
                                            set_.intents().trusted_keys(), current_instant());
    EXPECT_TRUE(attested) << attested.error().to_string();

    // A signature over anything but the consent text is refused and consumes nothing.
    json::Value forged = signed_result(intent, "2026-01-01T00:00:00.000Z");
    // The right key signs the wrong text, and every other field stays correct, so the 403 can only
    // come from the signature check.
    auto other_text = crypto::p256_sign_message(key_, crypto::bytes_of(std::string("other")));
    forged["controllerSignature"] =
        encoding::base64_encode(crypto::p256_signature_to_der(other_text.value()).value());
    EXPECT_EQ(consume(intent, forged).error().status(), 403);

    const json::Value first = signed_result(intent, "2026-01-01T00:00:00.000Z");
    const auto approval = consume(intent, first);
    ASSERT_TRUE(approval) << approval.error().to_string();
    const auto accepted = read_enrollment_approval(*approval);
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_TRUE(is_valid_for(*accepted, *valid));
    // The digest is taken over the consent JSON itself, whereas the signature is made over the
    // text derived from it.
    EXPECT_EQ(accepted->consent_digest,
              "sha256:" + encoding::hex_encode_lower(crypto::sha256(std::string_view(
                              intent.protected_profile_enrollment->consent_json))));

    // The same result again is answered as the first time; another one is not.
    EXPECT_EQ(consume(intent, first), approval);
    // One second's difference in decidedAt makes this another result, and the intent is already
    // used up, hence a conflict.
    EXPECT_EQ(consume(intent, signed_result(intent, "2026-01-01T00:00:01.000Z")).error().status(),
              409);
    // Four results were posted, but only one counts: the forged one, the repeat and the differing
    // one leave the number at 1.
    EXPECT_EQ(set_.intents().consumed(), 1U);
}

} // namespace
} // namespace corvanthel
