/*
 * Checks the record tables by exact text: a record is written as an ordered JSON value, flattened
 * by compact() and compared as a string, so member names and member order both count. The
 * disposition, caller and enrollment preparation are also read back through the table that wrote
 * them. Refused input is checked by its full error message.
 */
#include "corvanthel/account_service_wire/wire_records.hpp"

#include <gtest/gtest.h>

namespace corvanthel {
namespace {

// A value that cannot be written becomes an empty text, which equals none of the expected texts,
// so the failure shows up as a mismatch.
std::string compact(const json::OrderedValue& value) {
    return json::write_compact(value).value_or("");
}

// The service writes the disposition and the application reads it with the same
// table: empty ids are left out, and what is left out reads back as empty.
TEST(WireRecords, DispositionLeavesOutEmptyIdsAndReadsBack) {
    struct Case {
        AccountBootstrapDisposition disposition;
        const char* text;
    };
    // Each id is left out on its own account: in the last case the empty deviceAccountId
    // disappears while the sourceAppInstanceId after it is still written.
    const Case cases[] = {
        {{"link_required", "", ""}, R"({"state":"link_required"})"},
        {{"account_choice_required", "acct", ""},
         R"({"state":"account_choice_required","deviceAccountId":"acct"})"},
        {{"ready", "acct", "inst"},
         R"({"state":"ready","deviceAccountId":"acct","sourceAppInstanceId":"inst"})"},
        {{"ready", "", "inst"}, R"({"state":"ready","sourceAppInstanceId":"inst"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compact(encode_json(c.disposition)), c.text);
        auto back = account_bootstrap_disposition_record().read_text(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.disposition);
    }
}

// The caller table is a template over the record type, so the test supplies its own struct; the
// defaulted equality lets the value read back be compared whole.
struct Caller {
    std::string platform;
    std::string application_id;
    std::string app_instance_id;
    std::string signer_identity;
    bool operator==(const Caller&) const = default;
};

TEST(WireRecords, CallerWritesEveryMemberAndReadsBack) {
    const auto table = application_caller_table<Caller>("Caller");
    const Caller caller{"linux", "com.example", "", "sig"};
    const std::string text = compact(table.write(caller));
    // Unlike the ids of a disposition, the empty appInstanceId is written as an empty string.
    EXPECT_EQ(text, R"({"platform":"linux","applicationId":"com.example","appInstanceId":"",)"
                    R"("signerIdentity":"sig"})");
    EXPECT_EQ(table.read_text(text).value(), caller);
    // Three members are absent here, and the error names the first of them in written order.
    EXPECT_EQ(table.read_text(R"({"platform":"linux"})").error().message,
              "missing field `applicationId`");
}

// The nested records are the presence authority's own: written in the order they
// were made, and read back only as objects.
TEST(WireRecords, PresenceAnswersKeepNestedMemberOrder) {
    // Neither nested object is built in alphabetical order, so a writer that sorted members by
    // name would put algorithm first and fail the comparisons below.
    json::OrderedValue enrollment = json::OrderedValue::object();
    enrollment["publicKey"] = "k";
    enrollment["algorithm"] = "ES256";
    json::OrderedValue proof = json::OrderedValue::object();
    proof["signature"] = "s";
    proof["algorithm"] = "ES256";

    const auto& descriptors = lantrove_host_presence_enrollment_descriptor_record();
    const ServiceHostPresenceEnrollmentDescriptor descriptor{"d", enrollment, "custody",
                                                             "presence"};
    EXPECT_EQ(compact(descriptors.write(descriptor)),
              R"({"contract":"d","enrollment":{"publicKey":"k","algorithm":"ES256"},)"
              R"("custodyMechanism":"custody","userPresenceMechanism":"presence"})");

    const auto& preparations = lantrove_host_presence_enrollment_preparation_record();
    const ServiceHostPresenceEnrollmentPreparation preparation{"p", "ch", enrollment,
                                                               json::OrderedValue::object(), proof};
    const std::string text = compact(preparations.write(preparation));
    EXPECT_EQ(text, R"({"contract":"p","challengeId":"ch","enrollment":{"publicKey":"k",)"
                    R"("algorithm":"ES256"},"policyEvidence":{},)"
                    R"("presenceKeyProof":{"signature":"s","algorithm":"ES256"}})");
    EXPECT_TRUE(preparations.read_text(text));
    // The other two nested members are empty objects, which have the right shape, so only the
    // array given for enrollment can cause this error.
    EXPECT_EQ(preparations
                  .read_text(R"({"contract":"p","challengeId":"ch","enrollment":[],)"
                             R"("policyEvidence":{},"presenceKeyProof":{}})")
                  .error()
                  .message,
              "invalid type: sequence, expected struct LantroveHostPresenceKeyEnrollment");
}

// The optional decides, not emptiness: nullopt drops the payload member, while an empty array or
// object is still written as [] or {}.
TEST(WireRecords, AnswerEnvelopeLeavesOutOnlyAMissingPayload) {
    const auto& record = account_service_answer_record();
    EXPECT_EQ(compact(record.write({"updated", std::nullopt})), R"({"result":"updated"})");
    EXPECT_EQ(compact(record.write({"accounts", json::OrderedValue::array()})),
              R"({"result":"accounts","payload":[]})");
    EXPECT_EQ(compact(record.write({"caller", json::OrderedValue::object()})),
              R"({"result":"caller","payload":{}})");
}

} // namespace
} // namespace corvanthel
