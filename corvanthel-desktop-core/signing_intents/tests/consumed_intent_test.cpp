/*
 * Tests the reader for consumed signing intents against one sample answer. The cases cover the
 * general record shape, the exact error messages with the hub client's wrapping, and the values
 * that come through unchanged. Each case starts from the shared sample and changes only what it is
 * about.
 */
#include "corvanthel/signing_intents/consumed_intent.hpp"

#include <gtest/gtest.h>

#include "corvanthel/signing_intents/strict_record.hpp"
#include "record_cases.hpp"

namespace corvanthel {
namespace {

// Shared by all the tests below and const, so variants are made with test::with and test::without
// and no test can affect another.
const json::Value answer = {{"intentId", "intent-1"},
                            {"state", "consumed"},
                            {"signedResultRef", "actor:lantrove-signing-result:intent-1"},
                            {"trustedDeviceId", "device-1"},
                            {"consumedAt", "2025-01-01T00:00:00Z"}};

TEST(ConsumedSigningIntentReader, FollowsTheStrictRecordShape) {
    // The list gives the fields in record order, which is also the order of the positional array
    // form, and 5 is their number.
    test::RecordShape shape(
        "ConsumedSigningIntent", answer,
        {"intentId", "state", "signedResultRef", "trustedDeviceId", "consumedAt"}, 5);
    // The device id is the one field that may be left out; the messages test shows that an
    // explicit null for it is still an error.
    shape.missing_ok({"trustedDeviceId"});
    test::expect_read_cases(read_consumed_signing_intent, test::shape_cases(shape));
}

TEST(ConsumedSigningIntentReader, GivesExactMessages) {
    // Three and four strings both report length 4. With three, the device id at index 3 may be
    // missing, so the first real gap is consumedAt at index 4; with four, that same index is the
    // gap. When state and time are both missing, state is named because it comes first in the
    // record.
    const struct {
        const char* name;
        json::Value input;
        std::string error;
    } cases[] = {
        {"error code member", test::with(answer, "errorCode", "x"),
         "unknown field `errorCode`, expected one of `intentId`, `state`, `signedResultRef`, "
         "`trustedDeviceId`, `consumedAt`"},
        {"null device", test::with(answer, "trustedDeviceId", nullptr),
         "invalid type: null, expected a string"},
        {"three strings", json::Value::array({"a", "b", "c"}),
         "invalid length 4, expected struct ConsumedSigningIntent with 5 elements"},
        {"four strings", json::Value::array({"a", "b", "c", "d"}),
         "invalid length 4, expected struct ConsumedSigningIntent with 5 elements"},
        {"no state and no time", test::without(test::without(answer, "consumedAt"), "state"),
         "missing field `state`"},
        {"a number", 5, "invalid type: integer `5`, expected struct ConsumedSigningIntent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = read_consumed_signing_intent(c.input);
        // Stops the test if the read succeeds, because result.error() may be used only when there
        // is an error.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.error);
        // The user sees the reader's message inside the hub client's error.
        EXPECT_EQ(signing_intents::invalid_contract(result.error()).to_string(),
                  "actor-hub returned an invalid public contract: " + c.error);
    }
}

TEST(ConsumedSigningIntentReader, KeepsValuesAsTheHubSentThem) {
    auto absent = read_consumed_signing_intent(test::without(answer, "trustedDeviceId"));
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->trusted_device_id, "");
    // The reader takes the state as text and does not compare it with known states, so a different
    // letter case is kept and left for later code to judge.
    auto other_case = read_consumed_signing_intent(test::with(answer, "state", "Consumed"));
    ASSERT_TRUE(other_case);
    EXPECT_EQ(other_case->state, "Consumed");
    // Five distinct letters show that each array position lands in its own field; two swapped
    // fields would make the comparison below fail.
    auto positional = read_consumed_signing_intent(json::Value::array({"i", "s", "r", "d", "t"}));
    ASSERT_TRUE(positional);
    EXPECT_EQ(*positional, (ConsumedSigningIntent{"i", "s", "r", "d", "t"}));
    // Ties the helper's output to the sample, so the reference built from an intent id has the
    // same form as the one in the hub's answer.
    EXPECT_EQ(signed_result_ref_for("intent-1"), answer["signedResultRef"].get<std::string>());
}

} // namespace
} // namespace corvanthel
