// The replica signing context and the host signer's replica member, with the
// real signing helper: a context that does not recheck, or a review that does
// not, never reaches the prompt.
#include "corvanthel/host_presence/replica_signing_context.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/host_presence/protected_host_signer.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/replica_enrollment/replica_review.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"
#include "replica_scenario.hpp"
#include "support/signing_helper_harness.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;
using Scenario = test::ReplicaScenario;

// Follows a replica enrollment from a binding, through a signing context and its recheck, to a
// signed envelope that verifies. The fixture makes the signer first and builds the scenario around
// its key; the context then records what was reviewed, and signing needs the review, its digest,
// the retained intent and that context to agree. Refusals are matched with a prompt count of zero.
// This helper fixes the realm and instance that the scenario also uses, so only the principal
// varies.
std::string host_scope(std::string_view principal) {
    return *lantrove_host_key_scope("realm-a", principal, "desktop-instance-a");
}

// Holds one signer and a scenario that names its key. Both are optional because neither can be
// built before SetUp.
class ReplicaSigning : public ::testing::Test {
  protected:
    void SetUp() override {
        signer_ = harness_.signer(host_scope("principal-a"));
        ASSERT_TRUE(signer_);
        // Must follow the signer, whose public key and key ref go into the scenario.
        scenario_.emplace(current_instant(), signer_->public_key(), signer_->key_ref());
    }

    // All but the binding comes from the scenario, so a refusal can be traced to the binding a
    // test passed in.
    std::expected<ReplicaSigningContext, DesktopCoreError>
    build(const ReplicaEnrollmentBinding& binding) const {
        return ReplicaSigningContext::from_verified_authority(
            scenario_->authority, scenario_->context, scenario_->host, *signer_, binding);
    }

    // Declared first and so destroyed last, after the signer obtained from it.
    test::SigningHelperHarness harness_;
    std::optional<ProtectedFirstNativeLantroveHostSigner> signer_;
    std::optional<Scenario> scenario_;
};

TEST_F(ReplicaSigning, ContextIsBuiltOnlyForTheExpectedBinding) {
    auto context = build(scenario_->source);
    ASSERT_TRUE(context) << context.error().to_string();
    EXPECT_EQ(context->binding, scenario_->source);
    EXPECT_EQ(context->account_space, "as_replica_space");
    // The context keeps the revision it was built at; the recheck test moves the application to 8
    // and expects a refusal.
    EXPECT_EQ(context->account_space_revision, 7);
    EXPECT_EQ(
        context->application_identity,
        (VerifiedApplicationIdentity{"macos", "com.tessiverde.desktop.corvanthel", "signer-1"}));

    struct Case {
        std::string name;
        std::function<void(ReplicaEnrollmentBinding&)> change;
        bool built;
    };
    // The accepted cases mark what building does not pin down: the replica signing key, the
    // recipient key and the lane. Those are held only by comparing with the stored binding later,
    // which is why recheck exists. The lane must still be a well-formed identifier, so one with a
    // space fails.
    const Case cases[] = {
        {"an origin differing only in letter case",
         [](auto& b) { b.origin = "https://Hub-a.replica.example"; }, false},
        {"another replica signing key, which the expectation does not name",
         [](auto& b) { b.replica_signing_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; },
         true},
        {"a recipient key, which the expectation does not name",
         [](auto& b) { b.replica_recipient_key_spki = test::replica_recipient_spki; }, true},
        {"another key ref", [](auto& b) { b.key_ref = "pk_desktop_000000000000000000000000"; },
         false},
        {"another controller key",
         [&](auto& b) { b.controller_key = scenario_->target.controller_key; }, false},
        {"another actor key id", [](auto& b) { b.actor_key_id = "hub-key-b"; }, false},
        {"another lane, which the expectation takes from the binding",
         [](auto& b) { b.runtime_network_lane_id = "lane-2"; }, true},
        {"a lane that is no identifier", [](auto& b) { b.runtime_network_lane_id = "lane 2"; },
         false},
    };
    for (const Case& c : cases) {
        // A new copy for each case, so changes do not add up.
        ReplicaEnrollmentBinding binding = scenario_->source;
        c.change(binding);
        auto built = build(binding);
        EXPECT_EQ(built.has_value(), c.built) << c.name;
        if (!built) {
            EXPECT_EQ(built.error().kind(), Kind::InvalidSigningIntent) << c.name;
        }
    }
    // Building a context asks nobody, whether it succeeds or not.
    EXPECT_EQ(harness_.new_prompts(), 0U);
}

TEST_F(ReplicaSigning, ASignerScopedToAnotherPrincipalIsRefused) {
    // From the same harness, but with a scope for principal-z, while the scenario below keeps its
    // own principal.
    auto other = harness_.signer(host_scope("principal-z"));
    ASSERT_TRUE(other);
    // Everything names the other signer's key, so only its scope differs.
    Scenario s(current_instant(), other->public_key(), other->key_ref());
    auto context = ReplicaSigningContext::from_verified_authority(s.authority, s.context, s.host,
                                                                  *other, s.source);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().kind(), Kind::InvalidSigningIntent);
}

TEST_F(ReplicaSigning, RecheckFailsOnAnyChangeSinceTheReview) {
    const auto context = build(scenario_->source);
    ASSERT_TRUE(context);
    // The unchanged inputs must pass first, or the refusals below would prove nothing.
    EXPECT_TRUE(context->recheck(*signer_, scenario_->source, scenario_->context));

    struct ContextCase {
        std::string name;
        std::function<void(ActorAppContext&)> change;
    };
    // Here the binding stays as reviewed and only the application context moves, for example from
    // revision 7 to 8.
    const ContextCase contexts[] = {
        {"a new account space revision", [](auto& c) { c.account_space_revision = 8; }},
        {"another account space", [](auto& c) { c.account_space_id = "as_other_space"; }},
        {"another signer identity", [](auto& c) { c.signer_identity = "signer-2"; }},
    };
    for (const ContextCase& c : contexts) {
        ActorAppContext app = scenario_->context;
        c.change(app);
        auto rechecked = context->recheck(*signer_, scenario_->source, app);
        ASSERT_FALSE(rechecked) << c.name;
        EXPECT_EQ(rechecked.error().kind(), Kind::InvalidSigningIntent) << c.name;
    }

    // Each of the thirteen members, changed to a value the expectation would
    // still accept where it can: the stored binding is what was reviewed.
    const std::string other_ed = encoding::base64_encode(scenario_->target_signing.public_key());
    using B = ReplicaEnrollmentBinding;
    // The signing key, recipient key and lane changes are of the kinds that building accepts, so
    // only the comparison with the stored binding can refuse them. A member added to the binding
    // needs an entry here, since the loop covers just this list.
    const std::function<void(B&)> members[] = {
        [](B& b) { b.actor_ref = "actor-z"; },
        [](B& b) { b.origin = "https://hub-z.replica.example"; },
        [](B& b) { b.principal_id = "principal-z"; },
        [&](B& b) { b.controller_key = scenario_->target.controller_key; },
        [](B& b) { b.actor_key_id = "hub-key-z"; },
        [&](B& b) { b.actor_public_key = other_ed; },
        [](B& b) { b.actor_registration_ref = "registration-z"; },
        [](B& b) { b.app_instance_id = "desktop-instance-z"; },
        [](B& b) { b.key_ref = "pk_desktop_z"; },
        [](B& b) { b.runtime_family_id = "family-2"; },
        [](B& b) { b.runtime_network_lane_id = "lane-2"; },
        [&](B& b) { b.replica_signing_key = other_ed; },
        [](B& b) { b.replica_recipient_key_spki = test::replica_recipient_spki; },
    };
    for (std::size_t i = 0; i < std::size(members); ++i) {
        B binding = scenario_->source;
        members[i](binding);
        // Guards the case itself: a change that happened to equal the original value would leave
        // the binding as reviewed, and recheck would rightly accept it.
        ASSERT_NE(binding, scenario_->source) << i;
        auto rechecked = context->recheck(*signer_, binding, scenario_->context);
        ASSERT_FALSE(rechecked) << "member " << i;
        EXPECT_EQ(rechecked.error().kind(), Kind::InvalidSigningIntent) << i;
    }
    EXPECT_EQ(harness_.new_prompts(), 0U);
}

TEST_F(ReplicaSigning, AReviewedIntentIsSignedIntoAVerifiedEnvelope) {
    const Scenario& s = *scenario_;
    // The review is made from the request text and the expected binding, before any context or
    // signer takes part.
    auto review = prepare_replica_enrollment(s.request_text(), s.source, current_instant());
    ASSERT_TRUE(review) << review.error().to_string();
    auto context = build(s.source);
    ASSERT_TRUE(context);

    // The digest and the retained intent are handed over beside the review, so the signer can
    // compare them with it instead of relying on the review alone.
    auto envelope = signer_->sign_replica_enrollment(
        *review, s.review_digest(), s.retained, s.context, s.source, *context, current_instant());
    ASSERT_TRUE(envelope) << envelope.error().to_string();
    // One enrollment costs one prompt, although several checks run before it.
    EXPECT_EQ(harness_.new_prompts(), 1U);

    ASSERT_TRUE(envelope->is_object());
    // Exactly contract, request and result; a further member would fail here.
    ASSERT_EQ(envelope->size(), 3U);
    EXPECT_EQ(envelope->at("contract"), "corvanthel.lantrove.replica-enrollment-approval.v1");
    // The request is carried unchanged, so a receiver can verify the result against it.
    EXPECT_EQ(envelope->at("request"), s.request);
    const json::Value& result = envelope->at("result");
    EXPECT_EQ(result.at("contract"), "corvanthel.lantrove.signing-result.v1");
    EXPECT_EQ(result.at("outcome"), "approved");
    EXPECT_EQ(result.at("intentId"), "psi_replica_0001");
    // Recomputed from the scenario's intent, which ties the result to what was issued.
    EXPECT_EQ(result.at("intentHash"), intent_hash(s.intent));
    EXPECT_EQ(result.at("keyRef"), signer_->key_ref());
    EXPECT_EQ(result.at("publicKey"), signer_->public_key());

    auto der = encoding::base64_decode(result.at("signature").get<std::string>());
    ASSERT_TRUE(der);
    auto key = host_presence::decode_public_key(signer_->public_key());
    ASSERT_TRUE(key);
    // Verified directly against the canonical text, apart from the envelope check that follows.
    EXPECT_TRUE(crypto::p256_verify_message_der(
        *key, crypto::bytes_of(canonical_signing_data(s.intent)), *der));
    // The envelope is written to compact text first, so verification runs on the serialized form
    // and would catch a member lost in writing.
    EXPECT_TRUE(verify_replica_enrollment_approval(*json::write_compact(*envelope), s.source,
                                                   current_instant()));
}

TEST_F(ReplicaSigning, RefusalsBeforeThePromptNeverPrompt) {
    const Scenario& s = *scenario_;
    auto review = prepare_replica_enrollment(s.request_text(), s.source, current_instant());
    ASSERT_TRUE(review);
    auto context = build(s.source);
    ASSERT_TRUE(context);

    // The review of another request: another nonce gives another request text.
    Scenario other(current_instant(), signer_->public_key(), signer_->key_ref());
    other.intent.nonce = "nonce-fedcba9876543210fedcba9876543210";
    // Issuing again is needed after the nonce change, so that the request text and its digest
    // carry the new nonce.
    other.issue();
    ActorAppContext reviewed_at_8 = s.context;
    // This context is valid in itself, being built from an application at revision 8. It becomes
    // wrong only when used with the scenario's context, which is at 7.
    reviewed_at_8.account_space_revision = 8;
    auto context_at_8 = ReplicaSigningContext::from_verified_authority(s.authority, reviewed_at_8,
                                                                       s.host, *signer_, s.source);
    ASSERT_TRUE(context_at_8);

    // A name and a deferred signing call, run in the loop so that a failure is reported with its
    // name.
    struct Case {
        std::string name;
        std::function<std::expected<json::Value, DesktopCoreError>()> sign;
    };
    const Case cases[] = {
        {"another retained request",
         [&] {
             // Review and retained intent belong together; only the digest comes from the other
             // request.
             return signer_->sign_replica_enrollment(*review, other.review_digest(), s.retained,
                                                     s.context, s.source, *context,
                                                     current_instant());
         }},
        {"a context built for another account space revision",
         [&] {
             // All the arguments match the review but the signing context, so the refusal rests on
             // its recheck.
             return signer_->sign_replica_enrollment(*review, s.review_digest(), s.retained,
                                                     s.context, s.source, *context_at_8,
                                                     current_instant());
         }},
        {"an intent no longer pending",
         [&] {
             // Only the retained copy is marked consumed. The review and digest still match, so
             // the state has to be looked at again when signing.
             LantroveSigningIntent consumed = s.retained;
             consumed.state = "consumed";
             return signer_->sign_replica_enrollment(*review, s.review_digest(), consumed,
                                                     s.context, s.source, *context,
                                                     current_instant());
         }},
    };
    for (const Case& c : cases) {
        auto envelope = c.sign();
        ASSERT_FALSE(envelope) << c.name;
        EXPECT_EQ(envelope.error().kind(), Kind::InvalidSigningIntent) << c.name;
    }
    // The three refusals and the contexts built before them leave the count at zero.
    EXPECT_EQ(harness_.new_prompts(), 0U);
}

} // namespace
} // namespace corvanthel
