/*
 * Tests the client that sends desktop requests to the hub, against a local HTTPS server. A request
 * has its stored context, path and body checked, gets a proof header from a provider, goes to the
 * hub's origin and has its reply screened before the caller sees it. The fixture pairs the server
 * with a provider that records what it was asked to cover, so a test can tell at which stage a
 * request was refused. The approval calls are covered separately, as they take a reply limit and
 * report fixed texts in place of the hub's own words.
 */
#include "corvanthel/actor_hub/actor_broker_client.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "https_test_server.hpp"
#include "linked_session_fixture.hpp"
#include "scratch_environment.hpp"

namespace corvanthel {
namespace {

using json::Value;
using testing::HttpsTestServer;
using testing::ShapedReply;
using testing::TestReply;
using Kind = DesktopCoreError::Kind;

// Hands out a fixed proof and remembers what it was asked to cover.
class FixedProof final : public DesktopLantroveGatewayProofProvider {
  public:
    explicit FixedProof(std::string proof) : proof_(std::move(proof)) {}
    std::expected<std::string, DesktopCoreError>
    proof_header(std::string_view method, std::string_view path,
                 std::string_view body) const override {
        std::lock_guard lock(mutex_);
        // Joined by single spaces, so an empty body leaves a trailing one, as in `GET /actor/b?x=1
        // `.
        asked_.push_back(std::string(method) + " " + std::string(path) + " " + std::string(body));
        return proof_;
    }
    // This provider has no host key authorization to give, so each such call ends in
    // InvalidHostActivation.
    std::expected<FirstNativeLantroveHostChallengeAuthorization, DesktopCoreError>
    first_native_lantrove_host_challenge_authorization(std::string_view, const ActorAppContext&,
                                                       const FirstNativeLantroveHostKey&,
                                                       rfc3339::Instant) const override {
        return std::unexpected(DesktopCoreError(Kind::InvalidHostActivation));
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    std::string proof_;
    // Mutable because proof_header is const yet has to record its calls. asked() takes the same
    // lock and returns a copy, so a reader never sees the list while it grows.
    mutable std::mutex mutex_;
    mutable std::vector<std::string> asked_;
};

// A JSON string of exactly `size` bytes.
std::string json_of_size(std::size_t size) {
    // The two quotes count towards the size, so 65,536 gives 65,534 letters. `size` must be at
    // least 2, or the unsigned subtraction wraps round.
    return "\"" + std::string(size - 2, 'a') + "\"";
}

class HubClient : public ::testing::Test {
  protected:
    // Trusts the test server's certificate authority and uses the context of a valid session
    // unless the test passes a changed one. Each call builds a new client, but they share proof_,
    // so its record covers them all.
    ActorBrokerClient client(ActorAppContext context = test::valid_session().actor_context()) {
        return ActorBrokerClient(*Url::parse(server_.origin() + "/"), std::move(context), proof_,
                                 {.pem = server_.ca_pem(), .ca_file = {}});
    }

    // For request_encoded, which takes its HTTP client and a ready proof from the caller. It needs
    // the same trust roots as the hub client, or the TLS handshake with the test server fails.
    HttpClient http() const {
        return *client_builder().trust_roots({.pem = server_.ca_pem(), .ca_file = {}}).build();
    }

    HttpsTestServer server_;
    // Shared, so a test can still read the record after a client has been given the provider.
    std::shared_ptr<FixedProof> proof_ = std::make_shared<FixedProof>("proof-value");
};

// A path that URL parsing would rewrite is refused, since the path sent would then differ from the
// one the proof covers. Dot segments are collapsed, even when written as %2e; spaces, quotes,
// braces and non-ASCII bytes are escaped; a backslash turns into a slash and a tab is dropped.
TEST(GatewayPaths, OnlyPathsTheUrlParserKeepsAsTheyAre) {
    // `/actor/` passes with nothing after it while `/actor` does not, so the slash belongs to the
    // required prefix. `//actor/a` is refused because a leading double slash introduces a host.
    const struct {
        std::string path;
        bool valid;
    } cases[] = {
        {"/actor/a", true},
        {"/actor/", true},
        {"/actor", false},
        {"/actor/x?nonce=a%20b&y", true},
        {"/actor/../x", false},
        {"/actor/%2e%2e/x", false},
        {"/actor/.%2E/x", false},
        {"/actor/a b", false},
        {"/actor/a\"b", false},
        {"/actor/a<b", false},
        {"/actor/a`b", false},
        {"/actor/a{b}", false},
        {"/actor/caf\xc3\xa9", false},
        {"/actor/a#b", false},
        {"/actor/a\\b", false},
        {"/actor/a\tb", false},
        {"/other/a", false},
        {"//actor/a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(valid_gateway_request_path(c.path), c.valid);
    }
}

// One spelling per instant: `12:34:56+00:00` means the same moment as `12:34:56Z` but is refused,
// as are a zero fraction, lower-case letters and a month without its leading zero. Second 60 is
// refused too.
TEST(ActorTimestamps, OnlyCanonicalSecondPrecisionUtc) {
    EXPECT_EQ(canonical_actor_timestamp("2026-06-01T12:34:56Z"),
              rfc3339::parse("2026-06-01T12:34:56Z")->instant);
    for (std::string_view text :
         {"2026-06-01T12:34:56.000Z", "2026-06-01T12:34:56+00:00", "2026-6-01T12:34:56Z",
          "2026-06-01t12:34:56Z", "2026-06-01T12:34:60Z", "2026-06-01T12:34:56z"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(canonical_actor_timestamp(text));
    }
}

TEST_F(HubClient, ContextIsCheckedBeforeTheProofIsAsked) {
    using Edit = std::function<void(ActorAppContext&)>;
    // The principal cases sit at the edges: 2 and 129 bytes are refused, while `a:b.` plus 124
    // letters makes 128 and is accepted. A leading hyphen is refused whatever follows it.
    const struct {
        const char* name;
        Edit edit;
        bool valid;
    } cases[] = {
        {"revision 0", [](auto& c) { c.account_space_revision = 0; }, false},
        {"space as_ alone", [](auto& c) { c.account_space_id = "as_"; }, false},
        {"principal of 2 bytes", [](auto& c) { c.principal_id = "ab"; }, false},
        {"principal of 129 bytes", [](auto& c) { c.principal_id = std::string(129, 'a'); }, false},
        {"principal starting with -", [](auto& c) { c.principal_id = "-abc"; }, false},
        {"principal of 128 bytes with : and .",
         [](auto& c) { c.principal_id = "a:b." + std::string(124, 'c'); }, true},
        {"registration", [](auto& c) { c.actor_registration_id = "a b"; }, false},
        {"app instance", [](auto& c) { c.app_instance_id = "x"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = test::valid_session().actor_context();
        c.edit(context);
        // Checks a request without a body, so the context is the one thing that can cause a
        // refusal.
        auto checked = client(context).validate_encoded_request(false, "");
        EXPECT_EQ(checked.has_value(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(checked.error().kind(), Kind::InvalidStoredSession);
            auto sent = client(context).send("GET", "/actor/a");
            EXPECT_EQ(sent.error().kind(), Kind::InvalidStoredSession);
        }
    }
    // The accepted context is validated but not sent, so both records must still be empty after
    // all the cases.
    EXPECT_TRUE(proof_->asked().empty());
    EXPECT_TRUE(server_.requests().empty());
}

// Both limits are inclusive: 65,536 bytes in general and twice that, 131,072, on the replica path;
// one byte more is refused. Text passed without the body flag is refused, and so is an empty text
// passed with it.
TEST_F(HubClient, BodyRulesAndLimits) {
    const std::string replica(replica_prepare_path);
    const struct {
        const char* name;
        bool has_body;
        std::string body;
        std::string path;
        Kind refusal; // when the body is refused
        bool accepted;
    } cases[] = {
        {"65,536 bytes", true, json_of_size(65'536), "/actor/a", {}, true},
        {"65,537 bytes", true, json_of_size(65'537), "/actor/a", Kind::InvalidBrokerActivation,
         false},
        {"131,072 bytes to the replica path", true, json_of_size(131'072), replica, {}, true},
        {"131,073 bytes to the replica path", true, json_of_size(131'073), replica,
         Kind::InvalidBrokerActivation, false},
        {"empty body", true, "", "/actor/a", Kind::InvalidBrokerActivation, false},
        {"bytes without a body", false, "{}", "/actor/a", Kind::InvalidBrokerActivation, false},
        {"not JSON", true, "{", "/actor/a", Kind::InvalidActorHubContract, false},
        {"secret member", true, R"({"a":{"Private_Key":1}})", "/actor/a", Kind::SecretMaterial,
         false},
    };
    server_.reply("POST", "/actor/a", {.body = "{}"});
    server_.reply("POST", replica, {.body = "{}"});
    auto hub = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Uses the encoded form because the body must arrive as exact bytes, including text such
        // as `{` that is not JSON and could not be held in a Value.
        auto response = hub.request_encoded(http(), "POST", c.path, c.body, c.has_body, "proof");
        ASSERT_EQ(response.has_value(), c.accepted);
        if (!response) {
            EXPECT_EQ(response.error().kind(), c.refusal) << response.error().to_string();
        }
    }
}

TEST_F(HubClient, SendsTheProofAndTheBodyExactlyAsCovered) {
    server_.reply("POST", "/actor/a", {.body = R"({"ok":true})"});
    server_.reply("GET", "/actor/b", {.body = "[1]"});
    auto hub = client();
    // A null value still counts as a body: the four bytes `null` go out with a content type. The
    // GET below passes no value and sends neither.
    auto posted = hub.send("POST", "/actor/a", Value(nullptr));
    ASSERT_TRUE(posted) << posted.error().to_string();
    EXPECT_EQ(*posted, Value({{"ok", true}}));
    // The query is part of what the proof covers and of the target sent, although the server's
    // route is registered without it.
    auto got = hub.send("GET", "/actor/b?x=1");
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(proof_->asked(),
              (std::vector<std::string>{"POST /actor/a null", "GET /actor/b?x=1 "}));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, "null");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header(gateway_proof_header), "proof-value");
    EXPECT_EQ(requests[1].target, "/actor/b?x=1");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_FALSE(requests[1].header("content-type").has_value());
}

// Joined to the hub's URL, a double slash or a full URL would replace the host, and a fragment
// would be dropped before sending. Each is refused before the server sees a request.
TEST_F(HubClient, RequestsNeverLeaveTheHubsOrigin) {
    for (std::string_view path : {"//evil.example/actor/a", "https://evil.example/actor/a",
                                  "https://user@127.0.0.1/actor/a", "/actor/a#frag"}) {
        SCOPED_TRACE(path);
        auto sent = client().send("GET", path);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind(), Kind::InvalidBrokerActivation);
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HubClient, RefusalsAndReplyScreening) {
    // The padding of spaces, tabs and line breaks must be gone from the message, which ends in
    // `not here`. The approval read of the same route leaves the hub's text out altogether.
    server_.reply("GET", "/actor/missing", {.status = 404, .body = " \n  not here\t\n"});
    server_.reply("GET", "/actor/secret", {.body = R"({"nested":[{"privateKey":"x"}]})"});
    server_.reply("GET", "/actor/not-json", {.body = "<html>"});
    // Announces one byte more than the limit but delivers a single byte, so the reply can be
    // refused without reading that much.
    server_.shaped("GET", "/actor/huge",
                   ShapedReply{.declared_length = generous_reply_limit + 1, .pieces = {"{"}});
    // 20,000 bytes is more than the 16,384 that the approval read below allows.
    server_.reply("GET", "/actor/busy", {.status = 500, .body = std::string(20'000, 'x')});
    auto hub = client();
    const struct {
        const char* path;
        bool approval;
        std::string text;
    } cases[] = {
        {"/actor/missing", false, "actor-hub rejected the request (404 Not Found): not here"},
        {"/actor/missing", true,
         "actor-hub rejected the request (404 Not Found): Actor rejected the bounded native "
         "approval read"},
        {"/actor/secret", false, "secret-bearing data is forbidden at the desktop broker boundary"},
        {"/actor/huge", false, "runtime returned an invalid or mismatched public contract"},
        // Read before its status is looked at, so the size is what is reported.
        {"/actor/busy", true, "runtime returned an invalid or mismatched public contract"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.approval ? " (approval)" : ""));
        auto reply = c.approval ? hub.send_approval_get(c.path, 16'384) : hub.send("GET", c.path);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().to_string(), c.text);
    }
    auto not_json = hub.send("GET", "/actor/not-json");
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error().kind(), Kind::InvalidActorHubContract);
}

TEST_F(HubClient, ApprovalEnvelopes) {
    server_.reply("POST", "/actor/approve", {.status = 409, .body = "conflict"});
    server_.reply("GET", "/actor/state", {.body = R"({"state":"ready"})"});
    auto hub = client();
    auto state = hub.send_approval_get("/actor/state", 16'384);
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ((*state)["state"], "ready");
    // The error keeps the status 409 but not the word `conflict` from the reply; the fixed text
    // differs from the one for reads.
    auto posted = hub.send_approval_post("/actor/approve", Value{{"a", 1}}, 65'536);
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().to_string(),
              "actor-hub rejected the request (409 Conflict): Actor rejected the bounded native "
              "approval mutation");
    // A bad path is reported as InvalidSigningIntent here, where an ordinary send reports
    // InvalidBrokerActivation.
    auto dotted = hub.send_approval_get("/actor/../state", 16'384);
    ASSERT_FALSE(dotted);
    EXPECT_EQ(dotted.error().kind(), Kind::InvalidSigningIntent);

    // A proof of whitespace alone counts as none, even though the provider returned a value and
    // not an error.
    auto blank = std::make_shared<FixedProof>(" \t ");
    ActorBrokerClient blank_hub(*Url::parse(server_.origin()),
                                test::valid_session().actor_context(), blank,
                                {.pem = server_.ca_pem(), .ca_file = {}});
    auto unproven = blank_hub.send_approval_get("/actor/state", 16'384);
    ASSERT_FALSE(unproven);
    EXPECT_EQ(unproven.error().kind(), Kind::GatewayProofUnavailable);
}

// The extra trust file named at start-up may be gone by the next refresh: every
// request then fails with the hub's request text instead of ending the process.
TEST_F(HubClient, ClientThatCannotBeBuiltFailsEachRequest) {
    testing::TempDir dir;
    testing::EnvGuard env;
    // The directory exists but the file was never created, so loading the certificate fails.
    env.set(std::string(extra_trust_ca_variable), (dir.path() / "gone.pem").string());
    server_.reply("GET", "/actor/state", {.body = "{}"});
    // Default trust roots name no certificate, so the environment variable comes into play.
    // Construction still succeeds, and the failure is reported by each request.
    ActorBrokerClient hub(*Url::parse(server_.origin() + "/"),
                          test::valid_session().actor_context(), proof_, TrustRoots{});
    const std::string expected =
        "actor-hub request failed: CORVANTHEL_TRUST_CA_FILE names no readable PEM certificate";
    auto sent = hub.send("GET", "/actor/state");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().to_string(), expected);
    auto approval = hub.send_approval_get("/actor/state", 16'384);
    ASSERT_FALSE(approval);
    EXPECT_EQ(approval.error().to_string(), expected);
    EXPECT_TRUE(server_.requests().empty());
}

} // namespace
} // namespace corvanthel
