/*
 * Checks how a sign-in request is digested, read strictly from JSON, shown to the page and judged.
 * signin_request() builds a valid request against a fixed clock, signin_envelope() wraps it, and
 * judged() reduces the verdict to "ok" or the error text. Each case of the envelope test starts
 * from this valid pair, changes it and expects one exact text. The digest covers the request's
 * other members, so a changed request needs a new one before it is judged, or the digest itself
 * becomes the fault.
 */
#include "commands/web_signin/native_web_signin_request.hpp"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "dispatch/dispatcher.hpp"
#include "record_cases.hpp"

namespace corvanthel::app {
namespace {

using json::Value;
using namespace std::chrono_literals;

// 4 + 24 = 28 characters. judged() expects this id whatever the envelope holds, so editing a
// request's own id makes a mismatch.
const std::string signin_id = "nws_" + std::string(24, 'k');
constexpr std::string_view signin_realm = "realm-a";
// A fixed clock with a fraction, so that "at now" and "240 s on" are exact.
const rfc3339::Instant signin_now = rfc3339::parse("2030-05-06T07:08:09.5Z")->instant;

std::string at(std::chrono::seconds offset) {
    return rfc3339::format_utc(signin_now + offset, 1);
}

NativeWebSigninRequest signin_request() {
    NativeWebSigninRequest r{
        .contract = std::string(web_signin_request_contract),
        .request_id = signin_id,
        .request_digest = {},
        .target_origin = "https://shop.example",
        .callback_url = "https://shop.example/signin/done?x=1",
        .audience = std::string(web_signin_audience),
        .actor_realm = std::string(signin_realm),
        .display_code = "01234567",
        .expires_at = at(120s),
    };
    // Set last, since it covers the members above; a later edit leaves it stale until it is
    // computed again.
    r.request_digest = *native_web_signin_request_digest(r);
    return r;
}

NativeWebSigninEnvelope signin_envelope(const NativeWebSigninRequest& r) {
    return {std::string(web_signin_presentation_contract), "pending", r, Value{{"a", 1}}};
}

// The id, realm and time to judge by are this file's constants, not the envelope's own members, so
// an envelope cannot vouch for itself.
std::string judged(const NativeWebSigninEnvelope& e) {
    auto checked = validate_native_web_signin_envelope(e, signin_id, signin_realm, signin_now);
    return checked ? "ok" : checked.error();
}

TEST(NativeWebSigninRequest, DigestIsTheSha256OfTheOtherMembersSortedAndCompact) {
    NativeWebSigninRequest r = signin_request();
    // A quote, a line feed and a non-ASCII letter are where JSON writers may differ; the expected
    // text escapes the first two and leaves the letter as it is.
    r.callback_url = "https://shop.example/a/b\"c\n\u00e9";
    // Written by hand: names in byte order, "/" and non-ASCII raw, a line feed as \n.
    const std::string text = R"({"actorRealm":"realm-a","audience":"vidudovu_browser_session",)"
                             R"("callbackUrl":"https://shop.example/a/b\"c\n)"
                             "\u00e9"
                             R"(","contract":"corvanthel.vidudovu.native-web-signin-request.v1",)"
                             R"("displayCode":"01234567","expiresAt":")" +
                             r.expires_at + R"(","requestId":")" + signin_id +
                             R"(","targetOrigin":"https://shop.example"})";
    // The request still holds the digest made for its former callback URL. That has no effect, as
    // requestDigest is not among the eight members hashed.
    EXPECT_EQ(native_web_signin_request_digest(r),
              encoding::hex_encode_lower(crypto::sha256(text)));
    // A lone 0xFF byte is not valid UTF-8, so there is no JSON text to hash and the result is
    // empty.
    r.callback_url = "\xff";
    EXPECT_EQ(native_web_signin_request_digest(r), std::nullopt);
}

TEST(NativeWebSigninRequest, ReadersAreStrict) {
    const Value request = json::to_value(write_native_web_signin_request(signin_request()));
    const std::vector<std::string> request_order{"contract",     "requestId",   "requestDigest",
                                                 "targetOrigin", "callbackUrl", "audience",
                                                 "actorRealm",   "displayCode", "expiresAt"};
    test::expect_read_cases(
        read_native_web_signin_request,
        test::shape_cases(test::RecordShape("NativeWebSigninRequest", request, request_order, 9)));

    const Value envelope{{"contract", std::string(web_signin_presentation_contract)},
                         {"state", "pending"},
                         {"request", request},
                         {"actorIntent", Value{{"x", 1}}}};
    test::expect_read_cases(
        read_native_web_signin_envelope,
        test::shape_cases(test::RecordShape("NativeWebSigninEnvelope", envelope,
                                            {"contract", "state", "request", "actorIntent"}, 4)
                              .any({"actorIntent"})));
    // Null is forwarded like any other body; a missing body is refused.
    auto with_null = read_native_web_signin_envelope(test::with(envelope, "actorIntent", nullptr));
    ASSERT_TRUE(with_null);
    EXPECT_TRUE(with_null->actor_intent.is_null());
    EXPECT_EQ(judged(*with_null), "ok");
}

// The text the page receives for the presentation the pending command answers.
TEST(NativeWebSigninRequest, PresentationShowsFourMembersInOrder) {
    // The whole text is compared, so order, compact spacing and the absence of the callback URL,
    // realm and digest are all fixed here. The expiry is passed on as written.
    EXPECT_EQ(answer_text("pending_native_web_signin",
                          CommandOutcome(native_web_signin_presentation(signin_request())))
                  .value(),
              R"({"requestId":")" + signin_id +
                  R"(","targetOrigin":"https://shop.example","displayCode":"01234567",)"
                  R"("expiresAt":")" +
                  at(120s) + R"("})");
}

TEST(NativeWebSigninRequest, EnvelopeChecksGiveTheirOwnSentence) {
    const std::string invalid(web_signin_presentation_invalid);
    const std::string origin(web_signin_origin_invalid);
    const std::string callback(web_signin_callback_invalid);
    const std::string expired(web_signin_expired);
    struct Case {
        const char* name;
        std::function<void(NativeWebSigninEnvelope&)> change;
        std::string expected;
        // Whether the digest is made again after the change.
        bool redigest = true;
    };
    using E = NativeWebSigninEnvelope;
    // Lifts an edit of the request to one of the whole envelope. The edit is captured by value, as
    // the parameter ends with the call.
    auto request = [](auto edit) { return [edit](E& e) { edit(e.request); }; };
    using R = NativeWebSigninRequest;
    const std::vector<Case> cases{
        {"as issued", [](E&) {}, "ok"},
        {"approved", [](E& e) { e.state = "approved"; }, "ok"},
        {"consumed", [](E& e) { e.state = "consumed"; }, "ok"},
        {"cancelled", [](E& e) { e.state = "cancelled"; }, invalid},
        {"other envelope contract", [](E& e) { e.contract += "x"; }, invalid},
        {"other request contract", request([](R& r) { r.contract += "x"; }), invalid},
        {"other request id", request([](R& r) { r.request_id[4] = 'K'; }), invalid},
        {"other audience", request([](R& r) { r.audience = "vidudovu"; }), invalid},
        {"other realm", request([](R& r) { r.actor_realm = "realm-b"; }), invalid},
        {"code of 7", request([](R& r) { r.display_code = "0123456"; }), invalid},
        {"code of 9", request([](R& r) { r.display_code = "012345678"; }), invalid},
        {"code with a space", request([](R& r) { r.display_code = "0123 567"; }), invalid},
        {"code of zeros", request([](R& r) { r.display_code = "00000000"; }), "ok"},
        {"digest in capitals", request([](R& r) {
             for (char& c : r.request_digest) {
                 // toupper is defined only for unsigned char values and EOF, hence the inner cast.
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
         }),
         invalid, false},
        {"digest one short", request([](R& r) { r.request_digest.pop_back(); }), invalid, false},
        {"origin ending in /", request([](R& r) { r.target_origin += "/"; }), origin},
        {"origin with a path", request([](R& r) { r.target_origin += "/in"; }), origin},
        {"origin with a query", request([](R& r) { r.target_origin += "?q"; }), origin},
        {"origin naming 443", request([](R& r) {
             // 443 is the default port of https, so the callback without it has the same origin.
             // What is refused is the origin's spelling, as with the capitals and the closing
             // slash.
             r.target_origin = "https://shop.example:443";
             r.callback_url = "https://shop.example/cb";
         }),
         origin},
        {"origin in capitals", request([](R& r) { r.target_origin = "https://Shop.example"; }),
         origin},
        {"origin with user", request([](R& r) { r.target_origin = "https://u@shop.example"; }),
         origin},
        {"origin not a URL", request([](R& r) { r.target_origin = "shop.example"; }), origin},
        {"origin over http", request([](R& r) { r.target_origin = "http://shop.example"; }),
         origin},
        {"origin of a file", request([](R& r) { r.target_origin = "file:///tmp"; }), origin},
        {"https on another port", request([](R& r) {
             // The callback moves with the origin; left behind, it would be refused for its port
             // and hide that other ports are allowed.
             r.target_origin = "https://shop.example:8443";
             r.callback_url = "https://shop.example:8443/cb";
         }),
         "ok"},
        {"http localhost with port", request([](R& r) {
             r.target_origin = "http://localhost:3000";
             r.callback_url = "http://localhost:3000/cb";
         }),
         "ok"},
        {"http 127.0.0.1", request([](R& r) {
             r.target_origin = "http://127.0.0.1";
             r.callback_url = "http://127.0.0.1/cb?a=b";
         }),
         "ok"},
        {"http [::1]", request([](R& r) {
             r.target_origin = "http://[::1]:8080";
             r.callback_url = "http://[::1]:8080/";
         }),
         "ok"},
        {"http 127.0.0.2", request([](R& r) { r.target_origin = "http://127.0.0.2"; }), origin},
        {"callback with fragment", request([](R& r) { r.callback_url += "#f"; }), callback},
        {"callback with user", request([](R& r) { r.callback_url = "https://u@shop.example/cb"; }),
         callback},
        {"callback with password",
         request([](R& r) { r.callback_url = "https://:p@shop.example/cb"; }), callback},
        {"callback on another host",
         request([](R& r) { r.callback_url = "https://evil.example/cb"; }), callback},
        {"callback on another port",
         request([](R& r) { r.callback_url = "https://shop.example:8443/cb"; }), callback},
        {"callback over http", request([](R& r) { r.callback_url = "http://shop.example/cb"; }),
         callback},
        {"callback relative", request([](R& r) { r.callback_url = "/cb"; }), callback},
        {"expiry at now", request([](R& r) { r.expires_at = at(0s); }), expired},
        {"expiry past", request([](R& r) { r.expires_at = at(-1s); }), expired},
        {"expiry at 240 s", request([](R& r) { r.expires_at = at(240s); }), "ok"},
        {"expiry at 241 s", request([](R& r) { r.expires_at = at(241s); }), expired},
        {"expiry with an offset",
         request([](R& r) { r.expires_at = "2030-05-06T09:12:09.5+02:00"; }), "ok"},
        {"expiry past by its offset",
         request([](R& r) { r.expires_at = "2030-05-06T07:12:09.5+02:00"; }), expired},
        {"expiry without offset", request([](R& r) { r.expires_at = "2030-05-06T07:10:09"; }),
         std::string(web_signin_expiry_invalid)},
        {"covered member changed", request([](R& r) { r.callback_url += "&y=2"; }),
         std::string(web_signin_digest_invalid), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeWebSigninEnvelope e = signin_envelope(signin_request());
        c.change(e);
        // Without a new digest, the allowed changes to a request would fail on the old one. Three
        // cases keep it: two spoil the digest itself, which a new one would undo, and the last
        // needs the mismatch.
        if (c.redigest) {
            if (auto digest = native_web_signin_request_digest(e.request)) {
                e.request.request_digest = *digest;
            }
        }
        EXPECT_EQ(judged(e), c.expected);
    }
}

} // namespace
} // namespace corvanthel::app
