/*
 * Pins the exact text forms that transfers are signed, digested and compared in: canonical JSON,
 * six-digit codes, digest references, prefixed identifiers, strict Base64 and timestamps. Each
 * test calls the helpers directly and shares no state with the others. Most of the refused inputs
 * sit just past a limit, so loosening a rule by one character or one bit shows up here.
 */
#include "corvanthel/key_replication/transfer_forms.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvanthel::key_replication {
namespace {

TEST(TransferForms, CanonicalTextSortsMembersByBytesAndEscapesOnlyWhatItMust) {
    // In this raw string the escapes are JSON's own, so parsing yields real control characters
    // that must be escaped again on output, while the slash and é stay as they are. Sorting by
    // bytes puts "B" (0x42) before "a" (0x61), and "a" before the longer "ab".
    const auto one = json::OrderedValue::parse(
        R"({"b":1,"B":[{"z":true,"a":null}],"a":"x","ab":"\n\t\u001f/é"})");
    const auto other = json::OrderedValue::parse(
        R"({"ab":"\n\t\u001f/é","a":"x","B":[{"a":null,"z":true}],"b":1})");
    const std::string expected = R"({"B":[{"a":null,"z":true}],"a":"x","ab":"\n\t\u001f/é","b":1})";
    EXPECT_EQ(canonical_json(one).value(), expected);
    EXPECT_EQ(canonical_json(other).value(), expected);
    // Arrays keep their order.
    EXPECT_EQ(canonical_json(json::OrderedValue::parse("[3,1,2]")).value(), "[3,1,2]");
    // A lone 0xff byte is not UTF-8, so there is no canonical text for it.
    EXPECT_EQ(canonical_json(json::Value(std::string("\xff"))).error(), metadata_not_encoded);
}

TEST(TransferForms, SixDigitCodesKeepLeadingZeros) {
    // SHA-256 of nothing begins e3b0c442, which is 3,820,012,610.
    EXPECT_EQ(six_digit_digest_code(crypto::bytes_of("")), "012610");
    crypto::Sha256Digest digest{};
    EXPECT_EQ(six_digit_code_of(digest), "000000");
    digest.fill(0xff);
    EXPECT_EQ(six_digit_code_of(digest), "967295");
    // Only the first four bytes count.
    digest = {0, 0, 0, 42, 0xff};
    EXPECT_EQ(six_digit_code_of(digest), "000042");
    struct Case {
        std::string text;
        bool accepted;
    };
    // The last entry is six full-width digits, which look right but take 18 bytes in UTF-8; only
    // ASCII digits count.
    const std::vector<Case> codes = {{"000042", true},  {"12345", false},  {"1234567", false},
                                     {" 12345", false}, {"12345a", false}, {"１２３４５６", false}};
    for (const Case& c : codes) {
        EXPECT_EQ(six_digit_code(c.text), c.accepted) << c.text;
    }
}

TEST(TransferForms, DigestReferencesAndIdentifiersAreExact) {
    const std::string digest(64, 'a');
    EXPECT_TRUE(sha256_ref("sha256:" + digest));
    EXPECT_FALSE(sha256_ref("sha256:" + std::string(64, 'A')));
    EXPECT_FALSE(sha256_ref("sha256:" + std::string(63, 'a')));
    EXPECT_FALSE(sha256_ref("sha256:" + std::string(65, 'a')));
    EXPECT_FALSE(sha256_ref("SHA256:" + digest));
    EXPECT_EQ(sha256_ref_of(crypto::bytes_of("")),
              "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // The 256-character limit includes the prefix: 4 + 252 passes and 4 + 253 does not. The last
    // argument is the minimum after the prefix, so seven characters fail where eight are required.
    EXPECT_TRUE(opaque_id("krt_" + std::string(252, 'a'), "krt_", 8));
    EXPECT_FALSE(opaque_id("krt_" + std::string(253, 'a'), "krt_", 8));
    EXPECT_TRUE(opaque_id("krt_ab-_CD12", "krt_", 8));
    EXPECT_FALSE(opaque_id("krt_abc.efgh", "krt_", 8));
    EXPECT_FALSE(opaque_id("krt_abc:efgh", "krt_", 8));
    EXPECT_FALSE(opaque_id("krt_1234567", "krt_", 8));
    EXPECT_FALSE(opaque_id("kcp_" + std::string(15, 'a'), "kcp_", 16));

    const auto a = random_hex().value();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, random_hex().value());
}

TEST(TransferForms, StrictBase64AndCoordinates) {
    EXPECT_EQ(decode_standard_base64("AAAA", 3, 3, "thing")->size(), 3u);
    EXPECT_EQ(decode_standard_base64("AA", 1, 1, "thing").error(), "thing is not valid base64");
    // B is 000001 in Base64, so the bits left over after the single byte are not zero. Accepting
    // that would give one value two spellings.
    EXPECT_EQ(decode_standard_base64("AB==", 1, 1, "thing").error(), "thing is not valid base64");
    EXPECT_EQ(decode_standard_base64("AAAA", 4, 8, "thing").error(),
              "thing is not canonical or has an invalid size");
    EXPECT_EQ(decode_standard_base64("", 1, 8, "thing").error(),
              "thing is not canonical or has an invalid size");

    const std::string coordinate(43, 'A');
    EXPECT_TRUE(decode_url_base64_coordinate(coordinate));
    EXPECT_EQ(decode_url_base64_coordinate(coordinate + "=").error(), coordinate_invalid);
    EXPECT_EQ(decode_url_base64_coordinate(std::string(42, 'A')).error(), coordinate_invalid);
    EXPECT_EQ(decode_url_base64_coordinate(std::string(44, 'A')).error(), coordinate_invalid);
    // 43 characters carry 258 bits for a 256-bit coordinate, so the last two must be zero; a final
    // B sets one of them.
    EXPECT_EQ(decode_url_base64_coordinate(std::string(42, 'A') + "B").error(), coordinate_invalid);
}

TEST(TransferForms, TimesCompareAsInstantsAndAreWrittenWithMilliseconds) {
    const auto utc = parse_time("2026-01-01T10:00:00Z", "thing").value();
    const auto plus_one = parse_time("2026-01-01T11:00:00+01:00", "thing").value();
    EXPECT_EQ(utc.instant, plus_one.instant);
    // A time without an offset names no instant and is refused; the label passed in begins the
    // message.
    EXPECT_EQ(parse_time("2026-01-01T10:00:00", "invitation expiry").error(),
              "invitation expiry is invalid");
    EXPECT_EQ(format_time(utc.instant), "2026-01-01T10:00:00.000Z");
}

} // namespace
} // namespace corvanthel::key_replication
