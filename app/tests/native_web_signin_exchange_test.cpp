// The vidudovu exchange of the web sign-in commands against the local auth
// host: its requests, bearer and the answers it reads or refuses.
#include "commands/web_signin/native_web_signin_exchange.hpp"

#include <gtest/gtest.h>

#include "commands/shared/passing_answers.hpp"
#include "hub_signing_intents.hpp"
#include "linked_session_fixture.hpp"
#include "remote_services.hpp"
#include "vidudovu_web_signin.hpp"

namespace corvanthel::app {
namespace {

namespace ct = corvanthel::testing;
using namespace std::chrono_literals;

// The size counts the whole id, prefix included: 28 gives "nws_" and 24 letters. It must be at
// least 4, as the subtraction is unsigned and would wrap below that.
std::string signin_id_of(std::size_t size) {
    return "nws_" + std::string(size - 4, 'q');
}

// The base lends its scheme, user info, host and port; its path, query and fragment are absent
// from the expected addresses. Total lengths 28 and 128 pass while 27 and 129 do not, so both ends
// are tested. The ids with a dot, a percent sign or a slash are 28 long as well (4 + 23 + 1, or 4
// + 22 + 2), which leaves the character as their only fault.
TEST(NativeWebSigninEndpoint, OnlyWellFormedIdsBecomeOnePathSegmentBelowTheBase) {
    const Url base = *Url::parse("https://u:p@auth.example:8443/base/path?q=1#frag");
    const std::string refused(web_signin_request_invalid);
    const struct {
        std::string id;
        std::string expected;
    } cases[] = {
        {signin_id_of(27), refused},
        {signin_id_of(28),
         "https://u:p@auth.example:8443/api/auth/lantrove/native/requests/" + signin_id_of(28)},
        {signin_id_of(128),
         "https://u:p@auth.example:8443/api/auth/lantrove/native/requests/" + signin_id_of(128)},
        {signin_id_of(129), refused},
        {"NWS_" + std::string(24, 'q'), refused},
        {"nws_" + std::string(23, 'q') + ".", refused},
        {"nws_" + std::string(23, 'q') + "%", refused},
        {"nws_" + std::string(22, 'q') + "/x", refused},
        {"nws_" + std::string(22, 'q') + "-_", "https://u:p@auth.example:8443/api/auth/lantrove/"
                                               "native/requests/nws_" +
                                                   std::string(22, 'q') + "-_"},
    };
    for (const auto& c : cases) {
        auto endpoint = native_web_signin_endpoint(c.id, base);
        EXPECT_EQ(endpoint ? endpoint->href() : endpoint.error(), c.expected) << c.id;
    }
    // The id is well formed here, so the error can only come from the base: a mailto URL has no
    // host to put a path below.
    auto opaque = native_web_signin_endpoint(signin_id_of(28), *Url::parse("mailto:a@b.example"));
    EXPECT_EQ(opaque.error(), web_signin_base_unusable);
}

// GoogleTest builds a new fixture for each test, so replies set and requests recorded in one do
// not reach the next.
class WebSigninExchangeAtAuthHost : public ::testing::Test {
  protected:
    WebSigninExchangeAtAuthHost() {
        bearer_ = services_.issue_session("desktop-instance-0001", "p256:x963:AA", "principal-1")
                      .access_token;
    }

    // The lambda keeps its own copy of the bearer but points to the fixture, so the exchange must
    // not outlive it. The auth URL is given an extra path, query and fragment, so that a request
    // arriving at path_of(id) also proves that they were dropped.
    WebSigninExchange exchange(std::string bearer, std::chrono::milliseconds limit = 20s) {
        return {.authority = [this, bearer]() -> SessionResult<NativeWebSigninAuthority> {
                    ++authority_reads_;
                    return NativeWebSigninAuthority{
                        {services_.hub_url(), *Url::parse(services_.auth_url().href() + "x/y?z#w"),
                         "realm-a"},
                        crypto::SecureBuffer(bearer)};
                },
                .trust = services_.trust(),
                .time_limit = limit};
    }
    SessionResult<NativeWebSigninAnswer> get(const std::string& id,
                                             std::chrono::milliseconds limit = 20s) {
        return native_web_signin_response(exchange(bearer_, limit), id, std::nullopt,
                                          WebSigninMethod::Get);
    }
    std::string path_of(const std::string& id) const {
        return std::string(ct::web_signin_requests_path) + id;
    }

    // Declaration order matters: hub_ and web_ are built from services_, and web_ from hub_ too,
    // so services_ must come first and is destroyed last.
    ct::LocalRemoteServices services_;
    ct::HubSigningIntents hub_{services_, test::valid_session().actor_context()};
    ct::VidudovuWebSignin web_{services_, hub_, "realm-a"};
    std::string bearer_;
    int authority_reads_ = 0;
};

TEST_F(WebSigninExchangeAtAuthHost, SendsTheBearerAndReadsTheEnvelopeWithTheRealm) {
    const std::string id = web_.open();
    auto answer = get(id);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->actor_realm, "realm-a");
    EXPECT_EQ(answer->body["request"], web_.request(id));
    const auto seen = services_.auth_server().requests().back();
    EXPECT_EQ(seen.target, path_of(id));
    EXPECT_EQ(seen.header("Authorization"), "Bearer " + bearer_);
    EXPECT_EQ(seen.header("Accept"), "application/json");
    EXPECT_EQ(seen.header("Content-Type"), std::nullopt);

    // A bearer the host did not issue still gives an answer, not a failure: the 401 reaches the
    // caller as a status.
    auto stranger =
        native_web_signin_response(exchange("not-issued"), id, std::nullopt, WebSigninMethod::Get);
    ASSERT_TRUE(stranger) << stranger.error();
    EXPECT_EQ(stranger->status, 401);
}

// Three outcomes are told apart. A passing answer (302, 408, 429, 503) is a failure with its own
// text. Other statuses come back as an answer, whose unreadable member says why a body was not
// read. With 401, 403 and 407 that reason stays empty even for HTML, so the same page gives the
// invalid text under 404 and none under 401.
TEST_F(WebSigninExchangeAtAuthHost, AnswersAreReadWithinTheirBoundUnlessTheyArePassing) {
    const std::string id = signin_id_of(40);
    auto& server = services_.auth_server();
    // Two quotes and 65,534 letters make 65,536 bytes of valid JSON, the largest body accepted. A
    // space added behind it keeps the JSON valid and exceeds the bound by one.
    const std::string largest = "\"" + std::string(65'534, 'a') + "\"";
    const std::string too_large(web_signin_answer_too_large);
    const std::string invalid(web_signin_answer_invalid);
    struct Case {
        const char* name;
        std::function<void()> serve;
        std::optional<int> status; // none: `error` is the failure
        std::string error;         // with a status: why its body was not read
    };
    const auto page_with = [&](int status) {
        return [&server, &id, this, status] {
            server.reply("GET", path_of(id),
                         {.status = status, .body = "<html></html>", .content_type = "text/html"});
        };
    };
    const std::vector<Case> cases{
        {"unknown request: 404 with JSON", [] {}, 404, ""},
        {"404 with HTML", page_with(404), 404, invalid},
        // These speak by their status: a proxy's page is not even read.
        {"401 with HTML", page_with(401), 401, ""},
        {"403 with HTML", page_with(403), 403, ""},
        {"407 from a proxy, in HTML", page_with(407), 407, ""},
        // A passing answer says nothing of the request, whatever its body.
        {"empty redirect, not followed",
         [&] {
             // The location is the running auth host, so a client that followed it would end with
             // some other answer than the expected 302.
             server.reply("GET", path_of(id),
                          {.status = 302,
                           .headers = {{"Location", services_.auth_url().href()}},
                           .body = "",
                           .content_type = "application/json"});
         },
         std::nullopt, passing_text("Installed Vidudovu authority answered 302 Found.")},
        {"503 from a proxy, in HTML",
         [&] {
             server.reply("GET", path_of(id),
                          {.status = 503, .body = "<html></html>", .content_type = "text/html"});
         },
         std::nullopt,
         passing_text("Installed Vidudovu authority answered 503 Service Unavailable.")},
        {"429 with JSON",
         [&] { server.reply("GET", path_of(id), {.status = 429, .body = R"({"error":"slow"})"}); },
         std::nullopt,
         passing_text("Installed Vidudovu authority answered 429 Too Many Requests.")},
        {"408 with JSON", [&] { server.reply("GET", path_of(id), {.status = 408, .body = "{}"}); },
         std::nullopt, passing_text("Installed Vidudovu authority answered 408 Request Timeout.")},
        {"409 with JSON, for the caller",
         [&] { server.reply("GET", path_of(id), {.status = 409, .body = "{}"}); }, 409, ""},
        {"exactly 65,536 bytes", [&] { server.reply("GET", path_of(id), {.body = largest}); }, 200,
         ""},
        {"65,537 bytes declared",
         [&] { server.reply("GET", path_of(id), {.body = largest + " "}); }, 200, too_large},
        {"65,537 bytes chunked",
         [&] {
             // 40,000 and then 25,537 bytes arrive with no length declared, so the excess shows
             // only while the second piece is read.
             server.shaped("GET", path_of(id),
                           {.pieces = {largest.substr(0, 40'000), largest.substr(40'000) + " "}});
         },
         200, too_large},
        {"a declared 65,537 with a short body",
         [&] { server.shaped("GET", path_of(id), {.declared_length = 65'537, .pieces = {"{}"}}); },
         200, too_large},
    };
    // The first case must stay first: it expects the host's own 404, so no reply may have been set
    // for this id before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.serve();
        auto answer = get(id);
        if (c.status) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer->status, *c.status);
            EXPECT_EQ(answer->unreadable, c.error);
            if (!c.error.empty()) {
                EXPECT_TRUE(answer->body.is_null());
            }
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), c.error);
        }
    }
    // The unknown request's JSON is handed on for the caller to judge.
    server.route_below("GET", std::string(ct::web_signin_requests_path) + "nws_zz",
                       [](const ct::RecordedRequest&) {
                           return ct::TestReply{.status = 404, .body = R"({"error":"gone"})"};
                       });
    // The id has 6 + 30 = 36 characters, within 28 to 128, and starts with the routed prefix. It
    // differs from the id above, whose last reply is still set.
    auto gone = get("nws_zz" + std::string(30, 'z'));
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(gone->body, json::Value({{"error", "gone"}}));
}

TEST_F(WebSigninExchangeAtAuthHost, ABearerWithAControlByteIsRefusedBeforeAnythingIsSent) {
    const std::size_t before = services_.auth_server().requests().size();
    // A line break in a header value would end the header early, so such a bearer must not be
    // sent. The list covers a line feed, a carriage return, a zero byte and DEL; the explicit
    // length 3 keeps the zero byte, at which a plain literal would end.
    for (const std::string& bad :
         std::vector<std::string>{bearer_ + "\n", "a\rb", std::string("a\0b", 3), "a\x7f"}) {
        auto answer = native_web_signin_response(exchange(bad), web_.open(), std::nullopt,
                                                 WebSigninMethod::Get);
        EXPECT_EQ(answer.error(), web_signin_credential_invalid);
    }
    EXPECT_EQ(services_.auth_server().requests().size(), before);
}

TEST_F(WebSigninExchangeAtAuthHost, AStalledAnswerEndsAtTheTimeLimit) {
    const std::string id = signin_id_of(30);
    services_.auth_server().shaped("GET", path_of(id),
                                   {.declared_length = 10, .pieces = {"{"}, .stall = true});
    const auto started = std::chrono::steady_clock::now();
    // The 500 ms limit replaces the default of 20 s. The 10 s bound below lies between the two: it
    // leaves room for a slow machine, yet fails if the default were used instead.
    auto answer = get(id, 500ms);
    EXPECT_EQ(answer.error(), passing_text(web_signin_answer_incomplete));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

} // namespace
} // namespace corvanthel::app
