#include "corvanthel/foundation/form_urlencoded.hpp"

#include <gtest/gtest.h>

namespace corvanthel {
namespace {

TEST(FormUrlencoded, SerializerKeepsOnlyTheUnreservedBytes) {
    EXPECT_EQ(form_urlencode("aZ09*-._"), "aZ09*-._");
    EXPECT_EQ(form_urlencode("a b+c~/?&=%:,"), "a+b%2Bc%7E%2F%3F%26%3D%25%3A%2C");
    EXPECT_EQ(form_urlencode("\xc3\xa9\x01"), "%C3%A9%01");
    EXPECT_EQ(form_urlencode(FormPairs{{"k y", "v&w"}, {"", ""}, {"x", "1"}}), "k+y=v%26w&=&x=1");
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
    EXPECT_EQ(form_urldecode(form_urlencode(round)), round);
}

} // namespace
} // namespace corvanthel
