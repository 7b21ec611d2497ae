/*
 * Checks how a stored legacy snapshot is read from JSON text and which account records then count
 * as valid. Two builders assemble the text, so a case can add a member or swap the accounts
 * without restating the rest. Reading and validity are separate steps: read_legacy_snapshot judges
 * the shape of the text, while legacy_record_valid judges the values of a record already read. The
 * validity test therefore starts from a record that came through the reader and changes a copy of
 * it for each row.
 */
#include "corvanthel/account_service/vault/legacy_vault.hpp"

#include <gtest/gtest.h>

namespace corvanthel::account_service {
namespace {

// The result is spliced text, not encoded JSON: extra lands right after updatedAt and so must
// bring its own leading comma, and selected is written unquoted, so it has to be true or false.
// The one enrollment host names instance i1, which the instance list also holds; the validity
// rules need that match.
std::string record_text(const std::string& id, const std::string& extra = "",
                        const std::string& selected = "true") {
    return R"({"contract":"corvanthel.device-account.registry-record.v2","deviceAccountId":")" +
           id + R"(","actorRegistrationId":"reg","actorEndpointId":"end","selected":)" + selected +
           R"(,"defaultAccount":false,"display":{"label":"L","detail":"D"},"deviceFamilyId":"fam",)"
           R"("enrollmentHosts":[{"enrollmentId":"e1","appInstanceId":"i1","state":"active","lastValidatedAt":"2030-01-01T00:00:00Z"}],)"
           R"("appInstances":[{"appInstanceId":"i1","productId":"p","status":"active","lastSeenAt":"2030-01-01T00:00:00Z"}],)"
           R"("alignmentState":"aligned","updatedAt":"2030-01-01T00:00:00Z")" +
           extra + "}";
}

// As with a record, rest follows the audit member and needs a leading comma. The accounts argument
// is a raw JSON object, with "{}" for none.
std::string snapshot_text(const std::string& accounts, const std::string& rest = "") {
    return R"({"schemaVersion":2,"revision":7,"accounts":)" + accounts +
           R"(,"deliveries":{},"audit":[])" + rest + "}";
}

TEST(LegacyVaultRead, AcceptedAndRefusedTexts) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // The rows mark how strict the reader is at each depth. A repeated or unknown member of the
    // snapshot or of a record is refused, yet inside bootstrapRequests even null and a doubled "x"
    // pass, because those values are not looked into. Schema version 3 reads but 70000, beyond the
    // 65535 of a 16-bit number, does not. In the last row the NUL is added through std::string(1,
    // '\0'), since a plain literal would stop there and the text behind it would be lost.
    const std::vector<Case> cases = {
        {"minimal", snapshot_text("{}"), true},
        {"trailing white space", snapshot_text("{}") + " \t\r\n", true},
        {"trailing byte", snapshot_text("{}") + "x", false},
        {"empty plaintext", "", false},
        {"without deliveries", R"({"schemaVersion":2,"revision":7,"accounts":{},"audit":[]})",
         false},
        {"without audit", R"({"schemaVersion":2,"revision":7,"accounts":{},"deliveries":{}})",
         false},
        {"schema version 70000",
         R"({"schemaVersion":70000,"revision":7,"accounts":{},"deliveries":{},"audit":[]})", false},
        {"schema version as string",
         R"({"schemaVersion":"2","revision":7,"accounts":{},"deliveries":{},"audit":[]})", false},
        {"negative revision",
         R"({"schemaVersion":2,"revision":-1,"accounts":{},"deliveries":{},"audit":[]})", false},
        {"schema version 3 reads",
         R"({"schemaVersion":3,"revision":7,"accounts":{},"deliveries":{},"audit":[]})", true},
        {"repeated snapshot member", snapshot_text("{}", R"(,"audit":[])"), false},
        {"unknown snapshot member", snapshot_text("{}", R"(,"x":1)"), false},
        {"null deliveries",
         R"({"schemaVersion":2,"revision":7,"accounts":{},"deliveries":null,"audit":[]})", false},
        {"any values in collections",
         snapshot_text(
             "{}",
             R"(,"bootstrapRequests":{"a":null,"b":{"x":1,"x":2}},"lifecycleCompletions":{"c":[1]})"),
         true},
        {"record", snapshot_text(R"({"a":)" + record_text("a") + "}"), true},
        {"record with extra member",
         snapshot_text(R"({"a":)" + record_text("a", R"(,"actorAccountSpaceId":"x")") + "}"),
         false},
        {"record with repeated member",
         snapshot_text(R"({"a":)" + record_text("a", R"(,"selected":true)") + "}"), false},
        {"sync revision fraction", snapshot_text("{}", R"(,"accountSyncRevisions":{"a":1.5})"),
         false},
        {"array form", R"([2,7,{},{},{},[]])", true},
        {"text after a NUL byte", snapshot_text("{}") + std::string(1, '\0') + "{", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_legacy_snapshot(c.text);
        EXPECT_EQ(read.has_value(), c.ok);
        if (!read) {
            EXPECT_EQ(read.error().kind(), VaultError::Kind::VaultUnavailable);
        }
    }
}

// A repeated key inside accounts is not an error, unlike a repeated member of the snapshot or of a
// record. The two records differ in selected alone, so reading false shows that the second
// replaced the first.
TEST(LegacyVaultRead, RepeatedAccountKeepsTheLastRecord) {
    auto read =
        read_legacy_snapshot(snapshot_text(R"({"a":)" + record_text("a", "", "true") + R"(,"a":)" +
                                           record_text("a", "", "false") + "}"));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->accounts.size(), 1u);
    EXPECT_FALSE(read->accounts.at("a").selected);
}

TEST(LegacyVaultRead, ValidityRules) {
    auto base = read_legacy_snapshot(snapshot_text(R"({"a":)" + record_text("a") + "}"));
    ASSERT_TRUE(base);
    const LegacyDeviceAccountRecordV2 good = base->accounts.at("a");
    // The unchanged record must pass first. Otherwise the rows below that expect false would
    // succeed whatever their change did.
    EXPECT_TRUE(legacy_record_valid("a", good));

    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; a row that
        // needed a capture would not convert.
        void (*change)(LegacyDeviceAccountRecordV2&);
        bool valid;
    };
    // Apart from the last row, a case breaks one rule, so a failure points at that rule. The
    // display limits count bytes: a label of 81 is too long, while a detail of 120 still fits.
    const std::vector<Case> cases = {
        {"default without selected",
         [](auto& r) {
             r.selected = false;
             r.default_account = true;
         },
         false},
        {"alignment capitalised", [](auto& r) { r.alignment_state = "Aligned"; }, false},
        {"label of 81 bytes", [](auto& r) { r.display.label = std::string(81, 'x'); }, false},
        {"detail of 120 bytes", [](auto& r) { r.display.detail = std::string(120, 'x'); }, true},
        {"host without instances", [](auto& r) { r.app_instances.clear(); }, false},
        {"host naming another instance",
         [](auto& r) { r.enrollment_hosts[0].app_instance_id = "i2"; }, false},
        {"repeated instance", [](auto& r) { r.app_instances.push_back(r.app_instances[0]); },
         false},
        {"repeated enrollment",
         [](auto& r) { r.enrollment_hosts.push_back(r.enrollment_hosts[0]); }, false},
        {"bad contract",
         [](auto& r) { r.contract = "corvanthel.device-account.registry-record.v3"; }, false},
        {"bad timestamp", [](auto& r) { r.updated_at = "yesterday"; }, false},
        {"bad identifier", [](auto& r) { r.device_family_id = "-x"; }, false},
        {"65 instances",
         [](auto& r) {
             // The original i1 plus x0 to x63 makes 65 instances with distinct ids, so the
             // repeated-instance rule cannot be what refuses the record. Clearing the hosts keeps
             // the host rules out of it too.
             r.enrollment_hosts.clear();
             for (int i = 0; i < 64; ++i) {
                 auto copy = r.app_instances[0];
                 copy.app_instance_id = "x" + std::to_string(i);
                 r.app_instances.push_back(copy);
             }
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = good;
        c.change(record);
        EXPECT_EQ(legacy_record_valid("a", record), c.valid);
    }
    EXPECT_FALSE(legacy_record_valid("A", good)); // key differs only in case
}

} // namespace
} // namespace corvanthel::account_service
