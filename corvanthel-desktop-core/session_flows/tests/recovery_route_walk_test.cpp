// The recovery route the local services name in the release trust files,
// walked with the real clients the way the application goes: a linked
// installation whose source is gone asks the route's authority for a
// target, is admitted, refreshes its session toward the route's hub and reads
// its device account record there, signed for the account service.
#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/actor_hub/device_account_operations.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/gateway_enrollment/request_proof.hpp"
#include "corvanthel/gateway_enrollment/source_absent_admission.hpp"
#include "corvanthel/installation_integrity/authority_binding.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/session_flows/session_refresh.hpp"

#include <gtest/gtest.h>

#include "auth_source_absent.hpp"
#include "linked_app_instance.hpp"
#include "local_service_set.hpp"

namespace corvanthel {
namespace {

class RecoveryRouteWalk : public ::testing::Test {
  protected:
    RecoveryRouteWalk() {
        auto verified = set_.release_trust_files().verified();
        EXPECT_TRUE(verified) << verified.error();
        if (verified) {
            binding_ = std::move(*verified);
        }
    }

    DesktopLinkedSession stored_session() const {
        const auto text =
            instance_.entry(linked_session_account(instance_.context().app_instance_id));
        return DesktopInstalledSessionCredential::decode(text.value()).value().session();
    }

    // The expectation the application fills for the route.
    SourceAbsentRecoveryTargetExpectation
    expectation(const VerifiedRecoveryAuthority& route) const {
        const auto session = stored_session();
        return {.replacement_vidudovu_origin = *Url::parse(route.vidudovu.base_url),
                .replacement_actor_origin = *Url::parse(route.actor.base_url),
                .issuer_realm_id = route.vidudovu.realm_id,
                .issuer_runtime_id = route.vidudovu.runtime_id,
                .source_vidudovu_realm_id = binding_.actor.realm_id,
                .principal_id = session.principal_id,
                .credential_id = instance_.enrollment().source_absent_credential_id().value(),
                .application_id = std::string(desktop_application_id),
                .app_instance_id = session.app_instance_id,
                .app_public_key = instance_.enrollment().public_key(),
                .device_id = session.device_id,
                .platform = session.platform,
                .signer_identity = session.signer_identity,
                .replacement_actor_runtime_id = route.actor.runtime_id,
                .replacement_actor_trust_key_ref =
                    "ed25519:" + encoding::base64_encode(route.actor_key)};
    }

    // A refresh at the route's auth host toward its hub; the new credential
    // replaces the stored one.
    std::expected<DesktopLinkedSession, DesktopCoreError>
    refresh_toward(const VerifiedRecoveryAuthority& route) const {
        const auto session = stored_session();
        const std::string account = linked_session_account(session.app_instance_id);
        const SessionRefreshSteps steps{
            .recheck = [] { return std::expected<void, DesktopCoreError>{}; },
            .commit = [&](std::string_view token, std::optional<std::string_view> routing,
                          const DesktopLinkedSession& refreshed)
                -> std::expected<void, DesktopCoreError> {
                auto credential =
                    DesktopInstalledSessionCredential::new_with_routing(token, routing, refreshed);
                if (!credential) {
                    return std::unexpected(credential.error());
                }
                if (!instance_.store().set_validated(desktop_application_id, account,
                                                     *credential->serialize())) {
                    return std::unexpected(
                        DesktopCoreError(DesktopCoreError::Kind::SessionStorageFailed));
                }
                return {};
            }};
        return refresh_with_work(*Url::parse(route.vidudovu.base_url), session,
                                 instance_.enrollment(),
                                 std::optional(*Url::parse(route.actor.base_url)), steps);
    }

    testing::LocalServiceSet set_;
    testing::LinkedAppInstance instance_{set_.services(), "desktop-instance-recovering"};
    VerifiedAuthorityBinding binding_;
};

TEST_F(RecoveryRouteWalk, AdmittedInstallationMovesToTheRouteHub) {
    const std::string id = instance_.context().app_instance_id;
    ASSERT_TRUE(instance_.client().send("POST", device_account_enrollments_path,
                                        json::Value{{"deviceAccountId", "dacc_recovering"}}));

    // The installed binding holds the route, for the realm, on the second pair of services.
    const auto routes = binding_.recovery_authorities_for_source(testing::local_actor_realm);
    ASSERT_EQ(routes.size(), 1u);
    const VerifiedRecoveryAuthority& route = *routes[0];
    EXPECT_EQ(route.vidudovu.base_url, set_.recovery_auth_url().serialize_origin());
    EXPECT_EQ(
        binding_.recovery_authority_for_actor_origin(set_.recovery_hub_url().serialize_origin()),
        routes[0]);

    // Before any admission the route neither refreshes the session nor takes
    // the realm's own proofs at its hub.
    EXPECT_FALSE(refresh_toward(route));
    auto foreign =
        instance_.client(set_.recovery_hub_url()).send("GET", device_account_registry_path);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().status(), 401) << foreign.error().to_string();

    const auto now = current_instant();
    auto target = instance_.enrollment().fetch_source_absent_target(
        expectation(route), route.vidudovu.receipt_key_id, route.vidudovu_receipt_key,
        "walk-target-nonce", now);
    ASSERT_TRUE(target) << target.error().to_string() << " / "
                        << set_.recovery_authority().last_refusal();
    ASSERT_TRUE(instance_.enrollment().retain_source_absent_target(*target, now));
    auto admitted = instance_.enrollment().submit_source_absent_admission("walk-admission", now);
    ASSERT_TRUE(admitted) << admitted.error().to_string() << " / "
                          << set_.recovery_authority().last_refusal();
    EXPECT_TRUE(set_.recovery_authority().admitted(id));

    auto refreshed = refresh_toward(route);
    ASSERT_TRUE(refreshed) << refreshed.error().to_string();
    EXPECT_EQ(refreshed->actor_base_url, route.actor.base_url);
    EXPECT_EQ(refreshed->assurance_class, "device_key_current_writer_readmitted");
    EXPECT_EQ(refreshed->actor_registration_id, instance_.context().actor_registration_id);

    // The route's auth host vouches for the refreshed session at its hub,
    // which hands on the account's record signed by the route's own actor, as
    // the release names it for the account service.
    auto proofs = VidudovuDesktopLantroveGatewayProofProvider::load_from_store(
        set_.recovery_auth_url(), desktop_application_id, id, instance_.store(),
        set_.services().trust());
    ASSERT_TRUE(proofs) << proofs.error().to_string();
    const ActorBrokerClient client(
        set_.recovery_hub_url(), refreshed->actor_context(),
        std::make_shared<VidudovuDesktopLantroveGatewayProofProvider>(std::move(*proofs)),
        set_.services().trust());
    auto record = device_account_registry_record(client);
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_FALSE(binding_.actor_keys.contains(record->actor_trust_key_id));
    EXPECT_EQ(record->actor_trust_key_id, route.actor.verification_key_id);
    EXPECT_EQ(record->actor_runtime_id, route.actor.runtime_id);
    EXPECT_TRUE(
        record->actor_signature.starts_with("Ed25519:" + route.actor.verification_key_id + ":"));
    EXPECT_EQ(record->record.actor_registration_id, refreshed->actor_registration_id);
    EXPECT_EQ(record->record.device_account_id, "dacc_recovering");
}

// The authority answers only for what it knows of the installation: a target
// request naming another device is refused and nothing is admitted.
TEST_F(RecoveryRouteWalk, TargetForAnotherDeviceIsRefused) {
    const auto routes = binding_.recovery_authorities_for_source(testing::local_actor_realm);
    ASSERT_EQ(routes.size(), 1u);
    auto asked = expectation(*routes[0]);
    asked.device_id = "dev_someone_else";
    auto target = instance_.enrollment().fetch_source_absent_target(
        asked, routes[0]->vidudovu.receipt_key_id, routes[0]->vidudovu_receipt_key, "walk-nonce",
        current_instant());
    EXPECT_FALSE(target);
    EXPECT_EQ(set_.recovery_authority().last_refusal(), "unknown credential");
    EXPECT_FALSE(set_.recovery_authority().admitted(instance_.context().app_instance_id));
}

} // namespace
} // namespace corvanthel
