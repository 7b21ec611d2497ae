/*
 * Checks the signing result record in both directions: strict reading from text or a parsed value,
 * and writing in a fixed member order. One sample result feeds the tests, which write it, alter
 * the output and read it again. Unlike the intent, this record has no optional members, so its
 * array form has exactly eight elements.
 */
#include "corvanthel/signing_intents/signing_result.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace corvanthel {
namespace {

// Gives the array positions and decides which missing member is reported first.
const std::vector<std::string> members = {"contract", "outcome",   "intentId",  "intentHash",
                                          "keyRef",   "publicKey", "signature", "decidedAt"};

const LantroveSigningResult result{std::string(signing_result_contract),
                                   "approved",
                                   "intent-1",
                                   std::string(64, 'a'),
                                   "pk_desktop_1",
                                   "p256:x963:BA==",
                                   "MEUCIQ==",
                                   "2025-01-01T00:00:00.000Z"};

TEST(SigningResultReader, FollowsTheStrictRecordShape) {
    const json::Value object = *json::parse(write_signing_result(result));
    // The 8 equals the full member count: no array shorter than the whole record is accepted.
    test::RecordShape shape("LantroveSigningResult", object, members, 8);
    test::expect_read_cases(read_signing_result, test::shape_cases(shape));
    // Signature is removed first, but outcome is reported because it stands earlier in the member
    // table.
    auto both_missing =
        read_signing_result(test::without(test::without(object, "signature"), "outcome"));
    EXPECT_EQ(both_missing.error().message, "missing field `outcome`");
}

TEST(SigningResultWriter, WritesTableOrderAndReadsBackFromTextAndValue) {
    // An empty signature is still a present member: it is written as "" and reads back, with no
    // complaint from the reader.
    LantroveSigningResult empty_signature = result;
    empty_signature.signature.clear();
    const std::string written = write_signing_result(empty_signature);
    EXPECT_EQ(written,
              R"({"contract":"corvanthel.lantrove.signing-result.v1","outcome":"approved",)"
              R"("intentId":"intent-1","intentHash":")" +
                  std::string(64, 'a') +
                  R"(","keyRef":"pk_desktop_1","publicKey":"p256:x963:BA==","signature":"",)"
                  R"("decidedAt":"2025-01-01T00:00:00.000Z"})");
    // The direct writer and the value builder must give identical text, so a member added to one
    // has to be added to the other in the same place.
    EXPECT_EQ(json::write_compact(signing_result_value(empty_signature)), written);
    EXPECT_EQ(read_signing_result_text(written), empty_signature);
    // Members in another order read the same record.
    EXPECT_EQ(read_signing_result(*json::parse(written)), empty_signature);
}

TEST(SigningResultReader, RefusesRepeatsAndExtrasInText) {
    const std::string written = write_signing_result(result);
    // Object rows put a member in front of the full written record, with substr(1) removing its
    // opening brace. Thus keyRef occurs twice and fails at the second. Signature also occurs
    // twice, but the leading 5 is refused on its type before the repeat is reached.
    const struct {
        const char* name;
        std::string text;
        std::string error; // prefix
    } cases[] = {
        {"repeated key ref", R"({"keyRef":"x",)" + written.substr(1), "duplicate field `keyRef`"},
        {"ninth member", R"({"note":"x",)" + written.substr(1), "unknown field `note`"},
        {"nine strings", R"(["a","b","c","d","e","f","g","h","i"])",
         "trailing characters at line 1"},
        {"seven strings", R"(["a","b","c","d","e","f","g"])",
         "invalid length 7, expected struct LantroveSigningResult with 8 elements"},
        {"numeric signature", R"({"signature":5,)" + written.substr(1),
         "invalid type: integer `5`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_signing_result_text(c.text);
        ASSERT_FALSE(read);
        // Only the start is compared, since text errors can end with a position.
        EXPECT_TRUE(read.error().message.starts_with(c.error)) << read.error().message;
    }
}

} // namespace
} // namespace corvanthel
