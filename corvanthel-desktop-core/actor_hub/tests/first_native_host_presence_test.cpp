/*
 * Checks that a presence assertion is accepted only while it is fresh and agrees with the request
 * it was issued for. Each case has the issuer produce an assertion for one request, with an
 * optional edit before or after signing, and gives the result to the validator together with that
 * same request. The clock is a fixed instant, so the time limits can be tried to the second. A
 * refusal must also carry the invalid-activation error kind.
 */
#include "corvanthel/actor_hub/first_native_host.hpp"

#include "corvanthel/foundation/validators.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "presence_assertions.hpp"

namespace corvanthel {
namespace {

using json::Value;
using std::chrono::seconds;
using testing::PresenceAssertionIssuer;
using Kind = DesktopCoreError::Kind;

// Literal timestamps in the cases are written against this instant and have to move with it:
// 12:02:00, for example, is the ordinary expiry 120 s later.
rfc3339::Instant now_instant() {
    return rfc3339::parse("2026-03-01T12:00:00Z")->instant;
}

// The installation and host keys are real keys, so an assertion can be signed with either.
struct Keys {
    crypto::P256PrivateKey installation = *crypto::p256_generate();
    crypto::P256PrivateKey host = *crypto::p256_generate();
};

FirstNativeLantroveHostPresenceRequest presence_request(const Keys& keys) {
    return testing::presence_request(keys.installation, keys.host);
}

// Takes the expected values from the request, so a case that alters only the assertion creates a
// mismatch between the two.
std::expected<void, DesktopCoreError> judge(const Value& assertion,
                                            const FirstNativeLantroveHostPresenceRequest& r,
                                            rfc3339::Instant now = now_instant()) {
    return validate_first_native_lantrove_host_presence_assertion(
        assertion,
        {.actor_realm = r.actor_realm,
         .principal_id = r.principal_id,
         .actor_registration_id = r.actor_registration_id,
         .platform = r.platform,
         .application_id = r.application_id,
         .app_instance_id = r.app_instance_id,
         .installation_public_key = r.installation_public_key,
         .host_key = r.host_key},
        now);
}

// The returned edit owns its name and value because it runs long after this call, when the issuer
// applies it. Assigning through the index operator also adds a member that is absent, which the
// unknown-member case relies on.
std::function<void(Value&)> set(std::string member, Value value) {
    return [member = std::move(member), value = std::move(value)](Value& a) { a[member] = value; };
}

TEST(FirstNativeHostPresenceAssertion, AcceptsOnlyWhatTheServiceSignedForThisRequest) {
    const Keys keys;
    const auto request = presence_request(keys);
    const PresenceAssertionIssuer issuer;
    const auto now = now_instant();
    struct Case {
        std::string name;
        PresenceAssertionIssuer::Options options;
        bool accepted;
    };
    // An edit given as `before` is made ahead of signing, so the signature covers it and the
    // refusal has to come from the claim itself. One given as `after` leaves the signature
    // standing over different content.
    const auto at = [&](rfc3339::Instant issued, std::function<void(Value&)> before = nullptr,
                        std::function<void(Value&)> after = nullptr, seconds life = seconds(120)) {
        return PresenceAssertionIssuer::Options{.issued_at = issued,
                                                .life = life,
                                                .before_signing = std::move(before),
                                                .after_signing = std::move(after)};
    };
    // Keeps only the key's address, so the key must live until the loop below has issued its
    // assertions.
    const auto signed_with = [&](const crypto::P256PrivateKey& key) {
        auto options = at(now);
        options.key = &key;
        return options;
    };
    // The times sit on either side of a limit: 30 s ahead passes and 31 s does not; one second of
    // life left passes and none does not. The fractional issue time and the offset expiry name the
    // same instants as the defaults, so only their spelling is at fault.
    const std::vector<Case> cases = {
        {"fresh", at(now), true},
        {"issued 30 s ahead", at(now + seconds(30)), true},
        {"issued 31 s ahead", at(now + seconds(31)), false},
        {"issued 119 s back", at(now - seconds(119)), true},
        {"expiring exactly now", at(now - seconds(120)), false},
        {"living 121 s", at(now, nullptr, nullptr, seconds(121)), false},
        {"fractional issue time", at(now, set("issuedAt", "2026-03-01T12:00:00.000Z")), false},
        {"offset expiry", at(now, set("expiresAt", "2026-03-01T12:02:00+00:00")), false},
        {"other contract", at(now, set("contract", "corvanthel.other.v1")), false},
        {"other intent", at(now, set("activationIntent", "activate_any_host")), false},
        {"other realm", at(now, set("actorRealm", "realm-2")), false},
        {"other principal", at(now, set("principalId", "principal-2")), false},
        {"other registration", at(now, set("actorRegistrationId", "registration-2")), false},
        {"other platform", at(now, set("platform", "linux")), false},
        {"other application", at(now, set("applicationId", "com.example.other")), false},
        {"other app instance", at(now, set("appInstanceId", "instance-2")), false},
        {"host key not under presence",
         at(now, [](Value& a) { a["hostKey"]["userPresenceRequired"] = false; }), false},
        {"evidence from another provider",
         at(now, [](Value& a) { a["userPresenceEvidence"]["provider"] = "somewhere_else"; }),
         false},
        {"evidence digest of other lines",
         at(now,
            [](Value& a) { a["userPresenceEvidence"]["evidenceDigest"] = sha256_reference("x"); }),
         false},
        {"request digest over unsorted members",
         at(now,
            [&](Value& a) {
                // An ordered object keeps insertion order, so `contract` lands before
                // `activationIntent`, the reverse of sorted order. The members are the same but
                // the bytes differ, and so does the digest.
                json::OrderedValue body = json::OrderedValue::object();
                body["contract"] = "corvanthel.lantrove.first-native-host-challenge-request.v1";
                body["activationIntent"] = std::string(first_native_host_activation_intent);
                body["hostKey"] = encode_json(request.host_key);
                body["userPresenceEvidence"] = json::OrderedValue(a["userPresenceEvidence"]);
                a["requestBodySha256"] = sha256_reference(*json::write_compact(body));
            }),
         false},
        {"upper-case presence nonce",
         at(now, set("presenceNonce", "presence_nonce_" + std::string(64, 'C'))), false},
        {"proof algorithm ES384", at(now, [](Value& a) { a["proof"]["algorithm"] = "ES384"; }),
         false},
        {"unknown member", at(now, set("note", "")), false},
        {"signed by the installation key", signed_with(keys.installation), false},
        {"signed by the host key", signed_with(keys.host), false},
        {"signature padded",
         at(now, nullptr,
            [](Value& a) {
                a["proof"]["signature"] = a["proof"]["signature"].get<std::string>() + "=";
            }),
         false},
        {"signature of other claims", at(now, nullptr, set("issuedAt", "2026-03-01T12:00:01Z")),
         false},
        {"signature cut short",
         at(now, nullptr,
            [](Value& a) {
                // A 64-byte signature takes 86 unpadded base64url characters. Cutting it to 84
                // leaves text that still decodes, but to 63 bytes.
                a["proof"]["signature"] = a["proof"]["signature"].get<std::string>().substr(0, 84);
            }),
         false},
        {"member missing", at(now, nullptr, [](Value& a) { a.erase("presenceNonce"); }), false},
    };
    // The kind is looked at only on refusal, since an accepted result holds no error.
    for (const auto& c : cases) {
        auto result = judge(issuer.issue(request, c.options), request);
        EXPECT_EQ(result.has_value(), c.accepted) << c.name;
        if (!result) {
            EXPECT_EQ(result.error().kind(), Kind::InvalidHostActivation) << c.name;
        }
    }
}

TEST(FirstNativeHostPresenceAssertion, RefusesAnInstallationKeyThatIsTheHostKey) {
    const Keys keys;
    auto request = presence_request(keys);
    // Changed before issuing, so the assertion is both made and judged for the same altered
    // request and no difference between them can explain the refusal.
    request.installation_public_key = request.host_key.public_key;
    const PresenceAssertionIssuer issuer;
    auto result = judge(issuer.issue(request, {.issued_at = now_instant()}), request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::InvalidHostActivation);
}

} // namespace
} // namespace corvanthel
