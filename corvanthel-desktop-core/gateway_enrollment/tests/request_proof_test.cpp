/*
 * Exercises the proof header that lets a linked desktop installation call the hub, from the signed
 * text up to the first-host challenge. The fixture links an installation against local services.
 * That fills an in-memory store, and each test then loads a proof provider from the store. The
 * provider asks the auth server for a proof bound to method, path and body, and turns the answer
 * into a header that the local hub checks. Several tests script the auth server's replies or a
 * presence provider, so the order in which replies, alterations and refusals are set before a call
 * decides what that call sees.
 */
#include "corvanthel/gateway_enrollment/request_proof.hpp"

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/gateway_enrollment/device_native.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "linked_session_fixture.hpp"
#include "presence_assertions.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"

namespace corvanthel {
namespace {

using encoding::Base64Alphabet;
using encoding::Padding;
using json::Value;
using testing::ShapedReply;
using Kind = DesktopCoreError::Kind;

// The text is a contract line followed by the six fields in fixed order, and the last field ends
// in a line feed too. Since line breaks are the only separators, a path such as "a\nb" would add
// an eighth line and shift the fields after it, so a line feed or carriage return is refused
// instead of escaped.
TEST(GatewayRequestText, SevenLinesEachEndedByALineFeed) {
    auto text = gateway_request_text({.method = "GET",
                                      .path = "/actor/a?b=1",
                                      .body_digest = sha256_reference(""),
                                      .nonce = "lantrove-desktop-n",
                                      .app_instance_id = "inst-1",
                                      .public_key = "p256:x963:KEY"});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "corvanthel.lantrove-gateway-request.v1\nGET\n/actor/a?b=1\n"
                     "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
                     "lantrove-desktop-n\ninst-1\np256:x963:KEY\n");
    for (std::string_view bad : {"a\nb", "a\rb"}) {
        auto refused = gateway_request_text({.method = "GET",
                                             .path = bad,
                                             .body_digest = "d",
                                             .nonce = "n",
                                             .app_instance_id = "i",
                                             .public_key = "k"});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), Kind::GatewayProofUnavailable);
    }
}

// An installation linked by the device-native road against the local services.
class RequestProofs : public ::testing::Test {
  protected:
    // Order matters: HOME points at the scratch directory before the enrollment is created, and
    // the enrollment must exist before the session can be bootstrapped from it. Both leave their
    // results in store_, which is where provider() finds them later. The ASSERT lines stop a test
    // from running on a half-linked installation.
    void SetUp() override {
        env_.set("HOME", home_.path());
        auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
            store_, test::app_id, test::instance_id, services_.trust());
        ASSERT_TRUE(enrollment);
        auto linked = bootstrap_device_native_session(
            *enrollment,
            {services_.auth_url(),
             services_.hub_url(),
             VerifiedApplicationIdentity{std::string(host_platform_word), std::string(test::app_id),
                                         "signer-identity-1"},
             {"home"}});
        ASSERT_TRUE(linked) << linked.error().to_string();
        session_ = *linked;
    }

    // Loads afresh from store_ on each call, so a test can change the store between two calls and
    // see the effect. The result may be an error, which callers have to check before using it.
    std::expected<VidudovuDesktopLantroveGatewayProofProvider, DesktopCoreError> provider() const {
        return VidudovuDesktopLantroveGatewayProofProvider::load_from_store(
            services_.auth_url(), test::app_id, test::instance_id, store_, services_.trust());
    }

    // Reverses the header encoding, which is compact JSON in URL-safe base64 without padding. It
    // is meant for headers already known to be present, because the decoded bytes and the parsed
    // value are dereferenced directly.
    static Value decoded(const std::string& header) {
        auto bytes = encoding::base64_decode(header, Base64Alphabet::UrlSafe, Padding::Unpadded);
        EXPECT_TRUE(bytes);
        return *json::parse(std::string(bytes->begin(), bytes->end()));
    }

    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::LocalRemoteServices services_;
    // The enrollment, the bootstrap and the providers share this one store. Replacing it after
    // SetUp would separate a provider from the key and session it has to load.
    CredentialStore store_ = CredentialStore::in_memory();
    DesktopLinkedSession session_;
};

TEST_F(RequestProofs, HubRequestsCarryProofsTheHubAccepts) {
    // Replies are registered under the bare path. The state request below adds "?fresh=1" and
    // still gets its reply, while the proof covers the target with its query.
    services_.hub_reply("POST", "/actor/desktop/lantrove/app-instances",
                        {.body = R"({"registered":true})"});
    services_.hub_reply("GET", "/actor/desktop/lantrove/signing-intents/host-state",
                        {.body = R"({"state":"ready"})"});
    auto loaded = provider();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // Held through a shared pointer because the hub client and the direct proof_header call
    // further down use the same provider.
    auto shared = std::make_shared<VidudovuDesktopLantroveGatewayProofProvider>(std::move(*loaded));
    ActorBrokerClient hub(Url(*Url::parse(session_.actor_base_url)), session_.actor_context(),
                          shared, services_.trust());
    auto registered =
        hub.send("POST", "/actor/desktop/lantrove/app-instances", Value{{"appInstanceId", "x"}});
    ASSERT_TRUE(registered) << registered.error().to_string();
    EXPECT_EQ(*registered, Value({{"registered", true}}));
    auto state =
        hub.send_approval_get("/actor/desktop/lantrove/signing-intents/host-state?fresh=1", 16'384);
    ASSERT_TRUE(state) << state.error().to_string();

    // A proof bound to one request is refused for any other, and used only once.
    auto proof = shared->proof_header("POST", "/actor/desktop/lantrove/app-instances", "{}");
    ASSERT_TRUE(proof);
    // The mismatches are tried first on purpose: a refused check does not use the proof up, so the
    // same header is still accepted once afterwards. Moving the accepted check to the front would
    // turn the later answers into a test of replay.
    EXPECT_EQ(services_.check_proof(*proof, "POST", "/actor/desktop/lantrove/app-instances", "[]"),
              "body_mismatch");
    EXPECT_EQ(services_.check_proof(*proof, "PUT", "/actor/desktop/lantrove/app-instances", "{}"),
              "method_mismatch");
    EXPECT_EQ(services_.check_proof(*proof, "POST", "/actor/desktop/lantrove/other", "{}"),
              "path_mismatch");
    EXPECT_EQ(services_.check_proof(*proof, "POST", "/actor/desktop/lantrove/app-instances", "{}"),
              "");
    EXPECT_EQ(services_.check_proof(*proof, "POST", "/actor/desktop/lantrove/app-instances", "{}"),
              "replayed");
    const auto checks = services_.hub_proof_checks();
    // Guards the two index accesses below. Entries are in the order of sending, so index 0 is the
    // registration and index 1 the state request, whose recorded target keeps the query.
    ASSERT_GE(checks.size(), 2u);
    EXPECT_TRUE(checks[0].accepted);
    EXPECT_EQ(checks[1].target, "/actor/desktop/lantrove/signing-intents/host-state?fresh=1");
    EXPECT_TRUE(checks[1].accepted);
}

TEST_F(RequestProofs, EachProofHasItsOwnNonce) {
    auto p = provider();
    ASSERT_TRUE(p);
    // Both calls have identical method, path and body, so a provider that reused an earlier proof
    // would give equal nonces and only one issued proof. The empty body is still digested, as the
    // SHA-256 of zero bytes, and not left out.
    auto a = p->proof_header("GET", "/actor/a", "");
    auto b = p->proof_header("GET", "/actor/a", "");
    ASSERT_TRUE(a && b);
    EXPECT_NE(decoded(*a)["nonce"], decoded(*b)["nonce"]);
    EXPECT_EQ(decoded(*a)["requestBodySha256"], sha256_reference(""));
    EXPECT_EQ(services_.proofs_issued(), 2u);
}

TEST_F(RequestProofs, PathAndAssertionRulesRefuseBeforeSending) {
    auto p = provider();
    ASSERT_TRUE(p);
    // Counted after the provider is loaded, so that only requests made by the refused calls could
    // change the number. An unchanged count shows that the refusals happen locally, before the
    // auth server is contacted.
    const std::size_t before = services_.auth_server().requests().size();
    // Carries only the digest of "{}", and the bound call below accepts it, so this method does
    // not ask for a realm or an expiry in the assertion. Those are judged on the challenge
    // authorization route.
    const Value assertion = {{"requestBodySha256", sha256_reference("{}")}};
    const struct {
        const char* name;
        std::string path;
        std::optional<Value> assertion;
        Kind kind;
    } cases[] = {
        {"challenges without an assertion", std::string(first_native_host_challenge_path),
         std::nullopt, Kind::GatewayProofUnavailable},
        {"assertion on another path", "/actor/a", assertion, Kind::GatewayProofUnavailable},
        {"dot segment", "/actor/../a", std::nullopt, Kind::GatewayProofUnavailable},
        {"assertion for other bytes", std::string(first_native_host_challenge_path),
         Value{{"requestBodySha256", sha256_reference("[]")}}, Kind::InvalidHostActivation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto proof = p->proof_header_with_presence_assertion("POST", c.path, "{}", c.assertion);
        ASSERT_FALSE(proof);
        EXPECT_EQ(proof.error().kind(), c.kind);
    }
    EXPECT_EQ(services_.auth_server().requests().size(), before);
    auto bound = p->proof_header_with_presence_assertion(
        "POST", std::string(first_native_host_challenge_path), "{}", assertion);
    ASSERT_TRUE(bound) << bound.error().to_string();
    const auto sent = services_.auth_server().requests().back();
    // The assertion travels to the auth server unchanged, as one member of the proof request.
    EXPECT_EQ((*json::parse(sent.body))["firstNativeLantroveHostUserPresenceAssertion"], assertion);
}

TEST_F(RequestProofs, ProofAnswerEdges) {
    auto p = provider();
    ASSERT_TRUE(p);
    const std::string proof_path(desktop_proof_path);
    const struct {
        const char* name;
        std::string body;
        std::optional<std::string> proof_json; // the header's content, when accepted
    } cases[] = {
        {"members re-sorted", R"({"success":true,"proof":{"b":1,"a":{"d":2,"c":3}}})",
         R"({"a":{"c":3,"d":2},"b":1})"},
        {"empty proof", R"({"success":true,"proof":{}})", std::nullopt},
        {"success as text", R"({"success":"true","proof":{"a":1}})", std::nullopt},
        {"no success", R"({"proof":{"a":1}})", std::nullopt},
        {"proof as array", R"({"success":true,"proof":[1]})", std::nullopt},
        {"proof of 32,769 bytes",
         R"({"success":true,"proof":{"a":")" + std::string(32'761, 'x') + R"("}})", std::nullopt},
        {"proof of 32,768 bytes",
         R"({"success":true,"proof":{"a":")" + std::string(32'760, 'x') + R"("}})",
         R"({"a":")" + std::string(32'760, 'x') + R"("})"},
        {"answer of exactly 65,536 bytes",
         R"({"pad":")" + std::string(65'536 - 41, 'x') + R"(","proof":{"a":1},"success":true})",
         R"({"a":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services_.auth_server().reply("POST", proof_path, {.body = c.body});
        auto proof = p->proof_header("GET", "/actor/a", "");
        // An ASSERT, because the branch below dereferences proof_json whenever a proof came back.
        ASSERT_EQ(proof.has_value(), c.proof_json.has_value());
        if (proof) {
            // The provider writes the proof out again with members sorted at each level before
            // encoding it, so the header does not depend on the order the server used.
            EXPECT_EQ(*proof, encoding::base64_encode(*c.proof_json, Base64Alphabet::UrlSafe,
                                                      Padding::Unpadded));
        } else {
            EXPECT_EQ(proof.error().kind(), Kind::GatewayProofUnavailable);
        }
    }

    // Text that is not JSON is reported as a broken contract, unlike the well-formed but unusable
    // answers in the table, which count as an unavailable proof.
    services_.auth_server().reply("POST", proof_path, {.body = "not json"});
    EXPECT_EQ(p->proof_header("GET", "/actor/a", "").error().kind(), Kind::InvalidActorHubContract);
    services_.auth_server().reply("POST", proof_path,
                                  {.status = 401, .body = "token expired at 12:00"});
    // The message is built from the status and a fixed sentence; the server's own body text does
    // not appear in it.
    EXPECT_EQ(p->proof_header("GET", "/actor/a", "").error().to_string(),
              "actor-hub rejected the request (401 Unauthorized): Vidudovu rejected the "
              "request-bound desktop application proof");
    // Declares one byte more than the largest accepted answer but sends a single byte, so the
    // refusal cannot come from counting an oversized body as it arrives.
    services_.auth_server().shaped("POST", proof_path,
                                   ShapedReply{.declared_length = 65'537, .pieces = {"{"}});
    EXPECT_EQ(p->proof_header("GET", "/actor/a", "").error().kind(), Kind::InvalidRuntimeContract);
}

TEST_F(RequestProofs, ProviderNeedsALiveSessionAndTheStoredKey) {
    EXPECT_TRUE(provider());
    // The last argument replaces the current time, which lets the stored session be seen as
    // expired without altering it.
    auto expired = VidudovuDesktopLantroveGatewayProofProvider::load_from_store(
        services_.auth_url(), test::app_id, test::instance_id, store_, services_.trust(),
        rfc3339::parse("2999-01-01T00:00:00Z")->instant);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().kind(), Kind::GatewayProofUnavailable);
    auto other = VidudovuDesktopLantroveGatewayProofProvider::load_from_store(
        services_.auth_url(), test::app_id, "other-instance", store_, services_.trust());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), Kind::GatewayProofUnavailable);
    // Done last because it changes the store for good: the session stays but its gateway key is
    // gone, and a session alone does not yield a provider.
    ASSERT_TRUE(store_.remove(test::app_id, gateway_key_account(test::instance_id)));
    auto keyless = provider();
    ASSERT_FALSE(keyless);
    EXPECT_EQ(keyless.error().kind(), Kind::GatewayProofUnavailable);
}

// Stands in for the account service: answers each presence request with a
// signed assertion over the challenge request built from it, or with a fixed refusal.
class ScriptedPresence final : public FirstNativeLantroveHostPresenceAssertionProvider {
  public:
    std::expected<Value, DesktopCoreError>
    assertion(const FirstNativeLantroveHostPresenceRequest& request) const override {
        // Recorded before the refusal is considered, so refused requests count as asked. The
        // alteration is applied before signing, so an altered assertion still has a valid
        // signature and can only be refused for its content. It is issued at the fixed test time
        // whatever time the caller passes.
        asked.push_back(request);
        if (refusal) {
            return std::unexpected(*refusal);
        }
        return issuer.issue(request, {.issued_at = test::test_now(), .before_signing = bend});
    }
    testing::PresenceAssertionIssuer issuer;
    // Mutable because assertion() is const in the interface.
    mutable std::vector<FirstNativeLantroveHostPresenceRequest> asked;
    std::optional<DesktopCoreError> refusal;
    std::function<void(Value&)> bend;
};

TEST_F(RequestProofs, FirstNativeHostChallengeIsBoundToPresenceAndItsBytes) {
    const FirstNativeLantroveHostKey host_key{"P-256", "lantrove_vault", "p256:x963:HOST", true};
    auto context = session_.actor_context();
    auto bare = provider();
    ASSERT_TRUE(bare);
    auto missing = bare->first_native_lantrove_host_challenge_authorization(
        "realm-1", context, host_key, test::test_now());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "first native Lantrove host user presence is "
              "unavailable: lantrove_host_presence_enrollment_unavailable");

    auto presence = std::make_shared<ScriptedPresence>();
    // Consumes the bare provider, so only p may be used from here on. The test keeps its own
    // pointer to the presence object and changes its behaviour between calls.
    auto p = std::move(*bare).with_first_native_lantrove_host_presence_provider(presence);
    auto other_signer = context;
    other_signer.signer_identity = "someone-else";
    auto refused = p.first_native_lantrove_host_challenge_authorization("realm-1", other_signer,
                                                                        host_key, test::test_now());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::InvalidHostActivation);
    // A signer identity that differs from the linked one is refused before the user's presence is
    // requested.
    EXPECT_TRUE(presence->asked.empty());

    // A signed assertion for other request bytes, or for another realm, is not used.
    for (auto bend : std::vector<std::function<void(Value&)>>{
             [](Value& a) { a["requestBodySha256"] = sha256_reference("other bytes"); },
             [](Value& a) { a["actorRealm"] = "realm-2"; }}) {
        presence->bend = bend;
        auto unbound = p.first_native_lantrove_host_challenge_authorization(
            "realm-1", context, host_key, test::test_now());
        ASSERT_FALSE(unbound);
        EXPECT_EQ(unbound.error().kind(), Kind::InvalidHostActivation);
    }
    // Cleared so that the late case is refused for its time alone: the assertion is issued at the
    // test time and judged 121 seconds later.
    presence->bend = nullptr;
    // An assertion that has run out by the time the provider judges it.
    auto late = p.first_native_lantrove_host_challenge_authorization(
        "realm-1", context, host_key, test::test_now() + std::chrono::seconds(121));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), Kind::InvalidHostActivation);
    presence->refusal = DesktopCoreError::host_presence_unavailable("user_cancelled");
    auto cancelled = p.first_native_lantrove_host_challenge_authorization(
        "realm-1", context, host_key, test::test_now());
    ASSERT_FALSE(cancelled);
    // Compares the whole error, not just its kind, since the presence provider's refusal has to
    // reach the caller unchanged.
    EXPECT_EQ(cancelled.error(), *presence->refusal);
    presence->refusal.reset();

    auto authorized = p.first_native_lantrove_host_challenge_authorization(
        "realm-1", context, host_key, test::test_now());
    ASSERT_TRUE(authorized) << authorized.error().to_string();
    // The earlier calls left entries too, so the request belonging to the successful call is the
    // last one.
    const auto& asked = presence->asked.back();
    EXPECT_EQ(asked.installation_public_key, p.public_key());
    EXPECT_EQ(asked.host_key, host_key);
    EXPECT_EQ(asked.actor_realm, "realm-1");
    // Members are in sorted order, and the proof covers these exact bytes. A caller must send
    // request_body as it is, because writing the JSON again could change the digest.
    EXPECT_TRUE(authorized->request_body.starts_with(
        R"({"activationIntent":"activate_exact_principal_first_native_host","contract":)"));
    // The hub accepts the proof for exactly those bytes.
    EXPECT_EQ(services_.check_proof(authorized->proof_header, "POST",
                                    first_native_host_challenge_path, authorized->request_body),
              "");
}

} // namespace
} // namespace corvanthel
