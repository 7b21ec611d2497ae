/*
 * Checks canonical_json::encode, which turns a parsed JSON value into one fixed text or a refusal.
 * Each table row goes through json::parse and then encode, and the result is compared with the
 * exact text or error. The helpers build inputs that sit on either side of the size and nesting
 * limits.
 */
#include "corvanthel/foundation/canonical_json.hpp"

#include <gtest/gtest.h>

namespace corvanthel {
namespace {

// The innermost array is empty: a count of 2 gives [[]].
std::string nested_arrays(int count) {
    return std::string(count, '[') + std::string(count, ']');
}

std::string array_of(std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) {
        text += i ? ",0" : "0";
    }
    return text + "]";
}

// Keys are numbered so that none repeats; a count of 2 gives {"k0":0,"k1":0}.
std::string object_of(std::size_t n) {
    std::string text = "{";
    for (std::size_t i = 0; i < n; ++i) {
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    }
    return text + "}";
}

TEST(CanonicalJson, EncodesOrRefuses) {
    // The limit counts the characters between the quotes: 4096 pass, 4097 do not.
    const std::string long_ok = "\"" + std::string(4096, 'a') + "\"";
    const std::string long_bad = "\"" + std::string(4097, 'a') + "\"";
    struct Case {
        std::string input;
        std::string expected; // text, or the error
        bool ok;
    };
    const Case cases[] = {
        {R"({ "b": 1, "a": [ true, null ] })", R"({"a":[true,null],"b":1})", true},
        {R"({"a":0,"B":0,"ab":0,"A":0})", R"({"A":0,"B":0,"a":0,"ab":0})", true},
        {"9007199254740991", "9007199254740991", true},
        {"-9007199254740991", "-9007199254740991", true},
        {"9007199254740992", "Bootstrap noncanonical number", false},
        {"-9007199254740992", "Bootstrap noncanonical number", false},
        {"1.0", "Bootstrap noncanonical number", false},
        {"1e2", "Bootstrap noncanonical number", false},
        {"-0", "Bootstrap noncanonical number", false},
        {R"("a\"b\\c/")", R"("a\"b\\c/")", true},
        {R"("tab\there")", "Bootstrap noncanonical string", false},
        {R"("line\n")", "Bootstrap noncanonical string", false},
        {"\"\x7f\"", "Bootstrap noncanonical string", false},
        {"\"\xc3\xa9\"", "Bootstrap noncanonical string", false},
        {long_ok, long_ok, true},
        {long_bad, "Bootstrap noncanonical string", false},
        {"{" + long_bad + ":1}", "Bootstrap noncanonical string", false},
        {array_of(1024), array_of(1024), true},
        {array_of(1025), "Bootstrap array limit", false},
        {object_of(1025), "Bootstrap object limit", false},
        {nested_arrays(17), nested_arrays(17), true},
        {nested_arrays(18), "Bootstrap nesting limit", false},
        // The member a is encoded before b, so its string fails first.
        {"{\"b\":1.5,\"a\":\"\xc3\xa9\"}", "Bootstrap noncanonical string", false},
    };
    for (const Case& c : cases) {
        // Parsing has to succeed even for the refused rows, so that the refusal comes from the
        // encoder.
        auto value = json::parse(c.input);
        ASSERT_TRUE(value) << c.input.substr(0, 60);
        auto text = canonical_json::encode(*value);
        if (c.ok) {
            ASSERT_TRUE(text) << c.input.substr(0, 60) << ": " << text.error();
            EXPECT_EQ(*text, c.expected);
        } else {
            ASSERT_FALSE(text) << c.input.substr(0, 60);
            EXPECT_EQ(text.error(), c.expected) << c.input.substr(0, 60);
        }
    }
    // This size is tested outside the table because members are sorted by bytes: k10 comes before
    // k2, so the output differs from the input text.
    auto obj = json::parse(object_of(1024));
    EXPECT_TRUE(canonical_json::encode(*obj));
}

// Counting the outermost array as depth 0, depth 16 may hold a scalar or an empty array, and
// nothing may sit at depth 17. That is why 17 empty nested arrays pass, yet 17 arrays around a
// string fail.
TEST(CanonicalJson, DeepestNonEmptyContainerIsAtFifteen) {
    // 16 arrays around one string: the string sits at depth 16.
    std::string ok = std::string(16, '[') + "\"x\"" + std::string(16, ']');
    EXPECT_TRUE(canonical_json::encode(*json::parse(ok)));
    std::string bad = std::string(17, '[') + "\"x\"" + std::string(17, ']');
    EXPECT_EQ(canonical_json::encode(*json::parse(bad)).error(), "Bootstrap nesting limit");
}

} // namespace
} // namespace corvanthel
