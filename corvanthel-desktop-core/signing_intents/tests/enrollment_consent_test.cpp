/*
 * Checks how a consent text is rewritten in canonical form, how its expiry is read and how it
 * enters two texts meant for signing. The canonical cases parse first and then write, while the
 * expiry reader takes the raw text. The last two tests fix exact bytes, since a signature covers
 * bytes and one changed byte would break it.
 */
#include "corvanthel/signing_intents/enrollment_consent.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "corvanthel/signing_intents/signing_text.hpp"
#include "intent_fixture.hpp"

namespace corvanthel {
namespace {

// Numbers keep their kind: 1e2 is a float and comes out as 100.0, while 18446744073709551615 stays
// an integer. Byte 0x7f is written raw, but control byte 0x1f stays escaped.
TEST(EnrollmentConsent, CanonicalFormSortsMembersAndKeepsNumberKinds) {
    const struct {
        const char* text;
        const char* canonical;
    } cases[] = {
        {R"({ "b": [1, {"d":null,"c":true}], "a": "x" })",
         R"({"a":"x","b":[1,{"c":true,"d":null}]})"},
        {"[1.0, 1e2, -5, 18446744073709551615, 0.5]", "[1.0,100.0,-5,18446744073709551615,0.5]"},
        {R"(["\/", "\u0041", "\u00e9", "\u007f", "\u001f"])",
         "[\"/\",\"A\",\"\xc3\xa9\",\"\x7f\",\"\\u001f\"]"},
        {R"(["\b\t\n\f\r\"\\"])", R"(["\b\t\n\f\r\"\\"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(canonical(*json::parse(c.text)), std::optional<std::string>(c.canonical));
    }
}

// The whole text has to parse, so a good expiresAt ahead of a broken member still gives nothing.
// 9223372036854775808 is one past INT64_MAX and 5.0 is a float, so neither is read.
TEST(EnrollmentConsent, ExpiryIsReadOnlyFromAnObjectHoldingAnI64) {
    const struct {
        const char* text;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {R"({"expiresAt":-5})", -5},
        {R"({"expiresAt":9223372036854775807,"other":[}]})", std::nullopt},
        {R"({"expiresAt":9223372036854775807,"x":"not looked at"})", INT64_MAX},
        {R"({"expiresAt":9223372036854775808})", std::nullopt},
        {R"({"expiresAt":"5"})", std::nullopt},
        {R"({"expiresAt":5.0})", std::nullopt},
        {R"({"expiresAt":5e0})", std::nullopt},
        {R"({"issuedAt":5})", std::nullopt},
        {R"([{"expiresAt":5}])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(consent_expires_at(c.text), c.expected);
    }
}

TEST(EnrollmentConsent, SigningTextEndsWithTheBindingLines) {
    test::AttestedIntentFixture f;
    LantroveSigningIntent intent = test::protected_profile_intent(f);
    intent.protected_profile_enrollment->consent_json = R"({"a":1})";
    const auto fields = canonical_fields(*intent.protected_profile_enrollment);
    ASSERT_EQ(fields.size(), 7U);
    EXPECT_EQ(fields.back(), (std::pair<std::string, std::string>{
                                 "protectedProfileEnrollment.consent", "{\"a\":1}"}));
    // The seven bytes of the consent become ten base64 characters without padding, and the closing
    // line feed belongs to the signed text.
    EXPECT_TRUE(canonical_signing_data(intent).ends_with(
        "\nprotectedProfileEnrollment.consent=eyJhIjoxfQ\n"));
}

TEST(EnrollmentConsent, ControllerTextPrefixesTheConsentAsBound) {
    EXPECT_EQ(controller_consent_text("{ }"),
              "corvanthel.protected-domain-enrollment-consent.controller.v1\n{ }");
}

} // namespace
} // namespace corvanthel
