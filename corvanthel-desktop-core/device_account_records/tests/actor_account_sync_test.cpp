/*
 * Tests the reading, writing and payload text of the account sync assertion and the lifecycle
 * receipt. Sample builders supply complete records, and each test alters its own copy, so no state
 * passes between tests. The shape and rule tests feed altered JSON to the readers, the write tests
 * compare member order and read the output back, and the payload tests compare with texts written
 * out in full.
 */
#include "corvanthel/device_account_records/actor_account_sync.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace corvanthel {
namespace {

using json::Value;
using test::with;

// Has all fourteen members of the record. The detail is empty on purpose: the payload test relies
// on it being left out.
Value summary_json() {
    return Value{{"contract", "corvanthel.device-account.registry-record.v3"},
                 {"deviceAccountId", "dacc_1"},
                 {"actorRegistrationId", "areg_1"},
                 {"actorAccountSpaceId", "as_1"},
                 {"actorAccountSpaceRevision", 7},
                 {"actorEndpointId", "aend_1"},
                 {"selected", true},
                 {"defaultAccount", false},
                 {"display", Value{{"label", "Home"}, {"detail", ""}}},
                 {"deviceFamilyId", "fam_1"},
                 {"enrollmentHosts", Value::array({Value{{"enrollmentId", "e"},
                                                         {"appInstanceId", "i"},
                                                         {"state", "active"},
                                                         {"lastValidatedAt", "t"}}})},
                 {"appInstances", Value::array({Value{{"appInstanceId", "i"},
                                                      {"productId", "p"},
                                                      {"status", "active"},
                                                      {"lastSeenAt", "t"}}})},
                 {"alignmentState", "aligned"},
                 {"updatedAt", "2024-05-01T10:00:00Z"}};
}

// This is the order of writing, not the name order found in a payload. The shape cases and the
// write test both use it, so it must change together with the record's table.
const std::vector<std::string> assertion_order = {
    "contract", "assertionId", "actorRuntimeId", "actorTrustKeyId", "revision",
    "issuedAt", "expiresAt",   "record",         "actorSignature"};

// The signature need not verify, as nothing here checks it; it only has to be a string that the
// payload must then lack.
Value assertion_json() {
    return Value{{"contract", "corvanthel.desktop.device-account-actor-sync.v2"},
                 {"assertionId", "asrt-1"},
                 {"actorRuntimeId", "rt-1"},
                 {"actorTrustKeyId", "key-1"},
                 {"revision", 3},
                 {"issuedAt", "2024-05-01T10:00:00Z"},
                 {"expiresAt", "2024-05-01T10:05:00Z"},
                 {"record", summary_json()},
                 {"actorSignature", "Ed25519:key-1:AAAA"}};
}

// Here too the order is that of the written text, where contract comes first and actorSignature
// last.
const std::vector<std::string> receipt_order = {
    "contract",       "receiptId",       "operation", "deviceAccountId", "enrollmentId",
    "actorRuntimeId", "actorTrustKeyId", "issuedAt",  "expiresAt",       "actorSignature"};

Value receipt_json() {
    return Value{{"contract", "corvanthel.desktop.device-account-lifecycle-receipt.v1"},
                 {"receiptId", "rcpt-1"},
                 {"operation", "device_account_removal"},
                 {"deviceAccountId", "dacc_1"},
                 {"enrollmentId", "denr_1"},
                 {"actorRuntimeId", "rt-1"},
                 {"actorTrustKeyId", "key-1"},
                 {"issuedAt", "2024-05-01T10:00:00Z"},
                 {"expiresAt", "2024-05-01T10:05:00Z"},
                 {"actorSignature", "Ed25519:key-1:AAAA"}};
}

TEST(ActorAccountSync, Shape) {
    // The last number is the count of members: nine here and ten for the receipt below.
    test::expect_read_cases(
        read_actor_account_sync_assertion,
        test::shape_cases({"ActorAccountSyncAssertion", assertion_json(), assertion_order, 9}));
    test::expect_read_cases(
        read_actor_lifecycle_receipt,
        test::shape_cases({"ActorLifecycleReceipt", receipt_json(), receipt_order, 10}));
}

TEST(ActorAccountSync, RevisionAndRecordRules) {
    // The number is parsed from text so that "1.0" reaches the reader as a floating point value
    // and not as the integer 1.
    auto revision = [](const char* text) {
        return with(assertion_json(), "revision", *json::parse(text));
    };
    // The unknown member sits inside the nested record, which shows that the strict reading goes
    // deeper than the outer object.
    Value bad_record = assertion_json();
    bad_record["record"]["extra"] = 1;
    // Zero fits an unsigned number. 1.0 is refused for its type although its value is whole, and
    // -1 for its sign.
    const std::vector<test::ReadCase> cases = {
        {"revision 0", revision("0"), std::nullopt},
        {"revision 1.0", revision("1.0"), "invalid type: floating point `1.0`, expected u64"},
        {"revision -1", revision("-1"), "invalid value: integer `-1`, expected u64"},
        {"record with a fifteenth member", bad_record, ""},
    };
    test::expect_read_cases(read_actor_account_sync_assertion, cases);
}

TEST(ActorAccountSync, WritesBackWhatItRead) {
    auto assertion = read_actor_account_sync_assertion(assertion_json());
    ASSERT_TRUE(assertion);
    json::OrderedValue written = write_actor_account_sync_assertion(*assertion);
    std::vector<std::string> keys;
    // The keys are collected from the ordered value itself; converting it first would sort them
    // and hide a wrong order.
    for (auto it = written.begin(); it != written.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, assertion_order);
    // The conversion changes the order of the members, but the reader finds them by name, so the
    // result must still equal the original.
    auto back = read_actor_account_sync_assertion(json::to_value(written));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *assertion);

    auto receipt = read_actor_lifecycle_receipt(receipt_json());
    ASSERT_TRUE(receipt);
    auto text = write_actor_lifecycle_receipt_text(*receipt);
    ASSERT_TRUE(text);
    // The whole text is compared, so this fixes the member order and the lack of white space as
    // well as the values.
    EXPECT_EQ(
        *text,
        R"({"contract":"corvanthel.desktop.device-account-lifecycle-receipt.v1","receiptId":"rcpt-1",)"
        R"("operation":"device_account_removal","deviceAccountId":"dacc_1","enrollmentId":"denr_1",)"
        R"("actorRuntimeId":"rt-1","actorTrustKeyId":"key-1","issuedAt":"2024-05-01T10:00:00Z",)"
        R"("expiresAt":"2024-05-01T10:05:00Z","actorSignature":"Ed25519:key-1:AAAA"})");
    auto from_text = read_actor_lifecycle_receipt_text(*text);
    ASSERT_TRUE(from_text);
    EXPECT_EQ(*from_text, *receipt);
}

TEST(ActorAccountSync, ReceiptTextRefusesRepeatedAndUnknownMembers) {
    // Starting from the writer's own text means that the member added below is the one thing wrong
    // with it.
    std::string text =
        *write_actor_lifecycle_receipt_text(*read_actor_lifecycle_receipt(receipt_json()));
    std::string repeated = text;
    // Position size() - 1 is just before the closing brace, so the addition becomes the last
    // member of the object.
    repeated.insert(repeated.size() - 1, R"(,"receiptId":"rcpt-2")");
    auto from_text = read_actor_lifecycle_receipt_text(repeated);
    ASSERT_FALSE(from_text);
    EXPECT_EQ(from_text.error().message, "duplicate field `receiptId`");
    // The same text parsed as a hub answer keeps the last value.
    auto from_value = read_actor_lifecycle_receipt(*json::parse(repeated));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(from_value->receipt_id, "rcpt-2");

    // Taken from the unchanged text again, so that the unknown member and not the repeated one
    // causes the refusal.
    std::string extra = text;
    extra.insert(extra.size() - 1, R"(,"note":"x")");
    EXPECT_FALSE(read_actor_lifecycle_receipt_text(extra));
}

TEST(ActorSigningPayload, ReceiptKnownAnswer) {
    auto receipt = read_actor_lifecycle_receipt(receipt_json());
    ASSERT_TRUE(receipt);
    // Set on the struct after reading, to test how the writer escapes. The value holds quotes, a
    // line break, a slash, the two UTF-8 bytes of one letter and the control character 1.
    receipt->device_account_id = "dacc_\"1\"\n/\xc3\xa9\x01";
    auto payload = actor_lifecycle_receipt_payload(*receipt);
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, R"({"actorRuntimeId":"rt-1","actorTrustKeyId":"key-1",)"
                        R"("contract":"corvanthel.desktop.device-account-lifecycle-receipt.v1",)"
                        R"("deviceAccountId":"dacc_\"1\"\n/)"
                        "\xc3\xa9"
                        R"(\u0001","enrollmentId":"denr_1",)"
                        R"("expiresAt":"2024-05-01T10:05:00Z","issuedAt":"2024-05-01T10:00:00Z",)"
                        R"("operation":"device_account_removal","receiptId":"rcpt-1"})");
    // Looks for the bare name, so the signature member would be found wherever it stood in the
    // text.
    EXPECT_EQ(payload->find("actorSignature"), std::string::npos);
}

TEST(ActorSigningPayload, AssertionKnownAnswer) {
    auto assertion = read_actor_account_sync_assertion(assertion_json());
    ASSERT_TRUE(assertion);
    // In name order display falls between deviceFamilyId and enrollmentHosts, so the expected text
    // is cut there and each case puts its own display in the gap.
    const std::string expected_prefix =
        R"({"actorRuntimeId":"rt-1","actorTrustKeyId":"key-1","assertionId":"asrt-1",)"
        R"("contract":"corvanthel.desktop.device-account-actor-sync.v2",)"
        R"("expiresAt":"2024-05-01T10:05:00Z","issuedAt":"2024-05-01T10:00:00Z",)"
        R"("record":{"actorAccountSpaceId":"as_1","actorAccountSpaceRevision":7,)"
        R"("actorEndpointId":"aend_1","actorRegistrationId":"areg_1","alignmentState":"aligned",)"
        R"("appInstances":[{"appInstanceId":"i","lastSeenAt":"t","productId":"p","status":"active"}],)"
        R"("contract":"corvanthel.device-account.registry-record.v3","defaultAccount":false,)"
        R"("deviceAccountId":"dacc_1","deviceFamilyId":"fam_1",)";
    // The end of the nested record, then revision, the last outer member by name now that
    // actorSignature is gone.
    const std::string expected_suffix =
        R"("enrollmentHosts":[{"appInstanceId":"i","enrollmentId":"e","lastValidatedAt":"t","state":"active"}],)"
        R"("selected":true,"updatedAt":"2024-05-01T10:00:00Z"},"revision":3})";

    // An empty detail is left out, as the account service writes its record.
    auto payload = actor_account_sync_payload(*assertion);
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, expected_prefix + R"("display":{"label":"Home"},)" + expected_suffix);

    // The label is given first but expected second, as the nested object is sorted by name too.
    assertion->record.display = Value{{"label", "Home"}, {"detail", "Laptop"}};
    payload = actor_account_sync_payload(*assertion);
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, expected_prefix + R"("display":{"detail":"Laptop","label":"Home"},)" +
                            expected_suffix);

    // In turn: no object at all, no label, a label that isn't a string, and an unknown member. The
    // rest of the assertion stays good, so the display alone must cause each failure.
    for (const Value& display : {Value(nullptr), Value{{"detail", "x"}}, Value{{"label", 1}},
                                 Value{{"label", "Home"}, {"extra", "x"}}}) {
        assertion->record.display = display;
        EXPECT_FALSE(actor_account_sync_payload(*assertion)) << display.dump();
    }
}

} // namespace
} // namespace corvanthel
