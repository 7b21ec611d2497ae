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

} // namespace
} // namespace corvanthel
