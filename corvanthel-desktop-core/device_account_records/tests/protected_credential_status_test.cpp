/*
 * Tests reading, judging and writing a credential status record as three separate steps. Reading
 * checks JSON shape and number types, while is_valid checks how the members fit the status, so a
 * record can be readable and still invalid. The shape and value tests vary one active JSON object;
 * the validity test varies structs derived from that same object. The last test sends a sparse
 * record through the writer and back, in both object and array form.
 */
#include "corvanthel/device_account_records/protected_credential_status.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace corvanthel {
namespace {

using json::Value;
using test::with;

// The member order matters: it is passed with the count 10 to build the array form, where a value
// is known only by its position.
const std::vector<std::string> order = {
    "contractFamily",      "contractVersion",    "status",
    "authorityConfigured", "credentialRevision", "accountSpaceRevision",
    "accountSpaceCurrent", "securityFloor",      "tombstoneFloor",
    "witnessedAt"};

// This object must stay both readable and valid, since active() and the structs built from it
// start here. A change to its numbers also changes what the validity rows test.
Value active_json() {
    return Value{{"contractFamily", "actor-protected-native-credential-witness-status"},
                 {"contractVersion", "1"},
                 {"status", "active"},
                 {"authorityConfigured", true},
                 {"credentialRevision", 2},
                 {"accountSpaceRevision", 4},
                 {"accountSpaceCurrent", true},
                 {"securityFloor", 3},
                 {"tombstoneFloor", 0},
                 {"witnessedAt", 1714557600}};
}

// The reader lets these six be missing or null; whether they may be absent for a given status is
// decided later by is_valid.
const std::set<std::string> optional_members = {"credentialRevision",  "accountSpaceRevision",
                                                "accountSpaceCurrent", "securityFloor",
                                                "tombstoneFloor",      "witnessedAt"};

TEST(ProtectedCredentialStatus, Shape) {
    test::expect_read_cases(read_protected_native_credential_status,
                            test::shape_cases(test::RecordShape("ProtectedNativeCredentialStatus",
                                                                active_json(), order, 10)
                                                  .missing_ok(optional_members)
                                                  .null_ok(optional_members)));
}

TEST(ProtectedCredentialStatus, ValueRules) {
    // Version "2" has no expected error here, yet is_valid refuses it in the validity table: the
    // reader insists on a string but does not judge its content. The boundary numbers are parsed
    // from text because 9223372036854775808 does not fit a signed 64-bit integer, and because 1.0
    // and -0 must keep their JSON spelling.
    const std::vector<test::ReadCase> cases = {
        {"version as number", with(active_json(), "contractVersion", 1),
         "invalid type: integer `1`, expected a string"},
        {"version as other text", with(active_json(), "contractVersion", "2"), std::nullopt},
        {"i64 max", with(active_json(), "witnessedAt", *json::parse("9223372036854775807")),
         std::nullopt},
        {"i64 min", with(active_json(), "securityFloor", *json::parse("-9223372036854775808")),
         std::nullopt},
        {"above i64", with(active_json(), "witnessedAt", *json::parse("9223372036854775808")), ""},
        {"float", with(active_json(), "witnessedAt", *json::parse("1.0")), ""},
        {"negative zero", with(active_json(), "securityFloor", *json::parse("-0")), ""},
        {"authority as number", with(active_json(), "authorityConfigured", 1), ""},
    };
    test::expect_read_cases(read_protected_native_credential_status, cases);
}

ProtectedNativeCredentialStatus active() {
    // The result is dereferenced directly, so this helper depends on active_json being readable.
    return *read_protected_native_credential_status(active_json());
}

ProtectedNativeCredentialStatus not_enrolled() {
    ProtectedNativeCredentialStatus s = active();
    s.status = "not_enrolled";
    // The assignment runs from right to left and empties all five numbers. Together with the flag
    // below, every optional member is then absent, while family, version and authority keep their
    // active values.
    s.credential_revision = s.account_space_revision = s.security_floor = s.tombstone_floor =
        s.witnessed_at = std::nullopt;
    s.account_space_current = std::nullopt;
    return s;
}

// Revisions, the account space flag and the witness time stay as in the active record, so only the
// relation of the two floors is in question. The tombstone floor must reach the security floor:
// 5/5 and 5/6 pass, 5/4 fails. 0/0 fails although the two are equal.
ProtectedNativeCredentialStatus revoked(std::int64_t security, std::int64_t tombstone) {
    ProtectedNativeCredentialStatus s = active();
    s.status = "revoked";
    s.security_floor = security;
    s.tombstone_floor = tombstone;
    return s;
}

// Takes the record by value, so the change touches only a copy and a table row can be written as
// one expression.
template <class Change>
ProtectedNativeCredentialStatus changed(ProtectedNativeCredentialStatus s, Change change) {
    change(s);
    return s;
}

TEST(ProtectedCredentialStatus, Validity) {
    using S = ProtectedNativeCredentialStatus;
    struct Case {
        const char* name;
        S status;
        bool valid;
    };
    // Each refused row departs from a valid record in one respect, so the refusal points to one
    // rule. For an active record the revisions and the witness time must be above zero, while a
    // security floor of 0 passes and a tombstone floor of 1 does not. The account space flag may
    // be false but not absent, so false and missing are different answers.
    const Case cases[] = {
        {"not enrolled, all absent", not_enrolled(), true},
        {"not enrolled with account space flag",
         changed(not_enrolled(), [](S& s) { s.account_space_current = false; }), false},
        {"not enrolled with a witness time",
         changed(not_enrolled(), [](S& s) { s.witnessed_at = 1; }), false},
        {"active", active(), true},
        {"active, current false", changed(active(), [](S& s) { s.account_space_current = false; }),
         true},
        {"active, tombstone 1", changed(active(), [](S& s) { s.tombstone_floor = 1; }), false},
        {"active, flag absent", changed(active(), [](S& s) { s.account_space_current.reset(); }),
         false},
        {"active, witness 0", changed(active(), [](S& s) { s.witnessed_at = 0; }), false},
        {"active, credential revision 0",
         changed(active(), [](S& s) { s.credential_revision = 0; }), false},
        {"active, account space revision 0",
         changed(active(), [](S& s) { s.account_space_revision = 0; }), false},
        {"active, security floor 0", changed(active(), [](S& s) { s.security_floor = 0; }), true},
        {"active, security floor -1", changed(active(), [](S& s) { s.security_floor = -1; }),
         false},
        {"revoked 5/5", revoked(5, 5), true},
        {"revoked 5/6", revoked(5, 6), true},
        {"revoked 5/4", revoked(5, 4), false},
        {"revoked 0/0", revoked(0, 0), false},
        {"revoked, witness 0", changed(revoked(5, 5), [](S& s) { s.witnessed_at = 0; }), false},
        {"status in other case", changed(active(), [](S& s) { s.status = "Active"; }), false},
        {"unknown status", changed(active(), [](S& s) { s.status = "suspended"; }), false},
        {"version 2", changed(active(), [](S& s) { s.contract_version = "2"; }), false},
        {"other family", changed(active(), [](S& s) { s.contract_family = "actor-protected"; }),
         false},
        {"authority off, active", changed(active(), [](S& s) { s.authority_configured = false; }),
         false},
        {"authority off, not enrolled",
         changed(not_enrolled(), [](S& s) { s.authority_configured = false; }), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid(c.status), c.valid) << c.name;
    }
}

TEST(ProtectedCredentialStatus, WritesAllTenMembers) {
    // Only the four required members are given; the other six must come out as explicit nulls.
    auto read = read_protected_native_credential_status(
        Value{{"contractFamily", "actor-protected-native-credential-witness-status"},
              {"contractVersion", "1"},
              {"status", "not_enrolled"},
              {"authorityConfigured", true}});
    ASSERT_TRUE(read);
    EXPECT_TRUE(is_valid(*read));
    auto text = write_protected_native_credential_status(*read);
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        R"({"contractFamily":"actor-protected-native-credential-witness-status","contractVersion":"1",)"
        R"("status":"not_enrolled","authorityConfigured":true,"credentialRevision":null,)"
        R"("accountSpaceRevision":null,"accountSpaceCurrent":null,"securityFloor":null,)"
        R"("tombstoneFloor":null,"witnessedAt":null})");
    auto back = read_protected_native_credential_status(*json::parse(*text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *read);

    // The array form holds null in the last six positions, and it must read to the same record as
    // the object that left those members out.
    auto nulls =
        read_protected_native_credential_status(test::as_array(*json::parse(*text), order, 10));
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, *read);
}

} // namespace
} // namespace corvanthel
