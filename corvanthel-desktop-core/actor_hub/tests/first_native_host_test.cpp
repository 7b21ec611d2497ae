/*
 * Drives first-host activation from end to end against local services, with a test signer standing
 * in for the user's approval. An activation fetches a challenge from the hub, has it signed, keeps
 * the finished body as a pending record and posts it, and the record goes once the receipt passes.
 * The tests interrupt that chain at different points, then look at the error, the pending record
 * and the number of challenges, approvals and posts. Further tests cover the validators, the
 * reading of host state and the sharing of reads that run at the same time.
 */
#include "corvanthel/actor_hub/first_native_host.hpp"

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/gateway_enrollment/device_native.hpp"
#include "corvanthel/gateway_enrollment/request_proof.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "hub_first_native_host.hpp"
#include "linked_session_fixture.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"

namespace corvanthel {
namespace {

using encoding::Base64Alphabet;
using encoding::Padding;
using Kind = DesktopCoreError::Kind;
using namespace std::chrono_literals;

constexpr std::string_view realm = "realm-main";

// The protected host key: signs after a (pretended) approval, in the form the
// test asks for.
class TestSigner final : public FirstNativeLantroveHostSigner {
  public:
    // RawSignature is the form activation accepts. DerSignature is an equally genuine signature in
    // an encoding it refuses, and Refuse plays a user who declines.
    enum class Answer { RawSignature, DerSignature, Refuse };

    TestSigner() : key_(*crypto::p256_generate()) {}

    // The prefix is ten characters long, which the key-text test depends on when it cuts out the
    // encoded key with `substr(10)`.
    std::string public_key() const override {
        return "p256:x963:" + encoding::base64_encode(*crypto::p256_public_key(key_));
    }
    std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_after_explicit_user_presence(std::string_view proof) const override {
        // Counted before the wait and the answer, so a declined or late approval counts too, and a
        // count of zero shows that the user was not asked at all.
        ++asked;
        std::this_thread::sleep_for(approval_time);
        auto signature = *crypto::p256_sign_message(key_, crypto::bytes_of(proof));
        switch (answer) {
        case Answer::RawSignature:
            return std::vector<std::uint8_t>(signature.begin(), signature.end());
        case Answer::DerSignature:
            return *crypto::p256_signature_to_der(signature);
        case Answer::Refuse:
            break;
        }
        // Reached only through Refuse, which breaks out of the switch; the other answers return
        // inside it.
        return std::unexpected(DesktopCoreError::host_presence_unavailable("declined"));
    }

    Answer answer = Answer::RawSignature;
    // Time that passes between the request for approval and the signature. Tests raise it to let a
    // challenge lapse or to make a receipt arrive well after the start.
    std::chrono::milliseconds approval_time{0};
    // Mutable because signing is a const method.
    mutable std::atomic<int> asked{0};

  private:
    crypto::P256PrivateKey key_;
};

// The linked session's proof provider, with a presence-backed challenge
// authorization of the kind the account service vouches for.
class PresenceProofs final : public DesktopLantroveGatewayProofProvider {
  public:
    explicit PresenceProofs(VidudovuDesktopLantroveGatewayProofProvider inner)
        : inner_(std::move(inner)) {}

    std::expected<std::string, DesktopCoreError>
    proof_header(std::string_view method, std::string_view path,
                 std::string_view body) const override {
        return inner_.proof_header(method, path, body);
    }

    // The order matters: the body is written first, those exact bytes are hashed for the
    // assertion, and the proof header is made over them. The body is moved into the result only
    // afterwards, so what the caller sends is what was hashed. The unnamed arguments play no part
    // in the result.
    std::expected<FirstNativeLantroveHostChallengeAuthorization, DesktopCoreError>
    first_native_lantrove_host_challenge_authorization(std::string_view, const ActorAppContext&,
                                                       const FirstNativeLantroveHostKey& host_key,
                                                       rfc3339::Instant) const override {
        FirstNativeLantroveHostChallengeRequest request{
            .activation_intent = std::string(first_native_host_activation_intent),
            .contract = "corvanthel.lantrove.first-native-host-challenge-request.v1",
            .host_key = host_key,
            .user_presence_evidence = {.evidence_digest = "sha256:" + std::string(64, 'e'),
                                       .provider = "desktop_local_account_service"}};
        auto body = write_first_native_host_challenge_request(request);
        const auto digest = crypto::sha256(crypto::bytes_of(*body));
        // Holds no claim but the body's digest, so the tests in this fixture exercise the
        // activation flow and not the validation of a full presence assertion.
        json::Value assertion{
            {"requestBodySha256", "sha256:" + encoding::hex_encode_lower(digest)}};
        auto header = inner_.proof_header_with_presence_assertion(
            "POST", first_native_host_challenge_path, *body, assertion);
        if (!header) {
            return std::unexpected(header.error());
        }
        return FirstNativeLantroveHostChallengeAuthorization{std::move(*body), *header};
    }

  private:
    VidudovuDesktopLantroveGatewayProofProvider inner_;
};

// Gives each test its own home directory, in-memory store, services and linked session, so no
// pending record or hub count carries over from one test to the next.
class FirstNativeHost : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes first so that later steps which look up HOME find the scratch directory instead of
        // the user's own.
        env_.set("HOME", home_.path());
        auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
            store_, test::app_id, test::instance_id, services_.trust());
        ASSERT_TRUE(enrollment);
        // Works on the enrollment just made, and the context it yields is what the test hub is
        // built with, so these steps cannot change places.
        auto linked = bootstrap_device_native_session(
            *enrollment,
            {services_.auth_url(),
             services_.hub_url(),
             VerifiedApplicationIdentity{std::string(host_platform_word), std::string(test::app_id),
                                         "signer-identity-1"},
             {"home"}});
        ASSERT_TRUE(linked) << linked.error().to_string();
        context_ = linked->actor_context();
        hub_ =
            std::make_unique<testing::HubFirstNativeHost>(services_, std::string(realm), context_);
    }

    // Each call makes a new client and reloads the proof provider from the store, much as a
    // restarted program would, so a retry can find earlier work only in the store. A context
    // passed in replaces the linked one, for instance to claim another application. The check is
    // an EXPECT because a fatal assertion cannot be used in a function that returns a value.
    ActorBrokerClient client(std::optional<ActorAppContext> context = std::nullopt) const {
        auto inner = VidudovuDesktopLantroveGatewayProofProvider::load_from_store(
            services_.auth_url(), test::app_id, test::instance_id, store_, services_.trust());
        EXPECT_TRUE(inner) << inner.error().to_string();
        return ActorBrokerClient(services_.hub_url(), context.value_or(context_),
                                 std::make_shared<PresenceProofs>(std::move(*inner)),
                                 services_.trust());
    }

    std::expected<FirstNativeLantroveHostActivationReceipt, DesktopCoreError>
    activate(std::string_view actor_realm = realm) const {
        return client().activate_first_native_lantrove_host(actor_realm, signer_, current_instant(),
                                                            store_);
    }

    // The hub's record of this instance as a host still to be bound, device "device-0001".
    json::Value unbound_host_state() const {
        return {{"contract", "corvanthel.lantrove.native-host-state.v1"},
                {"principalId", context_.principal_id},
                {"actorRegistrationId", context_.actor_registration_id},
                {"appInstanceId", context_.app_instance_id},
                {"deviceId", "device-0001"},
                {"publicKey", signer_.public_key()},
                {"keyRef", nullptr},
                {"state", "binding_required"}};
    }

    // Looks straight into the store under the account name the client reports, and copies the text
    // out so the result does not depend on the stored value's lifetime.
    std::optional<std::string> pending() const {
        auto value =
            store_.get(test::app_id, client().pending_first_native_lantrove_host_account());
        if (!value) {
            return std::nullopt;
        }
        return std::string(value->view());
    }

    // Members are destroyed in reverse order, so the test hub goes before the services it was
    // given, and the environment guard before the directory HOME was set to.
    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::LocalRemoteServices services_;
    CredentialStore store_ = CredentialStore::in_memory();
    ActorAppContext context_;
    std::unique_ptr<testing::HubFirstNativeHost> hub_;
    TestSigner signer_;
};

TEST_F(FirstNativeHost, ActivatesOnceAndLeavesNothingPending) {
    auto receipt = activate();
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    EXPECT_EQ(receipt->host_ref, "lantrove-host:" + context_.app_instance_id);
    EXPECT_EQ(receipt->state, "active");
    EXPECT_EQ(hub_->activations_accepted(), 1U);
    EXPECT_EQ(signer_.asked.load(), 1);
    EXPECT_FALSE(pending());
    EXPECT_EQ(client().pending_first_native_lantrove_host_account(),
              "lantrove-first-native-host-pending-v1:" + context_.app_instance_id);

    // The body is the request's canonical text, its signature unpadded base64url.
    const auto body = hub_->activation_bodies().at(0);
    auto request = read_first_native_host_activation_request(body);
    ASSERT_TRUE(request);
    EXPECT_EQ(*write_first_native_host_activation_request(*request), body);
    // `contract` comes first although `challengeRef` sorts before it, so this body follows a fixed
    // member order of its own. The challenge request checked below starts with its alphabetically
    // first member instead.
    EXPECT_TRUE(body.starts_with(
        R"({"contract":"corvanthel.lantrove.first-native-host-activation.v1","challengeRef":"pnhc_)"));
    const auto& signature = request->host_proof.signature;
    // 64 bytes are 512 bits, which need 86 characters of six bits each; padding would bring the
    // text to 88.
    EXPECT_EQ(signature.size(), 86U);
    EXPECT_EQ(signature.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(hub_->challenge_bodies().at(0).find(R"({"activationIntent":)"), 0U);
}

TEST_F(FirstNativeHost, EntryChecksRefuseBeforeAnyRequest) {
    auto other_app = context_;
    other_app.application_id = "com.example.other";
    auto mobile = context_;
    mobile.platform = "ios";
    const struct {
        std::string name;
        ActorAppContext context;
        std::string actor_realm;
    } cases[] = {
        {"another application", other_app, std::string(realm)},
        {"a mobile platform", mobile, std::string(realm)},
        {"a two-character realm", context_, "ab"},
        {"a realm with a slash", context_, "realm/x"},
    };
    // Each case spoils one input and leaves the others valid. The zero counts after the loop show
    // that the refusals came before a challenge was fetched or the user was asked.
    for (const auto& c : cases) {
        auto result = client(c.context).activate_first_native_lantrove_host(
            c.actor_realm, signer_, current_instant(), store_);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), Kind::InvalidHostActivation) << c.name;
    }
    EXPECT_EQ(hub_->challenges_issued(), 0U);
    EXPECT_EQ(signer_.asked.load(), 0);
}

TEST_F(FirstNativeHost, InterruptedActivationResendsTheStoredBodyWithoutAskingAgain) {
    // Without a second argument the hub fails with status 500, as the loop below checks; the
    // conflict test passes 409 instead.
    hub_->fail_next_activations(2);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto failed = activate();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), Kind::ActorHubRejected);
        EXPECT_EQ(failed.error().status(), 500);
        EXPECT_TRUE(pending());
    }
    auto receipt = activate();
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    EXPECT_FALSE(pending());
    // Three posts, but one challenge and one approval: the later attempts send the stored body
    // again and do not start over.
    EXPECT_EQ(hub_->challenges_issued(), 1U);
    EXPECT_EQ(signer_.asked.load(), 1);
    const auto bodies = hub_->activation_bodies();
    ASSERT_EQ(bodies.size(), 3U);
    EXPECT_EQ(bodies[1], bodies[0]);
    EXPECT_EQ(bodies[2], bodies[0]);
    // Each send carried a fresh proof the hub accepted.
    std::size_t activation_proofs = 0;
    for (const auto& check : services_.hub_proof_checks()) {
        // Proofs for other hub requests, such as the one for the challenge, are recorded in the
        // same list and must not be counted here.
        if (check.target == first_native_host_activation_path) {
            EXPECT_TRUE(check.accepted) << check.reason;
            ++activation_proofs;
        }
    }
    EXPECT_EQ(activation_proofs, 3U);
}

TEST_F(FirstNativeHost, ConflictThenRetryPostsIdenticalBytesWithoutAnotherApproval) {
    hub_->fail_next_activations(1, 409);
    auto conflict = activate();
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().status(), 409);
    // Copied now because the successful retry removes the record; its body is compared with the
    // posted bytes further down.
    const auto stored = pending();
    ASSERT_TRUE(stored);

    auto receipt = activate();
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    const auto bodies = hub_->activation_bodies();
    ASSERT_EQ(bodies.size(), 2U);
    EXPECT_EQ(bodies[1], bodies[0]);
    EXPECT_EQ(read_pending_first_native_host_activation(*stored)->activation_body, bodies[0]);
    EXPECT_EQ(signer_.asked.load(), 1);
    EXPECT_EQ(hub_->challenges_issued(), 1U);
}

TEST_F(FirstNativeHost, RecordLeftForAnotherContextIsReplacedByANewActivation) {
    TestSigner other_key;
    const struct {
        std::string name;
        std::string member;
        std::string value;
        const TestSigner* signer;
    } cases[] = {
        {"another realm", "actorRealm", "realm-other", &signer_},
        {"another signer identity", "signerIdentity", "signer-identity-2", &signer_},
        {"another host key", "", "", &other_key},
    };
    const auto account = client().pending_first_native_lantrove_host_account();
    // The cases share one hub and one store, so each takes its own baseline count and must end
    // with nothing pending for the next.
    for (const auto& c : cases) {
        const auto challenges = hub_->challenges_issued();
        hub_->fail_next_activations(1);
        ASSERT_FALSE(activate()) << c.name;
        ASSERT_TRUE(pending()) << c.name;
        // Two cases rewrite one member of the record so that it no longer fits the caller. The
        // host-key case leaves the record alone and has another signer activate.
        if (!c.member.empty()) {
            auto record = json::Value::parse(*pending());
            record[c.member] = c.value;
            ASSERT_TRUE(store_.set_validated(test::app_id, account,
                                             crypto::SecureBuffer(*json::write_compact(record))));
        }
        auto receipt = client().activate_first_native_lantrove_host(realm, *c.signer,
                                                                    current_instant(), store_);
        ASSERT_TRUE(receipt) << c.name << ": " << receipt.error().to_string();
        EXPECT_FALSE(pending()) << c.name;
        // The failed activation fetched one challenge and the replacement fetched another, hence
        // plus two. Resending the old record would have given plus one.
        EXPECT_EQ(hub_->challenges_issued(), challenges + 2) << c.name;
        // The last body has to name the key in use now, which in the host-key case is not the key
        // the abandoned record was made with.
        const auto body = hub_->activation_bodies().back();
        EXPECT_NE(body.find(c.signer->public_key()), std::string::npos) << c.name;
    }
}

TEST_F(FirstNativeHost, ReceiptIsJudgedByTheRunningClockAfterASlowApproval) {
    // The hub's clock runs 29 s ahead, within its allowance, and the user takes
    // a few seconds: the receipt is more than 30 s after the start but not
    // after the moment it arrives.
    signer_.approval_time = 2500ms;
    hub_->edit_receipts([](json::Value& r) {
        r["registeredAt"] =
            rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(current_instant()) + 29s);
    });
    auto receipt = activate();
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    EXPECT_FALSE(pending());

    // A hub clock beyond the allowance at arrival is still refused.
    signer_.approval_time = 0ms;
    // 32 s on top of a rounded-down second is more than 31 s ahead when the edit runs, so the
    // receipt is still over the 30 s allowance if it arrives within a second.
    hub_->edit_receipts([](json::Value& r) {
        r["registeredAt"] =
            rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(current_instant()) + 32s);
    });
    auto ahead = activate();
    ASSERT_FALSE(ahead);
    EXPECT_EQ(ahead.error().kind(), Kind::InvalidHostActivation);
    EXPECT_TRUE(pending());
}

TEST_F(FirstNativeHost, ApprovalFaultsStoreAndSendNothing) {
    // In the last case approval takes 1.1 s against a lifetime of 1 s, so the challenge expires
    // while the user is being asked. A declined approval has an error kind of its own, apart from
    // the one for a bad signature or a lapsed challenge.
    const struct {
        std::string name;
        TestSigner::Answer answer;
        std::chrono::seconds lifetime;
        std::chrono::milliseconds approval_time;
        Kind kind;
    } cases[] = {
        {"a DER signature", TestSigner::Answer::DerSignature, 120s, 0ms,
         Kind::InvalidHostActivation},
        {"the user declines", TestSigner::Answer::Refuse, 120s, 0ms, Kind::HostPresenceUnavailable},
        {"the challenge lapses during approval", TestSigner::Answer::RawSignature, 1s, 1100ms,
         Kind::InvalidHostActivation},
    };
    for (const auto& c : cases) {
        signer_.answer = c.answer;
        signer_.approval_time = c.approval_time;
        hub_->set_challenge_lifetime(c.lifetime);
        auto result = activate();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), c.kind) << c.name;
        // This also keeps the cases independent, since a leftover record would be resent by the
        // next one without asking the signer.
        EXPECT_FALSE(pending()) << c.name;
    }
    EXPECT_TRUE(hub_->activation_bodies().empty());
}

TEST_F(FirstNativeHost, HubAnswersThatFailTheirChecks) {
    // A challenge beyond the allowed window is refused before the user is asked.
    hub_->set_challenge_lifetime(200s);
    auto far = activate();
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().kind(), Kind::InvalidHostActivation);
    EXPECT_EQ(signer_.asked.load(), 0);

    hub_->set_challenge_lifetime(120s);
    // An unexpected member breaks the reply's contract and gives a different error kind from a
    // well-formed value that fails its check.
    hub_->edit_challenges([](json::Value& c) { c["nonce"] = "extra"; });
    auto extra = activate();
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().kind(), Kind::InvalidActorHubContract);

    // A receipt for another host keeps the pending record.
    hub_->edit_challenges({});
    hub_->edit_receipts([](json::Value& r) { r["hostRef"] = "lantrove-host:someone-else"; });
    auto mismatched = activate();
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().kind(), Kind::InvalidHostActivation);
    EXPECT_TRUE(pending());
}

TEST(FirstNativeHostStorage, UnreadableStoreOrRecordStopsBeforeTheHub) {
    TestSigner signer;
    auto context = test::valid_session().actor_context();
    // There is no proof provider here, as both cases have to end at the storage read, before a
    // request to the hub needs a proof.
    ActorBrokerClient client(*Url::parse("https://127.0.0.1:9/"), context,
                             std::shared_ptr<const DesktopLantroveGatewayProofProvider>{});
    // A failing store passes its own error kind through. A record that cannot be read stops the
    // activation and stays in place, unlike a readable one that belongs to another context, which
    // is replaced.
    const struct {
        std::string name;
        std::expected<std::optional<std::string>, DesktopCoreError> stored;
        Kind kind;
    } cases[] = {
        {"store unavailable", std::unexpected(DesktopCoreError(Kind::GatewayProofUnavailable)),
         Kind::GatewayProofUnavailable},
        {"not a pending record", std::optional<std::string>("{\"contract\":1}"),
         Kind::InvalidHostActivation},
    };
    for (const auto& c : cases) {
        // Set by the remove callback, so the test can tell that the unreadable record was not
        // thrown away.
        bool removed = false;
        PendingActivationStorage storage{
            .read = [&] { return c.stored; },
            .write = [](std::string_view) -> std::expected<void, DesktopCoreError> { return {}; },
            .remove = [&]() -> std::expected<void, DesktopCoreError> {
                removed = true;
                return {};
            },
        };
        auto result = client.activate_first_native_lantrove_host_with_storage(
            realm, signer, current_instant(), storage);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), c.kind) << c.name;
        EXPECT_FALSE(removed) << c.name;
    }
}

TEST(FirstNativeHostChecks, ChallengeWindowIsExactToTheNanosecond) {
    const auto bytes = std::vector<std::uint8_t>(32, 7);
    // The digest is taken over the 32 raw bytes, not over their base64url text.
    FirstNativeLantroveHostChallenge challenge{
        .contract = "corvanthel.lantrove.first-native-host-challenge.v1",
        .challenge_ref = "pnhc_" + std::string(48, 'a'),
        .challenge = encoding::base64_encode(bytes, Base64Alphabet::UrlSafe, Padding::Unpadded),
        .challenge_digest = "sha256:" + encoding::hex_encode_lower(crypto::sha256(bytes)),
        .expires_at = "2026-01-01T00:02:05Z",
    };
    // The window includes its start and excludes its end. It opens 125 s before expiry, here
    // exactly 2026-01-01T00:00:00Z, and one nanosecond sooner is refused; one nanosecond before
    // expiry still passes, but expiry itself does not.
    const auto expires = *canonical_actor_timestamp(challenge.expires_at);
    const struct {
        rfc3339::Instant now;
        bool valid;
    } cases[] = {
        {expires - 125s, true},
        {expires - 125s - rfc3339::Nanoseconds(1), false},
        {expires - rfc3339::Nanoseconds(1), true},
        {expires, false},
    };
    for (const auto& c : cases) {
        // Nine fractional digits in the message, since neighbouring cases differ by a single
        // nanosecond.
        EXPECT_EQ(validate_first_native_lantrove_host_challenge(challenge, c.now).has_value(),
                  c.valid)
            << rfc3339::format_utc(c.now, 9);
    }
    // Each copy differs from the valid challenge in one spelling only. The shape check takes no
    // time, so these are refused whatever the clock says.
    auto padded = challenge;
    padded.challenge += "=";
    auto upper_ref = challenge;
    upper_ref.challenge_ref = "pnhc_" + std::string(48, 'A');
    auto fractional = challenge;
    fractional.expires_at = "2026-01-01T00:02:05.0Z";
    for (const auto& bad : {padded, upper_ref, fractional}) {
        EXPECT_FALSE(validate_first_native_lantrove_host_challenge_shape(bad));
    }
}

TEST(FirstNativeHostChecks, HostPublicKeyText) {
    const TestSigner signer;
    const std::string good = signer.public_key();
    // 65 bytes with a leading 4 have the length and first byte of an uncompressed P-256 point, so
    // only the coordinates, which are not on the curve, give this key away.
    std::vector<std::uint8_t> not_a_point(65, 1);
    not_a_point[0] = 4;
    const std::string off_curve = "p256:x963:" + encoding::base64_encode(not_a_point);
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {good, true},
        {"p256:x963:", false},
        {"p256:x962:" + good.substr(10), false},
        {good.substr(0, good.size() - 1), false},
        {off_curve, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate_first_native_lantrove_host_public_key(c.text), c.valid) << c.text;
    }
}

} // namespace
} // namespace corvanthel

namespace corvanthel {
namespace {

TEST_F(FirstNativeHost, HostStateIsReadBoundedAndRegistrationSendsSortedMembers) {
    json::Value host = unbound_host_state();
    services_.hub_reply("GET", std::string(host_state_path), {.body = host.dump()});
    auto read = client().native_host_state();
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->device_id, "device-0001");

    // One member outside the contract fails the whole read, even with an empty value and the rest
    // unchanged.
    host["revokedAt"] = "";
    services_.hub_reply("GET", std::string(host_state_path), {.body = host.dump()});
    auto extra = client().native_host_state();
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().kind(), Kind::InvalidActorHubContract);

    // The two quotes bring the body to two bytes over the limit.
    services_.hub_reply("GET", std::string(host_state_path),
                        {.body = "\"" + std::string(host_state_reply_limit, 'a') + "\""});
    EXPECT_FALSE(client().native_host_state());

    std::string seen;
    services_.hub_route("POST", std::string(app_instances_path),
                        [&](const testing::RecordedRequest& r) {
                            seen = r.body;
                            return testing::TestReply{.body = R"({"registered":true})"};
                        });
    auto registered = client().register_app_instance("device-0001", "lantrove_host");
    ASSERT_TRUE(registered) << registered.error().to_string();
    EXPECT_EQ((*registered)["registered"], true);
    // Compared as text because parsing would lose the member order, which is the point here: the
    // names must arrive sorted.
    EXPECT_EQ(seen, R"({"appInstanceId":")" + context_.app_instance_id +
                        R"(","deviceId":"device-0001","role":"lantrove_host"})");
}

} // namespace
} // namespace corvanthel

namespace corvanthel {
namespace {

// Host-state reads in flight at once share one request (and its proof) only for the very same
// context and only while no change was sent since the first began; whoever joins still gets
// the answer checked as its own.
TEST_F(FirstNativeHost, OnlyIdenticalHostStateReadsInFlightShareOneRequest) {
    struct Case {
        const char* name;
        bool other_context;
        bool change_between;
        bool change_in_flight;
        // Host-state requests that should reach the hub: 1 if the second read joined the first, 2
        // if it sent its own.
        std::size_t requests;
    };
    const Case cases[] = {
        {"the same context", false, false, false, 1},
        {"another revision of the account space", true, false, false, 2},
        {"a change sent after the first read began", false, true, false, 2},
        {"first read begun while a change is in flight, second read begun after it landed", false,
         false, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::condition_variable moved;
        bool open = false;
        // Starts open unless the case wants the change held back, so in the other cases the POST
        // handler does not wait.
        bool change_open = !c.change_in_flight;
        bool changed = false;
        std::size_t arrived = 0;
        std::size_t posted = 0;
        // The hub names another device once the change is made, so an answer
        // shows whether it was read before or after it.
        services_.hub_route(
            "GET", std::string(host_state_path), [&](const testing::RecordedRequest&) {
                std::unique_lock lock(mutex);
                ++arrived;
                json::Value host = unbound_host_state();
                // Settled before the wait, so an answer shows the state at the time the request
                // arrived, even if a change lands while it is held.
                host["deviceId"] = changed ? "device-0002" : "device-0001";
                moved.notify_all();
                // Holds the read in flight until the test opens the gate. Waiting releases the
                // mutex, so a second read or a change can enter its handler meanwhile.
                moved.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
                return testing::TestReply{.body = host.dump()};
            });
        services_.hub_route(
            "POST", std::string(app_instances_path), [&](const testing::RecordedRequest&) {
                std::unique_lock lock(mutex);
                ++posted;
                moved.notify_all();
                moved.wait_for(lock, std::chrono::seconds(10), [&] { return change_open; });
                changed = true;
                return testing::TestReply{.body = "{}"};
            });
        // Each call below makes a new client, so this object is what the reads have in common. The
        // change goes through it as well, which lets it keep a later read from joining an earlier
        // one.
        auto reads = std::make_shared<ActorHubReadSharing>();
        // The server's list keeps growing from case to case, so only requests from this index on
        // belong to the current one.
        const auto before = services_.hub_server().request_count();
        auto host_state_requests = [&] {
            std::size_t count = 0;
            const auto all = services_.hub_server().requests();
            for (std::size_t i = before; i < all.size(); ++i) {
                count += all[i].path == host_state_path ? 1 : 0;
            }
            return count;
        };
        const auto change = [&] {
            return client().with_shared_reads(reads).register_app_instance("device-0002",
                                                                           "lantrove_host");
        };

        std::future<std::expected<json::Value, DesktopCoreError>> in_flight;
        if (c.change_in_flight) {
            in_flight = std::async(std::launch::async, change);
            // Waits until the hub holds the change, so that the first read surely begins while the
            // change is in flight.
            std::unique_lock lock(mutex);
            ASSERT_TRUE(
                moved.wait_for(lock, std::chrono::seconds(10), [&] { return posted == 1; }));
        }
        auto first = std::async(std::launch::async, [&] {
            return client().with_shared_reads(reads).native_host_state();
        });
        {
            // Once the first read has arrived, its answer is fixed as device-0001 and it stays
            // open, so whatever follows happens during that read.
            std::unique_lock lock(mutex);
            ASSERT_TRUE(
                moved.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 1; }));
        }
        if (c.change_in_flight) {
            {
                // The flag is set under the mutex so that a handler cannot check it, find it false
                // and then miss the notification.
                std::lock_guard lock(mutex);
                change_open = true;
            }
            moved.notify_all();
            // Waits for the change to finish before the second read starts. That read must not
            // join the first, whose answer predates the change.
            ASSERT_TRUE(in_flight.get());
        }
        if (c.change_between) {
            // Runs to its end while the first read is still held at the hub.
            ASSERT_TRUE(change());
        }
        auto context = context_;
        if (c.other_context) {
            ++context.account_space_revision;
        }
        auto second = std::async(std::launch::async, [&] {
            return client(context).with_shared_reads(reads).native_host_state();
        });
        // The second read has either joined the first or sent its own.
        for (int wait = 0; wait < 1000 && reads->joined() == 0 && host_state_requests() < 2;
             ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        moved.notify_all();
        auto got = first.get();
        ASSERT_TRUE(got) << got.error().to_string();
        // Holds in all four cases, since the first read reached the hub before any change was
        // made.
        EXPECT_EQ(got->device_id, "device-0001");
        auto joined = second.get();
        // For the other context only the number of requests matters, so the outcome of its read is
        // not checked.
        if (!c.other_context) {
            ASSERT_TRUE(joined) << joined.error().to_string();
            // After a change the second read must show device-0002; getting device-0001 would mean
            // it was handed the older answer.
            EXPECT_EQ(joined->device_id,
                      c.change_between || c.change_in_flight ? "device-0002" : "device-0001");
        }
        EXPECT_EQ(host_state_requests(), c.requests);
        EXPECT_EQ(reads->joined(), c.requests == 1 ? 1U : 0U);
    }
}

} // namespace
} // namespace corvanthel
