/*
 * Checks the Base64, hex, Base58 and Base58Check functions against fixed texts and byte strings.
 * Most tests walk a table: one kind encodes each row and decodes it back, the other feeds
 * malformed text to a decoder and compares the exact error kind, so the tables also pin down which
 * error wins when a text has several faults. The hex helper builds expected bytes with hex_decode
 * itself, so a break in hex decoding also shows up in the Base58 tests.
 */
#include "corvanthel/foundation/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanthel::encoding {
namespace {

// The braces pick the iterator-range constructor, since iterators cannot convert to byte elements.
// The view's length decides how much is copied.
std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Uses EXPECT because ASSERT needs a function returning void. A bad literal is reported with its
// text, and the empty vector lets the calling test carry on.
std::vector<std::uint8_t> hex(std::string_view text) {
    auto decoded = hex_decode(text);
    EXPECT_TRUE(decoded.has_value()) << text;
    return decoded.value_or(std::vector<std::uint8_t>{});
}

// --- Base64 ------------------------------------------------------------------------------------

struct Base64Case {
    std::vector<std::uint8_t> data;
    std::string standard_padded;
    std::string standard_unpadded;
    std::string url_padded;
    std::string url_unpadded;
};

TEST(Base64Test, Rfc4648VectorsInAllFourForms) {
    // Inputs of 0 to 6 bytes cover each remainder modulo 3, which decides the padding. For {0xfb,
    // 0xff} the 16 bits split into 111110, 111111 and 1111 filled up with 00, giving values 62, 63
    // and 60: "+/8", or "-_8" in the URL alphabet, plus one "=" when padded.
    const std::vector<Base64Case> cases = {
        {bytes(""), "", "", "", ""},
        {bytes("f"), "Zg==", "Zg", "Zg==", "Zg"},
        {bytes("fo"), "Zm8=", "Zm8", "Zm8=", "Zm8"},
        {bytes("foo"), "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
        {bytes("foob"), "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
        {bytes("fooba"), "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
        {bytes("foobar"), "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
        // The two characters where the alphabets differ.
        {{0xfb, 0xff}, "+/8=", "+/8", "-_8=", "-_8"},
        {{0xfb, 0xef, 0xbe}, "++++", "++++", "----", "----"},
        {{0xff, 0xff, 0xff}, "////", "////", "____", "____"},
    };
    using A = Base64Alphabet;
    using P = Padding;
    for (const auto& c : cases) {
        const std::vector<std::tuple<A, P, std::string>> forms = {
            {A::Standard, P::Padded, c.standard_padded},
            {A::Standard, P::Unpadded, c.standard_unpadded},
            {A::UrlSafe, P::Padded, c.url_padded},
            {A::UrlSafe, P::Unpadded, c.url_unpadded},
        };
        for (const auto& [alphabet, padding, text] : forms) {
            SCOPED_TRACE(text);
            EXPECT_EQ(base64_encode(c.data, alphabet, padding), text);
            auto decoded = base64_decode(text, alphabet, padding);
            // Guards the dereference below; a failure here ends the whole test, so later rows do
            // not run.
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(*decoded, c.data);
        }
    }
    // Covers the text overload with its default arguments. "foobar" encodes alike in all four
    // forms, so the result does not depend on which defaults are set.
    EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
}

struct Base64Refusal {
    // A std::string rather than a C string, so that a row can hold embedded NUL bytes by giving
    // its length.
    std::string text;
    Base64Alphabet alphabet;
    Padding padding;
    EncodingError error;
};

TEST(Base64Test, StrictDecodingRefusals) {
    using A = Base64Alphabet;
    using P = Padding;
    using E = EncodingError;
    // Order of precedence matters here. "Zm9v YmFy" has 9 characters, not a multiple of 4, yet
    // must report the bad character rather than the length; "Zg=" must report its length before
    // its padding. For the unused bits, "Zh==" gives 011001 100001: the first 8 bits are 0x66, the
    // same byte as "Zg==", but the remaining 0001 is not zero.
    const std::vector<Base64Refusal> cases = {
        // Characters outside the alphabet, white space included.
        {"Zm9v YmFy", A::Standard, P::Padded, E::InvalidCharacter},
        {"Zm9vYmFy\n", A::Standard, P::Unpadded, E::InvalidCharacter},
        {"Zm9v\r\nYmFy", A::Standard, P::Padded, E::InvalidCharacter},
        {"Zm9vYmF*", A::Standard, P::Padded, E::InvalidCharacter},
        {"-_8=", A::Standard, P::Padded, E::InvalidCharacter},
        {"+/8", A::UrlSafe, P::Unpadded, E::InvalidCharacter},
        {std::string("Zm9v\0\0\0\0", 8), A::Standard, P::Padded, E::InvalidCharacter},
        {"Zm9v\xc3\xa9", A::Standard, P::Unpadded, E::InvalidCharacter},
        // Padding missing, extra, misplaced or not allowed.
        {"Zg", A::Standard, P::Padded, E::InvalidLength},
        {"Zg=", A::Standard, P::Padded, E::InvalidLength},
        {"Zm8", A::UrlSafe, P::Padded, E::InvalidLength},
        {"Zg==", A::Standard, P::Unpadded, E::InvalidPadding},
        {"Zm8=", A::UrlSafe, P::Unpadded, E::InvalidPadding},
        {"Z===", A::Standard, P::Padded, E::InvalidPadding},
        {"====", A::Standard, P::Padded, E::InvalidPadding},
        {"Zm9v====", A::Standard, P::Padded, E::InvalidPadding},
        {"Zg==Zm9v", A::Standard, P::Padded, E::InvalidPadding},
        {"Zm=v", A::Standard, P::Padded, E::InvalidPadding},
        // A single leftover character carries fewer than 8 bits.
        {"Zm9vY", A::Standard, P::Unpadded, E::InvalidLength},
        {"Z", A::UrlSafe, P::Unpadded, E::InvalidLength},
        // Non-zero unused bits: a second text for the same bytes.
        {"Zh==", A::Standard, P::Padded, E::NonCanonical},
        {"Zh", A::UrlSafe, P::Unpadded, E::NonCanonical},
        {"Zm9=", A::Standard, P::Padded, E::NonCanonical},
        {"Zm-", A::UrlSafe, P::Unpadded, E::NonCanonical},
        {"-_9", A::UrlSafe, P::Unpadded, E::NonCanonical},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = base64_decode(c.text, c.alphabet, c.padding);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), c.error);
    }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
    std::vector<std::uint8_t> all;
    // The counter is an int because a std::uint8_t would wrap to 0 after 255 and never end the
    // loop.
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<std::uint8_t>(i));
    }
    // Lengths run 0, 37, 74 up to 222. As 37 leaves 1 modulo 3, successive lengths step through
    // all three padding cases.
    for (std::size_t length = 0; length <= all.size(); length += 37) {
        std::span<const std::uint8_t> data(all.data(), length);
        for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
            for (auto padding : {Padding::Padded, Padding::Unpadded}) {
                auto decoded =
                    base64_decode(base64_encode(data, alphabet, padding), alphabet, padding);
                ASSERT_TRUE(decoded.has_value());
                // Compares element by element, since std::span has no equality operator.
                EXPECT_TRUE(std::ranges::equal(*decoded, data));
            }
        }
    }
}

// --- Hex ---------------------------------------------------------------------------------------

TEST(HexTest, EncodesAndDecodes) {
    // 0x00 and 0x01 show that leading zeros keep both digits; 0x7f and 0x80 sit on either side of
    // the sign bit.
    const std::vector<std::uint8_t> data = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(hex_encode_lower(data), "00017f80abff");
    EXPECT_EQ(hex_encode_upper(data), "00017F80ABFF");
    EXPECT_EQ(hex_decode("00017f80abff").value(), data);
    // AllowUpper accepts both cases mixed within one text, not just upper case.
    EXPECT_EQ(hex_decode("00017F80AbFF", HexCase::AllowUpper).value(), data);
    EXPECT_EQ(hex_decode("").value(), std::vector<std::uint8_t>{});
}

TEST(HexTest, StrictDecodingRefusals) {
    struct Refusal {
        std::string text;
        HexCase letter_case;
        EncodingError error;
    };
    // Unlike Base64, length is judged before characters: "ab cd" has 5 characters and reports
    // InvalidLength, while "ab  cd" with 6 reports the space. "0x00" and "+1" make sure that
    // prefixes and signs a number parser might take are refused.
    const std::vector<Refusal> cases = {
        {"abc", HexCase::LowerOnly, EncodingError::InvalidLength},
        {"ABCD", HexCase::LowerOnly, EncodingError::InvalidCharacter},
        {"aB", HexCase::LowerOnly, EncodingError::InvalidCharacter},
        {"0g", HexCase::AllowUpper, EncodingError::InvalidCharacter},
        {"0x00", HexCase::AllowUpper, EncodingError::InvalidCharacter},
        {"ab cd", HexCase::LowerOnly, EncodingError::InvalidLength},
        {"ab  cd", HexCase::LowerOnly, EncodingError::InvalidCharacter},
        {"abcd\n\n", HexCase::LowerOnly, EncodingError::InvalidCharacter},
        {"+1", HexCase::LowerOnly, EncodingError::InvalidCharacter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = hex_decode(c.text, c.letter_case);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), c.error);
    }
}

// --- Base58 ------------------------------------------------------------------------------------

TEST(Base58Test, KnownVectors) {
    struct Case {
        std::vector<std::uint8_t> data;
        std::string text;
    };
    // Each leading zero byte becomes one "1", and the rest is written as a base 58 number. 0x61 is
    // 97 = 1 * 58 + 39, whose digits are "2" and "g".
    const std::vector<Case> cases = {
        {{}, ""},
        {{0x00}, "1"},
        {{0x00, 0x00, 0x00}, "111"},
        {{0x61}, "2g"},
        {bytes("Hello World!"), "2NEpo7TZRRrLZSi2U"},
        {hex("000000287fb4cd"), "111233QC4"},
        {hex("00eb15231dfceb60925886b67d065299925915aeb172c06647"),
         "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base58_encode(c.data), c.text);
        auto decoded = base58_decode(c.text);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.data);
    }
}

// Decoding costs the square of the length: text past the longest any caller
// takes is refused before any of it is read.
TEST(Base58Test, TextPastTheLongestAcceptedIsRefused) {
    // 64 characters is the last accepted length. "z" is the highest digit, so this is also the
    // largest value that fits.
    const std::string longest(64, 'z');
    EXPECT_TRUE(base58_decode(longest).has_value());
    EXPECT_EQ(base58_decode(longest + "z").error(), EncodingError::InvalidLength);
    // Characters outside the alphabet are not even looked at.
    EXPECT_EQ(base58_decode(std::string(1024 * 1024, '0')).error(), EncodingError::InvalidLength);
    EXPECT_EQ(base58check_decode(std::string(1024 * 1024, 'z')).error(),
              EncodingError::InvalidLength);
}

TEST(Base58Test, CharactersOutsideTheAlphabetRefused) {
    // The first four are the letters and digit Base58 leaves out as easily confused. Surrounding
    // white space is not trimmed.
    for (std::string text : {"0", "O", "I", "l", "2g ", " 2g", "2g\n", "+"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base58_decode(text).error(), EncodingError::InvalidCharacter);
    }
}

// Version 0 payload of the well-known address example: RIPEMD-160(SHA-256(public key)).
const std::string address_payload = "00f54a5851e9372b87810a8e60cdd2e7cfd80b6e31";
// The leading "1" stands for the zero version byte of the payload.
const std::string address = "1PMycacnJaSqwwJqjawXBErnLsZ7RkXUAs";

TEST(Base58CheckTest, AddressVector) {
    EXPECT_EQ(base58check_encode(hex(address_payload)), address);
    auto decoded = base58check_decode(address);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, hex(address_payload));
    // The check bytes are the first four of the double SHA-256.
    EXPECT_EQ(base58_decode(address).value(), hex(address_payload + "c7f18fe8"));
}

TEST(Base58CheckTest, CorruptedTextRefused) {
    struct Refusal {
        std::string name;
        std::string text;
        EncodingError error;
    };
    std::string changed_char = address;
    // Picks a replacement that always differs from the original. Both letters belong to the
    // alphabet, so the decoder gets as far as the checksum.
    changed_char[10] = changed_char[10] == 'a' ? 'b' : 'a';
    // Three bytes cannot hold a four-byte checksum, hence InvalidLength for "000102". The altered
    // checksum differs in a single bit, e8 against e9.
    const std::vector<Refusal> cases = {
        {"one character changed", changed_char, EncodingError::InvalidChecksum},
        {"last character dropped", address.substr(0, address.size() - 1),
         EncodingError::InvalidChecksum},
        {"checksum bytes altered", base58_encode(hex(address_payload + "c7f18fe9")),
         EncodingError::InvalidChecksum},
        {"too short for a checksum", base58_encode(hex("000102")), EncodingError::InvalidLength},
        {"empty", "", EncodingError::InvalidLength},
        {"bad character", address + "0", EncodingError::InvalidCharacter},
    };
    for (const auto& c : cases) {
        // Traces the name, as the text itself may be empty or hard to tell from the valid address.
        SCOPED_TRACE(c.name);
        auto decoded = base58check_decode(c.text);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), c.error);
    }
}

TEST(EncodingErrorTest, EveryKindHasAText) {
    // The list is written by hand, so a new error kind must be added here to be covered. Only the
    // presence of a text is checked, not its wording.
    for (auto error : {EncodingError::InvalidCharacter, EncodingError::InvalidLength,
                       EncodingError::InvalidPadding, EncodingError::NonCanonical,
                       EncodingError::InvalidChecksum}) {
        EXPECT_FALSE(message(error).empty());
    }
}

} // namespace
} // namespace corvanthel::encoding
