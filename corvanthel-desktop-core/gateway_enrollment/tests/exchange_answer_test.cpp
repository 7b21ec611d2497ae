// Session answers are read in the secret mode, yet a malformed one fails with
// the text the ordinary reader gives for it, save that no string is quoted.
#include "corvanthel/gateway_enrollment/session_exchange.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace corvanthel {
namespace {

const std::string answer_token = "tok_Zq8yLw3Rv5Nx1Kp7Hd2Jf6Tb9Mc4Gs0-Xe.~ua";

std::vector<std::uint8_t> answer_bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// The ordinary reader's text as it may be shown: a string quoted as the last
// token read is replaced, up to the expectation the reader adds after it.
std::string shown_text(const std::string& ordinary) {
    static const std::regex quoted(
        R"re(; last read: '".*?'(; expected (string literal|':'|'\}'|'\]'|end of input))?$)re");
    return std::regex_replace(ordinary, quoted,
                              "; last read: '" + std::string(quoted_string_placeholder) + "'$1");
}

// Any eight bytes of the token in the text.
bool quotes_a_piece_of(std::string_view text, std::string_view token) {
    for (std::size_t at = 0; at + 8 <= token.size(); ++at) {
        if (text.find(token.substr(at, 8)) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// A malformed answer fails with the ordinary reader's text, except that no
// string it holds is quoted: the last read is a placeholder when it is one.
TEST(ExchangeAnswer, MalformedAnswersKeepTheOrdinaryReadersText) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"a word", "nope"},
        {"cut after the token", R"({"accessToken":")" + answer_token + R"(",)"},
        {"cut inside the token", R"({"accessToken":")" + answer_token},
        {"cut inside an escape in the token", R"({"accessToken":")" + answer_token + R"(\u00)"},
        {"cut after a member name", R"({"accessToken":")" + answer_token + R"(","routing")"},
        {"a stray literal after the token", R"({"accessToken":")" + answer_token + R"(" x})"},
        {"literals between the token and the fault",
         R"({"accessToken":")" + answer_token + R"(","ok":[true,null,)"},
        {"a string where a colon belongs", R"({"accessToken" ")" + answer_token + R"("})"},
        {"a number after the token", R"({"accessToken":")" + answer_token + R"(","n":12x})"},
        {"a leading zero", R"({"accessToken":")" + answer_token + R"(","n":01})"},
        {"a control character in the token", "{\"accessToken\":\"ab\x01" + answer_token + "\"}"},
        {"an unknown escape", R"({"accessToken":"\q)" + answer_token + R"("})"},
        {"an escaped string before the fault",
         R"({"a":"t\nok","accessToken":")" + answer_token + "\"x"},
        {"a lone surrogate", R"({"accessToken":")" + answer_token + R"(\ud800"})"},
        {"bytes that are not UTF-8", "{\"accessToken\":\"" + answer_token + "\xff\"}"},
        {"a second value", R"({"accessToken":")" + answer_token + R"("} {"b":1})"},
        {"a NUL after the value", R"({"accessToken":")" + answer_token + std::string("\"}\0x", 4)},
        {"a byte order mark before nothing", "\xEF\xBB\xBF{"},
        {"nesting past the bound", std::string(129, '[') + std::string(129, ']')},
        // Refused only where repeats are.
        {"a repeated token", R"({"accessToken":")" + answer_token + R"(","accessToken":"b"})"},
        {"a repeat before a fault", R"({"accessToken":")" + answer_token + R"(","a":1,"a":2 x)"},
        {"a repeat in a nested object",
         R"({"s":{"accessToken":")" + answer_token + R"(","accessToken":1}})"},
    };
    for (const auto repeats : {json::Duplicates::KeepLast, json::Duplicates::Refuse}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (repeats == json::Duplicates::Refuse ? ", repeats refused" : ""));
            auto ordinary = json::parse(c.text, {.duplicates = repeats});
            auto secret = read_secret_answer(c.text, {.duplicates = repeats});
            ASSERT_EQ(secret.has_value(), ordinary.has_value());
            if (ordinary) {
                EXPECT_EQ(**secret, *ordinary);
                continue;
            }
            const std::string expected = shown_text(ordinary.error().message);
            EXPECT_EQ(secret.error().message, expected);
            EXPECT_FALSE(quotes_a_piece_of(secret.error().message, answer_token));
            if (repeats == json::Duplicates::KeepLast) {
                auto exchanged = read_exchange_answer(answer_bytes_of(c.text));
                ASSERT_FALSE(exchanged);
                EXPECT_EQ(exchanged.error().to_string(), "actor-hub request failed: " + expected);
            }
        }
    }
}

TEST(ExchangeAnswer, AWellFormedAnswerReadsAsTheOrdinaryReaderReadsIt) {
    const std::string text =
        "\xEF\xBB\xBF"
        R"({"accessToken":")" +
        answer_token +
        R"(","n":-0,"f":1.5e3,"s":"\ud83d\ude00","a":[{"b":null}],"accessToken":"later"})";
    auto ordinary = json::parse(text);
    ASSERT_TRUE(ordinary);
    auto secret = read_secret_answer(text);
    ASSERT_TRUE(secret) << secret.error().message;
    EXPECT_EQ(**secret, *ordinary);
}

} // namespace
} // namespace corvanthel
