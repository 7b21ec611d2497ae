/*
 * Checks json::read_document, which builds a tree of DocumentNode that keeps member order, repeats
 * and the line and column of each value, and json::to_value, which turns that tree into an
 * ordinary value. Results are held against json::parse where the two should agree, and against
 * exact messages where a text is refused. The last test leaves deep containers as unread text,
 * reads them separately and expects the same outcome as one strict read of the whole.
 */
#include "corvanthel/foundation/json_strict.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel {
namespace {

using json::DocumentNode;
using namespace std::string_view_literals;

TEST(JsonStrict, KeepsDocumentOrderRepeatsAndWhereEachValueStarts) {
    auto document = json::read_document("{\"b\": 1,\n \"a\": [true, \"x\"],\n\"b\": null}");
    ASSERT_TRUE(document) << document.error().message;
    EXPECT_EQ(document->kind, DocumentNode::Kind::Object);
    // keys[i] names children[i], so a repeated name takes a slot in both vectors instead of
    // replacing the earlier one.
    EXPECT_EQ(document->keys, (std::vector<std::string>{"b", "a", "b"}));
    ASSERT_EQ(document->children.size(), 3u);
    // Lines and columns count from 1 and point at the first character of the value, not of its
    // name: in `{"b": 1,` the 1 stands at column 7.
    const struct {
        const DocumentNode& node;
        std::size_t line;
        std::size_t column;
    } places[] = {
        {*document, 1, 1},
        {document->children[0], 1, 7},
        {document->children[1], 2, 7},
        {document->children[1].children[1], 2, 14},
        {document->children[2], 3, 6},
    };
    for (const auto& p : places) {
        EXPECT_EQ(p.node.line, p.line);
        EXPECT_EQ(p.node.column, p.column);
    }
    // As a value the last repeat wins, as `parse` keeps it.
    EXPECT_EQ(json::to_value(*document), json::parse("{\"a\":[true,\"x\"],\"b\":null}").value());
    // A parsed value's node has its members in byte order and no positions.
    const DocumentNode from_value = json::document_node(json::to_value(*document));
    EXPECT_EQ(from_value.keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(from_value.from_text());
}

// Numbers read as `parse` reads them unless only safe integers are taken.
TEST(JsonStrict, NumbersFollowTheTreeReaderOrTheSafeRule) {
    // The safe range ends at 2^53 - 1 = 9007199254740991 on either side of zero. Under that rule
    // `-0`, fractions and exponents are refused whatever their size.
    const struct {
        const char* text;
        bool safe_reads;
    } cases[] = {
        {"0", true},
        {"-9007199254740991", true},
        {"9007199254740992", false},
        {"18446744073709551615", false},
        {"18446744073709551616", false},
        {"-9223372036854775808", false},
        {"-9223372036854775809", false},
        {"-0", false},
        {"1.5", false},
        {"-2E-3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto node = json::read_document(c.text);
        ASSERT_TRUE(node);
        auto parsed = json::parse(c.text);
        ASSERT_TRUE(parsed);
        // same_value takes a signed and an unsigned 5 as equal, so the stored number type is
        // compared separately.
        EXPECT_EQ(node->scalar.type(), parsed->type());
        EXPECT_TRUE(json::same_value(node->scalar, *parsed));
        EXPECT_EQ(json::read_document(c.text, {.safe_integers = true}).has_value(), c.safe_reads);
    }
    // Too large for a double, so it is refused even without safe_integers; column 2 is where the
    // number starts, after the bracket.
    auto huge = json::read_document("[1e999]");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message, "number out of range at line 1 column 2");
}

TEST(JsonStrict, RefusesWhereTheFaultStands) {
    // Each limit is 2, so the third entry, element or level is the first refused. Entry and
    // element limits are reported just after the offending value: in `[1,2,3]` that is the closing
    // bracket at column 7. The depth limit is reported at the bracket that goes too deep, column 3
    // of `[[[1]]]`. Scalars add no level, so `[[1]]` reads.
    const json::StrictOptions small{
        .max_depth = 2, .max_object_entries = 2, .max_array_elements = 2, .refuse_repeats = true};
    const struct {
        std::string_view text;
        json::StrictOptions options;
        const char* error; // empty: read
    } cases[] = {
        {R"({"a":1,"a":2})", {}, ""},
        {R"({"a":1,"a":2})", small, "duplicate key or object limit at line 1 column 13"},
        {R"({"a":1,"b":2,"c":3})", small, "duplicate key or object limit at line 1 column 19"},
        {"[1,2,3]", small, "array limit at line 1 column 7"},
        {"[[1]]", small, ""},
        {"[[[1]]]", small, "recursion limit exceeded at line 1 column 3"},
        {"\xEF\xBB\xBF{}", {}, "expected value at line 1 column 1"},
        {"{}\n\0"sv, {}, "trailing characters at line 2 column 1"},
        {"[1,]", {}, "expected value at line 1 column 4"},
        {R"({"a" 1})", {}, "expected `:` at line 1 column 6"},
        {"", {}, "EOF while parsing a value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto node = json::read_document(c.text, c.options);
        if (*c.error == '\0') {
            EXPECT_TRUE(node) << node.error().message;
        } else {
            ASSERT_FALSE(node);
            EXPECT_EQ(node.error().message, c.error);
        }
    }
}

// The node as a value, each container left unread replaced by its text read
// alone; nothing when one of those texts does not read.
std::optional<json::Value> with_deferred(const DocumentNode& node,
                                         const json::StrictOptions& alone) {
    // A node left unread carries its source text in `deferred`, so this test must come before
    // `kind` and `children` are used.
    if (!node.deferred.empty()) {
        auto read = json::read_document(node.deferred, alone);
        return read ? std::optional(json::to_value(*read)) : std::nullopt;
    }
    if (node.kind == DocumentNode::Kind::Scalar) {
        return node.scalar;
    }
    // The container is created by kind up front, so one without children comes back as `{}` or
    // `[]` and not as null.
    json::Value out =
        node.kind == DocumentNode::Kind::Object ? json::Value::object() : json::Value::array();
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        auto child = with_deferred(node.children[i], alone);
        if (!child) {
            return std::nullopt;
        }
        if (node.kind == DocumentNode::Kind::Object) {
            // Assigning by name lets the last repeat win, the same rule to_value follows.
            out[node.keys[i]] = std::move(*child);
        } else {
            out.push_back(std::move(*child));
        }
    }
    return out;
}

TEST(JsonStrict, ContainersLeftUnreadReadAloneAsTheyWouldHaveInPlace) {
    const json::StrictOptions strict{.max_depth = 4,
                                     .max_object_entries = 3,
                                     .max_array_elements = 3,
                                     .refuse_repeats = true,
                                     .safe_integers = true};
    json::StrictOptions deferring = strict;
    // The root is depth 1, the value of `m` depth 2 and the value of `a` depth 3, so it is the
    // containers under `a` and `b` that stay unread.
    deferring.defer_depth = 3;
    json::StrictOptions alone = strict;
    // Text read alone starts again at depth 1, so the two levels above it must come off the bound:
    // 4 - (3 - 1) = 2. In `{"d":{"e":[]}}` the empty array is then level 3 of 2 and is refused,
    // just as it is level 5 of 4 in place.
    alone.max_depth -= deferring.defer_depth - 1;
    const std::string_view texts[] = {
        R"({"m":{"a":{"x":1},"b":[2,3]}})",
        R"({"m":{"a":{"s":"}]\"{["}}})",
        R"({"m":{"a":{"s":"\\"},"b":{"t":"\\\""}}})",
        R"({"m":{"a":{"x":1,"x":2}}})",
        R"({"m":{"a":[1,2,3,4]}})",
        R"({"m":{"a":{"d":{"e":[]}}}})",
        R"({"m":{"a":{"n":9007199254740992}}})",
        R"({"m":{"a":{"b":]}})",
        R"({"m":{"a":{"s":"unended}}})",
        R"({"m":{"a":{"x":1}},"m":{}})",
        R"({"m":{"a":{"x":1}}} )",
        R"({"m":{"a":{"x":1}}}])",
        R"(["m",{"a":{"x":1}}])",
    };
    for (std::string_view text : texts) {
        SCOPED_TRACE(text);
        auto whole = json::read_document(text, strict);
        auto deferred = json::read_document(text, deferring);
        std::optional<json::Value> value;
        if (deferred) {
            value = with_deferred(*deferred, alone);
        }
        // A fault may surface while the outer text is read or only when the kept text is, so the
        // combined outcome is compared and not the two reads one by one.
        ASSERT_EQ(value.has_value(), whole.has_value());
        if (whole) {
            EXPECT_TRUE(json::same_value(*value, json::to_value(*whole)));
        }
    }
    // What is left unread is exactly the container's text.
    auto deferred = json::read_document(R"({"m": {"a" : [1, "]"] }})", deferring);
    ASSERT_TRUE(deferred);
    EXPECT_EQ(deferred->children[0].children[0].deferred, R"([1, "]"])");
}

} // namespace
} // namespace corvanthel
