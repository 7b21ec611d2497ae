/*
 * Checks the records exchanged through the broker queue and the request paths built from an
 * identifier. Two complete JSON samples feed the tests, which remove, replace or repeat members
 * and then look at what the readers return. Members that may be absent come back as empty strings,
 * and the identity nested in a request keeps its own looser rules. List reads give a whole list or
 * an error, and path building refuses identifiers that could change the shape of the path.
 */
#include "corvanthel/device_account_records/broker_queue.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace corvanthel {
namespace {

using json::Value;
using test::with;
using test::without;

// Positions matter: arrays are built from this order, and the two members that may be missing
// stand last so that a shorter array can leave them out.
const std::vector<std::string> request_order = {"requestId",
                                                "actorRegistrationId",
                                                "callerAppInstanceId",
                                                "verifiedApplicationIdentity",
                                                "intentId",
                                                "intentHash",
                                                "requiredHostCapability",
                                                "requestedKeyClass",
                                                "operationKind",
                                                "callbackMode",
                                                "state",
                                                "createdAt",
                                                "expiresAt",
                                                "decidedAt",
                                                "consumedAt"};

Value request_json() {
    return Value{{"requestId", "breq-1"},
                 {"actorRegistrationId", "areg_1"},
                 {"callerAppInstanceId", "inst-1"},
                 {"verifiedApplicationIdentity",
                  Value{{"platform", "macos"}, {"applicationId", "app"}, {"signerIdentity", "s"}}},
                 {"intentId", "intent-1"},
                 {"intentHash", "sha256:00"},
                 {"requiredHostCapability", "cap"},
                 {"requestedKeyClass", "class"},
                 {"operationKind", "sign"},
                 {"callbackMode", "poll"},
                 {"state", "pending"},
                 {"createdAt", "2024-05-01T10:00:00Z"},
                 {"expiresAt", "2024-05-01T10:05:00Z"},
                 {"decidedAt", "2024-05-01T10:01:00Z"},
                 {"consumedAt", "2024-05-01T10:02:00Z"}};
}

Value result_json() {
    return Value{{"requestId", "breq-1"},
                 {"intentId", "intent-1"},
                 {"state", "accepted"},
                 {"signedResultRef", "actor:lantrove-signing-result:intent-1"},
                 {"errorCode", "none"},
                 {"decidedAt", "2024-05-01T10:01:00Z"},
                 {"consumedAt", "2024-05-01T10:02:00Z"}};
}

TEST(BrokerQueueRecords, Shape) {
    // Of the 15 members, 13 are required, which is also the length of the shortened array read
    // further down.
    test::expect_read_cases(
        read_broker_request,
        test::shape_cases(test::RecordShape("BrokerRequest", request_json(), request_order, 13)
                              .ignoring_unknown()
                              .missing_ok({"decidedAt", "consumedAt"})));
    // Three members may be missing from an object, yet the count is 6 of 7. In an array only
    // consumedAt can be left off, because signedResultRef and errorCode stand before the required
    // decidedAt.
    test::expect_read_cases(
        read_broker_result,
        test::shape_cases(test::RecordShape("BrokerResult", result_json(),
                                            {"requestId", "intentId", "state", "signedResultRef",
                                             "errorCode", "decidedAt", "consumedAt"},
                                            6)
                              .ignoring_unknown()
                              .missing_ok({"signedResultRef", "errorCode", "consumedAt"})));
}

TEST(BrokerQueueRecords, MissingOptionalTextsReadEmpty) {
    Value bare =
        without(without(without(result_json(), "errorCode"), "signedResultRef"), "consumedAt");
    auto result = read_broker_result(bare);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->signed_result_ref, "");
    EXPECT_EQ(result->error_code, "");
    EXPECT_EQ(result->consumed_at, "");
    EXPECT_EQ(result->decided_at, "2024-05-01T10:01:00Z");

    // Keeping the first 13 elements cuts off decidedAt and consumedAt, while the nested identity
    // at position four is still read.
    auto short_array = read_broker_request(test::as_array(request_json(), request_order, 13));
    ASSERT_TRUE(short_array);
    EXPECT_EQ(short_array->decided_at, "");
    EXPECT_EQ(short_array->consumed_at, "");
    EXPECT_EQ(short_array->verified_application_identity.signer_identity, "s");
}

TEST(BrokerQueueRecords, NestedIdentityFollowsItsOwnRules) {
    Value identity_with_extra = request_json();
    // The identity ignores unknown members even when it sits inside a request.
    identity_with_extra["verifiedApplicationIdentity"]["version"] = 3;
    EXPECT_TRUE(read_broker_request(identity_with_extra));

    Value identity_as_array =
        with(request_json(), "verifiedApplicationIdentity", Value::array({"macos", "app", "s"}));
    EXPECT_EQ(*read_broker_request(identity_as_array), *read_broker_request(request_json()));

    Value identity_null_signer = request_json();
    // A null is not treated like an empty text, so the bad signer makes the whole request fail.
    identity_null_signer["verifiedApplicationIdentity"]["signerIdentity"] = nullptr;
    EXPECT_FALSE(read_broker_request(identity_null_signer));
}

TEST(BrokerQueueRecords, RepeatedStateKeepsTheLastValue) {
    auto text = json::write_compact(request_json());
    ASSERT_TRUE(text);
    std::string repeated = *text;
    // The insertion point is just before the closing brace, so the text ends with a second state,
    // "accepted", after the earlier "pending". Parsing keeps the later one, unlike the identity
    // text reader, which refuses repeats.
    repeated.insert(repeated.size() - 1, R"(,"state":"accepted")");
    auto request = read_broker_request(*json::parse(repeated));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->state, "accepted");
}

TEST(BrokerQueueRecords, ListsReadWholeOrNothing) {
    auto empty = read_broker_requests(Value::array());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto two = read_broker_requests(
        Value::array({request_json(), with(request_json(), "requestId", "breq-2")}));
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)[1].request_id, "breq-2");
    // One bad element fails the list; the good request before it is not returned.
    EXPECT_FALSE(
        read_broker_requests(Value::array({request_json(), without(request_json(), "requestId")})));
    // A single request object is not taken as a list of one.
    EXPECT_FALSE(read_broker_requests(request_json()));
}

TEST(BrokerQueuePaths, IdentifiersOnly) {
    EXPECT_EQ(broker_requests_path(), "/actor/desktop/lantrove/broker-requests");
    // Dots, colons, underscores and hyphens are allowed inside an identifier and appear in the
    // path unescaped.
    EXPECT_EQ(broker_request_host_path("breq-1.a:b_c").value(),
              "/actor/desktop/lantrove/broker-requests/breq-1.a:b_c/host");
    EXPECT_EQ(broker_request_decision_path("breq-1").value(),
              "/actor/desktop/lantrove/broker-requests/breq-1/decision");
    // The list covers empty and two-character values, path steps, separators, a percent escape, a
    // space and a leading dot. ".abc" fails for its first character, since a dot further in was
    // accepted above.
    for (const char* id : {"", "ab", "..", "../x", "a/b", "a%2F", "a?b", "a#b", "a b", ".abc"}) {
        SCOPED_TRACE(id);
        // Both builders must apply the same rule, so each bad identifier is tried on the two
        // paths.
        for (auto path : {broker_request_host_path(id), broker_request_decision_path(id)}) {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error().kind(), DesktopCoreError::Kind::InvalidActorHubContract);
        }
    }
}

} // namespace
} // namespace corvanthel
