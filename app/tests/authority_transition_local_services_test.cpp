// The authority transition as the standalone local services serve it: an
// installation linked at the main auth host, its host ready at the hub,
// prepares the move to the recovery route's hub with its installed bearer,
// approves it with its host key and installs the replacement session, which
// the recovery route's hub then honours.
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "auth_authority_transition.hpp"
#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/actor_hub/device_account_operations.hpp"
#include "corvanthel/authority_transition/authority_transition.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/gateway_enrollment/request_proof.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "hub_native_host.hpp"
#include "linked_app_instance.hpp"
#include "linked_session_fixture.hpp"
#include "local_service_set.hpp"
#include "scratch_environment.hpp"

namespace corvanthel {
namespace {

namespace at = authority_transition;

// Signs as the installation's host key would.
class HeldHostKey final : public at::TransitionHostSigner {
  public:
    // Ignores the first argument, since this signer holds a single key. A failing crypto call
    // throws from value() instead of returning an error, which ends the test at once.
    std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_authority_transition(std::string_view, std::string_view message) const override {
        // p256_sign_digest takes a finished digest, so the message is hashed here, once.
        auto signature = crypto::p256_sign_digest(key_, crypto::sha256(message)).value();
        return std::vector<std::uint8_t>(signature.begin(), signature.end());
    }
    // The same text form is registered with the hub's host entry, so the services can check
    // signatures made by key_.
    [[nodiscard]] std::string key_text() const {
        return "p256:x963:" + encoding::base64_encode(crypto::p256_public_key(key_).value());
    }

  private:
    // Generated for each object, so two HeldHostKey instances hold different keys; the refusal
    // test relies on that.
    crypto::P256PrivateKey key_ = crypto::p256_generate().value();
};

// Runs a main and a recovery set of local services with one linked installation. The helpers chain
// prepare, approve and submit against the main auth host, always reading the current session from
// the installation's store, so a test can compare the store before and after a move.
class LocalTransition : public ::testing::Test {
  protected:
    LocalTransition() {
        // The transition's own requests trust the services' CA the way an
        // installation told of it does.
        const auto ca = dir_.path() / "ca.pem";
        // The temporary stream closes at the end of the statement, so the certificate is complete
        // on disk before the environment variable names it.
        std::ofstream(ca) << set_.services().auth_server().ca_pem();
        env_.set(std::string(extra_trust_ca_variable), ca.string());
        // Registers the public half of host_ for this instance in the state "ready". Approvals are
        // checked against this key, so submit(host_) would be refused without it.
        set_.hosts().set_host_for(
            instance_.context().app_instance_id,
            testing::HubNativeHost::Host{host_.key_text(), "pk_desktop_host", "ready"});
    }

    // Decodes the store's entry on each call instead of caching it, so after a successful submit
    // it returns the replacement session. A missing or undecodable entry throws from value().
    DesktopLinkedSession stored_session() const {
        const auto text =
            instance_.entry(linked_session_account(instance_.context().app_instance_id));
        return DesktopInstalledSessionCredential::decode(text.value()).value().session();
    }

    // Names the recovery side as realm, origin and runtime but keeps the installation's present
    // registration id. The content is the same on each call, so repeated preparations carry the
    // same transition id.
    at::AuthorityTransitionPrepareRequest request() const {
        return {
            .contract = std::string(at::prepare_request_contract),
            .transition_id = "transition-local-1",
            .protected_authority_realm_id = std::string(testing::local_recovery_actor_realm),
            .new_actor_origin = set_.recovery_hub_url().serialize_origin(),
            .new_actor_runtime_id = std::string(testing::local_recovery_actor_runtime),
            .new_actor_registration_id = instance_.context().actor_registration_id,
            .configuration_json = R"({"members":["a","b"]})",
            .promotion_evidence_json = R"({"term":2})",
            .expires_at = "2030-01-01T00:00:00Z",
        };
    }

    // Goes to the main auth host even after a move, which is why the replacement bearer is refused
    // here.
    std::expected<at::PreparedAuthorityTransition, DesktopCoreError> prepare() {
        return at::prepare_from_store(set_.services().auth_url(), request(), stored_session(),
                                      identity_, instance_.store());
    }

    // Carries one transition through all its steps and returns the first error met, so a caller
    // sees which step refused. It makes its own preparation and does not reuse one the test has
    // made.
    std::expected<at::InstalledAuthorityTransition, DesktopCoreError>
    submit(const at::TransitionHostSigner& signer) {
        auto prepared = prepare();
        if (!prepared) {
            return std::unexpected(prepared.error());
        }
        // Must be taken before approve, which consumes the prepared transition through the move
        // below.
        auto expectation = prepared->expectation();
        if (!expectation) {
            return std::unexpected(expectation.error());
        }
        auto admission = std::move(*prepared).approve(signer);
        if (!admission) {
            return std::unexpected(admission.error());
        }
        // The store still holds the old session at this point, and its bearer authorizes the
        // submission. The expectation lets the answer be checked against what was prepared.
        return at::submit_from_store(instance_.store(), set_.services().auth_url(), *admission,
                                     *expectation, stored_session(), identity_);
    }

    // Order matters: instance_ is linked through set_.services(), so the service set has to be
    // built first and, as destruction runs in reverse, outlives it.
    testing::TempDir dir_;
    testing::EnvGuard env_;
    testing::LocalServiceSet set_;
    testing::LinkedAppInstance instance_{set_.services(), "desktop-instance-moving"};
    VerifiedApplicationIdentity identity_{std::string(host_platform_word),
                                          std::string(desktop_application_id), "signer-identity-1"};
    HeldHostKey host_;
};

TEST_F(LocalTransition, InstalledSessionMovesToTheRecoveryHub) {
    const std::string id = instance_.context().app_instance_id;
    // Enrolled at the main hub before the move, so that finding the same account through the
    // recovery hub later shows the record was carried over.
    ASSERT_TRUE(instance_.client().send("POST", device_account_enrollments_path,
                                        json::Value{{"deviceAccountId", "dacc_moving"}}));
    const DesktopLinkedSession before = stored_session();

    // This preparation is only for looking at the review; submit prepares again with the same
    // request, so preparing twice has to be harmless.
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    EXPECT_EQ(prepared->review.from_actor_origin, before.actor_base_url);
    EXPECT_EQ(prepared->review.to_actor_origin, set_.recovery_hub_url().serialize_origin());

    auto installed = submit(host_);
    ASSERT_TRUE(installed) << installed.error().to_string();
    // Two preparations but one submission: preparing alone submits nothing.
    EXPECT_EQ(set_.transitions().submissions(), 1);
    EXPECT_EQ(installed->session.actor_base_url, set_.recovery_hub_url().serialize_origin());
    EXPECT_EQ(installed->session.principal_id, before.principal_id);
    EXPECT_EQ(installed->evidence.transition_id, "transition-local-1");
    // What the call returns and what the store now holds must be the same session.
    EXPECT_EQ(stored_session(), installed->session);

    // The replacement bearer is the recovery auth host's: its proofs open the
    // recovery hub, which hands on the installation's record.
    auto proofs = VidudovuDesktopLantroveGatewayProofProvider::load_from_store(
        set_.recovery_auth_url(), desktop_application_id, id, instance_.store(),
        set_.services().trust());
    ASSERT_TRUE(proofs) << proofs.error().to_string();
    // The client takes its actor context from the installed session and its proofs from the store,
    // so both results of the move are put to use together.
    const ActorBrokerClient client(
        set_.recovery_hub_url(), installed->session.actor_context(),
        std::make_shared<VidudovuDesktopLantroveGatewayProofProvider>(std::move(*proofs)),
        set_.services().trust());
    auto record = device_account_registry_record(client);
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(record->record.device_account_id, "dacc_moving");

    // The moved session's bearer is no bearer of the main auth host.
    EXPECT_FALSE(prepare());
}

// Only the installation's ready host key approves; a proof by another key is
// refused and the installed session stays where it was.
TEST_F(LocalTransition, ProofOfAnotherKeyIsRefused) {
    const DesktopLinkedSession before = stored_session();
    // A valid signer whose public key was never registered for this instance.
    const HeldHostKey stranger;
    auto refused = submit(stranger);
    ASSERT_FALSE(refused);
    // A 403 shows that the service refused the proof; a bearer it did not know would give 401, as
    // in the next test.
    EXPECT_NE(refused.error().to_string().find("403"), std::string::npos)
        << refused.error().to_string();
    // The store must be untouched, so the installation can go on using its old session after a
    // refusal.
    EXPECT_EQ(stored_session(), before);
    EXPECT_TRUE(set_.transitions().replacement_token().empty());
}

// A bearer the main auth host never issued prepares nothing.
TEST_F(LocalTransition, UnknownBearerIsRefused) {
    // A separate store keeps the wrong credential away from the installation's own entry.
    const auto stranger = CredentialStore::in_memory();
    const DesktopLinkedSession session = stored_session();
    // Pairs the genuine session with a foreign token, so the bearer is the only thing that can be
    // refused.
    auto credential = DesktopInstalledSessionCredential::new_with_routing(test::test_token(),
                                                                          std::nullopt, session);
    ASSERT_TRUE(credential) << credential.error().to_string();
    // Filed under the account name derived from the instance id, where the lookup expects it;
    // otherwise the call could fail locally and never reach the service.
    ASSERT_TRUE(stranger.set_validated(desktop_application_id,
                                       linked_session_account(session.app_instance_id),
                                       credential->serialize().value()));
    auto refused =
        at::prepare_from_store(set_.services().auth_url(), request(), session, identity_, stranger);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("401"), std::string::npos)
        << refused.error().to_string();
    // The refusal comes before any preparation is counted, so an unknown bearer leaves no trace
    // there.
    EXPECT_EQ(set_.transitions().preparations(), 0);
}

} // namespace
} // namespace corvanthel
