/*
 * Tests the hub calls for device accounts: approving a local app's bootstrap request, enrolling a
 * device, revoking an enrollment and reading the registry record. An approval starts from a local
 * request, files a matching one at the hub, receives a decision with a grant and turns it into a
 * delivery for the target app instance. The fixture links a source app instance to local services
 * and adds a model of the hub's device account, which records request bodies and lets a test edit
 * its answers. The enrollment, revocation and registry tests script their routes directly.
 */
#include "corvanthel/actor_hub/device_account_operations.hpp"
#include "corvanthel/session_flows/bootstrap_approval.hpp"

#include "corvanthel/foundation/product_identity.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "hub_device_account.hpp"
#include "linked_app_instance.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"

namespace corvanthel {
namespace {

using json::Value;
using Kind = DesktopCoreError::Kind;

// The app instance that approves. A local request naming any other source is refused, so
// local_request() and the fixture must use the same value.
constexpr std::string_view source_instance = "source-instance-0001";

// A complete receipt for the revocation cases that should decode. They look for the id `rcpt-1`
// afterwards, so it must stay the same in both places.
Value receipt_json() {
    return {{"contract", "corvanthel.desktop.device-account-lifecycle-receipt.v1"},
            {"receiptId", "rcpt-1"},
            {"operation", "device_account_removal"},
            {"deviceAccountId", "dacc_1"},
            {"enrollmentId", "denr_1"},
            {"actorRuntimeId", "rt-1"},
            {"actorTrustKeyId", "key-1"},
            {"issuedAt", "2024-05-01T10:00:00Z"},
            {"expiresAt", "2024-05-01T10:05:00Z"},
            {"actorSignature", "Ed25519:key-1:AAAA"}};
}

// The source app instance, linked against the local services.
class DeviceAccountOperations : public ::testing::Test {
  protected:
    // The order matters: HOME points to a scratch directory before the app instance is created,
    // and the hub model comes last because it is built from that instance's context.
    void SetUp() override {
        env_.set("HOME", home_.path());
        source_.emplace(services_, source_instance);
        context_ = source_->context();
        hub_ = std::make_unique<testing::HubDeviceAccount>(services_, context_);
    }

    ActorBrokerClient client() const { return source_->client(); }

    // Valid as it stands for this source instance and host platform. Tests change one field at a
    // time, so a refusal can be traced to that field. The order of the runtime families counts,
    // because the hub's copies must list them in the same order.
    LocalBootstrapRequest local_request() const {
        return {.contract = "corvanthel.desktop.local-app-bootstrap-request.v1",
                .request_id = "lbr_0001",
                .device_account_id = "dacc_0001",
                .enrollment_id = "denr_0001",
                .source_app_instance_id = std::string(source_instance),
                .target_product_id = "corvanthel",
                .target_platform = std::string(host_platform_word),
                .target_application_id = std::string(desktop_application_id),
                .target_app_instance_id = "target-instance-0002",
                .target_signer_identity = "signer-identity-1",
                .target_public_key = "p256:x963:target",
                .challenge_hash = std::string(64, 'a'),
                .runtime_families = {"home", "palavorin"},
                .state = "pending",
                .created_at = "2026-12-14T09:00:00Z",
                .expires_at = "2026-12-14T09:05:00Z"};
    }

    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::LocalRemoteServices services_;
    // Optional because it can be built only after SetUp has set HOME. It is declared after
    // services_, from which it is built, and so is destroyed before them.
    std::optional<testing::LinkedAppInstance> source_;
    // A copy taken when the instance is linked. Tests use its revision and registration id to work
    // out what the hub should answer or receive.
    ActorAppContext context_;
    std::unique_ptr<testing::HubDeviceAccount> hub_;
};

// Pins the derivation to a known value, so any change to it shows up. The prefix `abr_desktop_`
// has 12 characters and the 36 hex digits bring the id to 48.
TEST(HubBootstrapRequestId, DerivedFromTheLocalRequestId) {
    EXPECT_EQ(hub_bootstrap_request_id("lbr_0001"),
              "abr_desktop_f8b406edd03fe9aad3908cab76983428d612");
    EXPECT_EQ(hub_bootstrap_request_id("lbr_0001").size(), 48U);
    EXPECT_NE(hub_bootstrap_request_id("lbr_0002"), hub_bootstrap_request_id("lbr_0001"));
}

// The delivery joins two sources: its ids and audience come from the local request, and its grant
// comes from the hub's decision. It is issued but not yet delivered, so the delivery time is
// empty.
TEST_F(DeviceAccountOperations, ApprovalGivesAnIssuedDelivery) {
    const auto local = local_request();
    auto delivery = approve_device_account_bootstrap(client(), local);
    ASSERT_TRUE(delivery) << delivery.error().to_string();
    EXPECT_EQ(delivery->local_request_id, local.request_id);
    EXPECT_EQ(delivery->device_account_id, local.device_account_id);
    EXPECT_EQ(delivery->audience_app_instance_id, local.target_app_instance_id);
    EXPECT_EQ(delivery->actor_grant_ref, "actor:device-account-bootstrap:" + delivery->grant_id);
    EXPECT_EQ(delivery->state, "issued");
    EXPECT_EQ(delivery->delivered_at, "");
    // The delivery expires together with the hub's grant, so its expiry must equal the one inside
    // the grant.
    EXPECT_EQ(delivery->expires_at, delivery->actor_grant["expiresAt"].get<std::string>());

    // The request body: sorted members, the hub's id, none of the local-only members.
    const auto bodies = hub_->request_bodies();
    ASSERT_EQ(bodies.size(), 1U);
    // Compared as text, so sorted names and the compact form are part of the check. Platform,
    // application id and signer move into a nested object, while the device account id, source
    // instance, state and creation time stay behind.
    EXPECT_EQ(bodies[0],
              R"({"audience":"corvanthel-rt-vidudovu","challengeHash":")" + local.challenge_hash +
                  R"(","enrollmentId":"denr_0001","expiresAt":"2026-12-14T09:05:00Z",)"
                  R"("requestId":")" +
                  hub_bootstrap_request_id(local.request_id) +
                  R"(","runtimeFamilies":["home","palavorin"],)"
                  R"("targetAppInstanceId":"target-instance-0002","targetApplicationIdentity":)"
                  R"({"applicationId":")" +
                  std::string(desktop_application_id) + R"(","platform":")" +
                  std::string(host_platform_word) +
                  R"(","signerIdentity":"signer-identity-1"},"targetProductId":"corvanthel",)"
                  R"("targetPublicKey":"p256:x963:target"})");
}

TEST_F(DeviceAccountOperations, LocalRequestDefectsSendNothing) {
    // Each case spoils one field of a valid request. The hash needs 64 hex digits: 63 are too few,
    // and 63 plus a `g` has the right length but a wrong digit. The state must still be pending,
    // so a request that was already decided cannot be approved again.
    const struct {
        std::string name;
        std::function<void(LocalBootstrapRequest&)> edit;
        bool accepted = false;
    } cases[] = {
        {"63 hex digits", [](auto& r) { r.challenge_hash = std::string(63, 'a'); }},
        {"a g in the hash", [](auto& r) { r.challenge_hash = std::string(63, 'a') + "g"; }},
        {"a key prefix off by one character",
         [](auto& r) { r.target_public_key = "p256:x964:target"; }},
        {"a decided request", [](auto& r) { r.state = "approved"; }},
        {"another source", [](auto& r) { r.source_app_instance_id = "other-instance"; }},
        {"another target platform", [](auto& r) { r.target_platform = "ios"; }},
        {"another signer", [](auto& r) { r.target_signer_identity = "signer-2"; }},
        {"no families", [](auto& r) { r.runtime_families.clear(); }},
        {"a request id with a slash", [](auto& r) { r.request_id = "lbr/1"; }},
        {"another contract", [](auto& r) { r.contract = "corvanthel.other.v1"; }},
    };
    for (const auto& c : cases) {
        auto local = local_request();
        c.edit(local);
        auto result = approve_device_account_bootstrap(client(), local);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), Kind::InvalidAlignmentBootstrap) << c.name;
    }
    // Has to come before the accepted cases below, since those do file requests at the hub.
    EXPECT_TRUE(hub_->request_bodies().empty());

    // The other side of the same rules: hex digits may be upper case, and for the key this check
    // looks at the prefix `p256:x963:`, so the prefix alone passes.
    const struct {
        std::string name;
        std::function<void(LocalBootstrapRequest&)> edit;
    } accepted[] = {
        {"upper-case hex", [](auto& r) { r.challenge_hash = std::string(64, 'A'); }},
        {"the bare key prefix", [](auto& r) { r.target_public_key = "p256:x963:"; }},
    };
    for (const auto& c : accepted) {
        auto local = local_request();
        c.edit(local);
        auto result = approve_device_account_bootstrap(client(), local);
        EXPECT_TRUE(result) << c.name << ": " << result.error().to_string();
    }
}

TEST_F(DeviceAccountOperations, HubAnswersThatDoNotMatchAreRefused) {
    // The lowest revision a grant may carry. One below is refused and one above accepted, so the
    // check is a minimum and not an exact match.
    const auto revision = context_.account_space_revision;
    // The filed request must come back pending, while the request inside a decision must no longer
    // be. Families are compared in order, so the same two reversed are refused. A revision of 1.5
    // or the text `7` is refused, so it has to be a whole number in JSON.
    const struct {
        std::string name;
        std::function<void()> script;
        bool accepted = false;
    } cases[] = {
        {"a filed request already approved",
         [&] { hub_->edit_requests([](Value& r) { r["state"] = "approved"; }); }},
        {"a filed request with families reordered",
         [&] {
             hub_->edit_requests([](Value& r) { r["runtimeFamilies"] = {"palavorin", "home"}; });
         }},
        {"a filed request from another source",
         [&] { hub_->edit_requests([](Value& r) { r["sourceAppInstanceId"] = "x-instance"; }); }},
        {"a decision whose request is still pending",
         [&] { hub_->edit_decisions([](Value& d) { d["request"]["state"] = "pending"; }); }},
        {"a grant one revision below the session",
         [&] {
             // The inner lambda copies the revision because the model keeps the edit and runs it
             // during the approval, after this script has returned.
             hub_->edit_decisions(
                 [=](Value& d) { d["grant"]["accountSpaceRevision"] = revision - 1; });
         }},
        {"a grant with revision -1",
         [&] { hub_->edit_decisions([](Value& d) { d["grant"]["accountSpaceRevision"] = -1; }); }},
        {"a grant with revision 1.5",
         [&] { hub_->edit_decisions([](Value& d) { d["grant"]["accountSpaceRevision"] = 1.5; }); }},
        {"a grant with revision \"7\"",
         [&] { hub_->edit_decisions([](Value& d) { d["grant"]["accountSpaceRevision"] = "7"; }); }},
        {"a grant with families reordered",
         [&] {
             hub_->edit_decisions(
                 [](Value& d) { d["grant"]["runtimeFamilies"] = {"palavorin", "home"}; });
         }},
        {"a grant id that is no identifier",
         [&] { hub_->edit_decisions([](Value& d) { d["grant"]["grantId"] = "g/1"; }); }},
        {"a grant without its issue time",
         [&] { hub_->edit_decisions([](Value& d) { d["grant"].erase("issuedAt"); }); }},
        {"a grant one revision above the session",
         [&] {
             hub_->edit_decisions(
                 [=](Value& d) { d["grant"]["accountSpaceRevision"] = revision + 1; });
         },
         true},
    };
    for (const auto& c : cases) {
        // Clears the edits of the previous case. Otherwise a case that changes only the decision
        // would still meet an earlier change to the filed request and be refused for the wrong
        // reason.
        hub_->edit_requests({});
        hub_->edit_decisions({});
        c.script();
        auto result = approve_device_account_bootstrap(client(), local_request());
        EXPECT_EQ(result.has_value(), c.accepted) << c.name;
        if (!result) {
            EXPECT_EQ(result.error().kind(), Kind::InvalidAlignmentBootstrap) << c.name;
        }
    }
}

TEST_F(DeviceAccountOperations, EnrollmentBody) {
    std::string seen;
    services_.hub_route("POST", std::string(device_account_enrollments_path),
                        [&](const testing::RecordedRequest& r) {
                            seen = r.body;
                            return testing::TestReply{.body = R"({"enrolled":true})"};
                        });
    // The fraction shows that the expiry is cut to whole seconds: 09:00:00.750 in 2026 gives
    // 09:00:00Z on the same day of 2027, 365 days later.
    const auto now = *rfc3339::parse("2026-12-14T09:00:00.750Z");
    auto answer =
        create_device_account_enrollment(client(), "dev", "p256:x963:device-key", now.instant);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(*answer, Value({{"enrolled", true}}));
    auto body = *json::parse(seen);
    const auto enrollment_id = body["enrollmentId"].get<std::string>();
    // The id is derived from the registration and the device id, so enrolling the same device
    // again under that registration gives the same id.
    EXPECT_EQ(enrollment_id,
              *desktop_device_account_enrollment_id(context_.actor_registration_id, "dev"));
    // Skips five characters, the length of `denr_`, so both ids share the same tail and differ in
    // their prefix.
    EXPECT_EQ(body["deviceAccountId"], "dacc_" + enrollment_id.substr(5));
    EXPECT_EQ(body["expiresAt"], "2027-12-14T09:00:00Z");
    // Looks at the raw text, since parsing it would hide the order of the members;
    // `deviceAccountId` sorts first.
    EXPECT_TRUE(seen.starts_with(R"({"deviceAccountId":"dacc_)"));

    // Each pair spoils one argument: a device id of two characters, where `dev` with three was
    // accepted, and a key cut off inside the prefix `p256:x963:`.
    for (const auto& [device, key] :
         {std::pair{"de", "p256:x963:device-key"}, std::pair{"dev", "p256:x96"}}) {
        auto refused = create_device_account_enrollment(client(), device, key, now.instant);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), Kind::InvalidAlignmentBootstrap);
    }
}

TEST_F(DeviceAccountOperations, RevocationAnswers) {
    const std::string path = std::string(device_account_enrollments_path) + "/denr_1/revoke";
    // Two dispositions are accepted, `durably_queued` and `delivered`; a plain `queued` is
    // refused. A missing part gives UnexpectedAccountServiceResponse, while a receipt that is
    // present but malformed gives InvalidActorHubContract.
    const struct {
        std::string name;
        Value answer;
        // Empty when the answer should be accepted, so the same field decides both whether an
        // error is expected and which one.
        std::optional<Kind> refusal;
    } cases[] = {
        {"durably queued",
         {{"lifecycleReceipt", receipt_json()},
          {"vidudovuRevocationDisposition", "durably_queued"}},
         std::nullopt},
        {"delivered",
         {{"lifecycleReceipt", receipt_json()}, {"vidudovuRevocationDisposition", "delivered"}},
         std::nullopt},
        {"queued",
         {{"lifecycleReceipt", receipt_json()}, {"vidudovuRevocationDisposition", "queued"}},
         Kind::UnexpectedAccountServiceResponse},
        {"no disposition",
         {{"lifecycleReceipt", receipt_json()}},
         Kind::UnexpectedAccountServiceResponse},
        {"no receipt",
         {{"vidudovuRevocationDisposition", "delivered"}},
         Kind::UnexpectedAccountServiceResponse},
        {"a receipt that does not decode",
         {{"lifecycleReceipt", {{"contract", 1}}}, {"vidudovuRevocationDisposition", "delivered"}},
         Kind::InvalidActorHubContract},
    };
    for (const auto& c : cases) {
        // Gives the same route a new reply in each round, so the call itself stays the same and
        // the answer alone varies.
        services_.hub_reply("POST", path, {.body = *json::write_compact(c.answer)});
        auto result = revoke_device_account_enrollment_with_disposition(client(), "denr_1");
        ASSERT_EQ(result.has_value(), !c.refusal) << c.name;
        if (c.refusal) {
            EXPECT_EQ(result.error().kind(), *c.refusal) << c.name;
        } else {
            EXPECT_EQ(result->lifecycle_receipt.receipt_id, "rcpt-1");
            EXPECT_EQ(result->vidudovu_revocation_disposition,
                      c.answer["vidudovuRevocationDisposition"].get<std::string>());
        }
    }
    // The id becomes a segment of the revoke path, and a slash would split it in two. The refusal
    // is about the id itself, not about a hub answer.
    auto bad_id = revoke_device_account_enrollment_with_disposition(client(), "denr/1");
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error().to_string(),
              "activation must contain one opaque broker request id and no other data");
}

// A 404 comes back as a rejection that keeps its status, so a caller can tell a device that is not
// enrolled from other failures.
TEST_F(DeviceAccountOperations, AMissingRegistryRecordIsA404) {
    services_.hub_reply("GET", std::string(device_account_registry_path),
                        {.status = 404, .body = R"({"error":"not_enrolled"})"});
    auto record = device_account_registry_record(client());
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().kind(), Kind::ActorHubRejected);
    EXPECT_EQ(record.error().status(), 404);
}

} // namespace
} // namespace corvanthel
