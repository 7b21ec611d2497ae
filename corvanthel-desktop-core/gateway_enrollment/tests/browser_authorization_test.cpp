/*
 * Exercises browser sign-in against local servers, first step by step and then as one flow. A
 * listener is bound first, because its port becomes part of the redirect URI; an authorization is
 * then prepared with that URI, and the callback is matched against the state it holds. The code
 * from the callback is exchanged at the auth host, and the resulting session lands in the
 * credential store. The fixture gives each test its own in-memory store, servers and enrollment,
 * so the request logs and stored sessions that tests inspect start out empty.
 */
#include "corvanthel/gateway_enrollment/browser_authorization.hpp"

#include "corvanthel/foundation/form_urlencoded.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "following_browser.hpp"
#include "linked_session_fixture.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "vidudovu_roads.hpp"

namespace corvanthel {
namespace {

using namespace std::chrono_literals;
using Kind = DesktopCoreError::Kind;
using testing::connect_to;
using testing::FollowingBrowser;
using testing::send_raw;
using testing::status_line;

// Stored as the gateway key, so the enrollment has the same key pair in every run. The
// `targetPublicKey` expected in AuthorizeUrlIsByteExact depends on this value.
constexpr std::string_view fixed_scalar = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";

// The first buffer becomes the code verifier and the second the state. At six bits a character
// without padding, 48 bytes give 64 characters and 32 bytes give 43. Distinct fill bytes would
// make a swap of the two visible in the exact comparison.
BrowserAuthorizationDraws fixed_draws() {
    return {crypto::SecureBuffer(std::string(48, '\x07')),
            crypto::SecureBuffer(std::string(32, '\x09'))};
}

// The signer identity contains spaces and parentheses, which form encoding changes: it appears in
// the expected URL as `Team+Signer+%28AB12%29`.
BrowserAuthorizationRequest request_for(const Url& base, std::string redirect,
                                        std::vector<std::string> families = {"home"}) {
    return {.auth_base_url = base,
            .redirect_uri = std::move(redirect),
            .platform = "macos",
            .signer_identity = "Team Signer (AB12)",
            .device_id = "device-1",
            .runtime_families = std::move(families)};
}

class BrowserAuthorizationTest : public ::testing::Test {
  protected:
    // The key has to be in the store before load_or_create_in runs, so that the enrollment takes
    // up fixed_scalar rather than a key of its own. HOME is pointed at the scratch directory
    // before that as well.
    BrowserAuthorizationTest() {
        env_.set("HOME", home_.path());
        EXPECT_TRUE(store_.set_validated(test::app_id, gateway_key_account(test::instance_id),
                                         crypto::SecureBuffer(fixed_scalar)));
        auto built = DesktopLantroveGatewayEnrollment::load_or_create_in(
            store_, test::app_id, test::instance_id, services_.trust());
        EXPECT_TRUE(built);
        enrollment_.emplace(std::move(*built));
    }

    // Looks for the entry itself without parsing it, so even a malformed session left behind would
    // count as stored.
    [[nodiscard]] bool session_stored() const {
        return store_.get(test::app_id, linked_session_account(test::instance_id)).has_value();
    }

    // The code the fake's authorize page redirects with, fetched without a browser.
    std::string code_from_authorize_page(const DesktopBrowserAuthorization& authorization) const {
        auto http = client_builder().trust_roots(services_.trust()).build();
        auto reply = http->send({.method = "GET", .url = authorization.authorize_url});
        EXPECT_TRUE(reply);
        // The 302 is handed back rather than followed, which is what lets the code be read from
        // its Location header with nothing listening at the redirect URI.
        EXPECT_EQ(reply->status(), 302);
        auto location = Url::parse(reply->header("Location").value_or(""));
        EXPECT_TRUE(location);
        const FormPairs pairs = form_urldecode(location->query().value_or(""));
        const std::string* code = first_form_value(pairs, "code");
        // A redirect without a code gives an empty string, which the exchange refuses by its
        // shape.
        return code ? *code : std::string();
    }

    // The default redirect serves tests that take the code from the authorize page and therefore
    // bind no listener on that port. Tests that wait for a callback pass their listener's own URI.
    DesktopBrowserAuthorization
    prepared(std::string redirect = "http://localhost:45678" + std::string(browser_callback_path)) {
        auto authorization = prepare_browser_authorization(
            *enrollment_, request_for(services_.auth_url(), redirect));
        EXPECT_TRUE(authorization) << authorization.error().to_string();
        return std::move(*authorization);
    }

    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::LocalRemoteServices services_;
    CredentialStore store_ = CredentialStore::in_memory();
    // Optional because it can be built only once the constructor has stored the key. Being
    // declared last it is destroyed first, ahead of the store and the services it was built with.
    std::optional<DesktopLantroveGatewayEnrollment> enrollment_;
};

// Pins parameter order and encoding as well as the values. The base path `/some/base/` is dropped
// in favour of `/api/desktop/authorize`, the two families are joined by an encoded comma, and an
// instant of 00:00:00 gives a `requestExpiresAt` of 00:05:00.000, five minutes later.
TEST_F(BrowserAuthorizationTest, AuthorizeUrlIsByteExact) {
    auto base = Url::parse("https://auth.example.test/some/base/");
    auto authorization = prepare_browser_authorization_from(
        *enrollment_,
        request_for(*base, "http://localhost:51234/corvanthel-vidudovu/callback",
                    {"home", "palavorin"}),
        fixed_draws(), rfc3339::parse("2026-06-01T00:00:00Z")->instant);
    ASSERT_TRUE(authorization) << authorization.error().to_string();
    EXPECT_EQ(
        authorization->authorize_url.href(),
        "https://auth.example.test/api/desktop/"
        "authorize?contract=corvanthel.vidudovu.desktop-authorization-request.v1&targetProductId="
        "corvanthel&targetAppInstanceId=desktop-instance-0001&platform=macos&applicationId=com."
        "tessiverde.desktop.corvanthel&signerIdentity=Team+Signer+%28AB12%29&deviceId=device-1&"
        "targetPublicKey=p256%3Ax963%3ABFFcPW6545a5BNP%2Byn9U%2Fc0MwemXvzddylFa0KbDtANfRTa%"
        "2BOlDzGPv5pUdZAqIhUCvvDVfgjFOyzApW8X2fk1Q%3D&audience=corvanthel-rt-vidudovu&"
        "runtimeFamilies=home%2Cpalavorin&redirectUri=http%3A%2F%2Flocalhost%3A51234%"
        "2Fcorvanthel-vidudovu%2Fcallback&codeChallenge=Ir8XyCKefo-"
        "uHOtECWrNwk4BiKfbSZNJ0CcQAZcvA9A&"
        "requestExpiresAt=2026-06-01T00%3A05%3A00.000Z&state="
        "CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk");
    // The verifier is held by the authorization and is absent from the URL above, which carries
    // just the `codeChallenge`. It is needed later, when the code is exchanged.
    EXPECT_EQ(authorization->code_verifier.view(),
              "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcH");
    EXPECT_EQ(authorization->target_product_id, "corvanthel");

    // A fresh preparation draws fresh values.
    auto first = prepare_browser_authorization(*enrollment_,
                                               request_for(*base, authorization->redirect_uri));
    auto second = prepare_browser_authorization(*enrollment_,
                                                request_for(*base, authorization->redirect_uri));
    ASSERT_TRUE(first && second);
    // The lengths agree with the fixed draws, 43 characters from 32 bytes and 64 from 48, so both
    // ways of preparing use the same sizes.
    EXPECT_EQ(first->state.size(), 43u);
    EXPECT_EQ(first->code_verifier.size(), 64u);
    EXPECT_NE(first->state, second->state);
    EXPECT_NE(first->code_verifier.view(), second->code_verifier.view());
}

TEST_F(BrowserAuthorizationTest, RefusedInputsNeverReachTheNetwork) {
    using Edit = std::function<void(BrowserAuthorizationRequest&)>;
    const std::string callback(browser_callback_path);
    // The redirect must be plain http with an explicit port, an accepted loopback host and exactly
    // the callback path. A bare `?` is refused like a full query even though it adds no parameter.
    // The `mailto:` base is a valid URL but has no path hierarchy under which the authorize path
    // could be placed.
    const struct {
        const char* name;
        Edit edit;
    } cases[] = {
        {"platform ios", [](auto& r) { r.platform = "ios"; }},
        {"empty signer", [](auto& r) { r.signer_identity.clear(); }},
        {"signer with LF", [](auto& r) { r.signer_identity = "a\nb"; }},
        {"signer with CR", [](auto& r) { r.signer_identity = "a\rb"; }},
        {"device id", [](auto& r) { r.device_id = "-device"; }},
        {"no families", [](auto& r) { r.runtime_families.clear(); }},
        {"bad family", [](auto& r) { r.runtime_families = {"home", "a b"}; }},
        {"https redirect", [&](auto& r) { r.redirect_uri = "https://localhost:1" + callback; }},
        {"ipv6 loopback", [&](auto& r) { r.redirect_uri = "http://[::1]:1" + callback; }},
        {"no port", [&](auto& r) { r.redirect_uri = "http://localhost" + callback; }},
        {"other host", [&](auto& r) { r.redirect_uri = "http://127.0.0.2:1" + callback; }},
        {"trailing slash",
         [&](auto& r) { r.redirect_uri = "http://localhost:1" + callback + "/"; }},
        {"query", [&](auto& r) { r.redirect_uri = "http://localhost:1" + callback + "?a=1"; }},
        {"empty query", [&](auto& r) { r.redirect_uri = "http://localhost:1" + callback + "?"; }},
        {"fragment", [&](auto& r) { r.redirect_uri = "http://localhost:1" + callback + "#f"; }},
        {"base without paths", [](auto& r) { r.auth_base_url = *Url::parse("mailto:a@b"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = request_for(services_.auth_url(), "http://127.0.0.1:1" + callback);
        ASSERT_TRUE(prepare_browser_authorization(*enrollment_, request));
        c.edit(request);
        auto refused = prepare_browser_authorization(*enrollment_, request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), Kind::InvalidAlignmentBootstrap);
    }
    // The application id of the enrollment decides the product, not the request. An id with no
    // known product is refused even though the same request passes for the fixture's enrollment.
    auto other_app = DesktopLantroveGatewayEnrollment::load_or_create_in(
        store_, "com.tessiverde.desktop.other", test::instance_id, services_.trust());
    ASSERT_TRUE(other_app);
    auto refused = prepare_browser_authorization(
        *other_app, request_for(services_.auth_url(), "http://127.0.0.1:1" + callback));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::InvalidAlignmentBootstrap);
    // A second known application id yields its own product id from an otherwise identical request.
    auto palavorin = DesktopLantroveGatewayEnrollment::load_or_create_in(
        store_, "com.tessiverde.desktop.palavorin", test::instance_id, services_.trust());
    ASSERT_TRUE(palavorin);
    auto sibling = prepare_browser_authorization(
        *palavorin, request_for(services_.auth_url(), "http://127.0.0.1:1" + callback));
    ASSERT_TRUE(sibling);
    EXPECT_EQ(sibling->target_product_id, "palavorin");
    // The log covers the accepted preparations too, so preparing an authorization contacts the
    // auth server in neither outcome.
    EXPECT_TRUE(services_.auth_server().requests().empty());
}

// Writes the request bytes directly to the socket because several cases, such as bare line feeds,
// an empty first line or a stray 0xFF byte, are not what an ordinary HTTP client would send.
TEST_F(BrowserAuthorizationTest, CallbackRequestsOverARawSocket) {
    // Within the accepted length of 32 to 128 characters. The table tries 31, 128 and 129, and
    // AcceptedPageIsExact uses 32.
    const std::string code43(43, 'k');
    const std::string path(browser_callback_path);
    enum class Result { Code, Rejected, Expired };
    // Requests that are not a well-formed HTTP/1.1 GET get no answer, while readable but
    // unacceptable ones get an error page. When `state` is repeated the first value decides.
    // `request_expired` gives 410 even with a wrong state, `access_denied` gives 400 even with a
    // valid code, and an unknown error value is ignored. `%2B` decodes to a plus sign, so that
    // code has 41 characters and fails on the character, not on its length.
    const struct {
        const char* name;
        std::string request; // "{state}" is replaced by the right state
        std::string status;  // empty: no answer at all
        Result result;
    } cases[] = {
        {"accepted",
         "GET " + path + "?code=" + code43 + "&state={state} HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK", Result::Code},
        {"without CR", "GET " + path + "?state={state}&code=" + code43 + " HTTP/1.1\n\n",
         "HTTP/1.1 200 OK", Result::Code},
        {"HTTP/1.0", "GET " + path + "?code=" + code43 + "&state={state} HTTP/1.0\r\n\r\n", "",
         Result::Rejected},
        {"POST", "POST " + path + "?code=" + code43 + "&state={state} HTTP/1.1\r\n\r\n", "",
         Result::Rejected},
        {"empty first line", "\r\nGET / HTTP/1.1\r\n\r\n", "", Result::Rejected},
        {"not UTF-8", "GET " + path + "?code=" + code43 + "&state={state}&x=\xff HTTP/1.1\r\n\r\n",
         "", Result::Rejected},
        {"wrong state", "GET " + path + "?code=" + code43 + "&state=other HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request", Result::Rejected},
        {"no state", "GET " + path + "?code=" + code43 + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request", Result::Rejected},
        {"first state right",
         "GET " + path + "?state={state}&code=" + code43 + "&state=x HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK", Result::Code},
        {"first state wrong",
         "GET " + path + "?state=x&code=" + code43 + "&state={state} HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request", Result::Rejected},
        {"request expired",
         "GET " + path + "?code=" + code43 +
             "&state={state}&error=request_expired HTTP/1.1\r\n\r\n",
         "HTTP/1.1 410 Gone", Result::Expired},
        {"expired, wrong state", "GET " + path + "?state=x&error=request_expired HTTP/1.1\r\n\r\n",
         "HTTP/1.1 410 Gone", Result::Expired},
        {"access denied",
         "GET " + path + "?code=" + code43 + "&state={state}&error=access_denied HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request", Result::Rejected},
        {"other error passes",
         "GET " + path + "?code=" + code43 + "&state={state}&error=slow HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK", Result::Code},
        {"code of 31",
         "GET " + path + "?code=" + std::string(31, 'k') + "&state={state} HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request", Result::Rejected},
        {"code of 128",
         "GET " + path + "?code=" + std::string(128, 'k') + "&state={state} HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK", Result::Code},
        {"code of 129",
         "GET " + path + "?code=" + std::string(129, 'k') + "&state={state} HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request", Result::Rejected},
        {"code with +",
         "GET " + path + "?code=" + std::string(40, 'k') + "%2B&state={state} HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request", Result::Rejected},
        {"other path", "GET /elsewhere?code=" + code43 + "&state={state} HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request", Result::Rejected},
        {"absolute, other host",
         "GET http://evil.test" + path + "?code=" + code43 + "&state={state} HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request", Result::Rejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Bound anew for each case, since a single request, accepted or refused, ends the wait and
        // closes the listener.
        auto listener = bind_browser_authorization_callback();
        ASSERT_TRUE(listener);
        // Read now because the listener is moved into the waiting task below, while the port is
        // still needed to send the request and to probe it afterwards.
        const std::uint16_t port = listener->port();
        EXPECT_EQ(listener->redirect_uri(),
                  "http://localhost:" + std::to_string(port) + "/corvanthel-vidudovu/callback");
        DesktopBrowserAuthorization authorization = prepared(listener->redirect_uri());
        // The wait blocks, so it runs on its own thread while this one plays the browser. The
        // lambda owns the listener and is mutable so that it can move it onward; `authorization`
        // is captured by reference and must outlive the task, which the get() below ensures.
        auto waiting = std::async(std::launch::async, [&, l = std::move(*listener)]() mutable {
            return receive_browser_authorization_callback(std::move(l), authorization, 10s);
        });
        std::string request = c.request;
        // The state is drawn anew for each authorization, so the table can hold only a
        // placeholder; 7 is the length of `{state}`. Cases with a wrong or absent state have no
        // placeholder and are sent unchanged.
        if (auto at = request.find("{state}"); at != std::string::npos) {
            request.replace(at, 7, authorization.state);
        }
        const std::string reply = send_raw(port, request);
        auto result = waiting.get();
        // An empty expected status stands for a connection closed without an answer, so the checks
        // on headers and page are skipped for it.
        EXPECT_EQ(status_line(reply), c.status);
        if (!c.status.empty()) {
            EXPECT_NE(reply.find("\r\nContent-Type: text/html; charset=utf-8\r\n"),
                      std::string::npos);
            EXPECT_NE(reply.find("\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
                                 "<!doctype html><meta charset=utf-8><title>Corvanthel desktop"
                                 "</title><p>"),
                      std::string::npos);
        }
        switch (c.result) {
        case Result::Code:
            ASSERT_TRUE(result);
            EXPECT_TRUE(is_authorization_code(*result));
            break;
        case Result::Rejected:
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), Kind::BrowserAuthorizationRejected);
            break;
        case Result::Expired:
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), Kind::SignInRequestExpired);
            break;
        }
        // One-shot: the listener is gone once the wait has returned.
        EXPECT_FALSE(connect_to(port));
    }
}

// Compares the whole reply byte for byte, where the table test looks at fragments. The code has 32
// characters, the shortest length accepted, and the expected Content-Length is computed from the
// body.
TEST_F(BrowserAuthorizationTest, AcceptedPageIsExact) {
    auto listener = bind_browser_authorization_callback();
    ASSERT_TRUE(listener);
    const std::uint16_t port = listener->port();
    DesktopBrowserAuthorization authorization = prepared(listener->redirect_uri());
    auto waiting = std::async(std::launch::async, [&, l = std::move(*listener)]() mutable {
        return receive_browser_authorization_callback(std::move(l), authorization, 10s);
    });
    const std::string reply =
        send_raw(port, "GET /corvanthel-vidudovu/callback?code=" + std::string(32, 'Z') +
                           "&state=" + authorization.state + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waiting.get());
    const std::string body = "<!doctype html><meta charset=utf-8><title>Corvanthel desktop</title>"
                             "<p>Corvanthel is connected. You can return to the desktop app.</p>";
    EXPECT_EQ(reply,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(body.size()) +
                  "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
}

TEST_F(BrowserAuthorizationTest, NoCallbackBeforeTheDeadline) {
    auto listener = bind_browser_authorization_callback();
    ASSERT_TRUE(listener);
    DesktopBrowserAuthorization authorization = prepared(listener->redirect_uri());
    // A steady clock is used so that an adjustment of the system time cannot distort the measured
    // wait.
    const auto started = std::chrono::steady_clock::now();
    auto result =
        receive_browser_authorization_callback(std::move(*listener), authorization, 200ms);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    // Running out of time gives the same error kind as a callback that carries `request_expired`,
    // so callers handle both as an expired sign-in.
    EXPECT_EQ(result.error().kind(), Kind::SignInRequestExpired);
    // The lower bound shows that the wait does not give up early; the upper one lets it overrun
    // its 200 ms by less than another 200 ms.
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 400ms);
}

TEST_F(BrowserAuthorizationTest, BrowserGetsOnlyWebUrlsAsOneArgument) {
    std::vector<std::string> opened;
    // Stands in for the system opener and records what it is given, so no real browser starts. It
    // reports success, which leaves open_system_browser's own checks as the only cause of a
    // refusal.
    platform::UrlOpener recorder =
        [&](std::string_view url, platform::LateOpenFailure) -> std::expected<void, std::string> {
        opened.emplace_back(url);
        return {};
    };
    ASSERT_TRUE(open_system_browser(*Url::parse("https://a.test/x?y=1 2"), recorder));
    ASSERT_TRUE(open_system_browser(*Url::parse("http://127.0.0.1:8/"), recorder));
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "ftp://a.test/"}) {
        auto result = open_system_browser(*Url::parse(refused), recorder);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), Kind::BrowserAuthorizationRejected);
    }
    // Just the two http and https URLs were recorded, so the refused schemes were stopped before
    // the opener was called. The space arrives as `%20`, which keeps the URL a single argument.
    EXPECT_EQ(opened,
              (std::vector<std::string>{"https://a.test/x?y=1%202", "http://127.0.0.1:8/"}));
    // A web URL passes the scheme check here, so the error comes from the opener itself; its text
    // is mapped to the same kind as a refused scheme.
    auto failing = open_system_browser(
        *Url::parse("https://a.test/"),
        [](std::string_view, platform::LateOpenFailure) -> std::expected<void, std::string> {
            return std::unexpected("no");
        });
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().kind(), Kind::BrowserAuthorizationRejected);
}

TEST_F(BrowserAuthorizationTest, LinksAnExistingAccountEndToEnd) {
    FollowingBrowser browser(services_.trust());
    const VerifiedApplicationIdentity identity{"macos", std::string(test::app_id), "signer-1"};
    // Binds the listener, opens the URL, waits for the callback, exchanges the code and stores the
    // session in one call. The supplied opener follows the redirect in place of a real browser,
    // and 20 seconds is the limit given to the call.
    auto session = link_existing_account_through_browser(
        *enrollment_, services_.auth_url(), identity, "device-7", browser.opener(), 20s);
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(status_line(browser.join()), "HTTP/1.1 200 OK");
    EXPECT_EQ(session->auth_provider, "desktop_browser_authorization");
    EXPECT_EQ(session->assurance_class, "device_key_unattested_desktop");
    EXPECT_EQ(session->device_id, "device-7");
    EXPECT_EQ(session->runtime_families, std::vector<std::string>{"home"});
    EXPECT_EQ(session->actor_base_url, services_.hub_server().origin());
    auto stored = load_linked_session_from_store(store_, test::app_id, test::instance_id, identity);
    ASSERT_TRUE(stored) << stored.error().to_string();
    // Reading the entry back under the same identity must give a session equal to the returned
    // one, so nothing is lost or altered on the way through the store.
    EXPECT_EQ(*stored, *session);
    EXPECT_EQ(services_.roads().codes_exchanged(), 1u);
    ASSERT_EQ(services_.sessions().size(), 1u);
    // The server's record holds the enrollment's public key, which shows that the session was
    // bound to this installation's key.
    EXPECT_EQ(services_.sessions()[0].app_instance_public_key, enrollment_->public_key());
}

TEST_F(BrowserAuthorizationTest, RedirectWithAnotherStateEndsTheLink) {
    // Everything after `&state=`, seven characters long, is replaced, so the browser arrives at
    // the real listener with a state that the authorization does not hold.
    services_.roads().edit_redirects([](std::string& location) {
        location.replace(location.find("&state=") + 7, std::string::npos, "forged");
    });
    FollowingBrowser browser(services_.trust());
    auto session = link_existing_account_through_browser(
        *enrollment_, services_.auth_url(), {"macos", std::string(test::app_id), "signer-1"},
        "device-7", browser.opener(), 20s);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), Kind::BrowserAuthorizationRejected);
    EXPECT_EQ(status_line(browser.join()), "HTTP/1.1 400 Bad Request");
    // The refusal happens at the callback, before any exchange: the code is not spent and nothing
    // reaches the store, while the browser is still shown the 400 page.
    EXPECT_EQ(services_.roads().codes_exchanged(), 0u);
    EXPECT_FALSE(session_stored());
}

TEST_F(BrowserAuthorizationTest, ExchangeAnswerChecks) {
    using Edit = std::function<void(json::Value&)>;
    // Each edit changes one member of an otherwise valid answer. `contractVersion` must be a
    // string, so the number 1 fails, while `accountSpaceRevision` must be a number above 0, so
    // both 0 and "1" fail. A past expiry is the one case with its own kind, ActorAccountRequired.
    // The last edit swaps the access token alone, so the rest of the answer no longer belongs to
    // it.
    const struct {
        const char* name;
        Edit edit;
        Kind kind;
    } cases[] = {
        {"contract family", [](auto& a) { a["contractFamily"] = "other"; },
         Kind::InvalidStoredSession},
        {"contract version number", [](auto& a) { a["contractVersion"] = 1; },
         Kind::InvalidStoredSession},
        {"auth provider", [](auto& a) { a["authProvider"] = "device_native"; },
         Kind::InvalidStoredSession},
        {"device id", [](auto& a) { a["deviceId"] = "device-2"; }, Kind::InvalidStoredSession},
        {"app instance", [](auto& a) { a["appInstanceId"] = "desktop-instance-0002"; },
         Kind::InvalidStoredSession},
        {"families", [](auto& a) { a["runtimeFamilies"] = {"home", "palavorin"}; },
         Kind::InvalidStoredSession},
        {"revision 0", [](auto& a) { a["accountSpaceRevision"] = 0; }, Kind::InvalidStoredSession},
        {"revision text", [](auto& a) { a["accountSpaceRevision"] = "1"; },
         Kind::InvalidStoredSession},
        {"account space", [](auto& a) { a["accountSpaceId"] = "space"; },
         Kind::InvalidStoredSession},
        {"no credential id", [](auto& a) { a.erase("deviceCredentialId"); },
         Kind::InvalidStoredSession},
        {"assurance", [](auto& a) { a["assuranceClass"] = "lantrove_aligned"; },
         Kind::InvalidStoredSession},
        {"expired", [](auto& a) { a["expiresAt"] = "2020-01-01T00:00:00Z"; },
         Kind::ActorAccountRequired},
        {"routing of another token", [](auto& a) { a["accessToken"] = std::string(43, 't'); },
         Kind::InvalidStoredSession},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services_.roads().edit_browser_answers(c.edit);
        // Prepared again for each case because a code can be exchanged once, as the end of this
        // test shows, even when the answer is then refused.
        DesktopBrowserAuthorization authorization = prepared();
        const std::string code = code_from_authorize_page(authorization);
        auto session = exchange_browser_authorization_code(*enrollment_, authorization,
                                                           services_.auth_url(), code);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().kind(), c.kind) << session.error().to_string();
        // The store is shared by all cases, so this also shows that none of the earlier refusals
        // left a session behind.
        EXPECT_FALSE(session_stored());
    }
    // An empty edit restores the unaltered answers. The success that follows shows that the cases
    // above failed because of their edits and not because of the setup.
    services_.roads().edit_browser_answers({});
    DesktopBrowserAuthorization authorization = prepared();
    const std::string code = code_from_authorize_page(authorization);
    ASSERT_TRUE(exchange_browser_authorization_code(*enrollment_, authorization,
                                                    services_.auth_url(), code));
    EXPECT_TRUE(session_stored());
    // A spent code is refused by the auth host; its body is not reported.
    auto again = exchange_browser_authorization_code(*enrollment_, authorization,
                                                     services_.auth_url(), code);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "actor-hub rejected the request (400 Bad Request): "
                                         "Vidudovu rejected the desktop browser authorization");
}

TEST_F(BrowserAuthorizationTest, CodeOfTheWrongShapeIsNotSent) {
    DesktopBrowserAuthorization authorization = prepared();
    // The codes fall just outside the limits of 32 and 128, contain a forbidden `=` at an allowed
    // length of 41, or are empty.
    for (const std::string& code :
         {std::string(31, 'a'), std::string(129, 'a'), std::string(40, 'a') + "=", std::string()}) {
        auto result = exchange_browser_authorization_code(*enrollment_, authorization,
                                                          services_.auth_url(), code);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), Kind::BrowserAuthorizationRejected);
    }
    // Preparing the authorization sends nothing either, so an empty log proves that all four codes
    // were refused locally.
    EXPECT_TRUE(services_.auth_server().requests().empty());
}

} // namespace
} // namespace corvanthel
