/*
 * Checks the records used when one desktop application hands a device account to another: the
 * disposition, the approved pair, the local request, the local identity and the delivery. Each
 * record has a complete JSON sample, and the longer ones have a member order for building
 * positional arrays. Samples go through a reader, and the results are compared with fixed values,
 * turned into a status word or a verified identity, or written back as compact JSON. Some members
 * are free-form JSON and are carried through without being interpreted.
 */
#include "corvanthel/device_account_records/device_account_bootstrap.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace corvanthel {
namespace {

using json::Value;
using test::with;
using test::without;

Value disposition_json() {
    return Value{
        {"state", "ready"}, {"deviceAccountId", "dacc_1"}, {"sourceAppInstanceId", "inst-2"}};
}

TEST(BootstrapDisposition, Shape) {
    // Only state is required, so the count is 1 and an array holding just the state can be read.
    // Unknown members are not marked as ignored here, unlike in the approved bootstrap below.
    test::expect_read_cases(
        read_account_bootstrap_disposition,
        test::shape_cases(test::RecordShape("AccountBootstrapDisposition", disposition_json(),
                                            {"state", "deviceAccountId", "sourceAppInstanceId"}, 1)
                              .missing_ok({"deviceAccountId", "sourceAppInstanceId"})));
}

TEST(BootstrapDisposition, StatusWords) {
    struct Case {
        Value input;
        const char* word;
    };
    // Three states map to a word of the same name and "ready" maps to a different one. The
    // remaining inputs fall back to "link_required": "pending" has no word of its own, "Ready"
    // shows that case matters, and the empty state still reads successfully. The account
    // identifier in the fourth case does not alter the word.
    const Case cases[] = {
        {Value{{"state", "ready"}}, "palavorin_approval_available"},
        {Value::array({"account_choice_required"}), "account_choice_required"},
        {Value{{"state", "device_native_start_available"}}, "device_native_start_available"},
        {Value{{"state", "reauthentication_required"}, {"deviceAccountId", "dacc_1"}},
         "reauthentication_required"},
        {Value{{"state", "pending"}}, "link_required"},
        {Value{{"state", "Ready"}}, "link_required"},
        {Value{{"state", ""}}, "link_required"},
    };
    for (const Case& c : cases) {
        auto disposition = read_account_bootstrap_disposition(c.input);
        // The input is printed on failure because the cases have no names.
        ASSERT_TRUE(disposition) << c.input.dump();
        EXPECT_EQ(connection_status_word(*disposition), c.word) << c.input.dump();
    }
    // Absent identifiers read as empty strings, so a ready disposition does not by itself prove
    // that an account identifier was sent.
    auto ready_only = read_account_bootstrap_disposition(Value{{"state", "ready"}});
    EXPECT_EQ(ready_only->device_account_id, "");
    EXPECT_EQ(ready_only->source_app_instance_id, "");
}

TEST(ApprovedBootstrap, Shape) {
    // Both members are required, but each may hold any JSON value, which is why they are listed
    // under any().
    test::expect_read_cases(
        read_approved_device_account_bootstrap,
        test::shape_cases(test::RecordShape("ApprovedDeviceAccountBootstrap",
                                            Value{{"request", Value{{"id", "r"}}},
                                                  {"grant", Value{{"grantId", "g"}}}},
                                            {"request", "grant"}, 2)
                              .ignoring_unknown()
                              .any({"request", "grant"})));
    // The request is an array and the grant an object with an unrelated member, and both come back
    // exactly as given. The member named "third" is dropped without an error.
    auto approved = read_approved_device_account_bootstrap(
        Value{{"request", Value::array({1})}, {"grant", Value{{"a", 1}}}, {"third", 3}});
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->request, Value::array({1}));
    EXPECT_EQ(approved->grant, (Value{{"a", 1}}));
}

// All 16 members are required, and this order decides which array element feeds which field.
// Moving a name here without moving the field would break the positional read.
const std::vector<std::string> bootstrap_request_order = {"contract",
                                                          "requestId",
                                                          "deviceAccountId",
                                                          "enrollmentId",
                                                          "sourceAppInstanceId",
                                                          "targetProductId",
                                                          "targetPlatform",
                                                          "targetApplicationId",
                                                          "targetAppInstanceId",
                                                          "targetSignerIdentity",
                                                          "targetPublicKey",
                                                          "challengeHash",
                                                          "runtimeFamilies",
                                                          "state",
                                                          "createdAt",
                                                          "expiresAt"};

// Valid starting point for the request tests; runtimeFamilies is the one member that holds a list.
Value local_request_json() {
    return Value{{"contract", "corvanthel.desktop.local-app-bootstrap-request.v1"},
                 {"requestId", "dlbr_AAAAAAAAAAAAAAAAAAAAAAAA"},
                 {"deviceAccountId", "dacc_1"},
                 {"enrollmentId", "denr_1"},
                 {"sourceAppInstanceId", "inst-2"},
                 {"targetProductId", "palavorin"},
                 {"targetPlatform", "macos"},
                 {"targetApplicationId", "com.tessiverde.desktop.palavorin"},
                 {"targetAppInstanceId", "inst-3"},
                 {"targetSignerIdentity", "team.signer"},
                 {"targetPublicKey", "p256:x963:BAAA"},
                 {"challengeHash", std::string(64, 'a')},
                 {"runtimeFamilies", Value::array({"palavorin"})},
                 {"state", "pending"},
                 {"createdAt", "2024-05-01T10:00:00Z"},
                 {"expiresAt", "2024-05-01T10:05:00Z"}};
}

Value local_identity_json() {
    return Value{{"platform", "macos"},
                 {"applicationId", "com.tessiverde.desktop.corvanthel"},
                 {"appInstanceId", "inst-1"},
                 {"signerIdentity", "team.signer"}};
}

TEST(LocalBootstrapRequest, Shape) {
    // No optional, ignored or free-form members are declared for these two records, so plain
    // braces are enough to describe each shape.
    test::expect_read_cases(read_local_bootstrap_request,
                            test::shape_cases({"LocalBootstrapRequest", local_request_json(),
                                               bootstrap_request_order, 16}));
    test::expect_read_cases(
        read_local_application_identity,
        test::shape_cases({"LocalApplicationIdentity",
                           local_identity_json(),
                           {"platform", "applicationId", "appInstanceId", "signerIdentity"},
                           4}));
}

TEST(LocalBootstrapRequest, RuntimeFamiliesAndLists) {
    // In the third field, nullopt marks input that must be read and a string marks a refusal. An
    // empty family list is therefore valid, while a null or a number inside the list fails the
    // whole request.
    const std::vector<test::ReadCase> cases = {
        {"empty families", with(local_request_json(), "runtimeFamilies", Value::array()),
         std::nullopt},
        {"null family", with(local_request_json(), "runtimeFamilies", Value::array({nullptr})), ""},
        {"number family", with(local_request_json(), "runtimeFamilies", Value::array({1})), ""},
    };
    test::expect_read_cases(read_local_bootstrap_request, cases);

    // The families list stays nested as one element of the outer array, so 16 members give 16
    // elements and the result equals the one read from an object.
    auto array = read_local_bootstrap_request(
        test::as_array(local_request_json(), bootstrap_request_order, 16));
    ASSERT_TRUE(array);
    EXPECT_EQ(*array, *read_local_bootstrap_request(local_request_json()));
    EXPECT_EQ(array->runtime_families, std::vector<std::string>{"palavorin"});

    auto empty = read_local_bootstrap_requests(Value::array());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // A lone request object is refused where a list is expected.
    EXPECT_FALSE(read_local_bootstrap_requests(local_request_json()));
    // The second element has no state, so the valid first element is not returned either.
    EXPECT_FALSE(read_local_bootstrap_requests(
        Value::array({local_request_json(), without(local_request_json(), "state")})));
}

TEST(LocalApplicationIdentity, GivesTheVerifiedIdentity) {
    auto identity = read_local_application_identity(local_identity_json());
    ASSERT_TRUE(identity);
    // The conversion leaves out appInstanceId and keeps the platform, application and signer. Two
    // instances of one application with the same signer therefore give equal verified identities.
    EXPECT_EQ(
        verified_application_identity(*identity),
        (VerifiedApplicationIdentity{"macos", "com.tessiverde.desktop.corvanthel", "team.signer"}));
}

// deliveredAt stands last because it is the one member that may be missing, which lets an array of
// 11 elements be read.
const std::vector<std::string> delivery_order = {"localRequestId",
                                                 "grantId",
                                                 "deviceAccountId",
                                                 "audienceApplicationId",
                                                 "audienceAppInstanceId",
                                                 "audienceSignerIdentity",
                                                 "actorGrantRef",
                                                 "actorGrant",
                                                 "issuedAt",
                                                 "expiresAt",
                                                 "state",
                                                 "deliveredAt"};

Value delivery_json() {
    // actorGrant is a nested object with a text and a number, so a read must keep its structure
    // and number type rather than turn it into text.
    return Value{{"localRequestId", "dlbr_1"},
                 {"grantId", "grant-1"},
                 {"deviceAccountId", "dacc_1"},
                 {"audienceApplicationId", "com.tessiverde.desktop.corvanthel"},
                 {"audienceAppInstanceId", "inst-1"},
                 {"audienceSignerIdentity", "team.signer"},
                 {"actorGrantRef", "actor:device-account-bootstrap:grant-1"},
                 {"actorGrant", Value{{"grantId", "grant-1"}, {"accountSpaceRevision", 3}}},
                 {"issuedAt", "2024-05-01T10:00:00Z"},
                 {"expiresAt", "2024-05-01T10:05:00Z"},
                 {"state", "delivered"},
                 {"deliveredAt", "2024-05-01T10:01:00Z"}};
}

TEST(BootstrapDelivery, Shape) {
    // Eleven members are required and deliveredAt is optional. actorGrant must be present but may
    // hold any JSON value, null included.
    test::expect_read_cases(read_account_bootstrap_delivery,
                            test::shape_cases(test::RecordShape("AccountBootstrapDelivery",
                                                                delivery_json(), delivery_order, 11)
                                                  .missing_ok({"deliveredAt"})
                                                  .any({"actorGrant"})));
}

TEST(BootstrapDelivery, WritesTwelveMembersInOrder) {
    // Starts with 11 members and a null grant to see what the writer does with an absent time and
    // an empty grant.
    auto delivery = read_account_bootstrap_delivery(
        with(without(delivery_json(), "deliveredAt"), "actorGrant", nullptr));
    ASSERT_TRUE(delivery);
    EXPECT_EQ(delivery->delivered_at, "");
    EXPECT_TRUE(delivery->actor_grant.is_null());
    // The writer returns a JSON value, and the compact step turns it into text; member order has
    // to survive both for the comparison to hold.
    auto text = json::write_compact(write_account_bootstrap_delivery(*delivery));
    ASSERT_TRUE(text);
    // The output has twelve members although eleven were read: deliveredAt is written as an empty
    // string rather than left out, and the null grant stays null. A reader of this output cannot
    // tell an absent time from an empty one.
    EXPECT_EQ(
        *text,
        R"({"localRequestId":"dlbr_1","grantId":"grant-1","deviceAccountId":"dacc_1",)"
        R"("audienceApplicationId":"com.tessiverde.desktop.corvanthel","audienceAppInstanceId":"inst-1",)"
        R"("audienceSignerIdentity":"team.signer","actorGrantRef":"actor:device-account-bootstrap:grant-1",)"
        R"("actorGrant":null,"issuedAt":"2024-05-01T10:00:00Z","expiresAt":"2024-05-01T10:05:00Z",)"
        R"("state":"delivered","deliveredAt":""})");

    // Dropping the twelfth element has the same effect as leaving out deliveredAt in an object,
    // and the grant object is still returned unchanged.
    auto eleven =
        read_account_bootstrap_delivery(test::as_array(delivery_json(), delivery_order, 11));
    ASSERT_TRUE(eleven);
    EXPECT_EQ(eleven->delivered_at, "");
    EXPECT_EQ(eleven->actor_grant, delivery_json()["actorGrant"]);
}

} // namespace
} // namespace corvanthel
