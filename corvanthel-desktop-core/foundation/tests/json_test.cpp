/*
 * Exercises the JSON layer from parsing through writing to typed records. The parse tests fix
 * number kinds, repeats, depth and refused texts. The writer tests take json::write_compact as the
 * reference and require the streaming json::TextWriter to produce the same characters and the same
 * count, mostly through direct_text. The record tests describe structs once with json::Record,
 * then read and write them as a tree or directly as text, matching error messages word for word.
 */
#include "corvanthel/foundation/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace corvanthel {
namespace {

using json::Value;

TEST(JsonParse, NumberKinds) {
    struct Case {
        const char* text;
        Value::value_t type;
    };
    // The pairs sit on either side of each integer limit: 2^64 - 1 is still unsigned and 2^64
    // becomes a float, while -2^63 is still signed and one less becomes a float. `-0` is a float
    // because an integer could not keep its sign.
    const Case cases[] = {
        {"0", Value::value_t::number_unsigned},
        {"18446744073709551615", Value::value_t::number_unsigned},
        {"18446744073709551616", Value::value_t::number_float},
        {"-1", Value::value_t::number_integer},
        {"-9223372036854775808", Value::value_t::number_integer},
        {"-9223372036854775809", Value::value_t::number_float},
        {"-0", Value::value_t::number_float},
        {"1.0", Value::value_t::number_float},
        {"1e2", Value::value_t::number_float},
        {"-0.0", Value::value_t::number_float},
    };
    for (const Case& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->type(), c.type) << c.text;
    }
    auto negative_zero = json::parse("[-0]");
    ASSERT_TRUE(negative_zero);
    // Comparing with 0 would pass for either sign, since -0.0 == 0.0; only the sign bit shows that
    // the minus survived.
    EXPECT_TRUE(std::signbit((*negative_zero)[0].get<double>()));
}

TEST(JsonParse, RepeatedMembers) {
    // The last value wins at each level on its own: 3 for the outer `a`, 2 for the inner `c`.
    auto last = json::parse(R"({"a":1,"b":{"c":1,"c":2},"a":3})");
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["a"], 3);
    EXPECT_EQ((*last)["b"]["c"], 2);

    // Only the nested `c` repeats here, so the check must reach inner objects and name the member
    // found there.
    auto strict =
        json::parse(R"({"a":1,"b":{"c":1,"c":2}})", {.duplicates = json::Duplicates::Refuse});
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message, "duplicate field `c`");
    // The same name in sibling objects is not a repeat.
    EXPECT_TRUE(json::parse(R"([{"a":1},{"a":2}])", {.duplicates = json::Duplicates::Refuse}));

    auto ordered = json::parse_ordered(R"({"b":1,"a":2})");
    ASSERT_TRUE(ordered);
    // The ordinary tree sorts its members and would begin with `a`.
    EXPECT_EQ(ordered->begin().key(), "b");
}

TEST(JsonParse, RefusesBadText) {
    // Besides broken syntax the list holds a byte that is not UTF-8, an escaped lone surrogate,
    // and complete values followed by more text.
    const char* cases[] = {"",        "{",  "[1,]", "{\"a\":1} x", "\"\xff\"",
                           "{'a':1}", "01", "nul",  "[1] [2]",     "\"\\ud800\""};
    for (const char* text : cases) {
        EXPECT_FALSE(json::parse(text)) << text;
    }
}

// The parser library takes a raw NUL byte for the end of its input; whatever
// follows one must still be judged, and no JSON text holds one.
TEST(JsonParse, RefusesARawNulByteWhereverItStands) {
    using namespace std::string_view_literals;
    // The `sv` suffix keeps the length of each literal. Built from a plain char pointer, the views
    // would stop at the first NUL and the bytes behind it would never be tested.
    const std::string_view cases[] = {"1\0"sv,    "true\0 "sv,  "{\"a\":1}\0{\"b\":2}"sv,
                                      "[1]\0]"sv, "[1,\0 2]"sv, "\"a\0\""sv,
                                      "\0"sv,     "[7\0]"sv};
    for (std::string_view text : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        EXPECT_FALSE(json::parse(text));
        EXPECT_FALSE(json::parse_ordered(text));
    }
    // A NUL written as an escape is ordinary text.
    auto escaped = json::parse(R"(["a\u0000b"])");
    ASSERT_TRUE(escaped);
    // The explicit length 3 is needed, as the constructor without it would stop at the NUL and
    // give just `a`.
    EXPECT_EQ((*escaped)[0].get<std::string>(), std::string("a\0b", 3));
}

TEST(JsonParse, DepthLimit) {
    std::string deep_ok(128, '[');
    deep_ok += std::string(128, ']');
    EXPECT_TRUE(json::parse(deep_ok));
    std::string too_deep(129, '[');
    too_deep += std::string(129, ']');
    auto r = json::parse(too_deep);
    ASSERT_FALSE(r);
    // The brackets are balanced, so the message proves that the depth bound refused the text and
    // not a syntax error.
    EXPECT_EQ(r.error().message, "nesting too deep");
    // Far deeper input fails the same way without exhausting the stack.
    std::string huge(1'000'000, '[');
    EXPECT_FALSE(json::parse(huge));
}

TEST(JsonWrite, CompactSortedWithFixedEscapes) {
    Value v = Value::object();
    v["z"] = "\"\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9";
    v["a"] = Value::array({1, -2, true, nullptr});
    auto text = json::write_compact(v);
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        "{\"a\":[1,-2,true,null],\"z\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"}");

    // Bytes that are not UTF-8 make the write fail; nothing is substituted for them.
    Value bad = std::string("\xff");
    EXPECT_FALSE(json::write_compact(bad));
}

// Runs `write` against a writer whose sink collects the chunks, and returns the joined text.
// finish() comes before `out` is judged, because text is handed on in chunks and the tail may
// still be held back. The writer's own count must equal the length the sink received.
std::string direct_text(const std::function<void(json::TextWriter&)>& write) {
    std::string out;
    json::TextWriter writer([&out](std::string_view chunk) { out.append(chunk); });
    write(writer);
    EXPECT_TRUE(writer.finish());
    EXPECT_EQ(writer.size(), out.size());
    return out;
}

TEST(JsonTextWriter, SameTextAsTheCompactWriter) {
    const Value values[] = {
        Value::object(),
        Value::array(),
        Value{{"z", "\"\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9\xf0\x9f\x94\x91"},
              {"a", Value::array({1, -2, true, nullptr})}},
        Value::array({0, -1, 18446744073709551615ULL, std::numeric_limits<std::int64_t>::min(), 1.5,
                      -0.0, 1e300, 0.1}),
        Value{{"nested", {{"empty", Value::object()}, {"list", {Value::array(), {{"k", "v"}}}}}}},
        // Crosses the writer's chunk size.
        Value::array({std::string(10000, 'x') + "\n", std::string(5000, '"')}),
    };
    for (const Value& v : values) {
        const std::string expected = *json::write_compact(v);
        EXPECT_EQ(direct_text([&](json::TextWriter& w) { w.value(v); }), expected);
        // Without a sink the writer only counts, and must arrive at the size of the text it would
        // have written.
        json::TextWriter counter;
        counter.value(v);
        EXPECT_EQ(counter.size(), expected.size());
    }
    auto ordered = json::parse_ordered(R"({"b":1,"a":[{"d":2,"c":"x"}]})");
    // Compared with a literal and not with a sorted tree, since the point is that `b` stays ahead
    // of `a` and `d` ahead of `c`.
    EXPECT_EQ(direct_text([&](json::TextWriter& w) { w.value(*ordered); }),
              R"({"b":1,"a":[{"d":2,"c":"x"}]})");

    json::TextWriter bad([](std::string_view) {});
    bad.begin_array();
    bad.string("ok");
    // The failure must last: closing the array afterwards is valid by itself, yet failed() stays
    // true and finish() reports it.
    bad.string("\xff");
    bad.end_array();
    EXPECT_TRUE(bad.failed());
    EXPECT_FALSE(bad.finish());
}

// Text that is not UTF-8 fails the writer wherever the bad bytes sit: beside
// escapes, after valid multi-byte characters, cut short, overlong or encoding a
// surrogate; with a sink and when only counting.
TEST(JsonTextWriter, RefusesTextThatIsNotUtf8) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"plain", true},           {"\xc3\xa9\n\"\xf0\x9f\x94\x91", true},
        {"\n\xc3", false},         {"a\"\xe2\x82", false},
        {"\xc3\xa9\xff", false},   {"\xc0\xaf", false},
        {"\xed\xa0\x80\t", false}, {"\x01\x80", false},
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        json::TextWriter with_sink([](std::string_view) {});
        json::TextWriter counter;
        for (json::TextWriter* w : {&with_sink, &counter}) {
            w->begin_array();
            w->string(text);
            w->end_array();
            // The verdict is taken without calling finish(), so the bad bytes must have been
            // noticed by the time the array closes.
            EXPECT_EQ(w->failed(), !valid);
        }
    }
}

// Runs of plain text are skipped several bytes at a time: a byte to escape or to
// check as UTF-8 must be seen wherever it falls in the run, in the written text
// and in the counted size alike.
TEST(JsonTextWriter, EscapesAndChecksAtEveryOffsetOfALongString) {
    const std::vector<std::pair<std::string, bool>> specials = {
        {"\"", true},   {"\\", true},   {"\b", true},       {"\n", true},    {"\x01", true},
        {"\x1f", true}, {"\x7f", true}, {"\xc3\xa9", true}, {"\xff", false}, {"\xc3", false},
    };
    for (const auto& [special, valid] : specials) {
        // Seventeen letters surround the special bytes, so the offsets carry them through two
        // whole eight-byte stretches and past the second.
        for (std::size_t at = 0; at <= 17; ++at) {
            const std::string text = std::string(at, 'a') + special + std::string(17 - at, 'b');
            SCOPED_TRACE(::testing::PrintToString(text));
            json::TextWriter counter;
            counter.string(text);
            EXPECT_EQ(counter.failed(), !valid);
            // write_compact has no text for an invalid string, so dereferencing its result below
            // would be undefined.
            if (!valid) {
                continue;
            }
            const std::string expected = *json::write_compact(Value(text));
            EXPECT_EQ(direct_text([&](json::TextWriter& w) { w.string(text); }), expected);
            EXPECT_EQ(counter.size(), expected.size());
        }
    }
}

// Short strings are checked a word at a time with the last word overlapping,
// or byte by byte below a word: every length and offset of a special byte, and
// plain strings filling the writer's chunk up to and across its end.
TEST(JsonTextWriter, EscapesAndChecksAtEveryOffsetOfAShortString) {
    // The empty entry stands for plain strings, so lengths 0 to 16 are also tried with nothing to
    // escape.
    const std::vector<std::string> specials = {"",     "\"",   "\\",       "\n",
                                               "\x1f", "\x7f", "\xc3\xa9", "\xff"};
    for (const std::string& special : specials) {
        for (std::size_t size = 0; size <= 16; ++size) {
            for (std::size_t at = 0; at <= size; ++at) {
                const std::string text =
                    std::string(at, 'a') + special + std::string(size - at, 'b');
                SCOPED_TRACE(::testing::PrintToString(text));
                json::TextWriter counter;
                counter.string(text);
                // Here the compact writer decides what is valid, so the table needs no flag: for
                // 0xff it gives no text and the counter must have failed too.
                const auto expected = json::write_compact(Value(text));
                EXPECT_EQ(counter.failed(), !expected.has_value());
                if (!expected) {
                    continue;
                }
                EXPECT_EQ(direct_text([&](json::TextWriter& w) { w.string(text); }), *expected);
                EXPECT_EQ(counter.size(), expected->size());
            }
        }
    }
    Value many = Value::array();
    // Lengths run from 0 to 22 and start over, which adds up to about 28,000 characters with
    // quotes and commas, so a chunk can fill up at many different points within a string.
    for (std::size_t i = 0; i < 2000; ++i) {
        many.push_back(std::string(i % 23, static_cast<char>('a' + i % 26)));
    }
    EXPECT_EQ(direct_text([&](json::TextWriter& w) { w.value(many); }), *json::write_compact(many));
}

TEST(Json, Utf8Validation) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The refused texts are a character cut short, an overlong form, an encoded surrogate, a code
    // point above U+10FFFF and a byte that never occurs in UTF-8.
    const Case cases[] = {
        {"", true},      {"abc", true},       {"\xc3\xa9", true},      {"\xf0\x9f\x98\x80", true},
        {"\xc3", false}, {"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
        {"\xff", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(json::is_valid_utf8(c.text), c.valid) << c.text;
    }
}

struct Inner {
    std::string id;
    std::uint64_t count = 0;
    bool operator==(const Inner&) const = default;
};

// The description is built once on first use and shared by reference, so callers may keep using it
// without copying.
const json::Record<Inner>& inner_record() {
    static const auto record =
        json::Record<Inner>("Inner").field("id", &Inner::id).field("count", &Inner::count);
    return record;
}
// This overload and the encode_json below stand in Inner's own namespace, where argument-dependent
// lookup can find them; that is how a record with Inner members, such as the `items` of Outer, can
// read and write them.
json::DecodeResult decode_json(const Value& v, Inner& out) {
    return inner_record().read_into(v, out);
}
json::OrderedValue encode_json(const Inner& in) {
    return inner_record().write(in);
}

struct Outer {
    std::string name;
    bool active = false;
    Value display;
    std::vector<Inner> items;
    std::optional<std::string> note;
    std::string decided_at;
};

// The order of the fields matters: it is the order of the elements in the array form and of the
// members when writing, so moving one changes both. The JSON name may differ from the C++ one, as
// `decidedAt` does.
const json::Record<Outer>& outer_record() {
    static const auto record = json::Record<Outer>("Outer")
                                   .field("name", &Outer::name)
                                   .field("active", &Outer::active)
                                   .field("display", &Outer::display)
                                   .field("items", &Outer::items)
                                   .field("note", &Outer::note)
                                   .field_or_default("decidedAt", &Outer::decided_at);
    return record;
}

TEST(JsonRecord, ReadsBothFormsAndReportsDefects) {
    struct Case {
        const char* text;
        const char* error; // nullptr: reads
    };
    // A record reads from an object or from an array in field order. Five elements are enough
    // because `decidedAt` has a default, but four are not, and the message still counts all 6
    // fields. `note` may be null yet must be present, since being optional in C++ does not make a
    // plain field() optional in the text.
    const Case cases[] = {
        {R"({"name":"n","active":true,"display":null,"items":[{"id":"a","count":1}],"note":null})",
         nullptr},
        {R"({"name":"n","active":true,"display":{},"items":[],"note":"x","decidedAt":"t"})",
         nullptr},
        {R"(["n",true,null,[["a",1]],null])", nullptr},
        {R"(["n",true,null,[],null,"t"])", nullptr},
        {R"(["n",true,null,[]])", "invalid length 4, expected struct Outer with 6 elements"},
        {R"(["n",true,null,[],null,"t",1])", "invalid length 7, expected fewer elements in array"},
        {R"({"name":"n","active":true,"display":1,"items":[]})", "missing field `note`"},
        {R"({"name":"n","active":true,"display":1,"items":[],"note":null,"x":1})",
         "unknown field `x`, expected one of `name`, `active`, `display`, `items`, `note`, "
         "`decidedAt`"},
        {R"({"name":null,"active":true,"display":1,"items":[],"note":null})",
         "invalid type: null, expected a string"},
        {R"({"name":"n","active":1,"display":1,"items":[],"note":null})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"name":"n","active":true,"display":1,"items":[["a",1.5]],"note":null})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"name":"n","active":true,"display":1,"items":[["a",-1]],"note":null})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"name":"n","active":true,"display":1,"items":[["a"]],"note":null})",
         "invalid length 1, expected struct Inner with 2 elements"},
        {R"("n")", "invalid type: string \"n\", expected struct Outer"},
    };
    for (const Case& c : cases) {
        auto value = json::parse(c.text);
        ASSERT_TRUE(value) << c.text;
        auto record = outer_record().read(*value);
        if (c.error == nullptr) {
            // The message is built only when the expectation fails, so error() is not called on a
            // record that did read.
            EXPECT_TRUE(record) << c.text << ": " << record.error().message;
        } else {
            ASSERT_FALSE(record) << c.text;
            EXPECT_EQ(record.error().message, c.error) << c.text;
        }
    }
}

TEST(JsonRecord, WritesDeclarationOrderAndRoundTrips) {
    Outer outer{"n",          true, Value{{"b", 1}, {"a", 2}}, {{"x", 18446744073709551615ULL}},
                std::nullopt, ""};
    auto text = json::write_compact(outer_record().write(outer));
    ASSERT_TRUE(text);
    // The record keeps its declared order, while `display` is an ordinary value and comes out
    // sorted. An empty `decidedAt` is still written: having a default affects reading only.
    EXPECT_EQ(
        *text,
        R"({"name":"n","active":true,"display":{"a":2,"b":1},"items":[{"id":"x","count":18446744073709551615}],"note":null,"decidedAt":""})");
    auto back = outer_record().read(*json::parse(*text));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->items, outer.items);
    EXPECT_EQ(back->display, outer.display);
}

TEST(JsonRecord, WritesTheSameTextDirectly) {
    const Outer outer{
        "n\u00e9",    true, Value{{"b", 1}, {"a", 2}}, {{"x", 18446744073709551615ULL}, {"y", 0}},
        std::nullopt, ""};
    EXPECT_EQ(direct_text([&](json::TextWriter& w) { outer_record().write_to(w, outer); }),
              *json::write_compact(outer_record().write(outer)));
    // The third argument of write_to names a member to leave out; the result must equal the full
    // tree with that member erased, commas included.
    json::OrderedValue without_note = outer_record().write(outer);
    without_note.erase("note");
    EXPECT_EQ(direct_text([&](json::TextWriter& w) { outer_record().write_to(w, outer, "note"); }),
              *json::write_compact(without_note));
}

TEST(JsonRecord, LeavesOutEmptyMembersOnlyWhenAsked) {
    struct Sparse {
        std::string state;
        std::string account;
        std::optional<std::uint64_t> count;
        std::vector<std::string> tags;
    };
    // left_out_when_empty() applies to the field declared just before it. `state` is not followed
    // by it and so is written even when empty.
    const auto record = json::Record<Sparse>("Sparse")
                            .field_or_default("state", &Sparse::state)
                            .field_or_default("account", &Sparse::account)
                            .left_out_when_empty()
                            .field_or_default("count", &Sparse::count)
                            .left_out_when_empty()
                            .field_or_default("tags", &Sparse::tags)
                            .left_out_when_empty();
    struct Case {
        Sparse in;
        const char* text;
    };
    // Empty means no value for an optional, so a `count` that holds 0 is written as `0` and only
    // nullopt leaves it out.
    const Case cases[] = {
        {{"", "", std::nullopt, {}}, R"({"state":""})"},
        {{"s", "a", std::nullopt, {}}, R"({"state":"s","account":"a"})"},
        {{"s", "", 0, {}}, R"({"state":"s","count":0})"},
        {{"s", "", std::nullopt, {"t"}}, R"({"state":"s","tags":["t"]})"},
        {{"s", "a", 7, {"t", "u"}}, R"({"state":"s","account":"a","count":7,"tags":["t","u"]})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(*json::write_compact(record.write(c.in)), c.text);
        EXPECT_EQ(direct_text([&](json::TextWriter& w) { record.write_to(w, c.in); }), c.text);
        // A member that was left out must read back as its default, which is why writing the
        // record again gives the same text.
        auto back = record.read_text(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*json::write_compact(record.write(*back)), c.text);
    }
}

TEST(JsonRecord, DirectTextKeepsTheOrderOfAnOrderedMember) {
    struct Held {
        json::OrderedValue made;
        std::optional<json::OrderedValue> maybe;
    };
    // The decoders are there because field_with takes one; this test only writes, so they are not
    // run.
    const auto record =
        json::Record<Held>("Held")
            .field_with("made", &Held::made,
                        [](const Value& v, json::OrderedValue& out) -> json::DecodeResult {
                            out = json::OrderedValue(v);
                            return {};
                        })
            .field_with(
                "maybe", &Held::maybe,
                [](const Value& v, std::optional<json::OrderedValue>& out) -> json::DecodeResult {
                    out = json::OrderedValue(v);
                    return {};
                });
    json::OrderedValue made = json::OrderedValue::object();
    // `b` is set before `a` on purpose: any detour through a sorted tree would swap them and the
    // text would no longer match.
    made["b"] = 1;
    made["a"] = 2;
    const Held held{made, made};
    const std::string text = R"({"made":{"b":1,"a":2},"maybe":{"b":1,"a":2}})";
    EXPECT_EQ(*json::write_compact(record.write(held)), text);
    EXPECT_EQ(direct_text([&](json::TextWriter& w) { record.write_to(w, held); }), text);
}

TEST(JsonRecord, TextReaderRefusesRepeatedMembers) {
    // read_text refuses repeats without being asked, unlike json::parse, whose default keeps the
    // last one.
    auto r = inner_record().read_text(R"({"id":"a","count":1,"count":2})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "duplicate field `count`");
    EXPECT_TRUE(inner_record().read_text(R"({"id":"a","count":1})"));
}

TEST(JsonRecord, UnknownMembersIgnoredWhenAsked) {
    auto record = json::Record<Inner>("Inner", json::UnknownMembers::Ignore)
                      .field("id", &Inner::id)
                      .field("count", &Inner::count);
    // A record made with the default options would refuse this text for its unknown field `extra`.
    EXPECT_TRUE(record.read(*json::parse(R"({"id":"a","count":1,"extra":[1]})")));
}

TEST(JsonRecord, StrictReadingRefusesTheArrayFormAndNamesTheFailingMember) {
    auto strict = json::Record<Inner>("Inner", json::RecordOptions{.forms = json::Forms::ObjectOnly,
                                                                   .name_failing_member = true})
                      .field("id", &Inner::id)
                      .field("count", &Inner::count);
    struct Case {
        const char* text;
        const char* error; // nullptr: reads
    };
    // A type error gets the name of its member in front, whereas a missing field is reported
    // without that prefix because its message already names it.
    const Case cases[] = {
        {R"({"id":"a","count":1})", nullptr},
        {R"(["a",1])", "invalid type: sequence, expected struct Inner"},
        {R"({"id":"a","count":"1"})", "member `count`: invalid type: string \"1\", expected u64"},
        {R"({"id":null,"count":1})", "member `id`: invalid type: null, expected a string"},
        {R"({"id":"a"})", "missing field `count`"},
    };
    for (const Case& c : cases) {
        auto r = strict.read(*json::parse(c.text));
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
    // The default reading of the same members is unchanged: both forms, bare errors.
    EXPECT_TRUE(inner_record().read(*json::parse(R"(["a",1])")));
    EXPECT_EQ(inner_record().read(*json::parse(R"({"id":"a","count":"1"})")).error().message,
              "invalid type: string \"1\", expected u64");
}

struct Witness {
    std::string name;
    std::optional<std::int64_t> count;
    std::optional<bool> flag;
};

TEST(JsonRecord, OptionalMembersMayBeMissingOnlyFromTheObjectForm) {
    auto record = json::Record<Witness>("Witness")
                      .field("name", &Witness::name)
                      .field_optional("count", &Witness::count)
                      .field_optional("flag", &Witness::flag);
    struct Case {
        const char* text;
        const char* error; // nullptr: reads
    };
    // Absent and null both read as no value in an object. In the array form position is all that
    // identifies a member, so every element must be there, null where it has no value, and two
    // elements of three are refused.
    const Case cases[] = {
        {R"({"name":"n"})", nullptr},
        {R"({"name":"n","count":null,"flag":true})", nullptr},
        {R"(["n",null,null])", nullptr},
        {R"(["n",1])", "invalid length 2, expected struct Witness with 3 elements"},
        {R"({"count":1})", "missing field `name`"},
        {R"({"name":"n","count":"1"})", "invalid type: string \"1\", expected i64"},
    };
    for (const Case& c : cases) {
        auto r = record.read(*json::parse(c.text));
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
    auto missing = record.read(*json::parse(R"({"name":"n"})"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->count.has_value());
    // Writing does not bring the absence back: members that were missing from the text are written
    // as null.
    EXPECT_EQ(*json::write_compact(record.write(*missing)),
              R"({"name":"n","count":null,"flag":null})");
}

TEST(JsonValue, SameValueComparesKindAndContent) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Member order in an object does not count but element order in an array does, and 1 differs
    // from 1.0 by kind. The pair -1 and 18446744073709551615 has the same 64-bit pattern, so
    // comparing raw bits would wrongly call them equal.
    const Case cases[] = {
        {R"({"a":1,"b":[true,null]})", R"({"b":[true,null],"a":1})", true},
        {"1", "1.0", false},
        {"1.5", "1.5", true},
        {"-1", "-1", true},
        {"-1", "18446744073709551615", false},
        {"[1,2]", "[2,1]", false},
        {R"({"a":1})", R"({"a":1,"b":1})", false},
        {R"({"a":1})", R"({"b":1})", false},
        {R"("x")", R"("X")", false},
        {"null", "false", false},
        {"{}", "[]", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::same_value(*json::parse(c.a), *json::parse(c.b)), c.same)
            << c.a << " vs " << c.b;
    }
    // A positive integer built as signed equals the same integer read from text, and
    // reads as an unsigned member.
    std::uint64_t unsigned_member = 0;
    // This value is stored as a signed integer, while the parser stores 5 as unsigned, so decoding
    // and comparing must go by the number and not by the storage type.
    EXPECT_TRUE(json::decode_json(Value(std::int64_t{5}), unsigned_member));
    EXPECT_EQ(unsigned_member, 5u);
    EXPECT_TRUE(json::same_value(Value(std::int64_t{5}), *json::parse("5")));
}

} // namespace
} // namespace corvanthel
