/*
 * Pins down how a signing intent is read from text or from a parsed JSON value and written back,
 * including the exact wording of refusals. Most tests start from a valid example, change one thing
 * through the fixture helpers, and check either the resulting record or the error message. An
 * intent and its sub-records can come as an object or as an array whose positions follow the
 * member order, so the name list here serves array building and the expected messages alike.
 * Writer tests compare literal text first and then read it back, so a slip shared by reader and
 * writer still shows.
 */
#include "corvanthel/signing_intents/signing_intent.hpp"

#include <gtest/gtest.h>

#include "intent_fixture.hpp"
#include "record_cases.hpp"

namespace corvanthel {
namespace {

using test::example_intent_value;
using test::with;
using test::without;

// Order matters: it gives each value its position in the array form and matches the list in the
// unknown-field message. The first sixteen names form the shortest array that reads; the two
// bindings and three lifecycle members after them may be left off.
const std::vector<std::string> intent_members = {"contract",
                                                 "intentId",
                                                 "actorHubId",
                                                 "actorRegistrationRef",
                                                 "requestedKeyRef",
                                                 "requestedKeyClass",
                                                 "operationKind",
                                                 "audience",
                                                 "networkContext",
                                                 "payloadHash",
                                                 "humanSummary",
                                                 "requiresInteractiveApproval",
                                                 "nonce",
                                                 "createdAt",
                                                 "expiresAt",
                                                 "actorAttestation",
                                                 "contactPointMutation",
                                                 "protectedProfileEnrollment",
                                                 "state",
                                                 "consumedAt",
                                                 "cancelledAt"};

// Adds both bindings as explicit nulls, so that an array built from the names has a value for
// positions 17 and 18. Null stands for an absent binding, which keeps the example valid.
json::Value full_example() {
    json::Value v = example_intent_value();
    v["contactPointMutation"] = nullptr;
    v["protectedProfileEnrollment"] = nullptr;
    return v;
}

TEST(SigningIntentReader, FollowsTheStrictRecordShape) {
    // The 16 agrees with the shortest array accepted in the next test, where sixteen elements read
    // and fifteen are refused.
    test::RecordShape shape("LantroveSigningIntent", full_example(), intent_members, 16);
    // Five members may be missing, but just the two bindings may be null. A lifecycle member such
    // as cancelledAt can be left out, yet an explicit null there is a type error.
    shape
        .missing_ok({"contactPointMutation", "protectedProfileEnrollment", "state", "consumedAt",
                     "cancelledAt"})
        .null_ok({"contactPointMutation", "protectedProfileEnrollment"});
    auto cases = test::shape_cases(shape);
    // An empty array is a complete network context: every member has a default.
    std::erase_if(cases,
                  [](const test::ReadCase& c) { return c.name == "wrong type networkContext"; });
    test::expect_read_cases(read_signing_intent, cases);
}

// Messages are compared whole, so rewording one in the reader breaks this test. The rows also
// settle which fault wins when an input has several.
TEST(SigningIntentReader, GivesExactMessages) {
    const json::Value base = example_intent_value();
    json::Value sixteen = test::as_array(full_example(), intent_members, 16);
    // Takes the 21 members and appends one more value, giving 22 elements, one past the longest
    // array the reader accepts.
    json::Value twenty_two = test::as_array(full_example(), intent_members, 21);
    twenty_two.push_back("");
    // Precedence shows in three rows. With nonce and intentId both gone, intentId is named because
    // it comes first in the member table. A summary holding just zz reports the unknown key, not
    // the missing title. In the last row a parsed object is visited as algorithm, value, zeta, so
    // the number 5 is refused before zeta is reached, although zeta was listed first.
    const struct {
        const char* name;
        json::Value input;
        std::string error;
    } cases[] = {
        {"unknown member", with(base, "note", "x"),
         "unknown field `note`, expected one of `contract`, `intentId`, `actorHubId`, "
         "`actorRegistrationRef`, `requestedKeyRef`, `requestedKeyClass`, `operationKind`, "
         "`audience`, `networkContext`, `payloadHash`, `humanSummary`, "
         "`requiresInteractiveApproval`, `nonce`, `createdAt`, `expiresAt`, `actorAttestation`, "
         "`contactPointMutation`, `protectedProfileEnrollment`, `state`, `consumedAt`, "
         "`cancelledAt`"},
        {"first missing in table order", without(without(base, "nonce"), "intentId"),
         "missing field `intentId`"},
        {"null lifecycle text", with(base, "cancelledAt", nullptr),
         "invalid type: null, expected a string"},
        {"boolean as string", with(base, "requiresInteractiveApproval", "true"),
         "invalid type: string \"true\", expected a boolean"},
        {"fifteen elements", test::as_array(full_example(), intent_members, 15),
         "invalid length 15, expected struct LantroveSigningIntent with 21 elements"},
        {"twenty-two elements", twenty_two, "invalid length 22, expected fewer elements in array"},
        {"null", nullptr, "invalid type: null, expected struct LantroveSigningIntent"},
        {"audience without id", with(base, "audience", {{"kind", "actor_hub"}}),
         "missing field `id`"},
        {"audience with a third key",
         with(base, "audience", {{"kind", "a"}, {"id", "b"}, {"label", "c"}}),
         "unknown field `label`, expected `kind` or `id`"},
        {"key differing in case", with(base, "audience", {{"Kind", "a"}, {"id", "b"}}),
         "unknown field `Kind`, expected `kind` or `id`"},
        {"unknown key before missing", with(base, "humanSummary", {{"zz", "a"}}),
         "unknown field `zz`, expected one of `title`, `effect`, `risk`"},
        {"null chain network", with(base, "networkContext", {{"chainNetworkId", nullptr}}),
         "invalid type: null, expected a string"},
        {"short payload hash", with(base, "payloadHash", json::Value::array({"sha256"})),
         "invalid length 1, expected struct SigningIntentPayloadHash with 2 elements"},
        {"long payload hash", with(base, "payloadHash", json::Value::array({"a", "b", "c"})),
         "invalid length 3, expected fewer elements in array"},
        {"null summary", with(base, "humanSummary", nullptr),
         "invalid type: null, expected struct SigningIntentSummary"},
        {"numeric attestation member",
         with(base, "actorAttestation", {{"algorithm", 5}, {"keyId", "k"}, {"signature", ""}}),
         "invalid type: integer `5`, expected a string"},
        {"parsed order decides",
         with(base, "payloadHash", {{"zeta", "x"}, {"algorithm", "sha256"}, {"value", 5}}),
         "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = read_signing_intent(c.input);
        // The assertion leaves the whole test on failure, so error() is not called on a successful
        // read, and the rows after a failing one do not run.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.error);
    }
    // Sixteen elements stop just before the bindings, so the binding reads as absent and state
    // falls back to empty text.
    auto short_form = read_signing_intent(sixteen);
    ASSERT_TRUE(short_form);
    EXPECT_FALSE(short_form->contact_point_mutation);
    EXPECT_EQ(short_form->state, "");
}

// The intent stays an object while two of its sub-records are arrays, which shows that the form is
// chosen per record and not inherited from the outer one.
TEST(SigningIntentReader, EachSubRecordTakesBothFormsWhateverTheIntentForm) {
    json::Value v =
        with(example_intent_value(), "audience", json::Value::array({"actor_hub", "hub-1"}));
    v = with(v, "networkContext", json::Value::array());
    auto intent = read_signing_intent(v);
    ASSERT_TRUE(intent) << intent.error().message;
    EXPECT_EQ(intent->audience, (SigningIntentAudience{"actor_hub", "hub-1"}));
    EXPECT_EQ(intent->network_context, SigningIntentNetworkContext{});
    // The context came in as an empty array but goes out as an object with its three members
    // spelled out as empty strings: the input form is not remembered.
    EXPECT_NE(
        write_signing_intent(*intent).find(
            R"("networkContext":{"chainNetworkId":"","runtimeFamilyId":"","runtimeNetworkLaneId":""})"),
        std::string::npos);
}

// Text is read in document order with repeats refused; a parsed value is read in byte
// order with the last repeat kept. The same text can therefore fail differently.
TEST(SigningIntentReader, TextAndParsedValueTakeMembersInTheirOwnOrder) {
    // The example as text, one member moved to the front in the given form.
    const auto leading = [](const char* name, const std::string& front) {
        // Removing the member first keeps it from appearing twice by accident. Dropping the
        // opening brace with substr(1) lets the new front be spliced in: a front of "nonce":5
        // gives {"nonce":5, followed by the other members and the original closing brace.
        const std::string rest =
            json::write_compact(without(example_intent_value(), name)).value().substr(1);
        return "{" + front + "," + rest;
    };
    // In the first row the text meets note before nonce, but in byte order nonce sorts before
    // note, so the parsed value fails on the 5 instead. In the last row zeta comes first in the
    // text and last in byte order, with the same effect.
    const struct {
        const char* name;
        std::string text;
        std::string text_error;  // prefix; the position follows
        std::string value_error; // empty: the parsed value reads
    } cases[] = {
        {"unknown before mistyped", leading("nonce", R"("note":"x","nonce":5)"),
         "unknown field `note`, expected one of `contract`", "invalid type: integer `5`"},
        {"repeated summary title",
         leading("humanSummary",
                 R"("humanSummary":{"title":"a","title":"b","effect":"e","risk":"high"})"),
         "duplicate field `title`", ""},
        {"unknown key sorting after a mistyped one",
         leading("payloadHash", R"("payloadHash":{"zeta":"x","algorithm":"sha256","value":5})"),
         "unknown field `zeta`, expected `algorithm` or `value`", "invalid type: integer `5`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto from_text = read_signing_intent_text(c.text);
        ASSERT_FALSE(from_text);
        EXPECT_TRUE(from_text.error().message.starts_with(c.text_error))
            << from_text.error().message;
        EXPECT_NE(from_text.error().message.find(" at line 1 column "), std::string::npos);
        auto value = json::parse(c.text);
        // Parsing must succeed even for the row with a repeated title, since the generic parser
        // accepts repeats and only the direct text reader refuses them.
        ASSERT_TRUE(value);
        auto from_value = read_signing_intent(*value);
        if (c.value_error.empty()) {
            ASSERT_TRUE(from_value) << from_value.error().message;
        } else {
            ASSERT_FALSE(from_value);
            EXPECT_TRUE(from_value.error().message.starts_with(c.value_error));
        }
    }
    // Index 1 is the repeated title row, so moving the rows means changing this index. The results
    // are dereferenced unchecked because the loop has already asserted that this text parses and
    // reads.
    auto kept_last = read_signing_intent(*json::parse(cases[1].text));
    EXPECT_EQ(kept_last->human_summary.title, "b");
}

TEST(SigningIntentReader, ReportsTheLineAndColumnOfTheFaultInText) {
    // Column 15 is the digit itself: two spaces, ten characters for the quoted name, a colon and a
    // space fill columns 1 to 14.
    auto result = read_signing_intent_text("{\n  \"contract\": 7\n}");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "invalid type: integer `7`, expected a string at line 2 column 15");
    // The same 22-element excess that a parsed value reports as "invalid length 22" appears here
    // as trailing characters, because the text reader meets the extra element while still reading
    // and has no total to report.
    auto too_long =
        read_signing_intent_text(json::write_compact([] {
                                     auto a = test::as_array(full_example(), intent_members, 21);
                                     a.push_back(1);
                                     return a;
                                 }())
                                     .value());
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(too_long.error().message.starts_with("trailing characters at line 1 column "));
}

// Covers normalising as well as order: the summary arrives as an array and leaves as an object,
// the null binding is dropped, and the absent lifecycle members are written as empty strings.
TEST(SigningIntentWriter, WritesDeclarationOrderCompactly) {
    // Members shuffled, white space added, a null binding and no lifecycle members.
    const std::string text = R"({ "nonce" : "0123456789abcdef", "contract":"c", "intentId":"i",
        "actorHubId":"h","actorRegistrationRef":"r","requestedKeyRef":"k",
        "requestedKeyClass":"device_manager","operationKind":"o",
        "humanSummary":["T \"q\" /\u00e9\u0001","e","high"],
        "audience":{"id":"h","kind":"actor_hub"},"networkContext":{"runtimeFamilyId":"f"},
        "payloadHash":{"algorithm":"sha256","value":"v"},"requiresInteractiveApproval":false,
        "createdAt":"a","expiresAt":"b","contactPointMutation":null,
        "actorAttestation":{"algorithm":"Ed25519","keyId":"k1","signature":""}})";
    auto intent = read_signing_intent_text(text);
    ASSERT_TRUE(intent) << intent.error().message;
    const std::string written = write_signing_intent(*intent);
    EXPECT_EQ(
        written,
        R"({"contract":"c","intentId":"i","actorHubId":"h","actorRegistrationRef":"r",)"
        R"("requestedKeyRef":"k","requestedKeyClass":"device_manager","operationKind":"o",)"
        R"("audience":{"kind":"actor_hub","id":"h"},"networkContext":{"chainNetworkId":"",)"
        R"("runtimeFamilyId":"f","runtimeNetworkLaneId":""},"payloadHash":{"algorithm":"sha256",)"
        R"("value":"v"},"humanSummary":{"title":"T \"q\" /)"
        "\xc3\xa9\\u0001"
        R"(","effect":"e","risk":"high"},"requiresInteractiveApproval":false,)"
        R"("nonce":"0123456789abcdef","createdAt":"a","expiresAt":"b","actorAttestation":)"
        R"({"algorithm":"Ed25519","keyId":"k1","signature":""},"state":"","consumedAt":"",)"
        R"("cancelledAt":""})");
    // The input had a null binding and the output has none, so equality here also shows that null
    // and missing read to the same record.
    EXPECT_EQ(read_signing_intent_text(written), intent);
}

TEST(SigningIntentWriter, WritesPresentBindingsAndReadsThemBack) {
    test::AttestedIntentFixture fixture;
    LantroveSigningIntent intent = test::contact_point_intent(fixture);
    // Fills the optional digest and sets the context to empty text, which must survive as a
    // present value and not turn into null. A digest beside revision 0 still reads back, so the
    // reader does not check one against the other.
    intent.contact_point_mutation->current_set_digest = "sha256:x";
    intent.contact_point_mutation->scope.context_id = "";
    // The seven values are set by position and differ from one another, so a member read into the
    // wrong place shows up in the comparison below.
    intent.protected_profile_enrollment =
        ProtectedProfileEnrollmentIntentBinding{"e", "p", "m", "d1", "d2", "k", "{}"};
    const std::string written = write_signing_intent(intent);
    EXPECT_NE(written.find(R"("contactPointMutation":{"operation":"enroll",)"), std::string::npos);
    EXPECT_NE(
        written.find(R"("proposedRevision":1,"currentSetDigest":"sha256:x","currentRevision":0,)"),
        std::string::npos);
    auto back = read_signing_intent_text(written);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, intent);
    EXPECT_EQ(read_signing_intent(*json::parse(written)), intent);
}

} // namespace
} // namespace corvanthel

namespace corvanthel {
namespace {

// Takes the binding from the written intent and varies it inside an otherwise valid intent, so a
// failure can be traced to the binding alone.
TEST(ContactPointMutationBinding, ReadsBothFormsAndWritesEveryMember) {
    test::AttestedIntentFixture fixture;
    const LantroveSigningIntent intent = test::contact_point_intent(fixture);
    const std::string written = write_signing_intent(intent);
    // Absent optionals are written as null, never left out.
    EXPECT_NE(written.find(R"("scope":{"kind":"public","runtimeFamilyId":"family-1",)"
                           R"("runtimeNetworkLaneId":"lane-1","contextId":null})"),
              std::string::npos);
    EXPECT_NE(written.find(R"("currentSetDigest":null,"currentRevision":0,)"), std::string::npos);
    EXPECT_EQ(*read_signing_intent_text(written), intent);

    const json::Value object = *json::parse(written);
    const json::Value binding = object["contactPointMutation"];
    // Must follow the binding's declared order, since it decides which value lands in which array
    // position.
    const std::vector<std::string> order = {
        "operation",           "principalId",       "subjectId",        "scope",
        "controllerPublicKey", "proposedSetDigest", "proposedRevision", "currentSetDigest",
        "currentRevision",     "platform",          "requestDigest"};
    // Builds the array form with exactly count elements. Up to 11 they come from the binding;
    // beyond that they are padded, so 12 gives the eleven real values and one "extra", while 10
    // loses requestDigest. The lookup relies on the writer having put out absent optionals as
    // null, so each name is present.
    auto positional = [&](std::size_t count) {
        json::Value array = json::Value::array();
        for (std::size_t i = 0; i < count && i < order.size(); ++i) {
            array.push_back(binding[order[i]]);
        }
        while (array.size() < count) {
            array.push_back("extra");
        }
        return array;
    };
    // Leaving out the digest gives the same record as the null it had before.
    json::Value no_current = binding;
    no_current.erase("currentSetDigest");
    // Three values leave off contextId. Though it may be null, it cannot be dropped from the end
    // of the array, unlike the trailing members of the intent itself.
    json::Value scope_of_three = binding;
    scope_of_three["scope"] = json::Value::array({"public", "family-1", "lane-1"});
    json::Value scope_as_text = binding;
    scope_as_text["scope"] = "public";
    json::Value other_member = binding;
    other_member["note"] = 1;
    // An empty error means the row must read, and must equal the fixture's binding; otherwise the
    // message has to match in full.
    struct Row {
        std::string name;
        json::Value binding;
        std::optional<std::string> error;
    };
    const std::vector<Row> rows = {
        {"eleven values", positional(11), std::nullopt},
        {"ten values", positional(10),
         "invalid length 10, expected struct ContactPointMutationIntentBinding with 11 elements"},
        {"twelve values", positional(12), "invalid length 12, expected fewer elements in array"},
        {"no current digest", no_current, std::nullopt},
        {"scope of three values", scope_of_three,
         "invalid length 3, expected struct ContactPointMutationScope with 4 elements"},
        {"scope as text", scope_as_text,
         "invalid type: string \"public\", expected struct ContactPointMutationScope"},
        {"unknown member", other_member,
         "unknown field `note`, expected one of `operation`, `principalId`, `subjectId`, "
         "`scope`, `controllerPublicKey`, `proposedSetDigest`, `proposedRevision`, "
         "`currentSetDigest`, `currentRevision`, `platform`, `requestDigest`"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row keeps one row's binding from reaching the next.
        json::Value changed = object;
        changed["contactPointMutation"] = row.binding;
        auto read = read_signing_intent(changed);
        if (!row.error) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(read->contact_point_mutation, intent.contact_point_mutation);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, *row.error);
        }
    }
    std::string twice = written;
    // The 20 is the length of "operation":"enroll" with its quotes. The closing quote after
    // operation keeps the search from stopping at operationKind. The repeat has to be tested as
    // text, because parsing would keep just the last one.
    twice.replace(twice.find(R"("operation":"enroll")"), 20,
                  R"("operation":"enroll","operation":"enroll")");
    auto repeated = read_signing_intent_text(twice);
    ASSERT_FALSE(repeated);
    EXPECT_TRUE(repeated.error().message.starts_with("duplicate field `operation`"))
        << repeated.error().message;
}

} // namespace
} // namespace corvanthel
