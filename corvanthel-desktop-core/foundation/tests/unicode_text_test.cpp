/*
 * Checks the UTF-8 helpers on hand-written byte strings: finding the first bad byte, decoding with
 * U+FFFD in place of what is broken, trimming white space, spotting control characters, and making
 * text fit for one printed line. The decoding to bytes and the decoding to code points are held to
 * the same rule for how many replacements a broken sequence gets. The printable_line test also
 * uses two of the other helpers to check its output.
 */
#include "corvanthel/foundation/unicode_text.hpp"

#include <gtest/gtest.h>

namespace corvanthel {
namespace {

TEST(UnicodeText, LossyDecodingReplacesEachMaximalInvalidSequence) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // E2 82 is a correct start cut short, so the pair gives one replacement. ED cannot be followed
    // by A0, and C0 can never start a sequence, so there each byte is replaced by itself. Literals
    // are split where a hex digit follows an escape, since "\xFFb" would be read as a single
    // escape.
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                             // truncated three-byte sequence
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << c.input;
    }
}

TEST(UnicodeText, FirstInvalidOffsetAndCodePoints) {
    struct Case {
        std::string input;
        // A byte offset to where the broken sequence starts, not to where it breaks off: 2 for
        // "ab" and a cut sequence. In the fourth row the emoji takes four bytes and x one, giving
        // 5.
        std::optional<std::size_t> first_invalid;
        std::u32string code_points;
    };
    const Case cases[] = {
        {"", std::nullopt, U""},
        {"caf\xC3\xA9", std::nullopt, U"caf\u00E9"},
        {"ab\xE2\x82", 2, U"ab\uFFFD"}, // one replacement for the truncated sequence
        {"\xF0\x9F\x98\x80x\xFF", 5, U"\U0001F600x\uFFFD"},
        {"\xED\xA0\x80", 0, U"\uFFFD\uFFFD\uFFFD"}, // a surrogate is three bad bytes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(first_invalid_utf8(c.input), c.first_invalid) << c.input;
        // This tests whether an offset is present, not its value, so the row with offset 0 still
        // counts as invalid.
        EXPECT_EQ(is_valid_utf8(c.input), !c.first_invalid) << c.input;
        EXPECT_EQ(decode_utf8_lossy_code_points(c.input), c.code_points) << c.input;
    }
}

TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_unicode_white_space(" \t\n name \r\n"), "name");
    // Both ends are multi-byte characters, three bytes in front and two behind, so trimming has to
    // work on whole characters.
    EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80name\xC2\xA0"), "name"); // U+3000, U+00A0
    EXPECT_EQ(trim_unicode_white_space("a b"), "a b");
    EXPECT_EQ(trim_unicode_white_space("   "), "");
    EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8B"
                                       "a"),
              "\xE2\x80\x8B"
              "a"); // U+200B is not
}

TEST(UnicodeText, ControlCharacters) {
    EXPECT_FALSE(has_control_character("plain name \xC3\xA9"));
    EXPECT_TRUE(has_control_character("a\tb"));
    EXPECT_TRUE(has_control_character("a\x7F"));
    // U+0085 and U+00A0 share the lead byte C2, so the second byte decides: the upper control
    // range ends at U+009F.
    EXPECT_TRUE(has_control_character("a\xC2\x85"));  // U+0085
    EXPECT_FALSE(has_control_character("a\xC2\xA0")); // U+00A0
}

TEST(UnicodeText, PrintableLineLeavesNoControlOrBrokenByte) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // One removed character becomes one space, however many bytes it had, and runs are not merged.
    // Only the escape byte itself goes, so "[2J" stays as harmless text. The nul row gives its
    // length of 7 because a string built from the bare literal would stop at the zero byte.
    const Case cases[] = {
        {"plain caf\xC3\xA9", "plain caf\xC3\xA9"},
        {"a\x1b[2Jb\rc\nd\te", "a [2Jb c d e"},
        {"forged\nCorvanthel command x failed: y", "forged Corvanthel command x failed: y"},
        {"del\x7F", "del "},
        {"c1\xC2\x9B"
         "31m",
         "c1 31m"}, // U+009B, the one-character escape
        {"lone\x9B"
         "31m",
         "lone\xEF\xBF\xBD"
         "31m"}, // not UTF-8
        {std::string("nul\0end", 7), "nul end"},
        {"line\xE2\x80\xA8sep\xE2\x80\xA9par", "line sep par"}, // U+2028, U+2029
        {"\xE2\x80\xAA"
         "a\xE2\x80\xAB"
         "b\xE2\x80\xAC"
         "c\xE2\x80\xAD"
         "d\xE2\x80\xAE"
         "e",
         " a b c d e"}, // U+202A..U+202E, embeddings and overrides
        {"\xE2\x81\xA6"
         "a\xE2\x81\xA7"
         "b\xE2\x81\xA8"
         "c\xE2\x81\xA9"
         "d",
         " a b c d"}, // U+2066..U+2069, isolates
        {"\xE2\x80\x8E"
         "a\xE2\x80\x8F"
         "b\xD8\x9C"
         "c",
         " a b c"}, // U+200E, U+200F, U+061C, the marks
        {"\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "  \xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"}, // U+202B, U+202C out; U+202F, U+2065, U+206A
                                                    // kept
        {"\xE2\x80\x8Dzwj", "\xE2\x80\x8Dzwj"},     // U+200D joins emoji: kept
    };
    for (const Case& c : cases) {
        // The two checks after the comparison do not depend on the expected column, so a wrongly
        // written row cannot let a control character or broken UTF-8 through.
        const std::string line = printable_line(c.input);
        EXPECT_EQ(line, c.expected) << c.input;
        EXPECT_FALSE(has_control_character(line)) << c.input;
        EXPECT_TRUE(is_valid_utf8(line)) << c.input;
    }
}

} // namespace
} // namespace corvanthel
