#include "corvanthel/foundation/form_urlencoded.hpp"

#include <gtest/gtest.h>

namespace corvanthel {
namespace {

TEST(FormUrlencoded, KeepsOnlyTheUnreservedSet) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"azAZ09*-._", "azAZ09*-._"}, {"a b", "a+b"},
        {"rdv:1", "rdv%3A1"},         {"ab+/cd==", "ab%2B%2Fcd%3D%3D"},
        {"~!'()", "%7E%21%27%28%29"}, {std::string_view("\x00\x7f", 2), "%00%7F"},
        {"\xc3\xa9", "%C3%A9"},       {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(form_urlencode(c.in), c.out) << c.in;
    }
    EXPECT_EQ(form_urlencode_pairs({{"session Id", "a&b"}, {"nonce", "="}}),
              "session+Id=a%26b&nonce=%3D");
}

TEST(FormUrlencoded, ParserKeepsEveryPairInOrder) {
    const struct {
        const char* query;
        FormPairs pairs;
    } cases[] = {
        {"", {}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        {"a&&b=", {{"a", ""}, {"b", ""}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"x=%41%2b%zz%4", {{"x", "A+%zz%4"}}},
        {"x=a=b", {{"x", "a=b"}}},
        {"%3D=%26", {{"=", "&"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(form_urldecode(c.query), c.pairs) << c.query;
    }
    const FormPairs pairs = form_urldecode("s=1&c=x&s=2");
    EXPECT_EQ(*first_form_value(pairs, "s"), "1");
    EXPECT_EQ(*last_form_value(pairs, "s"), "2");
    EXPECT_EQ(first_form_value(pairs, "missing"), nullptr);
    // What the serializer writes reads back unchanged.
    const FormPairs round = {{"redirectUri", "http://localhost:1/p?q"}, {"t", "a b+c"}};
    EXPECT_EQ(form_urldecode(form_urlencode_pairs(round)), round);
}

} // namespace
} // namespace corvanthel
