/*
 * Checks how a desktop joins an account through an invitation link, from reading the link to a
 * session in the credential store. A target joins the link, the auth origin and a prepared browser
 * authorization; it proposes itself, confirms and fetches the result, each answer being checked
 * against what the target itself computed. The request digest and the display code derived from it
 * tie the stages to one authorization. DeviceEnrollmentHost holds at most one target and leads it
 * through the stages, with an approval needed between begin and finish. Several tests look at the
 * requests the local server received, to prove that a refusal happened before anything was sent.
 */
#include "corvanthel/gateway_enrollment/invitation_enrollment.hpp"

#include "corvanthel/foundation/form_urlencoded.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include <functional>

#include "linked_session_fixture.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "vidudovu_roads.hpp"

namespace corvanthel {
namespace {

using namespace std::chrono_literals;
using Kind = DesktopCoreError::Kind;

// "den_" and 43 characters, 47 in all. It holds both "-" and "_", the two characters that URL-safe
// base64 has in place of "+" and "/", so every use also tries that alphabet.
const std::string invitation_id = "den_AAAAAAAAAAAAAAAAAAAA-_bbbbbbbbbbbbbbbbbbbbb";
// Built from invitation_id and so defined after it: within one source file such constants are
// initialized in order. The 31-byte prefix and the 47-byte id give the only accepted length, 78
// bytes.
const std::string link = std::string(invitation_link_prefix) + invitation_id;

TEST(InvitationLinks, LengthsAndAlphabet) {
    const std::string prefix(invitation_link_prefix);
    // The rows with "+", "/", "den-", "dex_" and the upper-case scheme all have the right 78
    // bytes, so only the character or the prefix can be what fails. The prefix is compared with
    // regard to case.
    const struct {
        std::string link;
        bool accepted;
    } cases[] = {
        {link, true},
        {prefix + "den_" + std::string(43, '9'), true},
        {prefix + "den_" + std::string(42, 'a'), false},       // 77 bytes
        {prefix + "den_" + std::string(44, 'a'), false},       // 79 bytes
        {prefix + "den_" + std::string(42, 'a') + "+", false}, // standard alphabet
        {prefix + "den_" + std::string(42, 'a') + "/", false},
        {prefix + "den-" + std::string(43, 'a'), false},
        {prefix + "dex_" + std::string(43, 'a'), false},
        {"corvanthel://device-enrolment//den_" + std::string(42, 'a'), false},
        {"CORVANTHEL://device-enrollment/den_" + std::string(43, 'a'), false},
        {prefix, false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        auto parsed = parse_invitation(c.link);
        ASSERT_EQ(parsed.has_value(), c.accepted);
        if (c.accepted) {
            // 31 is the length of the prefix, so the parser is expected to return the id together
            // with its "den_".
            EXPECT_EQ(*parsed, c.link.substr(31));
            EXPECT_EQ(parsed->size(), 47u);
        } else {
            EXPECT_EQ(parsed.error().kind(), Kind::BrowserAuthorizationRejected);
        }
    }
}

TEST(InvitationLinks, DisplayCodeFromTheDigest) {
    // Fixed values, because other tests compute the digest and the code with the same functions on
    // both sides and would not notice a change in how they are derived.
    EXPECT_EQ(enrollment_display_code(invitation_id, std::string(43, 'x')), "72FD-267A-1670");
    EXPECT_EQ(enrollment_request_digest("a=b"), "QhRPOTnD_7vwv4sfEq_7XCOkxb1B4P9nLVSldU8GIFg");
}

class InvitationEnrollmentTest : public ::testing::Test {
  protected:
    // HOME is redirected first, then the enrollment is created in the in-memory store. The
    // invitation is made known to the service here, so each test starts with one that can be
    // proposed.
    InvitationEnrollmentTest() {
        env_.set("HOME", home_.path());
        auto built = DesktopLantroveGatewayEnrollment::load_or_create_in(
            store_, test::app_id, test::instance_id, services_.trust());
        // EXPECT and not ASSERT, as GoogleTest's fatal assertions return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(built);
        enrollment_.emplace(std::move(*built));
        services_.roads().invite(invitation_id);
    }

    // Each call prepares a new request, so two results differ in their query and therefore in
    // digest and display code. The platform and the signer identity matter later: the stored
    // session is loaded with the same values.
    DesktopBrowserAuthorization authorization() const {
        auto prepared = prepare_browser_authorization(
            *enrollment_, {.auth_base_url = services_.auth_url(),
                           .redirect_uri = "http://127.0.0.1:40123/corvanthel-vidudovu/callback",
                           .platform = "macos",
                           .signer_identity = "signer-1",
                           .device_id = "device-1",
                           .runtime_families = {"home"}});
        EXPECT_TRUE(prepared);
        return std::move(*prepared);
    }

    // Since the authorization is new each time, two targets for the same link are still told apart
    // by their digests. A test that needs the digest must keep the target it came from.
    DesktopEnrollmentTarget target() const {
        auto made = DesktopEnrollmentTarget::create(link, services_.auth_url(), authorization(),
                                                    *enrollment_);
        EXPECT_TRUE(made) << made.error().to_string();
        return std::move(*made);
    }

    // Looks through all requests the auth server has had and counts those to the enrollment path,
    // whatever their stage. Zero means that the code under test worked without the network.
    [[nodiscard]] std::size_t enrollment_requests() {
        std::size_t count = 0;
        for (const auto& request : services_.auth_server().requests()) {
            count += request.path == mobile_enrollment_path ? 1 : 0;
        }
        return count;
    }

    // A review answer exactly as the target expects it, to be edited.
    json::Value review_answer(const DesktopEnrollmentTarget& t, rfc3339::Instant expires) const {
        // Taken from the target's own query, just as the target does when it checks the answer. An
        // answer made for one target therefore fails on another.
        const std::string digest = enrollment_request_digest(t.authorization().query());
        return {{"contract", device_enrollment_contract},
                {"invitationId", invitation_id},
                {"state", "target_proposed"},
                {"requestDigest", digest},
                {"displayCode", enrollment_display_code(invitation_id, digest)},
                {"expiresAt", rfc3339::format_utc(expires, 9)},
                {"targetProductId", "corvanthel"},
                {"platform", "macos"},
                {"targetConfirmed", false}};
    }

    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::LocalRemoteServices services_;
    // Tests read this store directly to see whether a session was installed, and the in-memory
    // kind keeps them away from a real keychain.
    CredentialStore store_ = CredentialStore::in_memory();
    // Built in the constructor body from store_ and the services' trust. Declared last, it is
    // destroyed before both.
    std::optional<DesktopLantroveGatewayEnrollment> enrollment_;
};

TEST_F(InvitationEnrollmentTest, TargetRefusesOriginsAndForeignQueries) {
    auto origin = [&](std::string_view suffix) {
        return *Url::parse(services_.auth_server().origin() + std::string(suffix));
    };
    // Keeps the server's real port and changes the scheme, since an enrollment must not go over
    // plain http even to a local address.
    const std::string http_origin =
        "http://127.0.0.1:" + std::to_string(services_.auth_server().port()) + "/";
    const struct {
        const char* name;
        Url origin;
    } cases[] = {
        {"http", *Url::parse(http_origin)},
        {"query", origin("/?a=1")},
        {"fragment", origin("/#f")},
        {"credentials", *Url::parse("https://u:p@127.0.0.1:" +
                                    std::to_string(services_.auth_server().port()) + "/")},
        {"other origin", *Url::parse("https://127.0.0.1:1/")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The authorization is always prepared for the real auth URL, so an origin that is well
        // formed but different, such as the one with port 1, no longer matches it.
        auto made = DesktopEnrollmentTarget::create(link, c.origin, authorization(), *enrollment_);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind(), Kind::BrowserAuthorizationRejected);
    }
    // A repeated targetAppInstanceId is judged on its last value.
    for (const auto& [extra, accepted] :
         {std::pair<std::string, bool>{"&targetAppInstanceId=someone-else", false},
          std::pair<std::string, bool>{"&targetAppInstanceId=someone-else&targetAppInstanceId=" +
                                           std::string(test::instance_id),
                                       true}}) {
        DesktopBrowserAuthorization a = authorization();
        // The query already names this instance, so the addition makes the parameter repeat. With
        // "someone-else" last the target is refused; with the right id after it the target is
        // accepted again.
        a.authorize_url = *Url::parse(a.authorize_url.href() + extra);
        auto made =
            DesktopEnrollmentTarget::create(link, services_.auth_url(), std::move(a), *enrollment_);
        EXPECT_EQ(made.has_value(), accepted) << extra;
    }
    // Creating a target is a local check: neither the refused ones nor the accepted one sent
    // anything.
    EXPECT_EQ(enrollment_requests(), 0u);
}

TEST_F(InvitationEnrollmentTest, ReviewShowsTheDisplayCodeOfTheQuery) {
    DesktopEnrollmentTarget t = target();
    // Unlike create, this goes to the service, and the answer is checked before it is returned.
    auto review = t.review(*enrollment_);
    ASSERT_TRUE(review) << review.error().to_string();
    // Computed again from the target's query, so the test does not rely on the digest the service
    // sent back.
    const std::string digest = enrollment_request_digest(t.authorization().query());
    EXPECT_EQ(review->request_digest, digest);
    EXPECT_EQ(review->display_code, enrollment_display_code(invitation_id, digest));
    // Three groups of four characters and two hyphens: 12 + 2 = 14.
    EXPECT_EQ(review->display_code.size(), 14u);
    EXPECT_EQ(review->state, "target_proposed");
    // Compared as exact text, member order included. The contract name in the service's answer is
    // checked but not passed on in this body.
    EXPECT_EQ(review->body(), R"({"invitationId":")" + invitation_id +
                                  R"(","state":"target_proposed","requestDigest":")" + digest +
                                  R"(","displayCode":")" + review->display_code +
                                  R"(","expiresAt":")" + review->expires_at +
                                  R"(","targetProductId":"corvanthel","platform":"macos",)"
                                  R"("targetConfirmed":false})");
}

TEST_F(InvitationEnrollmentTest, ReviewChecks) {
    // The code comes from a fresh request each time. A code of digits alone, which
    // about one request in 280 gives, reads the same in lower case, and the case
    // check below would then mean nothing.
    const auto has_letter = [](const DesktopEnrollmentTarget& t) {
        const std::string code = enrollment_display_code(
            invitation_id, enrollment_request_digest(t.authorization().query()));
        return std::ranges::any_of(code, [](char c) { return std::isalpha(c) != 0; });
    };
    DesktopEnrollmentTarget t = target();
    // A hexadecimal digit is a numeral in 10 of 16 cases, so twelve of them all are with a chance
    // of (10/16)^12, about 1 in 281. The loop seldom runs at all.
    while (!has_letter(t)) {
        t = target();
    }
    // A fixed moment handed to validate_review, so the limits in the table can be met to the
    // millisecond whatever the clock says.
    const rfc3339::Instant now = rfc3339::parse("2026-06-01T00:00:00Z")->instant;
    EXPECT_EQ(enrollment_requests(), 0u);
    using Edit = std::function<void(json::Value&)>;
    // The expiry must lie after now and at most 360 seconds ahead: 360 s passes, 360.001 s does
    // not, so nothing is rounded to whole seconds. Unknown members are tolerated, but an access
    // token or a callback is refused even though all else is right, as neither belongs in a
    // review.
    const struct {
        const char* name;
        Edit edit;
        bool accepted;
    } cases[] = {
        {"as expected", [](json::Value&) {}, true},
        {"approved", [](auto& a) { a["state"] = "approved"; }, true},
        {"other members", [](auto& a) { a["note"] = 1; }, true},
        {"six minutes", [&](auto& a) { a["expiresAt"] = rfc3339::format_utc(now + 360s, 3); },
         true},
        {"a second more", [&](auto& a) { a["expiresAt"] = rfc3339::format_utc(now + 361s, 3); },
         false},
        {"a millisecond more",
         [&](auto& a) { a["expiresAt"] = rfc3339::format_utc(now + 360001ms, 3); }, false},
        {"now", [&](auto& a) { a["expiresAt"] = rfc3339::format_utc(now, 3); }, false},
        {"past", [&](auto& a) { a["expiresAt"] = rfc3339::format_utc(now - 1s, 3); }, false},
        {"unreadable expiry", [](auto& a) { a["expiresAt"] = "soon"; }, false},
        {"other state", [](auto& a) { a["state"] = "pending"; }, false},
        {"access token", [](auto& a) { a["accessToken"] = "x"; }, false},
        {"callback", [](auto& a) { a["callbackUri"] = "http://127.0.0.1/"; }, false},
        {"contract", [](auto& a) { a["contract"] = "other"; }, false},
        {"no contract", [](auto& a) { a.erase("contract"); }, false},
        {"digest", [](auto& a) { a["requestDigest"] = std::string(43, 'A'); }, false},
        {"display code", [](auto& a) { a["displayCode"] = "0000-0000-0000"; }, false},
        {"display code case",
         [](auto& a) {
             // Only the letters change, and the digits and hyphens stay, which is why the target
             // was chosen to have a letter in its code. The comparison must respect case.
             std::string code = a["displayCode"];
             for (char& c : code) {
                 c = static_cast<char>(std::tolower(c));
             }
             a["displayCode"] = code;
         },
         false},
        {"invitation", [](auto& a) { a["invitationId"] = "den_" + std::string(43, 'z'); }, false},
        {"platform", [](auto& a) { a["platform"] = "linux"; }, false},
        {"product", [](auto& a) { a["targetProductId"] = "palavorin"; }, false},
        {"confirmed not boolean", [](auto& a) { a["targetConfirmed"] = "false"; }, false},
        {"member missing", [](auto& a) { a.erase("platform"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Expiring 60 seconds ahead, the unedited answer is well inside the window, so each
        // refusal comes from the row's own edit.
        json::Value answer = review_answer(t, now + 60s);
        c.edit(answer);
        auto review = t.validate_review(answer, now);
        ASSERT_EQ(review.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(review.error().kind(), Kind::BrowserAuthorizationRejected);
        }
    }
}

TEST_F(InvitationEnrollmentTest, ProposeAnswerWithATokenIsRefused) {
    // The edit ignores the stage and so applies to the propose answer as well. It proves that the
    // rule of the table above also holds for an answer that arrives over the connection.
    services_.roads().edit_enrollment_answers(
        [](std::string_view, json::Value& answer) { answer["accessToken"] = "t"; });
    auto review = target().review(*enrollment_);
    ASSERT_FALSE(review);
    EXPECT_EQ(review.error().kind(), Kind::BrowserAuthorizationRejected);
}

TEST_F(InvitationEnrollmentTest, AnswerSizeBound) {
    // The limit is 16,384 bytes inclusive: an answer of exactly that size is read, and one byte
    // more is refused.
    for (const auto& [size, accepted] :
         {std::pair{std::size_t{16'384}, true}, std::pair{std::size_t{16'385}, false}}) {
        SCOPED_TRACE(size);
        services_.roads().edit_enrollment_answers([size](std::string_view, json::Value& answer) {
            // The empty member goes in first, so that its name and quotes are part of the measured
            // size. Each "p" then adds one byte without escaping: if the answer measured 400
            // bytes, 15,984 of them would bring it to 16,384.
            answer["padding"] = "";
            const std::size_t now_size = json::write_compact(answer)->size();
            answer["padding"] = std::string(size - now_size, 'p');
        });
        auto review = target().review(*enrollment_);
        ASSERT_EQ(review.has_value(), accepted);
        if (!accepted) {
            EXPECT_EQ(review.error().kind(), Kind::BrowserAuthorizationRejected);
        }
    }
}

TEST_F(InvitationEnrollmentTest, ResultNeedsConfirmationAndItsOwnCallback) {
    DesktopEnrollmentTarget t = target();
    // The result stage is closed until the target has been confirmed, so a fresh target will not
    // even build the request for it.
    auto body = t.body(*enrollment_, "result");
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind(), Kind::BrowserAuthorizationRejected);
    // A stage name that the target does not know gives an error, not a body.
    EXPECT_FALSE(t.body(*enrollment_, "withdraw"));
    auto propose = t.body(*enrollment_, "propose");
    ASSERT_TRUE(propose);
    // The code verifier is the secret half of the browser authorization. A proposal comes before
    // the user's consent and has to do without it.
    EXPECT_FALSE(propose->contains("codeVerifier"));
    // After the request's own expiry nothing is signed.
    EXPECT_FALSE(t.body(*enrollment_, "propose", current_instant() + 301s));

    const std::string redirect = t.authorization().redirect_uri;
    const std::string state = t.authorization().state;
    const std::string code(43, 'c');
    // The callback must be this target's redirect URI with exactly one code and its own state, in
    // either order. "two codes" has the right number of pairs and still fails, so counting them is
    // not enough. "other port" differs only in 40124 for 40123.
    const struct {
        const char* name;
        json::Value answer;
        bool accepted;
    } cases[] = {
        {"delivered",
         {{"state", "delivered"}, {"callbackUri", redirect + "?code=" + code + "&state=" + state}},
         true},
        {"order free",
         {{"state", "delivered"}, {"callbackUri", redirect + "?state=" + state + "&code=" + code}},
         true},
        {"third pair",
         {{"state", "delivered"},
          {"callbackUri", redirect + "?code=" + code + "&state=" + state + "&x=1"}},
         false},
        {"fragment",
         {{"state", "delivered"},
          {"callbackUri", redirect + "?code=" + code + "&state=" + state + "#f"}},
         false},
        {"other port",
         {{"state", "delivered"},
          {"callbackUri",
           "http://127.0.0.1:40124/corvanthel-vidudovu/callback?code=" + code + "&state=" + state}},
         false},
        {"other state",
         {{"state", "delivered"}, {"callbackUri", redirect + "?code=" + code + "&state=x"}},
         false},
        {"two codes",
         {{"state", "delivered"}, {"callbackUri", redirect + "?code=" + code + "&code=" + code}},
         false},
        {"not delivered",
         {{"state", "pending"}, {"callbackUri", redirect + "?code=" + code + "&state=" + state}},
         false},
        {"relative",
         {{"state", "delivered"},
          {"callbackUri", "/corvanthel-vidudovu/callback?code=" + code + "&state=" + state}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reads an answer given to it and sends nothing. On success it returns the bare code,
        // without the rest of the callback.
        auto delivered = t.delivered_code(c.answer);
        ASSERT_EQ(delivered.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(*delivered, code);
        }
    }
    // Holds for the whole test: building bodies and reading callbacks leave the network alone.
    EXPECT_EQ(enrollment_requests(), 0u);
}

TEST_F(InvitationEnrollmentTest, HostEnrollsThroughTheThreeStages) {
    DeviceEnrollmentHost host;
    auto review = host.begin(target(), *enrollment_);
    ASSERT_TRUE(review) << review.error().to_string();
    ASSERT_TRUE(host.pending());

    // A second begin is refused and leaves the first target pending.
    auto second = host.begin(target(), *enrollment_);
    // The host has room for one target. Replacing it silently would change the digest and code the
    // user is comparing at that moment.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), Kind::BrowserAuthorizationRejected);
    auto again = host.review(*enrollment_);
    ASSERT_TRUE(again);
    // The refused target had a digest of its own, so an equal digest proves that the first one is
    // still held.
    EXPECT_EQ(again->request_digest, review->request_digest);

    // Before the phone approves, finish is refused without confirming anything.
    auto early = host.finish(*enrollment_, review->request_digest);
    // The failure keeps the target, so the user can approve on the phone and finish again without
    // a new invitation.
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind(), Kind::BrowserAuthorizationRejected);
    EXPECT_TRUE(host.pending());
    const auto sent = services_.auth_server().requests();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [](const auto& r) {
                                // Searches the raw request body and so relies on JSON written
                                // without spaces. It proves that the refusal came before the
                                // confirm request.
                                return r.body.find(R"("action":"confirm")") != std::string::npos;
                            }),
              0);
    services_.roads().approve(invitation_id);

    // A digest the user did not accept fails before the target is taken.
    auto wrong = host.finish(*enrollment_, std::string(43, 'A'));
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(host.pending());

    auto session = host.finish(*enrollment_, review->request_digest);
    ASSERT_TRUE(session) << session.error().to_string();
    // A target is good for one enrollment, so success empties the host.
    EXPECT_FALSE(host.pending());
    EXPECT_EQ(session->auth_provider, "desktop_browser_authorization");
    // The exact list fixes the order: nothing but proposals up to the approval, then one confirm
    // and one result. A change in how often the host asks for a review shows up here as well.
    EXPECT_EQ(services_.roads().enrollment_stages(),
              (std::vector<std::string>{"propose", "propose", "propose", "propose", "propose",
                                        "propose", "propose", "confirm", "result"}));
    // Loaded with the platform and signer identity that the authorization was prepared with.
    // Equality below shows that the returned session is the one that was stored.
    auto stored = load_linked_session_from_store(store_, test::app_id, test::instance_id,
                                                 {"macos", std::string(test::app_id), "signer-1"});
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(*stored, *session);

    // The same digest cannot be used twice: with no target left, finish is refused.
    auto nothing = host.finish(*enrollment_, review->request_digest);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().kind(), Kind::BrowserAuthorizationRejected);
}

TEST_F(InvitationEnrollmentTest, FailureAfterConfirmationEmptiesTheHost) {
    services_.roads().edit_enrollment_answers([](std::string_view stage, json::Value& answer) {
        if (stage == "result") {
            // Adds a third pair to the callback, which delivered_code refuses. Only the result
            // stage is changed, so that proposal and confirmation go through first.
            answer["callbackUri"] = answer["callbackUri"].get<std::string>() + "&extra=1";
        }
    });
    // Approved before begin, so the single finish below gets past the approval and on to the
    // spoiled result.
    services_.roads().approve(invitation_id);
    DeviceEnrollmentHost host;
    auto review = host.begin(target(), *enrollment_);
    ASSERT_TRUE(review);
    auto session = host.finish(*enrollment_, review->request_digest);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), Kind::BrowserAuthorizationRejected);
    // In contrast to a failure before confirmation, the target is gone here, since it has been
    // used up. Calling cancel on the empty host is allowed and changes nothing.
    EXPECT_FALSE(host.pending());
    host.cancel();
    EXPECT_FALSE(host.pending());
    // The failed result must leave no session behind in the store.
    EXPECT_FALSE(store_.get(test::app_id, linked_session_account(test::instance_id)));
}

TEST_F(InvitationEnrollmentTest, UnknownInvitationIsRefusedAndNothingIsPending) {
    DeviceEnrollmentHost host;
    auto made = DesktopEnrollmentTarget::create(
        std::string(invitation_link_prefix) + "den_" + std::string(43, 'q'), services_.auth_url(),
        authorization(), *enrollment_);
    // The id has the right form, which is all that can be judged locally, so the target is
    // created. Only the service knows that it never issued this invitation.
    ASSERT_TRUE(made);
    auto review = host.begin(std::move(*made), *enrollment_);
    ASSERT_FALSE(review);
    EXPECT_EQ(review.error().kind(), Kind::BrowserAuthorizationRejected);
    // begin keeps a target only when its first review succeeds. After this refusal the host is
    // free for another link.
    EXPECT_FALSE(host.pending());
}

} // namespace
} // namespace corvanthel
