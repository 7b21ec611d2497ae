/*
 * Pins the exact bytes, hash, JSON forms and error texts of a contact signing intent. Each test
 * starts from the same sample intent and changes a copy, so a failure points to the member that
 * was changed. The byte tests fix the line layout, compare it with the shared signing text and
 * show which members it leaves out. The last test turns the sample into JSON, damages one part at
 * a time and reads it back, then does the same more briefly for issuance records and signing
 * results.
 */
#include "corvanthel/contact_points/contact_intent.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvanthel::contact_points {
namespace {

// Fills the members a signed intent needs and leaves state, consumed_at and cancelled_at at their
// defaults. The creation time carries an offset: 10:00 at +02:00 is 08:00Z, so the intent expires
// four minutes later although its text looks earlier. The summary effect holds a two-byte UTF-8
// character on purpose.
ContactSigningIntent sample_intent() {
    ContactSigningIntent i;
    i.contract = signing_intent_contract;
    i.intent_id = "contact-intent-1";
    i.actor_hub_id = "actor-hub-local";
    i.actor_registration_ref = "registration-1";
    i.requested_key_ref = "pk_desktop_0123456789abcdef01234567";
    i.requested_key_class = "device_manager";
    i.operation_kind = "contact_point_mutation";
    i.audience = {"actor_hub", "actor-hub-local"};
    i.network_context = {"", "vidudovu", "sha256"};
    // The same 64 characters come back after "sha256:" as the last value of the mutation below.
    // Change both together to keep the sample consistent.
    i.payload_hash = {"sha256", std::string(64, 'a')};
    i.human_summary = {"Change contact points", "Publishes caf\xc3\xa9 points.", "high"};
    i.requires_interactive_approval = true;
    i.nonce = "00112233445566778899aabbccddeeff";
    i.created_at = "2026-03-01T10:00:00+02:00";
    i.expires_at = "2026-03-01T08:04:00Z";
    i.actor_attestation = {"Ed25519", "hub-actor-key-1", "c2ln"};
    // This is positional initialisation, so the order of values must follow the declaration of the
    // struct. The two absent optionals, the context of the scope and the current set digest,
    // exercise the null and empty encodings checked further down.
    i.contact_point_mutation = {"advance",
                                "principal-1",
                                "subject-1",
                                {"public", "vidudovu", "sha256", std::nullopt},
                                "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
                                "sha256:" + std::string(64, 'b'),
                                12,
                                std::nullopt,
                                11,
                                "macos",
                                "sha256:" + std::string(64, 'a')};
    return i;
}

// Splits on newlines and drops the newline itself. Text after the last newline would be lost, so
// the caller first checks that the bytes end with one. For example "a\nb\n" gives "a" and "b", and
// "a\nb" gives only "a".
std::vector<std::string> intent_lines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', start)) {
        lines.push_back(bytes.substr(start, at - start));
        start = at + 1;
    }
    return lines;
}

// Each line is a name, an equals sign and the value in unpadded URL-safe base64, so a value can
// never bring in a newline or a second equals sign. The indexes below fix the order of the lines,
// and moving a line changes what is signed.
TEST(ContactIntentBytes, LinesAndTheirEncoding) {
    ContactSigningIntent intent = sample_intent();
    const std::string bytes = *intent_bytes(intent);
    EXPECT_TRUE(bytes.ends_with('\n'));
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 32);
    const auto lines = intent_lines(bytes);
    ASSERT_EQ(lines.size(), 32u);
    EXPECT_EQ(lines[0], "contract=Y29ydmFudGhlbC5sYW50cm92ZS5zaWduaW5nLWludGVudC52MQ");
    // Booleans are encoded as the digits 1 and 0, not as words: "1" becomes MQ here and "0"
    // becomes MA at the end of the test.
    EXPECT_EQ(lines[17], "requiresInteractiveApproval=MQ");
    // The time is encoded as the text it was given, with its +02:00 offset. Normalising it to UTC
    // would give other bytes for the same instant.
    EXPECT_EQ(lines[19], "createdAt=" + encoding::base64_encode("2026-03-01T10:00:00+02:00",
                                                                encoding::Base64Alphabet::UrlSafe,
                                                                encoding::Padding::Unpadded));
    // The scope takes a single line: it is first written as JSON with sorted member names and an
    // explicit null for the absent context, and that text is then encoded.
    EXPECT_EQ(lines[24], "contactPoint.scope=" +
                             encoding::base64_encode(R"({"contextId":null,"kind":"public",)"
                                                     R"("runtimeFamilyId":"vidudovu",)"
                                                     R"("runtimeNetworkLaneId":"sha256"})",
                                                     encoding::Base64Alphabet::UrlSafe,
                                                     encoding::Padding::Unpadded));
    // Integers are encoded as decimal text, so revision 12 is the two characters "12", which give
    // MTI.
    EXPECT_EQ(lines[27], "contactPoint.proposedRevision=MTI");
    // An absent digest keeps its line with nothing after the equals sign. Leaving the line out
    // would shift all later lines and break the count of 32.
    EXPECT_EQ(lines[28], "contactPoint.currentSetDigest=");
    // Bytes whose standard encoding holds "/" and "+" give "_" and "-".
    ContactSigningIntent odd = intent;
    // Worked through: the bytes ff fe 3f 3e are "//4/Pg==" in standard base64, and the URL-safe
    // unpadded form is "__4_Pg". They are not valid UTF-8, yet this member is accepted because it
    // is encoded as raw bytes, without passing through JSON.
    odd.human_summary.effect = "\xff\xfe?>";
    EXPECT_EQ(intent_lines(*intent_bytes(odd))[15], "humanSummary.effect=__4_Pg");

    intent.requires_interactive_approval = false;
    EXPECT_EQ(intent_lines(*intent_bytes(intent))[17], "requiresInteractiveApproval=MA");
}

// Guards the agreement between two implementations. The contact intent is written as JSON, read by
// the shared signing reader, and must then give the same text and the same hash. A change to the
// line layout on one side only fails here.
TEST(ContactIntentBytes, EqualTheSharedSigningTextOfTheConvertedIntent) {
    ContactSigningIntent intent = sample_intent();
    // The effect is replaced by plain ASCII, so this comparison says nothing about text outside
    // ASCII.
    intent.human_summary.effect = "Publishes contact points.";
    // Runs once without and once with a current set digest, so that both the empty line and the
    // filled one are compared.
    for (auto digest : {std::optional<std::string>(),
                        std::optional<std::string>("sha256:" + std::string(64, 'c'))}) {
        intent.contact_point_mutation.current_set_digest = digest;
        auto shared = read_signing_intent(write_contact_intent(intent));
        ASSERT_TRUE(shared) << shared.error().message;
        EXPECT_EQ(*intent_bytes(intent), canonical_signing_data(*shared));
        EXPECT_EQ(*contact_intent_hash(intent), intent_hash(*shared));
    }
}

// Splits the members into those that may change after signing and those that may not. The
// lifecycle members and the attestation can be set later without altering the signed bytes.
TEST(ContactIntentBytes, CoverEveryMemberButTheAttestationAndLifecycle) {
    const ContactSigningIntent base = sample_intent();
    const std::string bytes = *intent_bytes(base);
    using Edit = std::function<void(ContactSigningIntent&)>;
    const std::vector<Edit> uncovered = {
        [](auto& i) { i.state = "pending"; },
        [](auto& i) { i.consumed_at = "2026-03-01T08:01:00Z"; },
        [](auto& i) { i.cancelled_at = "2026-03-01T08:01:00Z"; },
        [](auto& i) { i.actor_attestation = {"other", "other", "other"}; },
    };
    for (const Edit& edit : uncovered) {
        // Every edit gets a fresh copy of the base, so edits cannot add up or hide one another.
        ContactSigningIntent changed = base;
        edit(changed);
        EXPECT_EQ(*intent_bytes(changed), bytes);
    }
    // The edits need not give a meaningful intent. A public scope with a context, a negative
    // revision and a bare "sha256:" are all still encoded, so the byte form does not validate;
    // that is left to other checks.
    const std::vector<Edit> covered = {
        [](auto& i) { i.intent_id += "x"; },
        [](auto& i) { i.network_context.chain_network_id = "x"; },
        [](auto& i) { i.human_summary.title += "x"; },
        [](auto& i) { i.nonce += "x"; },
        [](auto& i) { i.contact_point_mutation.scope.context_id = "c"; },
        [](auto& i) { i.contact_point_mutation.current_revision = -1; },
        [](auto& i) { i.contact_point_mutation.current_set_digest = "sha256:"; },
        [](auto& i) { i.contact_point_mutation.request_digest += "x"; },
    };
    for (std::size_t n = 0; n < covered.size(); ++n) {
        // The edits have no names, so the index is what identifies the failing one in the output.
        SCOPED_TRACE(n);
        ContactSigningIntent changed = base;
        covered[n](changed);
        EXPECT_NE(*intent_bytes(changed), bytes);
    }
    // Unlike the summary text, the scope passes through canonical JSON, which must be valid UTF-8.
    // A lone ff byte therefore makes the whole encoding fail, with an error instead of bytes.
    ContactSigningIntent broken = base;
    broken.contact_point_mutation.scope.kind = "\xff";
    EXPECT_EQ(intent_bytes(broken).error(), "Canonical contact data is invalid.");
}

// Fixes which fault is reported when several are present, and its full wording. Unknown members
// are refused while the object is walked, and missing ones are noticed only after that.
TEST(ContactIntentRecords, ReadersRefuseWithTheirTexts) {
    const json::Value intent = write_contact_intent(sample_intent());
    // Kept apart so that a row can change one member of the mutation and put the result back into
    // an otherwise valid intent.
    const json::Value binding = intent["contactPointMutation"];
    // Takes the object by value, so the shared intent stays intact and calls can be nested. It
    // replaces an existing member or adds a new one, which is how the rows make unknown fields.
    auto with = [](json::Value v, const std::string& name, json::Value member) {
        v[name] = std::move(member);
        return v;
    };
    auto without = [](json::Value v, const std::string& name) {
        v.erase(name);
        return v;
    };
    // Builds the array form, where members are known by position alone. The first n names of the
    // order are used, so n must not exceed its size and each name must be present in the object.
    auto positional = [](const json::Value& object, std::vector<std::string> order, std::size_t n) {
        json::Value array = json::Value::array();
        for (std::size_t i = 0; i < n; ++i) {
            array.push_back(object[order[i]]);
        }
        return array;
    };
    // Declaration order, which is what the array form relies on. Only state, consumedAt and
    // cancelledAt at the end may be left out: 17 elements still read, while 16 lack the mutation
    // and are refused.
    const std::vector<std::string> intent_order = {"contract",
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
                                                   "state",
                                                   "consumedAt",
                                                   "cancelledAt"};
    json::Value long_array = positional(intent, intent_order, 20);
    long_array.push_back("");
    struct Row {
        std::string name;
        json::Value input;
        // Empty means that the input must be read successfully.
        std::optional<std::string> error;
    };
    // A few rows need explaining. An empty network array reports length 1, not 0, because the
    // first element, the chain, has a default and the second is the first one really missing. The
    // fraction 1.0 is refused although it is whole, and 2^63 is one more than a signed 64-bit
    // integer can hold. A negative revision passes because the reader checks types, not meaning.
    const std::vector<Row> rows = {
        // Members are taken in name order: the first wrong one by name is reported.
        {"two wrong members", with(with(intent, "intentId", 5), "contract", true),
         "invalid type: boolean `true`, expected a string"},
        {"unknown before missing", with(without(intent, "nonce"), "zzz", 1),
         "unknown field `zzz`, expected one of `contract`, `intentId`, `actorHubId`, "
         "`actorRegistrationRef`, `requestedKeyRef`, `requestedKeyClass`, `operationKind`, "
         "`audience`, `networkContext`, `payloadHash`, `humanSummary`, "
         "`requiresInteractiveApproval`, `nonce`, `createdAt`, `expiresAt`, `actorAttestation`, "
         "`contactPointMutation`, `state`, `consumedAt`, `cancelledAt`"},
        {"missing nonce", without(intent, "nonce"), "missing field `nonce`"},
        {"lifecycle left out",
         without(without(without(intent, "state"), "consumedAt"), "cancelledAt"), std::nullopt},
        {"state null", with(intent, "state", nullptr), "invalid type: null, expected a string"},
        {"extra member", with(intent, "protectedProfileEnrollment", nullptr),
         "unknown field `protectedProfileEnrollment`, expected one of `contract`, `intentId`, "
         "`actorHubId`, `actorRegistrationRef`, `requestedKeyRef`, `requestedKeyClass`, "
         "`operationKind`, `audience`, `networkContext`, `payloadHash`, `humanSummary`, "
         "`requiresInteractiveApproval`, `nonce`, `createdAt`, `expiresAt`, `actorAttestation`, "
         "`contactPointMutation`, `state`, `consumedAt`, `cancelledAt`"},
        {"approval as text", with(intent, "requiresInteractiveApproval", "true"),
         "invalid type: string \"true\", expected a boolean"},
        {"17 elements", positional(intent, intent_order, 17), std::nullopt},
        {"16 elements", positional(intent, intent_order, 16),
         "invalid length 16, expected struct ContactSigningIntent with 20 elements"},
        {"21 elements", long_array, "invalid length 21, expected fewer elements in array"},
        {"audience without id", with(intent, "audience", json::Value{{"kind", "actor_hub"}}),
         "missing field `id`"},
        {"hash with size",
         with(intent, "payloadHash", json::Value{{"algorithm", "a"}, {"value", "v"}, {"size", 1}}),
         "unknown field `size`, expected `algorithm` or `value`"},
        {"network without chain",
         with(intent, "networkContext",
              json::Value{{"runtimeFamilyId", "f"}, {"runtimeNetworkLaneId", "l"}}),
         std::nullopt},
        {"network as empty array", with(intent, "networkContext", json::Value::array()),
         "invalid length 1, expected struct IntentNetwork with 3 elements"},
        {"revision as fraction",
         with(intent, "contactPointMutation", with(binding, "proposedRevision", 1.0)),
         "invalid type: floating point `1.0`, expected i64"},
        {"revision above the range",
         with(intent, "contactPointMutation",
              with(binding, "proposedRevision", std::uint64_t{1} << 63)),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"negative revision",
         with(intent, "contactPointMutation", with(binding, "proposedRevision", -1)), std::nullopt},
        {"binding without platform",
         with(intent, "contactPointMutation", without(binding, "platform")),
         "missing field `platform`"},
        {"scope with colour",
         with(intent, "contactPointMutation",
              with(binding, "scope", with(binding["scope"], "colour", "red"))),
         "unknown field `colour`, expected one of `kind`, `runtimeFamilyId`, "
         "`runtimeNetworkLaneId`, `contextId`"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = read_contact_intent(row.input);
        if (!row.error) {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            // An ASSERT ends the whole test, so after an unexpected success neither the remaining
            // rows nor the checks below the loop are run.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, *row.error);
        }
    }

    // Reading fills the missing lifecycle members with defaults and writing puts them out again.
    // The written object thus has all 20 members even though the input had 17, and absent
    // optionals appear as null.
    auto bare = read_contact_intent(
        without(without(without(intent, "state"), "consumedAt"), "cancelledAt"));
    ASSERT_TRUE(bare);
    const json::Value written = write_contact_intent(*bare);
    EXPECT_EQ(written["state"], "");
    EXPECT_EQ(written.size(), 20u);
    EXPECT_TRUE(written["contactPointMutation"]["currentSetDigest"].is_null());
    EXPECT_TRUE(written["contactPointMutation"]["scope"]["contextId"].is_null());

    // The text form keeps declaration order and reads back to the same intent.
    const std::string text = write_contact_intent_text(sample_intent());
    // The sorted form would begin with actorAttestation, so starting with contract shows that the
    // text is not sorted.
    EXPECT_TRUE(text.starts_with(R"({"contract":)"));
    EXPECT_EQ(*read_contact_intent_text(text), sample_intent());
    // A repeated name is refused, not resolved in favour of the first or last value. Counting from
    // 1, column 28 is the opening quote of the second value.
    EXPECT_EQ(read_contact_intent_text(R"({"contract":"a","contract":"b"})").error().message,
              "duplicate field `contract` at line 1 column 28");

    // Request and review may be null but must be present: null is accepted here, and removing
    // review is an error in the next check.
    json::Value issuance = {{"contract", issuance_contract},
                            {"request", nullptr},
                            {"intent", intent},
                            {"review", nullptr}};
    EXPECT_TRUE(read_issuance(issuance));
    EXPECT_EQ(read_issuance(without(issuance, "review")).error().message, "missing field `review`");
    // A fault deep inside the nested intent comes out with its own text and no path to the place
    // where it occurred.
    EXPECT_EQ(read_issuance(
                  with(issuance, "intent", with(intent, "audience", json::Value{{"kind", "k"}})))
                  .error()
                  .message,
              "missing field `id`");

    const ContactSigningResult result{std::string(signing_result_contract),
                                      "approved",
                                      "contact-intent-1",
                                      std::string(64, 'a'),
                                      "key",
                                      "pub",
                                      "sig"};
    EXPECT_EQ(*read_signing_result_text(write_signing_result_text(result)), result);
    // The signing result takes no additional members, so a decision time added to a valid result
    // makes the reader refuse it.
    json::Value decided = write_signing_result(result);
    decided["decidedAt"] = "2026-03-01T08:00:00Z";
    EXPECT_FALSE(read_signing_result(decided));
}

} // namespace
} // namespace corvanthel::contact_points
