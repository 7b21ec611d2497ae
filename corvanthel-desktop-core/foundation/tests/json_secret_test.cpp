/*
 * Checks json::parse_secret, Record::read_secret_text and json::wipe, all of which handle text
 * that should not linger in memory. One table of texts goes through both the ordinary and the
 * secret parse, with the ordinary result as the reference, so the table carries no expected
 * outcomes of its own. The record test then counts calls to a wipe callback to see when a partly
 * read record is cleared. The last test shows what a wiped tree still holds.
 */
#include "corvanthel/foundation/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvanthel {
namespace {

using namespace std::string_view_literals;

// The secret mode reads its own way, without the library's lexer, so every text
// is checked against the ordinary parse: the same acceptance and, when
// accepted, the same tree (kinds of numbers and "-0" included).
TEST(JsonSecret, AcceptsWhatParseAcceptsAndBuildsTheSameTree) {
    // 128 nested arrays sit exactly on the default depth bound and 129 lie one past it, so an
    // off-by-one in either parser's depth count shows up as a disagreement.
    const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
    const std::string too_deep = std::string(129, '[') + std::string(129, ']');
    const std::string_view cases[] = {
        R"({"wif":"L1aW4aubDFB7yfras2S1mN3bqg9nwySY8nkoLmJebSLD5BWv3ENZ"})",
        R"( { "a" : [ 1 , -1 , 0 , -0 , 2.5 , 1e3 , 1E-2 , -3.25e+2 ] } )",
        R"([18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
        R"([1e-999,-1e-999])",
        R"([1e999])",
        R"({"t":"\"\\\/\b\f\n\r\t\u0000\u00e9\u20ac"})",
        R"({"t":"\ud83d\ude00 and more text after the pair"})",
        R"({"t":"\ud83d"})",
        R"({"t":"\ud83dx"})",
        R"({"t":"\ude00"})",
        R"({"t":"\ud83d\u0041"})",
        R"({"t":"a\u"})",
        R"({"t":"a\x"})",
        "{\"t\":\"caf\xC3\xA9\"}",
        "{\"t\":\"\xC3\x28\"}",
        "{\"t\":\"a\nb\"}",
        R"({"a":1,"a":2})",
        R"({"a":{"b":"x"},"a":"y"})",
        R"({"a":1,})",
        R"([1,])",
        R"([01])",
        R"([1.])",
        R"([.5])",
        R"([-])",
        R"([1e])",
        R"({"a" 1})",
        R"({"a":1} x)",
        "{\"a\":1}\0x"sv,
        "\xEF\xBB\xBF{\"a\":1}",
        "{\"a\":\xEF\xBB\xBF"
        "1}",
        "",
        "   ",
        "true",
        "null",
        R"("only a string")",
        deep_ok,
        too_deep,
    };
    // The whole table runs under both repeat rules, because a text such as `{"a":1,"a":2}` reads
    // under KeepLast and fails under Refuse.
    for (const json::Duplicates duplicates :
         {json::Duplicates::KeepLast, json::Duplicates::Refuse}) {
        for (const std::string_view text : cases) {
            SCOPED_TRACE(testing::Message()
                         << text
                         << (duplicates == json::Duplicates::Refuse ? " (repeats refused)" : ""));
            const auto plain = json::parse(text, {.duplicates = duplicates});
            const auto secret = json::parse_secret(text, {.duplicates = duplicates});
            // The message is evaluated only on a mismatch, when exactly one side holds an error,
            // so choosing by `plain` reaches the side that has one.
            ASSERT_EQ(secret.has_value(), plain.has_value())
                << (plain ? secret.error().message : plain.error().message);
            if (plain) {
                // Comparing dumps covers nested values too: a `-0` kept as a float is written
                // `-0.0`, where an integer would show `0`. The type check below covers the root
                // only.
                EXPECT_EQ((*secret)->dump(), plain->dump());
                EXPECT_EQ((*secret)->type(), plain->type());
            }
        }
    }
}

TEST(JsonSecret, NamesARefusedRepeatAndReadsRecords) {
    const auto repeated =
        json::parse_secret(R"({"a":1,"a":2})", {.duplicates = json::Duplicates::Refuse});
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message, "duplicate field `a`");

    struct Key {
        std::string wif;
        std::uint32_t index = 0;
    };
    const auto record =
        json::Record<Key>("Key").field("wif", &Key::wif).field("index", &Key::index);
    int wiped = 0;
    // Counting the calls is what lets the test tell a wiped record from one that was merely
    // dropped.
    const auto wipe_key = [&wiped](Key& key) {
        crypto::wipe(key.wif);
        ++wiped;
    };
    const auto read = record.read_secret_text(R"({"wif":"K\u0031x","index":7})", wipe_key);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->wif, "K1x");
    EXPECT_EQ(read->index, 7U);
    // A successful read hands the record over unwiped; clearing it is then up to the caller.
    EXPECT_EQ(wiped, 0);
    // Read part way: the record is wiped before it is dropped.
    EXPECT_FALSE(record.read_secret_text(R"({"wif":"K1x","index":-7})", wipe_key));
    // `wif` was already filled when -7 was refused for the unsigned `index`, so the callback ran
    // once.
    EXPECT_EQ(wiped, 1);
    // Refused for the repeated `wif`, though no duplicates option is passed here.
    EXPECT_FALSE(record.read_secret_text(R"({"wif":"K1x","wif":"K2x","index":1})", wipe_key));
}

TEST(JsonSecret, WipesEveryStringItHolds) {
    json::Value value = json::Value::parse(R"({"a":["secret text one",{"b":"two"}],"c":3})");
    // Wiping empties string values at any depth but keeps the shape: member names, array lengths
    // and the number 3 remain.
    json::wipe(value);
    EXPECT_EQ(value.dump(), R"({"a":["",{"b":""}],"c":3})");
}

} // namespace
} // namespace corvanthel
