#include "corvanthel/foundation/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel {
namespace {

struct Part {
    std::string name;
    std::uint8_t level = 0;
    bool operator==(const Part&) const = default;
};

const json::Record<Part>& part_record() {
    static const auto record = json::Record<Part>("Part")
                                   .field("name", &Part::name)
                                   .field_or_default("level", &Part::level);
    return record;
}

json::DecodeResult decode_json(const json::Value& value, Part& out) {
    return part_record().read_into(value, out);
}
bool pull_json(json::PullReader& r, Part& out) {
    return part_record().pull_into(r, out);
}
json::OrderedValue encode_json(const Part& part) {
    return part_record().write(part);
}

struct Whole {
    std::string text;
    std::uint64_t count = 0;
    std::int64_t offset = 0;
    std::optional<Part> part;
    std::vector<Part> parts;
    json::Value grant;
    double ratio = 0;
    bool operator==(const Whole& o) const {
        return text == o.text && count == o.count && offset == o.offset && part == o.part &&
               parts == o.parts && json::same_value(grant, o.grant) && ratio == o.ratio;
    }
};

const json::Record<Whole>& whole_record() {
    static const auto record = json::Record<Whole>("Whole")
                                   .field("text", &Whole::text)
                                   .field_or_default("count", &Whole::count)
                                   .field_or_default("offset", &Whole::offset)
                                   .field_or_default("part", &Whole::part)
                                   .field_or_default("parts", &Whole::parts)
                                   .field_or_default("grant", &Whole::grant)
                                   .field_or_default("ratio", &Whole::ratio);
    return record;
}

// What the pull reader read from `text` is what the tree reader reads.
void expect_tree_reads_the_same(const std::string& text, const Whole& pulled) {
    auto value = json::parse(text);
    ASSERT_TRUE(value.has_value());
    auto read = whole_record().read(*value);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == pulled);
}

// Every text either reads straight from the text to exactly what the tree reader
// reads, or gives up and leaves the answer to the tree. `pulls` says which is
// expected: ordinary records must not fall back, and nothing the tree refuses or
// resolves differently may be read.
TEST(JsonPull, ReadsWhatTheTreeReadsOrGivesUp) {
    struct Case {
        const char* text;
        bool pulls;
    };
    const Case cases[] = {
        {R"({"text":"a"})", true},
        {R"( { "text" : "a" , "count" : 18446744073709551615 } )", true},
        {R"({"text":"\"\\\/\b\f\n\r\t\u0000\u00e9\u20ac"})", true},
        {"{\"text\":\"caf\xC3\xA9\"}", true},
        {R"({"text":"a","offset":-9223372036854775808})", true},
        {R"({"text":"a","part":{"level":255,"name":"p"},"parts":[["q",1],{"name":"r"}]})", true},
        {R"({"text":"a","part":null})", true},
        {R"({"text":"a","grant":{"b":[1,-0,2.5],"a":"\ud83d\ude00","a":null}})", true},
        {R"(["a",1,-1,null,[]])", true},
        // A member without a direct reader goes through a tree of its own value.
        {R"({"text":"a","ratio":0.5})", true},
        // Members in declaration order and compact, as the writer spells them, and
        // near misses of that spelling.
        {R"({"text":"a","count":2,"offset":-3,"part":{"name":"p","level":1}})", true},
        {R"({"te\u0078t":"a","count" :2,"offset":-3})", true},
        {R"({"text":"a","count":1,"count":2})", false},
        {R"({"text":"a","counts":1})", false},
        {R"({"text":"a""count":1})", false},
        {R"({"text":"a","count":)", false},
        {R"({"text":"a","part":{"level":1}})", false},
        // Refused by the tree: syntax, types, ranges, strings.
        {R"({"text":"a",})", false},
        {R"({"text":"a","parts":[{"name":"p"},]})", false},
        {R"({"text":"a"} x)", false},
        {R"({"text":"a")", false},
        {R"({"text":"a","count":-1})", false},
        {R"({"text":"a","count":01})", false},
        {R"({"text":"a","count":18446744073709551616})", false},
        {R"({"text":"a","offset":9223372036854775808})", false},
        {R"({"text":"a","part":{"name":"p","level":256}})", false},
        {R"({"text":"a","count":true})", false},
        {R"({"text":"a\u"})", false},
        {R"({"text":"\udc00"})", false},
        {"{\"text\":\"\xC3\x28\"}", false},
        {"{\"text\":\"\xED\xA0\x80\"}", false},
        {"{\"text\":\"a\nb\"}", false},
        {R"({"text":"a","other":1})", false},
        {R"({"count":1})", false},
        {R"(["a",1,-1,null,[],{},1.5,2])", false},
        {"\xEF\xBB\xBF{\"text\":\"a\"}", false},
        {"{\"text\":\"a\",\"grant\":\xEF\xBB\xBF"
         "1}",
         false},
        // Read by the tree, but not straight from the text.
        {R"({"text":"a","count":1.0})", false},
        {R"({"text":"a","offset":-0})", false},
        {R"({"text":"\ud83d\ude00"})", false},
        {R"({"text":"a","text":"b"})", false},
        {R"({"text":"a","part":{"name":"p","level":1},"part":{"name":"q"}})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto pulled = whole_record().pull_text(c.text);
        EXPECT_EQ(pulled.has_value(), c.pulls);
        if (!pulled) {
            continue;
        }
        auto value = json::parse(c.text);
        ASSERT_TRUE(value.has_value());
        auto read = whole_record().read(*value);
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(*read == *pulled);
    }
}

// A member read through a tree of its own value must not end early at a raw NUL
// byte, which the whole text's parser refuses.
TEST(JsonPull, GivesUpOnARawNulByteInsideAValue) {
    using namespace std::string_view_literals;
    const std::string_view cases[] = {
        "{\"text\":\"a\",\"grant\":7\0garbage}"sv,
        "[\"a\",1,-1,null,[],{},7\0\0\xeb\xeb]"sv,
        "{\"text\":\"a\"}\0"sv,
    };
    for (std::string_view text : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        EXPECT_FALSE(whole_record().pull_text(text));
        EXPECT_FALSE(json::parse(text));
    }
}

// Strings and member names are scanned several bytes at a time: whatever ends,
// escapes or spoils a string must count wherever it falls in a long one.
TEST(JsonPull, LongStringsAndNamesReadAsTheTreeReadsThem) {
    struct Special {
        const char* text;
        bool pulls;
    };
    const Special specials[] = {
        {"\\\"", true},    {"\\\\", true},     {"\\n", true},   {"\\u00e9", true},
        {"\\u0041", true}, {"\xc3\xa9", true}, {"\x7f", true},  {"\n", false},
        {"\x01", false},   {"\xff", false},    {"\xc3", false}, {"\\ud83d\\ude00", false},
        {"\\q", false},    {"\"", false},
    };
    for (const Special& special : specials) {
        for (std::size_t at = 0; at <= 17; ++at) {
            const std::string run = std::string(at, 'a') + special.text + std::string(17 - at, 'b');
            // As a value, as a member name (not one of Part's) and as a value after
            // members out of their declared order.
            const std::pair<std::string, bool> cases[] = {
                {R"({"text":")" + run + R"("})", special.pulls},
                {R"({"text":"x","parts":[{")" + run + R"(":"p"}]})", false},
                {R"({"parts":[{"level":1,"name":")" + run + R"("}],"text":"x"})", special.pulls},
            };
            for (const auto& [text, pulls] : cases) {
                SCOPED_TRACE(::testing::PrintToString(text));
                auto pulled = whole_record().pull_text(text);
                EXPECT_EQ(pulled.has_value(), pulls);
                if (pulled) {
                    expect_tree_reads_the_same(text, *pulled);
                }
            }
        }
    }
    // A member name written with escapes is still the member it spells.
    auto escaped = whole_record().pull_text(R"({"te\u0078t":"a","\u0063ount":2})");
    ASSERT_TRUE(escaped.has_value());
    Whole expected;
    expected.text = "a";
    expected.count = 2;
    EXPECT_TRUE(*escaped == expected);
}

// Below a word and just above it the scan ends differently: every short length
// with a special byte at every offset, as a value and as a member name.
TEST(JsonPull, ShortStringsAndNamesReadAsTheTreeReadsThem) {
    const char* specials[] = {"", "\\\"", "\\n", "\\u0041", "\xc3\xa9", "\x7f", "\n", "\xff", "\""};
    for (const char* special : specials) {
        for (std::size_t size = 0; size <= 16; ++size) {
            for (std::size_t at = 0; at <= size; ++at) {
                const std::string run =
                    std::string(at, 'a') + special + std::string(size - at, 'b');
                const std::string texts[] = {
                    R"({"text":")" + run + R"("})",
                    R"({"text":"x","grant":{")" + run + R"(":1}})",
                    R"({"text":"x","parts":[{")" + run + R"(":"p"}]})",
                };
                for (const std::string& text : texts) {
                    SCOPED_TRACE(::testing::PrintToString(text));
                    auto pulled = whole_record().pull_text(text);
                    // Plain text is always taken on.
                    if (*special == '\0' && &text != &texts[2]) {
                        EXPECT_TRUE(pulled.has_value());
                    }
                    if (pulled) {
                        expect_tree_reads_the_same(text, *pulled);
                    }
                }
            }
        }
    }
    // A name that only shares its first eight bytes or its size with a member's.
    for (const char* text : {R"({"text":"a","counter":1})", R"({"text":"a","offsets":1})",
                             R"({"text":"a","cOunt":1})", R"({"texts":"a"})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(whole_record().pull_text(text).has_value());
    }
    EXPECT_TRUE(whole_record().pull_text(R"({"offset":1,"text":"a","count":2})").has_value());
}

TEST(JsonPull, KeepsTheDepthBoundAndTheRepeatedMemberRule) {
    struct Case {
        const char* text;
        json::ParseOptions options;
        bool pulls;
    };
    const Case cases[] = {
        {R"({"text":"a","grant":[[1]]})", {.max_depth = 3}, true},
        {R"({"text":"a","grant":[[[1]]]})", {.max_depth = 3}, false},
        {R"({"text":"a","parts":[{"name":"p"}]})", {.max_depth = 3}, true},
        {R"({"text":"a","parts":[{"name":"p"}]})", {.max_depth = 2}, false},
        {R"({"text":"a","grant":{"k":1,"k":2}})", {}, true},
        {R"({"text":"a","grant":{"k":1,"k":2}})", {.duplicates = json::Duplicates::Refuse}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto pulled = whole_record().pull_text(c.text, c.options);
        EXPECT_EQ(pulled.has_value(), c.pulls);
        if (!pulled) {
            continue;
        }
        auto value = json::parse(c.text, c.options);
        ASSERT_TRUE(value.has_value());
        auto read = whole_record().read(*value);
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(*read == *pulled);
    }
}

} // namespace
} // namespace corvanthel
