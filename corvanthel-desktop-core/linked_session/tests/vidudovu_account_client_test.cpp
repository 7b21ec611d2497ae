/*
 * Runs the account client against a local HTTPS server and checks what it accepts from the
 * credential store, what it puts on the wire and how it sorts answers into error kinds. A typical
 * test scripts replies on the server, stores a credential, loads the client from that store and
 * sends. The server's request list then shows what really arrived; an empty list proves that a
 * refusal came before any traffic. Store and server belong to the fixture, so each test starts
 * with fresh ones, and a credential has to be stored before a load can succeed.
 */
#include "corvanthel/linked_session/vidudovu_account_client.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

#include <gtest/gtest.h>

#include "https_test_server.hpp"
#include "linked_session_fixture.hpp"

namespace corvanthel {
namespace {

using json::Value;
using Kind = DesktopCoreError::Kind;
using test::attestation_for;
using test::test_token;
using test::valid_session;
using test::verified_identity;
using testing::HttpsTestServer;
using testing::ShapedReply;
using testing::TestReply;

// The fake auth host and a store holding this install's credential.
class AccountClient : public ::testing::Test {
  protected:
    // Files the credential under the account name derived from the session's app_instance_id. The
    // assertions need a void function, and a failed one leaves only this helper, not the calling
    // test.
    void store_credential(const DesktopLinkedSession& session,
                          std::optional<std::string> attestation = attestation_for(test_token())) {
        // An attestation of std::nullopt builds a credential without routing data, which
        // NoRoutingHeaderWithoutAttestation relies on.
        auto built = DesktopInstalledSessionCredential::new_with_routing(test_token(), attestation,
                                                                         session, test::test_now());
        ASSERT_TRUE(built) << built.error().to_string();
        auto text = built->serialize();
        ASSERT_TRUE(text);
        ASSERT_TRUE(store_.set_validated(
            test::app_id, linked_session_account(session.app_instance_id), std::move(*text)));
    }

    [[nodiscard]] Url base() const { return *Url::parse(server_.origin()); }

    // Stores nothing itself, so a test can load from an empty store or ask for a session other
    // than the stored one. The result is handed back unchecked because several tests expect a
    // refusal.
    std::expected<DesktopVidudovuAccountClient, DesktopCoreError>
    load(const DesktopLinkedSession& session = valid_session()) {
        return DesktopVidudovuAccountClient::load_from_store(
            base(), session, verified_identity(), store_, {.pem = server_.ca_pem(), .ca_file = {}},
            test::test_now());
    }

    // The usual path for tests that are not about loading. It returns a value, so it has to use
    // EXPECT_TRUE: the ASSERT macros return void on failure.
    DesktopVidudovuAccountClient client() {
        store_credential(valid_session());
        auto loaded = load();
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().to_string());
        return std::move(*loaded);
    }

    HttpsTestServer server_;
    CredentialStore store_ = CredentialStore::in_memory();
};

// Takes anything shaped like std::expected whose error has a kind(). The ASSERT_FALSE comes first
// because reading error() on a successful result is undefined.
void expect_client_kind(const auto& result, Kind kind) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), kind) << result.error().to_string();
}

TEST_F(AccountClient, LoadRefusesWithoutTheCallersExactSession) {
    // An empty store gives ActorAccountRequired, which tells "no account here" apart from a
    // credential that is present but does not fit.
    expect_client_kind(load(), Kind::ActorAccountRequired);

    store_credential(valid_session());
    // The copy keeps its app_instance_id, so the stored entry is still found and the refusal comes
    // from comparing the session's content.
    DesktopLinkedSession outdated = valid_session();
    outdated.account_space_revision = 6;
    expect_client_kind(load(outdated), Kind::InvalidStoredSession);
    DesktopLinkedSession reordered = valid_session();
    reordered.runtime_families = {"svm", "evm"};
    expect_client_kind(load(reordered), Kind::InvalidStoredSession);

    // Here the session matches and only the caller's signer differs. The empty trust settings do
    // not matter, since loading stops before any connection.
    VerifiedApplicationIdentity other = verified_identity();
    other.signer_identity = "team.other";
    expect_client_kind(DesktopVidudovuAccountClient::load_from_store(base(), valid_session(), other,
                                                                     store_, {}, test::test_now()),
                       Kind::InvalidStoredSession);
    // Only the clock has moved. The expected kind is the one for an empty store, so a credential
    // that is too old counts as no account rather than as a damaged one.
    expect_client_kind(DesktopVidudovuAccountClient::load_from_store(
                           base(), valid_session(), verified_identity(), store_, {},
                           rfc3339::parse("2100-01-01T00:00:00Z")->instant),
                       Kind::ActorAccountRequired);

    // Replaces the good entry with text that is valid JSON but lacks the credential's members.
    ASSERT_TRUE(store_.set_validated(test::app_id, linked_session_account(test::instance_id),
                                     crypto::SecureBuffer(std::string_view("{}"))));
    expect_client_kind(load(), Kind::InvalidStoredSession);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AccountClient, SendsTokenIdentityAndRoutingHeaders) {
    server_.reply("GET", std::string(persona_path), {.body = R"({"ok":true})"});
    auto c = client();
    auto answer = c.send(AccountApiMethod::Get, persona_path);
    ASSERT_TRUE(answer) << answer.error().to_string();
    // The extra parentheses keep the preprocessor from splitting the braced value at its commas.
    EXPECT_EQ(*answer, (Value{{"ok", true}}));

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + test_token());
    EXPECT_EQ(r.header("x-corvanthel-device-id"), "device-1");
    EXPECT_EQ(r.header("x-corvanthel-principal-id"), "principal-1");
    EXPECT_EQ(r.header("x-corvanthel-actor-registration-id"), "actor-reg-1");
    // The attestation travels as unpadded URL-safe base64, so '+', '/' and '=' cannot occur in the
    // header value.
    EXPECT_EQ(r.header("X-Corvanthel-Native-Authority-Routing"),
              encoding::base64_encode(attestation_for(test_token()),
                                      encoding::Base64Alphabet::UrlSafe,
                                      encoding::Padding::Unpadded));
    EXPECT_FALSE(r.header("Content-Type"));
    EXPECT_TRUE(r.body.empty());
}

TEST_F(AccountClient, NoRoutingHeaderWithoutAttestation) {
    server_.reply("GET", std::string(persona_path), {.body = "{}"});
    // Without an attestation the header has to be absent altogether, not sent with an empty value.
    store_credential(valid_session(), std::nullopt);
    auto c = load();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(AccountApiMethod::Get, persona_path));
    EXPECT_FALSE(server_.requests().at(0).header("X-Corvanthel-Native-Authority-Routing"));
}

TEST_F(AccountClient, BodyIsCompactJsonAndBodilessPostHasNoContentType) {
    server_.reply("PUT", std::string(persona_path), {.body = "{}"});
    server_.reply("POST", std::string(persona_path), {.body = "{}"});
    auto c = client();
    ASSERT_TRUE(c.send(AccountApiMethod::Put, persona_path, Value{{"personaId", "p-1"}, {"b", 2}}));
    ASSERT_TRUE(c.send(AccountApiMethod::Post, persona_path));
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "PUT");
    // The members went in as personaId, then b, and are expected back in sorted order without
    // spaces, so the body does not depend on how the caller built the value.
    EXPECT_EQ(requests[0].body, R"({"b":2,"personaId":"p-1"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_TRUE(requests[1].body.empty());
    EXPECT_FALSE(requests[1].header("Content-Type"));
}

TEST_F(AccountClient, AnswerBoundIs16384Bytes) {
    const std::string head = R"({"a":1})";
    // The head is 7 bytes, so 16377 spaces bring the body to exactly 16384. Trailing blanks are
    // legal JSON, which lets the answer at the limit still parse as {"a":1}.
    const std::string exact = head + std::string(16384 - head.size(), ' ');
    server_.reply("GET", "/api/account/exact", {.body = exact});
    server_.reply("GET", "/api/account/over", {.body = exact + " "});
    // The bound goes before the status: an oversized 500 is expected as InvalidRuntimeContract,
    // not as RuntimeRejected.
    server_.reply("GET", "/api/account/over-error", {.status = 500, .body = exact + " "});
    // The first piece fills the bound exactly and the second adds one byte, so the limit has to
    // hold across the pieces and not just for each one.
    server_.shaped("GET", "/api/account/over-chunked", ShapedReply{.pieces = {exact, " "}});
    auto c = client();
    auto ok = c.send(AccountApiMethod::Get, "/api/account/exact");
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(*ok, (Value{{"a", 1}}));
    for (const char* path :
         {"/api/account/over", "/api/account/over-error", "/api/account/over-chunked"}) {
        SCOPED_TRACE(path);
        auto refused = c.send(AccountApiMethod::Get, path);
        expect_client_kind(refused, Kind::InvalidRuntimeContract);
        EXPECT_EQ(refused.error().to_string(),
                  "runtime returned an invalid or mismatched public contract");
    }
}

TEST_F(AccountClient, ErrorStatusCarriesTrimmedText) {
    server_.reply("GET", "/api/account/missing", {.status = 404, .body = "  no such thing \r\n"});
    // The byte 0xFF never occurs in valid UTF-8. The client is expected to put U+FFFD, the bytes
    // EF BF BD, in its place and keep the rest of the text.
    server_.reply("GET", "/api/account/bad-bytes", {.status = 400, .body = "bad \xFF here\n"});
    auto c = client();
    auto missing = c.send(AccountApiMethod::Get, "/api/account/missing");
    expect_client_kind(missing, Kind::RuntimeRejected);
    EXPECT_EQ(missing.error().to_string(),
              "runtime rejected the request (404 Not Found): no such thing");
    auto bad = c.send(AccountApiMethod::Get, "/api/account/bad-bytes");
    expect_client_kind(bad, Kind::RuntimeRejected);
    EXPECT_EQ(bad.error().detail(), "bad \xEF\xBF\xBD here");
}

TEST_F(AccountClient, RedirectIsNotFollowed) {
    server_.reply("GET", "/api/account/moved",
                  {.status = 302, .headers = {{"Location", "/api/account/target"}}, .body = ""});
    // The target would answer with a good body, so a client that followed the redirect would
    // succeed and leave two requests on the server instead of one.
    server_.reply("GET", "/api/account/target", {.body = "{}"});
    auto c = client();
    auto moved = c.send(AccountApiMethod::Get, "/api/account/moved");
    expect_client_kind(moved, Kind::RuntimeRejected);
    EXPECT_EQ(moved.error().status(), 302);
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(AccountClient, AnswerShapeAndSecretScreening) {
    // An empty body with a success status is not JSON, so it counts as a broken contract and not
    // as an empty answer.
    server_.reply("GET", "/api/account/empty", {.body = ""});
    // The forbidden member sits inside an object within an array within the top object, so the
    // screening has to walk the whole answer.
    server_.reply("GET", "/api/account/secret",
                  {.body = R"({"items":[{"nested":{"access_token":"x"}}]})"});
    // A repeated member is refused instead of letting one of the two values win.
    server_.reply("GET", "/api/account/repeated", {.body = R"({"a":1,"a":2})"});
    auto c = client();
    auto empty = c.send(AccountApiMethod::Get, "/api/account/empty");
    expect_client_kind(empty, Kind::InvalidActorHubContract);
    EXPECT_TRUE(
        empty.error().to_string().starts_with("actor-hub returned an invalid public contract: "));
    expect_client_kind(c.send(AccountApiMethod::Get, "/api/account/secret"), Kind::SecretMaterial);
    expect_client_kind(c.send(AccountApiMethod::Get, "/api/account/repeated"),
                       Kind::InvalidActorHubContract);
}

TEST_F(AccountClient, RefusalsBeforeSending) {
    auto c = client();
    // Outgoing bodies are screened like answers, and the error text names neither the member nor
    // its value.
    auto secret = c.send(AccountApiMethod::Post, persona_path, Value{{"privateKey", "k"}});
    expect_client_kind(secret, Kind::SecretMaterial);
    EXPECT_EQ(secret.error().to_string(),
              "secret-bearing data is forbidden at the desktop broker boundary");
    expect_client_kind(
        c.send(AccountApiMethod::Get, "https://elsewhere.example/api/account/persona"),
        Kind::InvalidRuntimeContract);
    // A reference starting with two slashes keeps the scheme but names a new host, so testing for
    // a leading slash alone would let the token go elsewhere.
    expect_client_kind(c.send(AccountApiMethod::Get, "//elsewhere.example/x"),
                       Kind::InvalidRuntimeContract);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AccountClient, UnsendableHeaderValueIsTransportError) {
    DesktopLinkedSession session = valid_session();
    // CR LF ends a header line, so this value would add a header of its own. Credential and caller
    // share the same session, so loading succeeds and the refusal has to come from send.
    session.device_id = "device\r\nX-Injected: 1";
    store_credential(session);
    auto c = load(session);
    ASSERT_TRUE(c);
    auto result = c->send(AccountApiMethod::Get, persona_path);
    expect_client_kind(result, Kind::ActorHubRequestFailed);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AccountClient, ConnectionFailureIsTransportError) {
    store_credential(valid_session());
    // Port 1 of the loopback address: nothing listens there.
    auto c = DesktopVidudovuAccountClient::load_from_store(
        *Url::parse("https://127.0.0.1:1"), valid_session(), verified_identity(), store_,
        {.pem = server_.ca_pem(), .ca_file = {}}, test::test_now());
    // Loading reads only the store and opens no connection, so an unreachable host shows up at the
    // first send.
    ASSERT_TRUE(c);
    auto result = c->send(AccountApiMethod::Get, persona_path);
    expect_client_kind(result, Kind::ActorHubRequestFailed);
    EXPECT_TRUE(result.error().to_string().starts_with("actor-hub request failed: "));
}

// Builds a complete answer with the four expected members. The expiry lies in the past on purpose:
// the client checks that it is a timestamp, not that it is still ahead.
Value handoff(std::string url) {
    return Value{{"contract", "corvanthel.vidudovu.installed-provider-link-handoff.v1"},
                 {"state", "ready"},
                 {"url", std::move(url)},
                 {"expiresAt", "2000-01-01T00:00:00Z"}};
}

TEST_F(AccountClient, ProviderLinkHandoffChecks) {
    const std::string origin = server_.origin();
    const std::string prefix = origin + "/api/account/sign-in-methods/installed-handoff/";
    struct Case {
        const char* name;
        Value answer;
        std::optional<Kind> error;
    };
    // Takes the object by value, so each case changes its own copy. An existing key is replaced
    // and a new one makes the object larger, as the "extra member" case needs.
    auto with = [](Value v, const char* key, Value member) {
        v[key] = std::move(member);
        return v;
    };
    // Picks a port that cannot be the server's own: 1, or 2 when the server itself is on 1.
    const std::string other_port =
        "https://127.0.0.1:" + std::to_string(server_.port() == 1 ? 2 : 1) +
        "/api/account/sign-in-methods/installed-handoff/x";
    // Two kinds of refusal are told apart. A wrong set of members, a null or an array is
    // InvalidActorHubContract; a well-formed answer with an unacceptable value is
    // InvalidRuntimeContract. The URL has to match scheme, host and port and start with the path
    // including its final slash, while a query and a fragment may follow.
    const Case cases[] = {
        {"ready", handoff(prefix + "tok123?x=1#f"), std::nullopt},
        {"bare prefix", handoff(prefix), std::nullopt},
        {"expired is accepted", with(handoff(prefix + "a"), "expiresAt", "1999-01-01T00:00:00Z"),
         std::nullopt},
        {"path without final slash",
         handoff(origin + "/api/account/sign-in-methods/installed-handoff"),
         Kind::InvalidRuntimeContract},
        {"other port", handoff(other_port), Kind::InvalidRuntimeContract},
        {"other host",
         handoff("https://localhost:" + std::to_string(server_.port()) +
                 "/api/account/sign-in-methods/installed-handoff/x"),
         Kind::InvalidRuntimeContract},
        {"not a url", handoff("not a url"), Kind::InvalidRuntimeContract},
        {"wrong contract", with(handoff(prefix), "contract", "x"), Kind::InvalidRuntimeContract},
        {"not ready", with(handoff(prefix), "state", "pending"), Kind::InvalidRuntimeContract},
        {"bad expiry", with(handoff(prefix), "expiresAt", "later"), Kind::InvalidRuntimeContract},
        {"extra member", with(handoff(prefix), "extra", 1), Kind::InvalidActorHubContract},
        {"null member", with(handoff(prefix), "state", nullptr), Kind::InvalidActorHubContract},
        {"array form", Value::array({"a", "b", "c", "d"}), Kind::InvalidActorHubContract},
    };
    auto c = client();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        server_.reply("POST", std::string(sign_in_methods_path), {.body = k.answer.dump()});
        auto result = c.begin_sign_in_method_management();
        if (!k.error) {
            ASSERT_TRUE(result) << result.error().to_string();
            // The URL comes back unchanged, query and fragment included.
            EXPECT_EQ(result->url, k.answer["url"].get<std::string>());
        } else {
            expect_client_kind(result, *k.error);
        }
    }
    // Covers the refused rounds too: the request is a bodiless POST whatever the answer turns out
    // to be.
    for (const auto& r : server_.requests()) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_TRUE(r.body.empty());
    }
}

} // namespace
} // namespace corvanthel
