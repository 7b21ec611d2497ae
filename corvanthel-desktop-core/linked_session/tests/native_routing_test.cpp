/*
 * Tests the rules that tie an access token to its routing attestation, and the request header,
 * session response and enrolment answer that depend on such rules. An attestation names its token
 * by the lower-case hex SHA-256 digest, so the tests build a matching pair from one token and then
 * break one part of it. Refusals whose kind is examined are expected as InvalidStoredSession.
 */
#include "corvanthel/linked_session/native_routing.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <gtest/gtest.h>

#include "linked_session_fixture.hpp"

namespace corvanthel {
namespace {

using json::Value;
using Kind = DesktopCoreError::Kind;
using test::attestation_for;
using test::test_token;

// The ASSERT leaves only this helper, not the calling test, so a table loop goes on to its next
// row after a failure.
void expect_invalid(const std::expected<void, DesktopCoreError>& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::InvalidStoredSession);
}

TEST(AccessToken, LengthAndAlphabet) {
    struct Case {
        std::string token;
        bool passes;
    };
    // Lengths from 32 to 16384 are accepted, ends included. The rows with "=", "+", "/" and a
    // space are 31 letters plus that one character, 32 in all, so only the alphabet can be the
    // reason for refusal. The mixed row is 10 + 22 = 32 characters.
    const Case cases[] = {
        {std::string(32, '~'), true},
        {std::string(31, 'a'), false},
        {std::string(16384, 'a'), true},
        {std::string(16385, 'a'), false},
        {std::string(31, 'a') + "=", false},
        {std::string(31, 'a') + "+", false},
        {std::string(31, 'a') + "/", false},
        {std::string(31, 'a') + " ", false},
        {"AZaz09-._~" + std::string(22, 'x'), true},
        {"", false},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters, since some tokens are thousands of characters long.
        SCOPED_TRACE(c.token.substr(0, 40));
        if (c.passes) {
            EXPECT_TRUE(validate_access_token(c.token));
        } else {
            expect_invalid(validate_access_token(c.token));
        }
    }
}

TEST(RoutingPair, AttestationRules) {
    const std::string token = test_token();
    const std::string digest = encoding::hex_encode_lower(crypto::sha256(token));
    std::string upper = encoding::hex_encode_upper(crypto::sha256(token));
    // Keeps the correct digest and varies the version alone, so a refusal can only be about the
    // version.
    auto with_version = [&](const std::string& version) {
        return Value{{"version", version}, {"claims", {{"bearerSha256", digest}}}}.dump();
    };
    std::string padded = attestation_for(token);
    // The spaces go in just before the closing brace, where JSON permits them, so the text stays
    // valid and only its length changes. The subtraction relies on the attestation starting out no
    // longer than 2049 bytes.
    padded.insert(padded.size() - 1, std::string(2049 - padded.size(), ' '));
    ASSERT_EQ(padded.size(), 2049u);
    // Drops the last space and the brace, then puts the brace back: 2049 - 2 + 1 = 2048.
    std::string at_limit = padded.substr(0, padded.size() - 2) + "}";
    ASSERT_EQ(at_limit.size(), 2048u);

    struct Case {
        const char* name;
        std::optional<std::string> attestation;
        bool passes;
    };
    // No attestation passes but an empty one does not. White space around the JSON is accepted,
    // while a second value after it is refused, and so is the right digest in upper case or
    // outside claims.
    const Case cases[] = {
        {"none", std::nullopt, true},
        {"bound", attestation_for(token), true},
        {"surrounded by white space", " " + attestation_for(token) + "\n", true},
        {"2048 bytes", at_limit, true},
        {"2049 bytes", padded, false},
        {"empty", std::string(), false},
        {"upper-case digest", attestation_for(token, upper), false},
        {"digest of another token", attestation_for(std::string(32, 'z')), false},
        {"other version", with_version("corvanthel-native-session-route-v2"), false},
        {"version in other case", with_version("Corvanthel-native-session-route-v1"), false},
        {"version with spaces", with_version(" corvanthel-native-session-route-v1"), false},
        {"no claims", Value{{"version", "corvanthel-native-session-route-v1"}}.dump(), false},
        {"digest at top level",
         Value{{"version", "corvanthel-native-session-route-v1"}, {"bearerSha256", digest}}.dump(),
         false},
        {"array", Value::array({1, 2}).dump(), false},
        {"not json", "{version", false},
        {"two values", attestation_for(token) + " {}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty for a row without an attestation, which keeps "absent" distinct from "empty
        // text".
        std::optional<std::string_view> view;
        if (c.attestation) {
            view = *c.attestation;
        }
        if (c.passes) {
            EXPECT_TRUE(validate_native_routing_pair(token, view));
        } else {
            expect_invalid(validate_native_routing_pair(token, view));
        }
    }
}

// Starts with no headers, so whatever the tests find there was added by the function under test.
HttpRequest request() {
    return HttpRequest{"GET", *Url::parse("https://auth.example/x")};
}

TEST(RoutingHeader, NothingAddedWithoutAnAttestation) {
    const std::string token = test_token();
    auto without = with_native_routing_header(request(), token, std::nullopt);
    ASSERT_TRUE(without);
    EXPECT_TRUE(without->headers.empty());
}

// The trailing space and the odd note are there to catch a header built from trimmed or rewritten
// JSON, or encoded with the wrong alphabet.
TEST(RoutingHeader, ValueIsExactAttestationBytes) {
    const std::string token = test_token();
    // Runs of "~" and "?" give "+" and "/" in the standard alphabet.
    const std::string attestation =
        Value{{"version", "corvanthel-native-session-route-v1"},
              {"claims", {{"bearerSha256", encoding::hex_encode_lower(crypto::sha256(token))}}},
              {"note", "~~~~~~~~~?????????"}}
            .dump() +
        " ";
    auto with = with_native_routing_header(request(), token, attestation);
    ASSERT_TRUE(with);
    ASSERT_EQ(with->headers.size(), 1u);
    EXPECT_EQ(with->headers[0].name, "X-Corvanthel-Native-Authority-Routing");
    EXPECT_TRUE(with->headers[0].sensitive);
    const std::string& value = with->headers[0].value;
    // The value must be URL-safe and unpadded, so none of the three characters special to standard
    // base64 may occur.
    EXPECT_EQ(value.find_first_of("+/="), std::string::npos);
    auto decoded = encoding::base64_decode(value, encoding::Base64Alphabet::UrlSafe,
                                           encoding::Padding::Unpadded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), attestation);
}

// The token is checked even when there is no attestation to pair it with: "short" alone is
// refused. The second call has a good token but an attestation made for another one.
TEST(RoutingHeader, RefusesBadTokenOrPair) {
    auto bad_token = with_native_routing_header(request(), "short", std::nullopt);
    ASSERT_FALSE(bad_token);
    EXPECT_EQ(bad_token.error().kind(), Kind::InvalidStoredSession);
    auto unpaired =
        with_native_routing_header(request(), test_token(), attestation_for(std::string(40, 'q')));
    ASSERT_FALSE(unpaired);
    EXPECT_EQ(unpaired.error().kind(), Kind::InvalidStoredSession);
}

TEST(RoutingFromSessionResponse, Cases) {
    const std::string token = test_token();
    Value answer = {{"accessToken", "ignored"}};
    auto absent = routing_from_session_response(answer, token);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());

    // An answer that is not an object counts as having no attestation and is not an error.
    auto not_object = routing_from_session_response(Value::array(), token);
    ASSERT_TRUE(not_object);
    EXPECT_FALSE(not_object->has_value());

    answer["routingAttestation"] = attestation_for(token);
    auto present = routing_from_session_response(answer, token);
    ASSERT_TRUE(present);
    EXPECT_EQ(present->value(), attestation_for(token));

    // Once the member is present it has to be valid. Null is refused and not taken as absent, and
    // so are a number and an attestation for another token.
    for (Value bad :
         {Value(nullptr), Value(5), Value(attestation_for("other-token-of-enough-length-xx"))}) {
        answer["routingAttestation"] = bad;
        auto refused = routing_from_session_response(answer, token);
        ASSERT_FALSE(refused) << bad.dump();
        EXPECT_EQ(refused.error().kind(), Kind::InvalidStoredSession);
    }
    // The answer carries no attestation, so the refusal comes from the 11-character token.
    EXPECT_FALSE(routing_from_session_response(Value{{"x", 1}}, "short-token"));
}

TEST(EnrolledAssurance, CredentialIdAndClass) {
    struct Case {
        // JSON values and not strings, so that rows can hold a number or null.
        Value id;
        Value assurance;
        bool passes;
    };
    const std::string tail128(128, 'a');
    // After "dnc_" the id needs 1 to 128 further characters, and a dot is not among those
    // accepted. A well-formed id still fails when the class is anything but the unattested one.
    const Case cases[] = {
        {"dnc_a", "device_key_unattested_desktop", true},
        {"dnc_" + tail128, "device_key_unattested_desktop", true},
        {"dnc_" + tail128 + "a", "device_key_unattested_desktop", false},
        {"dnc_", "device_key_unattested_desktop", false},
        {"dnc_a.b", "device_key_unattested_desktop", false},
        {"dnx_abc", "device_key_unattested_desktop", false},
        {"dnc_abc", "device_key_current_writer_readmitted", false},
        {"dnc_abc", nullptr, false},
        {5, "device_key_unattested_desktop", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.dump());
        Value answer = {{"deviceCredentialId", c.id}, {"assuranceClass", c.assurance}};
        auto result = enrolled_authorization_assurance(answer);
        if (c.passes) {
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, "device_key_unattested_desktop");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), Kind::InvalidStoredSession);
        }
    }
    // A correct class alone is not enough; the credential id must be there too.
    EXPECT_FALSE(enrolled_authorization_assurance(
        Value{{"assuranceClass", "device_key_unattested_desktop"}}));
}

} // namespace
} // namespace corvanthel
