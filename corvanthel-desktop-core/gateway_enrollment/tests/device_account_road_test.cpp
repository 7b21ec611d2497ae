/*
 * Takes a device-account bootstrap from approval to an installed session, against local auth and
 * hub servers. A linked source instance approves the target's request, the approval becomes a
 * delivery, and the target consumes it: the hub trades the grant for an assertion, the auth server
 * trades the assertion for a session, and that session ends in the target's own credential store.
 * The fixture tests break one step of this path at a time and look at the error and at what was
 * stored. The remaining tests need no server and fix the proof texts and assertion checks, where a
 * changed byte matters.
 */
#include "corvanthel/gateway_enrollment/device_account_bootstrap.hpp"

#include "corvanthel/actor_hub/device_account_operations.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/gateway_enrollment/request_proof.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/session_flows/bootstrap_approval.hpp"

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

constexpr std::string_view source_instance = "source-instance-0001";
constexpr std::string_view target_instance = "target-instance-0002";
// The source is linked under this signer and the request names the same one for the target. A
// delivery whose audience has another signer is refused, as the "another signer" case shows.
constexpr std::string_view signer = "signer-identity-1";

// The target: an app instance with a keychain store of its own, not yet linked.
struct TargetInstance {
    // Declared first: the enrollment is made over it.
    CredentialStore store = CredentialStore::in_memory();
    DesktopLantroveGatewayEnrollment enrollment;

    // The services' trust roots go into the enrollment, because its requests later run against the
    // local servers.
    explicit TargetInstance(const testing::LocalRemoteServices& services)
        : enrollment(*DesktopLantroveGatewayEnrollment::load_or_create_in(
              store, desktop_application_id, target_instance, services.trust())) {}

    // Looks into the store itself rather than at a returned session, so a test sees what was
    // really written. The bytes are copied into a string of their own, and a lookup that yields
    // nothing becomes nullopt.
    std::optional<std::string> stored_session() const {
        auto value = store.get(desktop_application_id, linked_session_account(target_instance));
        return value ? std::optional<std::string>(value->view()) : std::nullopt;
    }
};

// One linked source, one target and a hub with editable answers, all over the same services.
// Members are destroyed in reverse order, so the hub, the target and the source go before the
// services they were built on, and the temporary home goes last.
class DeviceAccountBootstrap : public ::testing::Test {
  protected:
    void SetUp() override {
        // HOME is redirected before anything else is built, so that files placed by the later
        // steps land in the temporary directory and not in the real home.
        env_.set("HOME", home_.path());
        source_.emplace(services_, source_instance, signer);
        target_.emplace(services_);
        // The hub is built from the source's context, so this must follow the linking of the
        // source. The first test expects the target's session to carry the principal, account
        // space and registration found here.
        source_context_ = source_->context();
        hub_ = std::make_unique<testing::HubDeviceAccount>(services_, source_context_);
    }

    ActorBrokerClient source_client() const { return source_->client(); }

    // The target's request as the account service files it for the source.
    LocalBootstrapRequest local_request() const {
        // The public key is read from the live enrollment because the grant is bound to it: a
        // grant for another key is refused. The request runs from 09:00 to 09:05, and delivered()
        // dates the handover 09:01, inside that span.
        return {.contract = "corvanthel.desktop.local-app-bootstrap-request.v1",
                .request_id = "lbr_0001",
                .device_account_id = "dacc_0001",
                .enrollment_id = "denr_0001",
                .source_app_instance_id = std::string(source_instance),
                .target_product_id = "corvanthel",
                .target_platform = std::string(host_platform_word),
                .target_application_id = std::string(desktop_application_id),
                .target_app_instance_id = std::string(target_instance),
                .target_signer_identity = std::string(signer),
                .target_public_key = target_->enrollment.public_key(),
                .challenge_hash = *fresh_bootstrap_challenge_hash(),
                .runtime_families = {"home"},
                .state = "pending",
                .created_at = "2026-12-14T09:00:00Z",
                .expires_at = "2026-12-14T09:05:00Z"};
    }

    // Approved by the source and handed over as the account service hands it.
    AccountBootstrapDelivery delivered() const {
        // Approval alone does not make a delivery that can be consumed. The state has to become
        // "delivered" first; left at "issued", it is refused by the target before any request goes
        // to the hub.
        auto delivery = approve_device_account_bootstrap(source_client(), local_request());
        // EXPECT and not ASSERT, since ASSERT returns without a value and so cannot stand in a
        // function that returns one.
        EXPECT_TRUE(delivery) << delivery.error().to_string();
        delivery->state = "delivered";
        delivery->delivered_at = "2026-12-14T09:01:00Z";
        return *delivery;
    }

    // Runs the target's half of the exchange. Only the hub URL can be replaced, which lets a test
    // put a directory in front of the hub's paths while the auth URL stays the same.
    std::expected<DesktopLinkedSession, DesktopCoreError>
    consume(const AccountBootstrapDelivery& delivery,
            std::optional<Url> hub_url = std::nullopt) const {
        return consume_account_service_delivery(target_->enrollment,
                                                hub_url.value_or(services_.hub_url()),
                                                services_.auth_url(), delivery);
    }

    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::LocalRemoteServices services_;
    std::optional<testing::LinkedAppInstance> source_;
    std::optional<TargetInstance> target_;
    ActorAppContext source_context_;
    std::unique_ptr<testing::HubDeviceAccount> hub_;
};

TEST_F(DeviceAccountBootstrap, ApprovedDeliveryInstallsTheTargetsSession) {
    const auto delivery = delivered();
    // Gives the later store check its meaning: the session must appear through consuming, not
    // already through the approval.
    ASSERT_FALSE(target_->stored_session());
    auto session = consume(delivery);
    ASSERT_TRUE(session) << session.error().to_string();

    // The instance id is the target's own, while the three ids after it are the source's. The
    // target thus joins the source's account as an instance of its own and does not take over the
    // source's session.
    EXPECT_EQ(session->app_instance_id, target_instance);
    EXPECT_EQ(session->principal_id, source_context_.principal_id);
    EXPECT_EQ(session->account_space_id, source_context_.account_space_id);
    EXPECT_EQ(session->actor_registration_id, source_context_.actor_registration_id);
    EXPECT_EQ(session->auth_provider, device_account_bootstrap_kind);
    EXPECT_EQ(session->assurance_class, "device_account_linked");
    EXPECT_EQ(session->actor_base_url, services_.hub_server().origin());
    // One successful consume uses up exactly one grant; a silent retry inside the client would
    // show here as a second one.
    EXPECT_EQ(hub_->grants_consumed(), 1U);
    ASSERT_TRUE(target_->stored_session());

    // The installed session is good for proofs: the hub accepts a request from the target.
    auto proofs = VidudovuDesktopLantroveGatewayProofProvider::load_from_store(
        services_.auth_url(), desktop_application_id, target_instance, target_->store,
        services_.trust());
    // This provider was loaded from the store and not made from the returned session, so the ping
    // below also proves that what was persisted is enough to sign with after a restart.
    ASSERT_TRUE(proofs) << proofs.error().to_string();
    services_.hub_reply("GET", "/actor/desktop/ping", {.body = R"({"ok":true})"});
    const ActorBrokerClient target_client(
        services_.hub_url(), session->actor_context(),
        std::make_shared<VidudovuDesktopLantroveGatewayProofProvider>(std::move(*proofs)),
        services_.trust());
    auto ping = target_client.send("GET", "/actor/desktop/ping");
    ASSERT_TRUE(ping) << ping.error().to_string();

    // A grant is consumed once: delivering it again is refused by the hub.
    auto again = consume(delivery);
    // The delivery itself is unchanged and still passes the local checks, so the refusal has to
    // come from the hub, which remembers the grant. Hence the 409 in the text and not a local
    // error kind.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(),
              "actor-hub rejected the request (409 Conflict): Actor rejected the pre-session "
              "target proof");
}

TEST_F(DeviceAccountBootstrap, TheConsumeTargetKeepsTheBaseDirectory) {
    // The same server is reached through a base with a directory, so the consume path has to be
    // joined to "/dir" without losing either part.
    auto base = *Url::parse(services_.hub_server().origin() + "/dir");
    auto session = consume(delivered(), base);
    ASSERT_TRUE(session) << session.error().to_string();
    const auto targets = hub_->consume_targets();
    ASSERT_EQ(targets.size(), 1U);
    // The target the hub records begins at "/actor", without the "/dir" of the base. The grant id,
    // with its "dabg_" prefix, stands between the fixed start and "/consume".
    EXPECT_TRUE(targets[0].starts_with("/actor/public/device-account/bootstrap-grants/dabg_"));
    EXPECT_TRUE(targets[0].ends_with("/consume"));
    // The session names the hub by the URL the caller gave, without trailing slashes.
    auto slashes = *Url::parse(services_.hub_server().origin() + "/dir//");
    // Both slashes go, not just one: "/dir//" becomes "/dir". Otherwise one hub could appear under
    // several spellings.
    EXPECT_EQ(without_trailing_slashes(slashes.href()), services_.hub_server().origin() + "/dir");
}

TEST_F(DeviceAccountBootstrap, DeliveryDefectsAreRefusedBeforeAnyRequest) {
    // One approval serves the whole table. Each case edits a copy, so the defects never add up and
    // a refusal belongs to the single edit in its row.
    const auto good = delivered();
    const struct {
        std::string name;
        std::function<void(AccountBootstrapDelivery&)> edit;
    } cases[] = {
        {"not yet delivered", [](auto& d) { d.state = "issued"; }},
        {"another application", [](auto& d) { d.audience_application_id = "com.example.other"; }},
        {"another app instance", [](auto& d) { d.audience_app_instance_id = "other-instance"; }},
        {"a grant ref without its prefix", [](auto& d) { d.actor_grant_ref = d.grant_id; }},
        {"another signer", [](auto& d) { d.audience_signer_identity = "signer-2"; }},
        {"a grant for another key",
         [](auto& d) { d.actor_grant["targetPublicKey"] = "p256:x963:other"; }},
        {"a grant of another scope", [](auto& d) { d.actor_grant["scope"] = "full"; }},
        {"a grant already consumed", [](auto& d) { d.actor_grant["state"] = "consumed"; }},
        {"a grant without families",
         [](auto& d) { d.actor_grant["runtimeFamilies"] = Value::array(); }},
        {"a grant id with a slash",
         [](auto& d) {
             // The id is changed in all three places where it occurs, so they still agree with
             // each other and only its form is left to object to. The id becomes part of the
             // consume path, where a slash or ".." would lead to another resource.
             d.grant_id = "dabg/../x";
             d.actor_grant["grantId"] = d.grant_id;
             d.actor_grant_ref = std::string(device_account_grant_ref_prefix) + d.grant_id;
         }},
    };
    for (const auto& c : cases) {
        auto delivery = good;
        c.edit(delivery);
        auto result = consume(delivery);
        ASSERT_FALSE(result) << c.name;
        // All these local refusals share one kind, so the case name is what tells them apart in a
        // failure.
        EXPECT_EQ(result.error().kind(), Kind::InvalidAlignmentBootstrap) << c.name;
    }
    // Checked after the loop, this covers all ten cases together: a single consume request from
    // any of them would make the count nonzero.
    EXPECT_EQ(hub_->consume_targets().size(), 0U);
    EXPECT_FALSE(target_->stored_session());
}

TEST_F(DeviceAccountBootstrap, AnswerDefectsLeaveNoSession) {
    // Each row scripts a defect into the answer of the hub or of the auth exchange and names the
    // expected kind. A member with a secret's name has a kind of its own, SecretMaterial; the
    // other defects here count as an invalid bootstrap.
    const struct {
        std::string name;
        std::function<void()> script;
        Kind kind;
    } cases[] = {
        {"a secret-named member in the consume answer",
         [&] { hub_->edit_consume_answers([](Value& a) { a["privateKey"] = "x"; }); },
         Kind::SecretMaterial},
        {"a consume answer without its assertion",
         [&] { hub_->edit_consume_answers([](Value& a) { a = Value{{"other", 1}}; }); },
         Kind::InvalidAlignmentBootstrap},
        {"an assertion for an iOS target",
         [&] {
             // The request named the host's platform, so only the answer speaks of iOS. The target
             // therefore has to check the assertion it receives and cannot rely on what it asked
             // for.
             hub_->edit_consume_answers([](Value& a) {
                 a["actorAssertion"]["targetApplicationIdentity"]["platform"] = "ios";
             });
         },
         Kind::InvalidAlignmentBootstrap},
        {"a 31-byte access token",
         [&] {
             // Too short by itself, although every character is an ordinary letter.
             hub_->edit_exchange_answers([](Value& a) { a["accessToken"] = std::string(31, 'a'); });
         },
         Kind::InvalidAlignmentBootstrap},
        {"an access token holding +",
         [&] {
             // This token has 41 characters, well over the 31 of the case before, so its length is
             // not the cause and the "+" has to be.
             hub_->edit_exchange_answers(
                 [](Value& a) { a["accessToken"] = std::string(40, 'a') + "+"; });
         },
         Kind::InvalidAlignmentBootstrap},
        {"another account space",
         [&] { hub_->edit_exchange_answers([](Value& a) { a["accountSpaceId"] = "as_other"; }); },
         Kind::InvalidAlignmentBootstrap},
        {"no principal in the answer only",
         [&] { hub_->edit_exchange_answers([](Value& a) { a.erase("principalId"); }); },
         Kind::InvalidAlignmentBootstrap},
        {"another session family",
         [&] {
             // The family of the alignment road is refused here, which keeps the answers of the
             // two roads from standing in for each other.
             hub_->edit_exchange_answers(
                 [](Value& a) { a["contractFamily"] = "vidudovu-alignment-session-bootstrap"; });
         },
         Kind::InvalidAlignmentBootstrap},
    };
    for (const auto& c : cases) {
        // Empty edits come first to drop the script of the case before. Without this an old
        // consume defect would stop the road early, and an exchange defect would never be reached.
        hub_->edit_consume_answers({});
        hub_->edit_exchange_answers({});
        c.script();
        // Every case needs a new delivery, because an exchange defect shows up only after the hub
        // has consumed the grant, and a consumed grant cannot be used again.
        auto result = consume(delivered());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), c.kind) << c.name << ": " << result.error().to_string();
        // Also holds for the exchange cases, where the hub step has already succeeded: nothing is
        // stored until the last answer has passed its checks.
        EXPECT_FALSE(target_->stored_session()) << c.name;
    }
}

TEST_F(DeviceAccountBootstrap, ARefusedExchangeNamesTheAuthHost) {
    // The hub is left to work normally, so the grant is consumed and the road fails only at its
    // second step.
    services_.auth_server().reply("POST", std::string(device_account_exchange_path),
                                  {.status = 403, .body = "{}"});
    auto result = consume(delivered());
    ASSERT_FALSE(result);
    // The text starts with "actor-hub" although the auth server refused. The closing phrase is
    // what names the host, and the reply body does not appear.
    EXPECT_EQ(result.error().to_string(),
              "actor-hub rejected the request (403 Forbidden): Vidudovu rejected the Actor Device "
              "Account assertion");
    EXPECT_FALSE(target_->stored_session());
}

// A grant of a fixed shape, for the texts.
Value grant() {
    // The challenge is empty on purpose: the proof text must then hold an empty line in its place.
    // An empty value is allowed, while a missing one is refused.
    return {{"contract", device_account_grant_contract},
            {"grantId", "dabg_1"},
            {"requestId", "abr_desktop_1"},
            {"actorRegistrationId", "areg_1"},
            {"targetAppInstanceId", "target-1"},
            {"audience", "corvanthel-rt-vidudovu"},
            {"challenge", ""},
            {"challengeHash", "c0ffee"},
            {"expiresAt", "2026-12-14T09:05:00Z"},
            {"runtimeFamilies", {"home", "palavorin", "x.y"}}};
}

TEST(DeviceAccountTexts, GrantProofText) {
    auto text = device_account_grant_proof_payload(grant());
    ASSERT_TRUE(text) << text.error().to_string();
    // One value stands on each line and each line ends with a line feed, the last one included.
    // The contract member is not part of the text, the empty challenge gives the double line feed
    // before "c0ffee", and the families follow in the order of the grant.
    EXPECT_EQ(*text, "corvanthel.device-account.app-bootstrap-proof.v1\n"
                     "dabg_1\nabr_desktop_1\nareg_1\ntarget-1\ncorvanthel-rt-vidudovu\n\n"
                     "c0ffee\n2026-12-14T09:05:00Z\nhome\npalavorin\nx.y\n");

    // Line breaks are refused because the line feed is the only separator: a challenge "a\nb"
    // would fill two lines and move every later value down by one. "a b" is as long as the
    // accepted "x.y", so there the space is the cause, not the length.
    const struct {
        std::string name;
        std::function<void(Value&)> edit;
    } refused[] = {
        {"no families", [](Value& g) { g["runtimeFamilies"] = Value::array(); }},
        {"a two-byte family", [](Value& g) { g["runtimeFamilies"] = {"ab"}; }},
        {"a number as family", [](Value& g) { g["runtimeFamilies"] = {"home", 7}; }},
        {"a family with a space", [](Value& g) { g["runtimeFamilies"] = {"a b"}; }},
        {"a line feed in a value", [](Value& g) { g["challenge"] = "a\nb"; }},
        {"a carriage return in a value", [](Value& g) { g["audience"] = "a\rb"; }},
        {"a missing value", [](Value& g) { g.erase("requestId"); }},
        {"a number as value", [](Value& g) { g["expiresAt"] = 5; }},
    };
    for (const auto& c : refused) {
        // A new grant for each case, since the edits change it in place.
        auto g = grant();
        c.edit(g);
        EXPECT_FALSE(device_account_grant_proof_payload(g)) << c.name;
    }
}

// Only an enrollment is needed here, for its instance id and public key. The assertions are built
// by hand, so no server takes part.
class AssertionTexts : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("HOME", home_.path());
        // Without trust roots, as no request is sent. The instance id "target-1" comes back as a
        // literal in the expected exchange text.
        enrollment_.emplace(*DesktopLantroveGatewayEnrollment::load_or_create_in(
            CredentialStore::in_memory(), desktop_application_id, "target-1"));
    }

    Value assertion() const {
        // The key and the instance id come from the enrollment, because the key is not known
        // beforehand. The signature is only carried along as text here; its "+", "/" and "=" must
        // come out unchanged.
        return {{"contractFamily", "actor-device-account-session-bootstrap-assertion"},
                {"contractVersion", "1"},
                {"targetApplicationIdentity",
                 {{"applicationId", desktop_application_id}, {"platform", "linux"}}},
                {"audience", "corvanthel-rt-vidudovu"},
                {"bootstrapGrantId", "dabg_1"},
                {"accountSpaceId", "as_space"},
                {"accountSpaceRevision", 42},
                {"actorRegistrationId", "areg_1"},
                {"deviceId", "dev_1"},
                {"targetAppInstanceId", enrollment_->app_instance_id()},
                {"targetPublicKey", enrollment_->public_key()},
                {"actorRuntimeId", "actor-runtime-main"},
                {"actorSignature", "c2ln+/=="},
                {"expiresAt", "2026-12-14T09:05:00Z"},
                {"runtimeFamilies", {"home"}}};
    }

    Value alignment_assertion() const {
        // The platform is "ios" on purpose. The device-account check refuses that platform, so
        // accepting this assertion shows that the alignment check follows its own rule.
        return {{"contractFamily", "actor-alignment-session-bootstrap-assertion"},
                {"contractVersion", "1"},
                {"requestedOutcome", "align_account"},
                {"accountSpaceId", "as_space"},
                {"accountSpaceRevision", 1},
                {"audience", "corvanthel-rt-vidudovu"},
                {"targetAppInstanceId", enrollment_->app_instance_id()},
                {"targetPublicKey", enrollment_->public_key()},
                {"targetApplicationIdentity",
                 {{"applicationId", desktop_application_id}, {"platform", "ios"}}}};
    }

    testing::TempDir home_;
    testing::EnvGuard env_;
    std::optional<DesktopLantroveGatewayEnrollment> enrollment_;
};

TEST_F(AssertionTexts, ExchangeTextCarriesTheEnrollmentsOwnLines) {
    auto a = assertion();
    // The expected text below still says "target-1", so that line is taken from the enrollment and
    // not from the assertion. The proof cannot be made to speak for another instance.
    a["targetAppInstanceId"] = "someone-else";
    auto text = device_account_exchange_payload(*enrollment_, a);
    ASSERT_TRUE(text) << text.error().to_string();
    // The revision is a number in the assertion and plain decimal digits in the text. The public
    // key also has a line of its own, between the instance id and the audience.
    EXPECT_EQ(*text, "corvanthel.vidudovu.device-account-exchange.v1\ndabg_1\nas_space\n42\n"
                     "areg_1\ndev_1\ntarget-1\n" +
                         enrollment_->public_key() +
                         "\ncorvanthel-rt-vidudovu\nactor-runtime-main\nc2ln+/==\n"
                         "2026-12-14T09:05:00Z\nhome\n");
    // The revision must be a positive whole number. The text "42" is refused although it would
    // give the same line as the number. The foreign instance id is still set in the assertion, but
    // it was accepted above and is not the cause.
    for (const Value& revision : {Value(0), Value(-1), Value(1.5), Value("42")}) {
        a["accountSpaceRevision"] = revision;
        EXPECT_FALSE(device_account_exchange_payload(*enrollment_, a)) << revision.dump();
    }
}

TEST_F(AssertionTexts, TargetChecks) {
    // The unedited assertion has to pass first; otherwise the refusals below would prove nothing
    // about their edits.
    EXPECT_TRUE(validate_device_account_assertion_target(*enrollment_, assertion()));
    // The version is compared as text, so "1.0" is not "1". An identity that is a string must lead
    // to a refusal and not to a failed member lookup.
    const struct {
        std::string name;
        std::function<void(Value&)> edit;
    } refused[] = {
        {"an iOS target", [](Value& a) { a["targetApplicationIdentity"]["platform"] = "ios"; }},
        {"version 1.0", [](Value& a) { a["contractVersion"] = "1.0"; }},
        {"revision 0", [](Value& a) { a["accountSpaceRevision"] = 0; }},
        {"a space without its prefix", [](Value& a) { a["accountSpaceId"] = "space"; }},
        {"another key", [](Value& a) { a["targetPublicKey"] = "p256:x963:other"; }},
        {"another application",
         [](Value& a) { a["targetApplicationIdentity"]["applicationId"] = "com.example.x"; }},
        {"an identity that is no object", [](Value& a) { a["targetApplicationIdentity"] = "x"; }},
    };
    for (const auto& c : refused) {
        auto a = assertion();
        c.edit(a);
        EXPECT_FALSE(validate_device_account_assertion_target(*enrollment_, a)) << c.name;
    }
    // The alignment check ignores the platform but wants the alignment outcome.
    EXPECT_TRUE(validate_actor_assertion_target(*enrollment_, alignment_assertion()));
    // "align" is only the beginning of "align_account" and must not be enough. The assertion is
    // then built again, so that the version is the single defect of the second refusal.
    auto align = alignment_assertion();
    align["requestedOutcome"] = "align";
    EXPECT_FALSE(validate_actor_assertion_target(*enrollment_, align));
    align = alignment_assertion();
    align["contractVersion"] = "1.0";
    EXPECT_FALSE(validate_actor_assertion_target(*enrollment_, align));
}

} // namespace
} // namespace corvanthel
