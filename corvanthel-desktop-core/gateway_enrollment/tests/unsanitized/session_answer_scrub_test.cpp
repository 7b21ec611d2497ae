// The roads that bring a bearer token back in a session answer must leave no
// piece of it, nor of the secrets sent for it, in freed heap memory or in a
// block still allocated once the road returned: the invitation's three stages
// and its code exchange, a delivered grant consumed at the hub and traded at
// the auth host, and the device-native road. Both run over the HTTPS client against the local
// services, whose own copies stay on their threads.
#include "corvanthel/gateway_enrollment/device_account_bootstrap.hpp"
#include "corvanthel/gateway_enrollment/device_native.hpp"
#include "corvanthel/gateway_enrollment/invitation_enrollment.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "corvanthel/session_flows/bootstrap_approval.hpp"

#include <gtest/gtest.h>

#include "freed_memory_watch.hpp"
#include "hub_device_account.hpp"
#include "linked_app_instance.hpp"
#include "linked_session_fixture.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "vidudovu_roads.hpp"

namespace corvanthel {
namespace {

using test_support::FreedMemoryWatch;

// Letters and digits only, so every window of it is its own.
const std::string scrub_answer_token = "scrubIssuedBearer0Zq8yLw3Rv5Nx1Kp7Hd2Jf6Tb9Mc4Gs0Xe";

// The findings of a watch once the road returned: live blocks first.
void expect_no_piece_left(FreedMemoryWatch& watch) {
    // The live findings are taken while the watch still runs, since stop() ends it. A caller must
    // first let the road's own objects go out of scope, because a session or target still holding
    // a secret would count as a live block. Both checks are EXPECTs, so a run with live and freed
    // findings reports both.
    const auto live = watch.live_findings();
    const auto freed = watch.stop();
    EXPECT_TRUE(live.empty()) << test_support::describe(live);
    EXPECT_TRUE(freed.empty()) << test_support::describe(freed);
}

// Gives each test its own home directory, local services and credential store, so a token stored
// by one road can't satisfy another test's final look-up. The tests share one order: prepare the
// services, open the watch, run the road in an inner block, check the findings, and only then read
// the store.
class SessionAnswerScrub : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping here keeps the test body from running at all; without the allocator there is
        // nothing to observe. The members below are already constructed by then.
        if (!FreedMemoryWatch::available()) {
            GTEST_SKIP() << "a sanitizer owns the allocator in this build";
        }
        env_.set("HOME", home_.path());
    }

    // Must stay declared before store_, whose initializer asks it for a path; members are
    // initialized in declaration order.
    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::LocalRemoteServices services_;
    // On disk, so the stored credential is not a heap copy of the token.
    CredentialStore store_{platform::make_file_keychain(home_.path() / "keychain")};
};

// Walks an invitation from link to stored session on one thread, with the service's approval given
// between the review and the confirmation.
TEST_F(SessionAnswerScrub, InvitationStagesAndCodeExchange) {
    const std::string invitation_id = "den_AAAAAAAAAAAAAAAAAAAA-_bbbbbbbbbbbbbbbbbbbbb";
    services_.roads().invite(invitation_id);
    auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
        store_, test::app_id, test::instance_id, services_.trust());
    ASSERT_TRUE(enrollment);
    // The service is handed the token before the watch opens, so the copying this call needs falls
    // outside the watched stretch.
    services_.roads().issue_next_token(scrub_answer_token);

    FreedMemoryWatch watch(FreedMemoryWatch::Threads::ThisOne);
    ASSERT_TRUE(watch.watch_secret("the issued bearer token", scrub_answer_token));
    {
        // Everything that holds the verifier or the session lives in this block and is destroyed
        // at its end, before the findings are taken. That is why the verifier's buffer needs no
        // exemption here.
        auto authorization = prepare_browser_authorization(
            *enrollment, {.auth_base_url = services_.auth_url(),
                          .redirect_uri = "http://127.0.0.1:40123/corvanthel-vidudovu/callback",
                          .platform = "macos",
                          .signer_identity = "signer-1",
                          .device_id = "device-1",
                          .runtime_families = {"home"}});
        ASSERT_TRUE(authorization);
        // The verifier exists only once the authorization is prepared, so it joins the watch later
        // than the token. It must be registered before the authorization is moved into the target
        // below.
        ASSERT_TRUE(watch.watch_secret("the code verifier", authorization->code_verifier.view()));
        auto target = DesktopEnrollmentTarget::create(
            std::string(invitation_link_prefix) + invitation_id, services_.auth_url(),
            std::move(*authorization), *enrollment);
        ASSERT_TRUE(target) << target.error().to_string();
        // The stages depend on each other: review yields the request digest, the service approves
        // the invitation, confirm takes that same digest, and finish consumes the target as an
        // rvalue, so it can't be used afterwards.
        auto review = target->review(*enrollment);
        ASSERT_TRUE(review) << review.error().to_string();
        services_.roads().approve(invitation_id);
        ASSERT_TRUE(target->confirm(*enrollment, review->request_digest));
        auto session = std::move(*target).finish(*enrollment);
        ASSERT_TRUE(session) << session.error().to_string();
    }
    expect_no_piece_left(watch);
    // Read only after the watch has stopped, because get() brings the token back into this
    // process's memory.
    auto stored = store_.get(test::app_id, linked_session_account(test::instance_id));
    ASSERT_TRUE(stored);
    // Shows that the road really carried the watched token; without this, empty findings could
    // mean that it never arrived. The stored text only has to contain it.
    EXPECT_NE(stored->view().find(scrub_answer_token), std::string_view::npos);
}

// One linked app approves the bootstrap of a second instance, which then consumes the delivery and
// ends up with its own session. Approval happens before the watch opens, so only the consuming
// side is examined.
TEST_F(SessionAnswerScrub, DeliveredGrantConsumedAndTraded) {
    constexpr std::string_view source_instance = "source-instance-0001";
    constexpr std::string_view target_instance = "target-instance-0002";
    constexpr std::string_view signer = "signer-identity-1";
    const testing::LinkedAppInstance source(services_, source_instance, signer);
    testing::HubDeviceAccount hub(services_, source.context());
    auto target = DesktopLantroveGatewayEnrollment::load_or_create_in(
        store_, desktop_application_id, target_instance, services_.trust());
    ASSERT_TRUE(target);
    // The target's instance id, application id and public key must be those of the enrollment
    // loaded above, as that enrollment consumes the delivery later.
    const LocalBootstrapRequest request{
        .contract = "corvanthel.desktop.local-app-bootstrap-request.v1",
        .request_id = "lbr_0001",
        .device_account_id = "dacc_0001",
        .enrollment_id = "denr_0001",
        .source_app_instance_id = std::string(source_instance),
        .target_product_id = "corvanthel",
        .target_platform = std::string(host_platform_word),
        .target_application_id = std::string(desktop_application_id),
        .target_app_instance_id = std::string(target_instance),
        .target_signer_identity = std::string(signer),
        .target_public_key = target->public_key(),
        .challenge_hash = *fresh_bootstrap_challenge_hash(),
        .runtime_families = {"home"},
        .state = "pending",
        .created_at = "2026-12-14T09:00:00Z",
        .expires_at = "2026-12-14T09:05:00Z"};
    auto delivery = approve_device_account_bootstrap(source.client(), request);
    ASSERT_TRUE(delivery) << delivery.error().to_string();
    // The test marks the delivery as delivered itself, at 09:01, which lies inside the request's
    // window from 09:00 to 09:05.
    delivery->state = "delivered";
    delivery->delivered_at = "2026-12-14T09:01:00Z";
    const std::string attestation = testing::routing_attestation_for(scrub_answer_token);
    // Token and attestation are replaced together because the attestation is computed from the
    // token. The lambda owns a copy of the attestation, while the token has static storage and
    // needs no capture.
    hub.edit_exchange_answers([attestation](json::Value& answer) {
        answer["accessToken"] = scrub_answer_token;
        answer["routingAttestation"] = attestation;
    });
    // The assertion traded for the token is spent once sent.
    const std::string assertion_signature = encoding::base64_encode(
        std::string_view("tradedAssertionSignatureWm4Pc8Vb2Qn6Ht1Gd5Ks9Fa3"));
    // Planting a known signature lets the watch be told what to look for before the hub has
    // answered. It is registered in its base64 form, the text the answer carries.
    hub.edit_consume_answers([assertion_signature](json::Value& answer) {
        answer["actorAssertion"]["actorSignature"] = assertion_signature;
    });

    FreedMemoryWatch watch(FreedMemoryWatch::Threads::ThisOne);
    ASSERT_TRUE(watch.watch_secret("the issued bearer token", scrub_answer_token));
    ASSERT_TRUE(watch.watch_secret("the traded assertion's signature", assertion_signature));
    {
        auto session = consume_account_service_delivery(*target, services_.hub_url(),
                                                        services_.auth_url(), *delivery);
        ASSERT_TRUE(session) << session.error().to_string();
    }
    expect_no_piece_left(watch);
    // Confirms that the session came through the hub, by exactly one consumed grant.
    EXPECT_EQ(hub.grants_consumed(), 1U);
    // The look-up uses the application and instance the target was loaded with, not the test ids
    // of the other two tests.
    auto stored = store_.get(desktop_application_id, linked_session_account(target_instance));
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->view().find(scrub_answer_token), std::string_view::npos);
}

// The shortest road: a single call takes the enrollment to a stored session, with no invitation or
// delivery beforehand.
TEST_F(SessionAnswerScrub, DeviceNativeRoad) {
    auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
        store_, test::app_id, test::instance_id, services_.trust());
    ASSERT_TRUE(enrollment);
    services_.issue_next_token(scrub_answer_token);
    // The identity names the same application id the enrollment was loaded under.
    const DeviceNativeRoad road{services_.auth_url(),
                                services_.hub_url(),
                                VerifiedApplicationIdentity{std::string(host_platform_word),
                                                            std::string(test::app_id),
                                                            "signer-identity-1"},
                                {"home"}};

    FreedMemoryWatch watch(FreedMemoryWatch::Threads::ThisOne);
    ASSERT_TRUE(watch.watch_secret("the issued bearer token", scrub_answer_token));
    {
        auto session = bootstrap_device_native_session(*enrollment, road);
        ASSERT_TRUE(session) << session.error().to_string();
    }
    expect_no_piece_left(watch);
    auto stored = store_.get(test::app_id, linked_session_account(test::instance_id));
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->view().find(scrub_answer_token), std::string_view::npos);
}

} // namespace
} // namespace corvanthel
