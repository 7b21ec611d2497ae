/*
 * Checks that request words, kinds and variant alternatives agree, that written payloads read back
 * equal, and which payloads are refused with which message. A kind is an index: request_kind()
 * finds it from a word, index() gives it for a request held in the variant, and read_request()
 * takes it together with a pointer to the payload. The word table and the variant's alternatives
 * must therefore keep the same order.
 */
#include "corvanthel/account_service_wire/wire_requests.hpp"

#include <set>

#include <gtest/gtest.h>

namespace corvanthel {
namespace {

using json::Value;
using Carried = wire::Request<wire::CarriedRecords>;

// value() throws on text that does not parse, so the literals passed here must be valid JSON.
Value parse(std::string_view text) {
    return json::parse(text).value();
}

TEST(WireKinds, WordsAreUniqueAndLeadBackToTheirKind) {
    std::set<std::string_view> words;
    for (std::size_t kind = 0; kind < wire::request_kind_count; ++kind) {
        // The lookup returns the first match, so a repeated word would make the later kind
        // unreachable; insert() reports such a repeat through second.
        EXPECT_TRUE(words.insert(wire::request_word(kind)).second) << wire::request_word(kind);
        EXPECT_EQ(wire::request_kind(wire::request_word(kind)), kind);
    }
    // One past the last kind yields an empty word, and the empty word in turn leads to no kind.
    // Matching is also case-sensitive, as the capital L shows.
    EXPECT_EQ(wire::request_word(wire::request_kind_count), "");
    EXPECT_FALSE(wire::request_kind("List_accounts"));
    EXPECT_FALSE(wire::request_kind(""));

    std::set<std::string_view> answers(wire::answer_words.begin(), wire::answer_words.end());
    // The set drops repeats, so equal sizes mean that no answer word occurs twice.
    EXPECT_EQ(answers.size(), wire::answer_words.size());
    for (std::string_view word : wire::answer_words) {
        EXPECT_EQ(wire::answer_word(*wire::answer_kind(word)), word);
    }
    EXPECT_FALSE(wire::answer_kind("error"));
}

// What the application writes, the service's reading of the same table takes back.
TEST(WireRequests, WrittenPayloadsReadBack) {
    const Value receipt = parse(R"({"receiptId":"r"})");
    const Carried requests[] = {
        wire::request::Negotiate{1, 65535},
        wire::request::BootstrapDisposition{"app"},
        wire::request::FirstNativeLantroveHostPresence<wire::CarriedRecords>{receipt},
        wire::request::PrepareFreshIdentityCredentialSlot{"a", "c", "n", "e"},
        wire::request::CloseFreshIdentityOldAccess<wire::CarriedRecords>{"o", "c", "op", receipt,
                                                                         "n"},
        wire::request::BeginBootstrap{"d", "k", "h", {"b", "a"}, "n", "e"},
        wire::request::RecordBootstrapDelivery<wire::CarriedRecords>{"l", Value()},
        wire::request::RemoveDeviceAccount<wire::CarriedRecords>{receipt, "n"},
    };
    for (const Carried& request : requests) {
        SCOPED_TRACE(wire::request_word(request.index()));
        const Value payload = std::visit(
            [](const auto& r) -> Value {
                // The branch must be chosen at compile time so that write_payload() is not
                // instantiated for a request type that carries no payload; such a type yields a
                // default Value instead.
                if constexpr (wire::CarriesPayload<std::decay_t<decltype(r)>>) {
                    return json::to_value(wire::write_payload(r));
                }
                return Value();
            },
            request);
        // The variant index serves as the kind, so an alternative out of step with the word table
        // would be read as a different request.
        auto back = wire::read_request<wire::CarriedRecords>(request.index(), &payload);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, request);
    }
}

TEST(WireRequests, PayloadReadingIsStrict) {
    const std::size_t select = *wire::request_kind("select_account");
    const std::size_t list = *wire::request_kind("list_accounts");
    struct Case {
        std::size_t kind;
        const char* payload; // nullptr: the message has none
        const char* error;   // nullptr: reads
    };
    // A null payload and an absent one are told apart for select_account, each with its own error,
    // while list_accounts accepts both and refuses even an empty object.
    const Case cases[] = {
        {select, R"({"deviceAccountId":"d","now":"n"})", nullptr},
        {select, R"(["d","n"])",
         "payload of `select_account`: invalid type: sequence, expected struct select_account"},
        {select, R"({"deviceAccountId":"d","now":"n","x":1})",
         "payload of `select_account`: unknown field `x`, expected one of `deviceAccountId`, "
         "`now`"},
        {select, R"({"deviceAccountId":"d"})", "payload of `select_account`: missing field `now`"},
        {select, R"({"deviceAccountId":null,"now":"n"})",
         "payload of `select_account`: member `deviceAccountId`: invalid type: null, expected a "
         "string"},
        {select, "null",
         "payload of `select_account`: invalid type: null, expected struct select_account"},
        {select, nullptr, "payload of `select_account` is missing"},
        {list, nullptr, nullptr},
        {list, "null", nullptr},
        {list, "{}", "`list_accounts` carries no payload, found map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload ? c.payload : "(none)");
        // The parsed value stays in a local because read_request() takes its address; a null
        // pointer, not a JSON null, is what says the message has no payload.
        const Value payload = c.payload ? parse(c.payload) : Value();
        auto read =
            wire::read_request<wire::CarriedRecords>(c.kind, c.payload ? &payload : nullptr);
        if (c.error == nullptr) {
            ASSERT_TRUE(read) << read.error().message;
            // Success alone is not enough: the request read must also be the alternative that was
            // asked for.
            EXPECT_EQ(read->index(), c.kind);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, c.error);
        }
    }
}

} // namespace
} // namespace corvanthel
