/*
 * Exercises the removal of a sign-in method at two levels. The MethodRemovalChallenge tests build
 * challenges in memory and hand them straight to the validators with a fixed clock, so each limit
 * can be tried on both sides. The MethodRemovalFlow tests run review and then confirm through one
 * MethodRemovalHost against local services, where a successful review fills a pending slot that a
 * confirmation needs. They check the returned errors together with the auth host's request count,
 * which shows whether a refusal came before anything was sent.
 */
#include "corvanthel/session_flows/method_removal.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "linked_session_fixture.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "vidudovu_roads.hpp"

namespace corvanthel {
namespace {

using namespace std::chrono_literals;
using json::Value;
using Kind = DesktopCoreError::Kind;

// 2026-06-01T00:00:00Z
constexpr std::int64_t now_ms = 1'780'272'000'000;

// Encodes a token part without "=" padding. The "padded payload" case relies on this when it adds
// the padding back to get a refusal.
std::string b64u_text(std::string_view text) {
    return encoding::base64_encode(crypto::bytes_of(text), encoding::Base64Alphabet::UrlSafe,
                                   encoding::Padding::Unpadded);
}

// The ten claims the caller already knows and the validator compares with the token's payload. The
// validator wants all ten: the "expected of nine" case erases one and is refused.
Value expected_claims() {
    return {{"method", "github"},
            {"principalId", "principal-1"},
            {"deviceId", "device-1"},
            {"applicationId", "com.tessiverde.desktop.corvanthel"},
            {"appInstanceId", "inst-1"},
            {"publicKey", "p256:x963:AAAA"},
            {"platform", "macos"},
            {"signerIdentity", "signer-1"},
            {"vidudovuOrigin", "https://auth.test"},
            {"actorRealm", "realm.one"}};
}

// Adds five members to the ten expected claims, so a valid payload has exactly fifteen and one
// more is refused. The times give a lifetime of 1000 + 60000 = 61000 ms, inside the 120000 ms that
// the lifetime cases show as the longest accepted.
Value payload_claims() {
    Value payload = expected_claims();
    payload["userId"] = 7;
    payload["credentialId"] = "dnc_abc";
    payload["nonce"] = std::string(43, 'n');
    payload["issuedAt"] = now_ms - 1000;
    payload["expiresAt"] = now_ms + 60'000;
    return payload;
}

// Joins the three dot-separated parts: version, encoded payload and tag. The default tag has the
// accepted length of 43 characters; the token cases pass 42 and 44 to show that both neighbours
// are refused.
std::string token_of(std::string_view payload_text, std::string tag = std::string(43, 'T')) {
    return "dnmr1." + b64u_text(payload_text) + "." + tag;
}

// The eight members of a challenge. The default expiry is the same instant as now_ms + 60000 in
// payload_claims, and the two must agree to the millisecond, so a test that moves one has to move
// the other. The proof message is derived from the id, so replacing the id means rebuilding the
// message too.
Value challenge_for(const std::string& id, std::string expires = "2026-06-01T00:01:00.000Z") {
    return {{"contract", method_removal_contract},
            {"challengeId", id},
            {"method", "github"},
            {"expiresAt", std::move(expires)},
            {"requestMethod", "POST"},
            {"requestPath", method_removal_path},
            {"proofMessage", method_removal_message(id)},
            {"existingSessionsRevoked", false}};
}

// Runs a table of single departures from a valid challenge, then a second table of malformed
// tokens. Limits come in neighbouring pairs, such as a credential suffix of 128 characters
// accepted and 129 refused, so a shift of one in the validator fails a case.
TEST(MethodRemovalChallenge, EveryRule) {
    using Edit = std::function<void(Value & payload, Value & challenge, Value & expected)>;
    // Rebuilds the token (and its proof message) from an edited payload.
    auto with_payload = [](const Value& payload, Value& challenge) {
        const std::string id = token_of(*json::write_compact(payload));
        challenge["challengeId"] = id;
        challenge["proofMessage"] = method_removal_message(id);
    };
    // For the token table, where the id is malformed on purpose and can't be built from a payload.
    // The message follows the id, so the two still agree and the token's form is left as the
    // reason for refusal.
    auto set_id = [](Value& challenge, const std::string& id) {
        challenge["challengeId"] = id;
        challenge["proofMessage"] = method_removal_message(id);
    };
    const struct {
        const char* name;
        Edit edit;
        // Empty when the challenge must be accepted. Otherwise the exact error kind counts: a
        // challenge with an extra or null member gives InvalidActorHubContract, while wrong
        // values, and a payload with too many or too few members, give InvalidRuntimeContract.
        std::optional<Kind> refusal;
    } cases[] = {
        {"as issued", [](Value&, Value&, Value&) {}, std::nullopt},
        {"userId 1", [](auto& p, auto&, auto&) { p["userId"] = 1; }, std::nullopt},
        {"userId largest", [](auto& p, auto&, auto&) { p["userId"] = max_json_safe_integer; },
         std::nullopt},
        {"userId 0", [](auto& p, auto&, auto&) { p["userId"] = 0; }, Kind::InvalidRuntimeContract},
        {"userId 2^53", [](auto& p, auto&, auto&) { p["userId"] = max_json_safe_integer + 1; },
         Kind::InvalidRuntimeContract},
        {"userId 1.0", [](auto& p, auto&, auto&) { p["userId"] = 1.0; },
         Kind::InvalidRuntimeContract},
        {"userId negative", [](auto& p, auto&, auto&) { p["userId"] = -1; },
         Kind::InvalidRuntimeContract},
        {"credential bare", [](auto& p, auto&, auto&) { p["credentialId"] = "dnc_"; },
         Kind::InvalidRuntimeContract},
        {"credential 128",
         [](auto& p, auto&, auto&) { p["credentialId"] = "dnc_" + std::string(128, 'c'); },
         std::nullopt},
        {"credential 129",
         [](auto& p, auto&, auto&) { p["credentialId"] = "dnc_" + std::string(129, 'c'); },
         Kind::InvalidRuntimeContract},
        {"nonce 42", [](auto& p, auto&, auto&) { p["nonce"] = std::string(42, 'n'); },
         Kind::InvalidRuntimeContract},
        {"issued at +5000",
         [](auto& p, auto& c, auto&) {
             // An issue time up to 5000 ms ahead of the clock is tolerated. The expiry moves to
             // now + 6000 in both the payload and the challenge text, so it stays after the issue
             // time and the two still match.
             p["issuedAt"] = now_ms + 5000;
             p["expiresAt"] = now_ms + 6000;
             c["expiresAt"] = "2026-06-01T00:00:06.000Z";
         },
         std::nullopt},
        {"issued at +5001",
         [](auto& p, auto& c, auto&) {
             // One millisecond past the tolerance. The expiry is still 999 ms after the issue time
             // and matches on both sides, so only the early issue time can cause the refusal.
             p["issuedAt"] = now_ms + 5001;
             p["expiresAt"] = now_ms + 6000;
             c["expiresAt"] = "2026-06-01T00:00:06.000Z";
         },
         Kind::InvalidRuntimeContract},
        {"expires now",
         [](auto& p, auto& c, auto&) {
             // Expiry is exclusive: a challenge whose expiry equals the current time is already
             // refused. The text without a fraction names the same instant, so the two expiries
             // don't disagree.
             p["expiresAt"] = now_ms;
             c["expiresAt"] = "2026-06-01T00:00:00Z";
         },
         Kind::InvalidRuntimeContract},
        {"lifetime 120000", [](auto& p, auto&, auto&) { p["issuedAt"] = now_ms - 60'000; },
         std::nullopt},
        {"lifetime 120001", [](auto& p, auto&, auto&) { p["issuedAt"] = now_ms - 60'001; },
         Kind::InvalidRuntimeContract},
        {"sixteenth member", [](auto& p, auto&, auto&) { p["extra"] = "x"; },
         Kind::InvalidRuntimeContract},
        {"member missing", [](auto& p, auto&, auto&) { p.erase("nonce"); },
         Kind::InvalidRuntimeContract},
        {"claim differs", [](auto& p, auto&, auto&) { p["deviceId"] = "device-2"; },
         Kind::InvalidRuntimeContract},
        {"empty expected claim",
         [](auto& p, auto&, auto& e) {
             // Both sides are emptied so that a plain comparison would succeed; the refusal has to
             // come from the rule that a claim may not be empty.
             p["actorRealm"] = "";
             e["actorRealm"] = "";
         },
         Kind::InvalidRuntimeContract},
        {"expected of nine", [](auto&, auto&, auto& e) { e.erase("actorRealm"); },
         Kind::InvalidRuntimeContract},
        {"offset, same instant",
         [](auto&, auto& c, auto&) { c["expiresAt"] = "2026-06-01T02:01:00.000+02:00"; },
         std::nullopt},
        {"finer digits",
         [](auto&, auto& c, auto&) { c["expiresAt"] = "2026-06-01T00:01:00.000999Z"; },
         std::nullopt},
        {"a millisecond off",
         [](auto&, auto& c, auto&) { c["expiresAt"] = "2026-06-01T00:01:00.001Z"; },
         Kind::InvalidRuntimeContract},
        {"method upper case",
         [](auto& p, auto& c, auto& e) {
             // Changed in all three places so that they agree with each other. What is refused is
             // the spelling of the method itself, not a mismatch.
             p["method"] = "GitHub";
             c["method"] = "GitHub";
             e["method"] = "GitHub";
         },
         Kind::InvalidRuntimeContract},
        {"other method expected", [](auto&, auto&, auto& e) { e["method"] = "google"; },
         Kind::InvalidRuntimeContract},
        {"sessions revoked", [](auto&, auto& c, auto&) { c["existingSessionsRevoked"] = true; },
         Kind::InvalidRuntimeContract},
        {"proof with CR",
         [](auto&, auto& c, auto&) {
             // Turns the first line ending into CR LF, which shows that the message is compared
             // byte for byte. The insert needs a line feed in the message, as std::string::insert
             // throws when given npos.
             std::string m = c["proofMessage"];
             m.insert(m.find('\n'), "\r");
             c["proofMessage"] = m;
         },
         Kind::InvalidRuntimeContract},
        {"proof without last LF",
         [](auto&, auto& c, auto&) {
             // Drops the final line feed, which is part of the exact message and may not be
             // trimmed.
             std::string m = c["proofMessage"];
             m.pop_back();
             c["proofMessage"] = m;
         },
         Kind::InvalidRuntimeContract},
        {"request path",
         [](auto&, auto& c, auto&) { c["requestPath"] = std::string(method_removal_path) + "/"; },
         Kind::InvalidRuntimeContract},
        {"request method", [](auto&, auto& c, auto&) { c["requestMethod"] = "post"; },
         Kind::InvalidRuntimeContract},
        {"contract", [](auto&, auto& c, auto&) { c["contract"] = "x"; },
         Kind::InvalidRuntimeContract},
        {"ninth challenge member", [](auto&, auto& c, auto&) { c["extra"] = 1; },
         Kind::InvalidActorHubContract},
        {"null member", [](auto&, auto& c, auto&) { c["existingSessionsRevoked"] = nullptr; },
         Kind::InvalidActorHubContract},
    };
    // Each case starts from fresh valid values, so no edit carries over into the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value payload = payload_claims();
        Value challenge = challenge_for("");
        Value expected = expected_claims();
        c.edit(payload, challenge, expected);
        // Must come after the edit, so that the token carries the edited payload. It also
        // overwrites the challenge's id and proof message, which is why the edit is then run a
        // second time.
        with_payload(payload, challenge);
        // The challenge's own edits again, over the id and message the payload gave it.
        Value spare_payload = payload_claims();
        Value spare_expected = expected_claims();
        // Without this second run the two proof-message cases would be undone by the rebuild and
        // the challenge would pass. The payload and expected claims go to spares, so the token and
        // the claims under test are edited only once. An edit must therefore give the same
        // challenge fields when repeated.
        c.edit(spare_payload, challenge, spare_expected);
        auto review = validate_method_removal_challenge(challenge, expected, now_ms);
        if (!c.refusal) {
            ASSERT_TRUE(review) << review.error().to_string();
            EXPECT_EQ(review->challenge_id, challenge["challengeId"].get<std::string>());
            // The body repeats the expiry text exactly as the challenge wrote it. In the "offset,
            // same instant" case it keeps "2026-06-01T02:01:00.000+02:00" and isn't rewritten to
            // UTC.
            EXPECT_EQ(review->body(), R"({"method":"github","expiresAt":")" +
                                          challenge["expiresAt"].get<std::string>() + "\"}");
        } else {
            ASSERT_FALSE(review);
            EXPECT_EQ(review.error().kind(), *c.refusal);
        }
    }

    // Token forms, with the payload left valid.
    const std::string payload_text = *json::write_compact(payload_claims());
    // A well-formed token that several cases below extend or alter. For "version 2", substr(5)
    // cuts off the five characters of "dnmr1" and keeps everything from the first dot.
    const std::string good = token_of(payload_text);
    const struct {
        const char* name;
        std::string id;
        Kind kind;
    } tokens[] = {
        {"tag of 42", token_of(payload_text, std::string(42, 'T')), Kind::InvalidRuntimeContract},
        {"tag of 44", token_of(payload_text, std::string(44, 'T')), Kind::InvalidRuntimeContract},
        {"fourth part", good + ".x", Kind::InvalidRuntimeContract},
        {"version 2", "dnmr2" + good.substr(5), Kind::InvalidRuntimeContract},
        {"padded payload", "dnmr1." + b64u_text(payload_text) + "==." + std::string(43, 'T'),
         Kind::InvalidRuntimeContract},
        {"non-canonical payload",
         [&] {
             // Trailing spaces keep the JSON valid and leave one byte in the last group,
             // so the last character carries four unused bits; one of them is set.
             std::string text = payload_text;
             // Adds at most two spaces: a length with remainder 2 goes to 0 and then 1, one with
             // remainder 0 needs a single space, and one with remainder 1 needs none.
             while (text.size() % 3 != 1) {
                 text += ' ';
             }
             std::string p = b64u_text(text);
             // With four unused bits at zero, the last character can only be A, Q, g or w. Adding
             // one gives B, R, h or x, still in the alphabet, so a lenient decoder would return
             // the same bytes and only a strict one refuses.
             p.back() = static_cast<char>(p.back() + 1);
             return "dnmr1." + p + "." + std::string(43, 'T');
         }(),
         Kind::InvalidRuntimeContract},
        {"payload not JSON", token_of("{not json"), Kind::InvalidActorHubContract},
        {"8193 bytes",
         token_of(payload_text, std::string(43, 'T')) + std::string(8193 - good.size(), 'x'),
         Kind::InvalidRuntimeContract},
    };
    for (const auto& t : tokens) {
        SCOPED_TRACE(t.name);
        Value challenge = challenge_for("");
        // Replaces both the id and the message, while the method, expiry and expected claims stay
        // valid.
        set_id(challenge, t.id);
        auto review = validate_method_removal_challenge(challenge, expected_claims(), now_ms);
        ASSERT_FALSE(review);
        EXPECT_EQ(review.error().kind(), t.kind);
    }
}

// Plain http is accepted for the loopback names and refused for another host, while https may
// carry a port. A path beyond "/", user information, and even an empty query or fragment are
// refused.
TEST(MethodRemovalChallenge, OriginsTheFlowTalksTo) {
    const struct {
        const char* url;
        bool accepted;
    } cases[] = {
        {"https://auth.test/", true},    {"https://auth.test:8443", true},
        {"http://127.0.0.1:9/", true},   {"http://localhost/", true},
        {"http://auth.test/", false},    {"https://auth.test/x", false},
        {"https://auth.test/?", false},  {"https://auth.test/#", false},
        {"https://u@auth.test/", false}, {"https://:p@auth.test/", false},
    };
    for (const auto& c : cases) {
        // The parse result is dereferenced unchecked, so each URL in the table has to be one that
        // parses; the refusals then belong to the origin rule.
        auto checked = validate_vidudovu_origin(*Url::parse(c.url));
        EXPECT_EQ(checked.has_value(), c.accepted) << c.url;
        if (!checked) {
            EXPECT_EQ(checked.error().to_string(),
                      "first native Lantrove host user presence is "
                      "unavailable: lantrove_presence_enrollment_rejected");
        }
    }
}

// The flow against the local auth host, with this installation linked.
class MethodRemovalFlow : public ::testing::Test {
  protected:
    // The order matters: the session is stored before the gateway enrollment is loaded from the
    // same store, and the enrollment must exist before its public key can be registered with the
    // auth host.
    MethodRemovalFlow() {
        env_.set("HOME", home_.path());
        install(test::valid_session(), test::test_token());
        auto gateway = DesktopLantroveGatewayEnrollment::load_or_create_in(
            store_, test::app_id, test::instance_id, services_.trust());
        // EXPECT is used because a fatal googletest assertion can't be used in a constructor.
        EXPECT_TRUE(gateway);
        const DesktopLinkedSession s = test::valid_session();
        // Registers the same nine claim names as expected_claims has besides the method. The key
        // comes from the enrollment just created and the rest from the installed session, so the
        // host and this installation describe the same link.
        services_.roads().link_account(test::test_token(),
                                       {{"principalId", s.principal_id},
                                        {"deviceId", s.device_id},
                                        {"applicationId", s.application_id},
                                        {"appInstanceId", s.app_instance_id},
                                        {"publicKey", gateway->public_key()},
                                        {"platform", s.platform},
                                        {"signerIdentity", s.signer_identity},
                                        {"vidudovuOrigin", services_.auth_server().origin()},
                                        {"actorRealm", realm}});
    }

    // Stores a linked session for this installation. Calling it again with another token or
    // session under the same account is how the relinking test changes the link between review and
    // confirmation.
    void install(const DesktopLinkedSession& session, const std::string& token) {
        auto built = DesktopInstalledSessionCredential::new_with_routing(
            token, test::attestation_for(token), session, current_instant());
        // A fatal failure leaves only this helper, and the calling test carries on.
        ASSERT_TRUE(built) << built.error().to_string();
        ASSERT_TRUE(store_.set_validated(test::app_id, linked_session_account(test::instance_id),
                                         std::move(*built->serialize())));
    }

    // Builds new inputs on each call, as a review takes them by value. Without an argument they
    // point at the local auth host; a given origin must parse, since the result is dereferenced.
    MethodRemovalInputs inputs(std::string origin = {}) const {
        return {origin.empty() ? services_.auth_url() : *Url::parse(origin),
                std::string(realm),
                test::valid_session(),
                test::verified_identity(),
                store_,
                services_.trust()};
    }

    // The returned function reads the store each time it is called instead of holding a session,
    // so a session installed after the host was built is still seen. It captures this and must not
    // outlive the fixture.
    CurrentLinkedSession current() const {
        return [this] {
            return load_linked_session_from_store(store_, test::app_id, test::instance_id,
                                                  test::verified_identity());
        };
    }

    static constexpr std::string_view realm = "corvanthel.realm";
    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::LocalRemoteServices services_;
    CredentialStore store_ = CredentialStore::in_memory();
    // Declared last because its function reads store_: members are built in order and destroyed in
    // reverse, so the store exists before the host and outlives it.
    MethodRemovalHost host_{current()};
};

TEST_F(MethodRemovalFlow, ReviewThenConfirmRemovesTheMethodOnce) {
    auto review = review_sign_in_method_removal(host_, inputs(), "github");
    ASSERT_TRUE(review) << review.error();
    EXPECT_TRUE(review->starts_with(R"({"method":"github","expiresAt":")")) << *review;
    // The text handed back for display leaves out the challenge token, which would begin with
    // "dnmr1".
    EXPECT_EQ(review->find("dnmr1"), std::string::npos);
    EXPECT_TRUE(host_.pending());
    ASSERT_TRUE(confirm_sign_in_method_removal(host_, "github"));
    EXPECT_FALSE(host_.pending());
    EXPECT_EQ(services_.roads().removed_methods(), std::vector<std::string>{"github"});
    // The successful confirmation emptied the slot, so a repeat fails with the same text as a
    // confirmation that had no review.
    auto again = confirm_sign_in_method_removal(host_, "github");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), removal_not_confirmed_text);
}

TEST_F(MethodRemovalFlow, ConfirmationsThatNeverReachTheHost) {
    auto nothing = confirm_sign_in_method_removal(host_, "github");
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), removal_not_confirmed_text);

    ASSERT_TRUE(review_sign_in_method_removal(host_, inputs(), "github"));
    // Naming a different method fails and also discards the pending removal, so the correct name
    // no longer works on the next attempt.
    auto other = confirm_sign_in_method_removal(host_, "google");
    ASSERT_FALSE(other);
    EXPECT_FALSE(host_.pending());
    EXPECT_FALSE(confirm_sign_in_method_removal(host_, "github"));

    ASSERT_TRUE(review_sign_in_method_removal(host_, inputs(), "github"));
    host_.cancel();
    EXPECT_FALSE(host_.pending());
    // Cancelling with nothing pending is allowed and changes nothing.
    host_.cancel();
    EXPECT_FALSE(confirm_sign_in_method_removal(host_, "github"));
    EXPECT_TRUE(services_.roads().removed_methods().empty());
    // Two successful reviews account for both requests, so none of the four failed confirmations
    // sent one.
    EXPECT_EQ(services_.roads().removal_requests(), 2u); // the two challenges
}

TEST_F(MethodRemovalFlow, FailedReviewDropsThePendingRemoval) {
    ASSERT_TRUE(review_sign_in_method_removal(host_, inputs(), "github"));
    // A method name the flow refuses still costs the earlier review its pending slot. The count at
    // the end shows that this attempt sent no request.
    auto refused = review_sign_in_method_removal(host_, inputs(), "GitHub");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), removal_not_prepared_text);
    EXPECT_FALSE(host_.pending());

    // A load failure leaves the slot alone.
    ASSERT_TRUE(review_sign_in_method_removal(host_, inputs(), "email"));
    // Both origins break the origin rule, the first by using http for a host that isn't loopback
    // and the second by having a path. Neither attempt gets as far as a request.
    for (const char* origin : {"http://auth.test/", "https://127.0.0.1:1/x"}) {
        auto unverified = review_sign_in_method_removal(host_, inputs(origin), "email");
        ASSERT_FALSE(unverified);
        EXPECT_EQ(unverified.error(), removal_access_unverified_text);
    }
    MethodRemovalInputs bad_realm = inputs();
    bad_realm.actor_realm = "-realm";
    EXPECT_EQ(review_sign_in_method_removal(host_, std::move(bad_realm), "email").error(),
              removal_access_unverified_text);
    // The "email" removal reviewed above survives all three refusals, unlike the "github" one,
    // which the refused method name dropped.
    EXPECT_TRUE(host_.pending());
    EXPECT_EQ(services_.roads().removal_requests(), 2u);
}

TEST_F(MethodRemovalFlow, RelinkingBeforeConfirmationStopsIt) {
    ASSERT_TRUE(review_sign_in_method_removal(host_, inputs(), "github"));
    // Same session but a different token: that alone is enough to stop the confirmation.
    const std::string new_token(48, 'r');
    install(test::valid_session(), new_token);
    EXPECT_FALSE(confirm_sign_in_method_removal(host_, "github"));

    // Puts the original token back, so the second half starts from the link the auth host knows
    // and changes only the session.
    install(test::valid_session(), test::test_token());
    ASSERT_TRUE(review_sign_in_method_removal(host_, inputs(), "github"));
    DesktopLinkedSession relinked = test::valid_session();
    // The token stays the same here, so the refusal shows that the session's own fields are
    // compared as well.
    relinked.account_space_revision += 1;
    install(relinked, test::test_token());
    EXPECT_FALSE(confirm_sign_in_method_removal(host_, "github"));
    // One request for each review; both confirmations stopped before contacting the host.
    EXPECT_EQ(services_.roads().removal_requests(), 2u);
    EXPECT_TRUE(services_.roads().removed_methods().empty());
}

TEST_F(MethodRemovalFlow, ExpiredChallengeIsNeitherSignedNorSent) {
    services_.roads().set_removal_lifetime(300ms);
    ASSERT_TRUE(review_sign_in_method_removal(host_, inputs(), "github"));
    // Waits on the real clock, 50 ms beyond the 300 ms lifetime, since the flow tests don't pass
    // in a time as the validator tests do.
    std::this_thread::sleep_for(350ms);
    EXPECT_FALSE(confirm_sign_in_method_removal(host_, "github"));
    // The single request is the one that fetched the challenge.
    EXPECT_EQ(services_.roads().removal_requests(), 1u);
}

// The host answers each confirmation, but with one detail changed: a flag turned, a member added,
// another state or a member removed. An answer that isn't exactly the expected one counts as not
// confirmed.
TEST_F(MethodRemovalFlow, OnlyTheExactRemovedAnswerConfirms) {
    using Edit = std::function<void(Value&)>;
    const Edit edits[] = {
        [](Value& a) { a["existingSessionsRevoked"] = true; },
        [](Value& a) { a["extra"] = 1; },
        [](Value& a) { a["state"] = "pending"; },
        [](Value& a) { a.erase("method"); },
    };
    for (const Edit& edit : edits) {
        // The handler refers to the current entry of the local edits array, and it is replaced on
        // each pass and cleared after the loop, before that array goes away.
        services_.roads().edit_removal_answers([&](std::string_view action, Value& answer) {
            // Challenge answers pass through unchanged, so the review succeeds and only the
            // confirmation meets the altered answer.
            if (action == "confirm") {
                edit(answer);
            }
        });
        ASSERT_TRUE(review_sign_in_method_removal(host_, inputs(), "github"));
        auto confirmed = confirm_sign_in_method_removal(host_, "github");
        ASSERT_FALSE(confirmed);
        EXPECT_EQ(confirmed.error(), removal_not_confirmed_text);
    }
    // A challenge the host bound to another realm is refused at review.
    services_.roads().edit_removal_answers({});
    MethodRemovalInputs other = inputs();
    // A well-formed realm, unlike "-realm" above, so the inputs are accepted and the mismatch
    // shows only once the challenge arrives. That is why the error is the not-prepared text and
    // not the access-unverified one.
    other.actor_realm = "other.realm";
    EXPECT_EQ(review_sign_in_method_removal(host_, std::move(other), "github").error(),
              removal_not_prepared_text);
}

} // namespace
} // namespace corvanthel
