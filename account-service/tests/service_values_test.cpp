/*
 * Checks the service's text validators, timestamp parser, secret screen and digest helpers against
 * tables of accepted and rejected input. The tables sit on the edges of each rule: the longest
 * accepted length beside the next one, or a right shape with one wrong character. Each test stands
 * alone and shares only the small case struct, so rows can be added or reordered freely.
 */
#include "corvanthel/account_service/values/service_values.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvanthel::account_service {
namespace {

struct ValuesCase {
    std::string text;
    bool accepted;
};

// The rows fix the rule as 1 to 128 characters, beginning with a letter or digit. Hyphen, dot,
// colon and underscore are accepted after that first character, while spaces, slashes and
// non-ASCII bytes are refused.
TEST(ServiceValues, Identifier) {
    const ValuesCase cases[] = {
        {"a", true},
        {std::string(128, 'a'), true},
        {"", false},
        {std::string(129, 'a'), false},
        {"-abc", false},
        {".abc", false},
        {"_abc", false},
        {":abc", false},
        {"abc-", true},
        {"a.b:c_d", true},
        {"A1", true},
        {"9", true},
        {"a b", false},
        {"a/b", false},
        {"caf\xC3\xA9", false},
    };
    for (const ValuesCase& c : cases) {
        EXPECT_EQ(identifier(c.text), c.accepted) << c.text;
    }
}

TEST(ServiceValues, HexShapes) {
    const std::string lower64(64, 'a');
    const std::string upper64(64, 'F');
    // `is_sha256_hex` takes upper, lower and mixed case but insists on 64 digits, whereas
    // `lower_hex` refuses a single capital and takes its length from the caller.
    EXPECT_TRUE(is_sha256_hex(upper64));
    EXPECT_TRUE(is_sha256_hex(lower64));
    EXPECT_TRUE(is_sha256_hex(std::string(32, 'a') + std::string(32, 'B')));
    EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
    EXPECT_FALSE(is_sha256_hex(std::string(65, 'a')));
    EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));

    EXPECT_TRUE(lower_hex(lower64, 64));
    EXPECT_FALSE(lower_hex(std::string(63, 'a') + "A", 64));
    EXPECT_FALSE(lower_hex(std::string(63, 'a'), 64));
    // A requested length of zero is met by empty text, so a caller that needs content must ask for
    // a length above zero.
    EXPECT_TRUE(lower_hex("", 0));

    // Sixteen digits three times over give the 48 that must follow `fic_`. The row ending in a
    // capital A keeps that length, so only the letter's case can cause its refusal.
    const std::string digits48 = "0123456789abcdef0123456789abcdef0123456789abcdef";
    const ValuesCase closures[] = {
        {"fic_" + digits48, true},
        {"fic_" + digits48.substr(0, 47) + "A", false},
        {"fic_" + digits48.substr(0, 47), false},
        {"fic_" + digits48 + "0", false},
        {"FIC_" + digits48, false},
    };
    for (const ValuesCase& c : closures) {
        EXPECT_EQ(closure_operation_identifier(c.text), c.accepted) << c.text;
    }
}

TEST(ServiceValues, P256PublicKeyShape) {
    // The prefix is 10 bytes long, so 22 more give the shortest accepted text of 32 bytes and 21
    // give 31, which is refused. The upper limit is 4096 bytes with the prefix included.
    const std::string prefix = "p256:x963:";
    const ValuesCase cases[] = {
        {prefix + std::string(22, 'x'), true},
        {prefix + std::string(21, 'x'), false},
        {prefix + std::string(4096 - prefix.size(), 'x'), true},
        {prefix + std::string(4097 - prefix.size(), 'x'), false},
        {"P256:x963:" + std::string(22, 'x'), false},
    };
    for (const ValuesCase& c : cases) {
        // Prints the length and not the text, because a case can run to 4097 bytes and the length
        // is what tells most rows apart.
        EXPECT_EQ(p256_public_key(c.text), c.accepted) << c.text.size();
    }
}

TEST(ServiceValues, Timestamp) {
    const std::string base = "2026-01-02T03:04:05.";
    // The fraction pads the text to 65 bytes, which the grammar alone would take.
    const std::string long65 = base + std::string(65 - base.size() - 1, '1') + "Z";
    ASSERT_EQ(long65.size(), 65u);
    const std::string long64 = base + std::string(64 - base.size() - 1, '1') + "Z";
    // The literals with the Unicode minus are split after `\x92` because a hex escape swallows
    // every hex digit that follows, so an adjoining `08` would become part of it. Among the
    // refusals, 30 February shows that the calendar is checked and not just the digits.
    const ValuesCase cases[] = {
        {"2026-01-02T03:04:05Z", true},
        {"2026-01-02T03:04:05.123456789+01:00", true},
        {"2026-01-02t03:04:05z", true},
        {"2026-01-02 03:04:05-08:00", true},
        {"2026-01-02T03:04:05", false},
        {"2026-01-02", false},
        {"2026-02-30T00:00:00Z", false},
        {"2026-01-02T03:04:05+0100", false},
        {"2026-01-02T03:04:05+24:00", false},
        {"2026-01-02T03:04:05Z ", false},
        // The service's own times may carry the Unicode minus sign, but only as
        // the offset's sign.
        {"2026-01-02T03:04:05\xE2\x88\x92"
         "08:00",
         true},
        {"2026-01-02T03:04:05.5\xE2\x88\x92"
         "00:00",
         true},
        {"2026\xE2\x88\x92"
         "01-02T03:04:05Z",
         false},
        {"2026-01-02T03:04:05\xE2\x88\x92"
         "0800",
         false},
        {"2026-01-02T03:04:05+\xE2\x88\x92"
         "08:00",
         false},
        {long64, true},
        {long65, false},
        {"", false},
    };
    // Both functions must agree on every row, so a text that passes the check can also be parsed.
    for (const ValuesCase& c : cases) {
        EXPECT_EQ(timestamp(c.text), c.accepted) << c.text;
        EXPECT_EQ(parsed_timestamp(c.text).has_value(), c.accepted) << c.text;
    }
    // Eight hours west is -8 × 60 = -480 minutes; the sign belongs to the whole offset.
    EXPECT_EQ(parsed_timestamp("2026-01-02T03:04:05-08:00")->offset, std::chrono::minutes{-480});
    EXPECT_EQ(parsed_timestamp("2026-01-02T03:04:05\xE2\x88\x92"
                               "08:00"),
              parsed_timestamp("2026-01-02T03:04:05-08:00"));
}

TEST(ServiceValues, SecretScreen) {
    struct SecretCase {
        const char* json;
        bool secret;
    };
    // Only member names count, at any depth and whatever their value, even null. Case, hyphens,
    // underscores and spaces are ignored, so `p_a_s_s_w_o_r_d` matches, but the whole name must
    // match: `passwords` and `privateKeyRef` pass.
    const SecretCase cases[] = {
        {R"({"Private-Key":1})", true},
        {R"({"private key":1})", true},
        {R"({"PRIVATE_KEY":1})", true},
        {R"({"p_a_s_s_w_o_r_d":1})", true},
        {R"({"a":[{"b":{"SEED":1}}]})", true},
        {R"({"recovery-factor":null})", true},
        {R"({"lantroveKey":"x"})", true},
        {R"({"Wif":0})", true},
        {R"({"privateKeyRef":1})", false},
        {R"({"passwords":1})", false},
        {R"({"seedPhrase":1})", false},
        {R"({"note":"password"})", false},
        {R"(["password"])", false},
        {"[]", false},
        {"{}", false},
        {R"("seed")", false},
        // Full-width letters are not folded.
        {"{\"\xEF\xBC\xB3\xEF\xBC\xA5\xEF\xBC\xA5\xEF\xBC\xA4\":1}", false},
    };
    for (const SecretCase& c : cases) {
        auto value = json::parse(c.json);
        // Stops the test if a row is not valid JSON, since the next line dereferences the result.
        ASSERT_TRUE(value) << c.json;
        EXPECT_EQ(has_secret(*value), c.secret) << c.json;
    }
}

TEST(ServiceValues, AuditReferenceAndDigest) {
    // The reference is `dav_` plus the first 12 bytes of the SHA-256 digest in URL-safe base64.
    // For "abc" the digest begins ba7816, which encodes to `ungW`. Twelve bytes make 16
    // characters, hence the total of 20 for any input, even an empty one.
    EXPECT_EQ(stable_audit_ref("abc"), "dav_ungWv48Bz-pBQUDe");
    EXPECT_EQ(stable_audit_ref("").size(), 20u);
    EXPECT_EQ(stable_audit_ref("abc"), stable_audit_ref("abc"));
    EXPECT_NE(stable_audit_ref("abc"), stable_audit_ref("Abc"));
    EXPECT_EQ(hex_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_digest("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
} // namespace corvanthel::account_service
