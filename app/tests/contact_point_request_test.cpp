/*
 * Pins how JSON text becomes a contact point request, covering both the exact refusal wording and
 * the values carried on success. Text goes through json::parse and then
 * read_contact_point_request, each of which yields either a value or an error with a message. A
 * table of refused inputs runs through one helper that reduces both stages to a string, while
 * accepted inputs are checked field by field. Requests appear in two forms: an object tagged by
 * `action`, and an array whose first element is the action.
 */
#include "commands/contact_points/contact_point_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvanthel::app {
namespace {

// Raw JSON object text, spliced unquoted into larger literals as the value of `scope` or as a
// positional element. It has to stay well formed by itself, or the rows using it would fail at
// parsing and not at the fault they aim for.
const std::string request_scope_text =
    R"({"kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l","contextId":null})";
// Shared tail of the unknown-action messages. The order of names is part of the compared text, so
// adding or reordering an action in the reader means changing this string too.
const std::string variants =
    "expected one of `list`, `read`, `verification_material`, `prepare_enroll`, "
    "`prepare_advance`, `prepare_rehome`, `prepare_revoke`, `apply`, `retry`, `cancel`, "
    "`discard_retained`";

// Returns the refusal message, or an empty string when the request is accepted. No expected
// message in the table is empty, so an input that is wrongly accepted fails its row.
std::string read_fault(const std::string& text) {
    auto value = json::parse(text);
    if (!value) {
        // The prefix keeps malformed JSON in a row from passing as a refusal by the request
        // reader.
        return "unparsed: " + value.error().message;
    }
    auto request = read_contact_point_request(*value);
    return request ? std::string() : request.error().message;
}

TEST(ContactPointRequest, RefusalsNameTheFirstFaultInReadingOrder) {
    // Most rows hold one fault; those with several fix which is reported. In the `apply` row with
    // `operationId` 1 and `confirmation` 2, the message cites 2 because "confirmation" sorts
    // before "operationId". Unknown members win over missing ones: `zzz` is named although `scope`
    // is absent. In array form the length excludes the action, so `["list",1]` has length 1.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"null", "invalid type: null, expected internally tagged enum ContactPointRequest"},
        {R"("list")",
         "invalid type: string \"list\", expected internally tagged enum ContactPointRequest"},
        {"{}", "missing field `action`"},
        {"[]", "missing field `action`"},
        {R"({"Action":"list"})", "missing field `action`"},
        {R"({"action":3})", "invalid type: integer `3`, expected variant identifier"},
        {R"({"action":null})", "invalid type: null, expected variant identifier"},
        {R"({"action":"List"})", "unknown variant `List`, " + variants},
        // The action is judged before any other member.
        {R"({"action":"nope","subjectId":5})", "unknown variant `nope`, " + variants},
        {R"({"action":"list","x":1})", "unknown field `x`, there are no fields"},
        {R"({"action":"read","subjectId":null,"scope":)" + request_scope_text + "}",
         "invalid type: null, expected a string"},
        {R"({"action":"read","subjectId":"s","zzz":1})",
         "unknown field `zzz`, expected `subjectId` or `scope`"},
        {R"({"action":"read","subjectId":"s"})", "missing field `scope`"},
        // Members are read in byte order of their names: "apple" before "subjectId".
        {R"({"action":"read","subjectId":1,"apple":1})",
         "unknown field `apple`, expected `subjectId` or `scope`"},
        {R"({"action":"apply","operationId":1,"confirmation":2})",
         "invalid type: integer `2`, expected a string"},
        {R"({"action":"apply","operationId":"o","confirmation":"c"})",
         "missing field `displayedReviewDigest`"},
        {R"({"action":"apply","x":1})",
         "unknown field `x`, expected one of `operationId`, `displayedReviewDigest`, "
         "`confirmation`"},
        {R"({"action":"retry","x":1})", "unknown field `x`, expected `operationId`"},
        {R"({"action":"discard_retained"})", "missing field `confirmation`"},
        {R"({"action":"prepare_enroll","subjectId":"s","scope":)" + request_scope_text +
             R"(,"points":[],"expiresAt":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"action":"prepare_enroll","subjectId":"s","scope":)" + request_scope_text +
             R"(,"points":[],"expiresAt":1e3})",
         "invalid type: floating point `1000.0`, expected i64"},
        {R"({"action":"prepare_enroll","subjectId":"s","scope":)" + request_scope_text +
             R"(,"points":[],"expiresAt":1.0})",
         "invalid type: floating point `1.0`, expected i64"},
        {R"({"action":"prepare_enroll","subjectId":"s","scope":)" + request_scope_text +
             R"(,"points":[],"expiresAt":"12"})",
         "invalid type: string \"12\", expected i64"},
        {R"({"action":"read","subjectId":"s","scope":["public","f","l",null,5]})",
         "invalid length 5, expected 4 elements in sequence"},
        {R"(["list",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["retry"])",
         "invalid length 0, expected struct variant ContactPointRequest::Retry with 1 element"},
        {R"(["retry","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["read","s"])",
         "invalid length 1, expected struct variant ContactPointRequest::Read with 2 elements"},
        // Elements are read before the count is judged.
        {R"(["read",1,"x","y"])", "invalid type: integer `1`, expected a string"},
        {R"([7])", "invalid type: integer `7`, expected variant identifier"},
    };
    for (const auto& c : cases) {
        // EXPECT lets the remaining rows run after a mismatch, and the streamed input identifies
        // the row that failed.
        EXPECT_EQ(read_fault(c.text), c.message) << c.text;
    }
}

TEST(ContactPointRequest, BothFormsCarryTheirFieldsWhole) {
    // Mixes the forms: the request and its scope are objects, while the single point is a
    // four-element array. The expiry of -1 shows that negative integers are accepted at this
    // stage.
    auto value =
        json::parse(R"({"action":"prepare_enroll","subjectId":"","scope":)" + request_scope_text +
                    R"(,"points":[["p1","a","https://x.example","k"]],)" + R"("expiresAt":-1})");
    ASSERT_TRUE(value);
    auto enroll = read_contact_point_request(*value);
    ASSERT_TRUE(enroll) << enroll.error().message;
    EXPECT_EQ(enroll->action, ContactAction::PrepareEnroll);
    EXPECT_EQ(enroll->subject_id, "");
    EXPECT_EQ(enroll->expires_at, -1);
    // Must stop the test on a wrong count, since the next line indexes the first point.
    ASSERT_EQ(enroll->points.size(), 1U);
    // The URL is third in the point's array, so this check catches a shift in positional order.
    EXPECT_EQ(enroll->points[0].base_url, "https://x.example");
    EXPECT_EQ(enroll->scope.kind, "public");

    auto retry = read_contact_point_request(*json::parse(R"(["retry","cprep_1"])"));
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->action, ContactAction::Retry);
    EXPECT_EQ(retry->operation_id, "cprep_1");

    // Positional order after the action is subject, scope, points, expiry. The expiry is the
    // largest i64; one more, 9223372036854775808, is refused in the table above.
    auto max = read_contact_point_request(*json::parse(
        R"(["prepare_advance","s",)" + request_scope_text + R"(,[],9223372036854775807])"));
    ASSERT_TRUE(max) << max.error().message;
    EXPECT_EQ(max->expires_at, INT64_MAX);

    // A repeated name counts once, with its last value.
    auto repeated =
        read_contact_point_request(*json::parse(R"({"action":"read","action":"list"})"));
    // Keeping the first `action` would fail here, because `read` without `subjectId` and `scope`
    // is refused.
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->action, ContactAction::List);
}

} // namespace
} // namespace corvanthel::app
