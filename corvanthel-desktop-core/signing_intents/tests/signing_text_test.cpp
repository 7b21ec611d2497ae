/*
 * Pins the canonical text that an intent's signature covers: a fixed order of key=value lines,
 * with each value in unpadded URL-safe base64. The tests take an intent from the fixture, change
 * some fields and compare the whole text, single lines, the line count or the hash. A plain intent
 * gives 21 lines; the contact-point binding adds 11 after them and the protected-profile binding
 * another 7. A change to one byte of this text changes the hash and stops earlier signatures from
 * verifying.
 */
#include "corvanthel/signing_intents/signing_text.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "corvanthel/foundation/encoding.hpp"
#include "intent_fixture.hpp"

namespace corvanthel {
namespace {

// Encodes the value the way the text under test does, so line("contactPoint.currentRevision", "0")
// gives "contactPoint.currentRevision=MA" and a newline.
std::string line(std::string_view key, std::string_view value) {
    return std::string(key) + "=" +
           encoding::base64_encode(value, encoding::Base64Alphabet::UrlSafe,
                                   encoding::Padding::Unpadded) +
           "\n";
}

// Base64 output holds no newline, so a value cannot add a line of its own and this count equals
// the number of fields written.
std::size_t count_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(CanonicalSigningText, ReproducesTheWorkedExampleByteForByte) {
    // Written out by hand, not built with line(), so an error shared by the helper and the code
    // cannot hide. The payload hash value encodes the 64 hex characters as text, not the 32 bytes
    // they stand for, and a true approval flag is the text "1", hence MQ.
    const std::string expected =
        "contract=ZXhhbXBsZS5zaWduaW5nLWludGVudC52MQ\n"
        "intentId=aW50ZW50LTAwMDE\n"
        "actorHubId=aHViLTE\n"
        "actorRegistrationRef=cmVnLTE\n"
        "requestedKeyRef=a2V5LTE\n"
        "requestedKeyClass=ZGV2aWNlX21hbmFnZXI\n"
        "operationKind=c2FtcGxlX29wZXJhdGlvbg\n"
        "audience.kind=YWN0b3JfaHVi\n"
        "audience.id=aHViLTE\n"
        "networkContext.chainNetworkId=Y2hhaW4tMQ\n"
        "networkContext.runtimeFamilyId=ZmFtaWx5LTE\n"
        "networkContext.runtimeNetworkLaneId=bGFuZS0x\n"
        "payloadHash.algorithm=c2hhMjU2\n"
        "payloadHash.value=YmE3ODE2YmY4ZjAxY2ZlYTQxNDE0MGRlNWRhZTIyMjNiMDAzNjFhMzk2MTc3YTljYjQxMGZm"
        "NjFmMjAwMTVhZA\n"
        "humanSummary.title=QXBwcm92ZQ\n"
        "humanSummary.effect=U2lnbnMgYSBzYW1wbGU\n"
        "humanSummary.risk=aGlnaA\n"
        "requiresInteractiveApproval=MQ\n"
        "nonce=MDEyMzQ1Njc4OWFiY2RlZg\n"
        "createdAt=MjAyNS0wMS0wMVQwMDowMDowMFo\n"
        "expiresAt=MjAyNS0wMS0wMVQwMDowNTowMFo\n";
    const LantroveSigningIntent intent = test::example_intent();
    EXPECT_EQ(canonical_signing_data(intent), expected);
    EXPECT_EQ(expected.size(), 759u);
    EXPECT_EQ(intent_hash(intent),
              "e3733be0ebcd36e01a96d3354c32a3a3350a1e0bc3e6a7d706a404fe16fc7b9a");
}

TEST(CanonicalSigningText, RendersEachValueFromItsExactBytes) {
    const struct {
        const char* name;
        // The generic lambdas capture nothing, so they convert to this plain function pointer,
        // which also fixes the type of their auto parameter.
        void (*change)(LantroveSigningIntent&);
        // The full expected line with its newline. The effect case holds the bytes c3 a9 3f 3e,
        // which encode to w6k_Pg and so show the URL-safe "_" where standard base64 has "/".
        std::string line;
    } cases[] = {
        {"approval false", [](auto& i) { i.requires_interactive_approval = false; },
         "requiresInteractiveApproval=MA\n"},
        {"empty nonce", [](auto& i) { i.nonce.clear(); }, "nonce=\n"},
        {"three bytes", [](auto& i) { i.human_summary.title = "abc"; },
         "humanSummary.title=YWJj\n"},
        {"two bytes, no padding", [](auto& i) { i.human_summary.title = "ab"; },
         "humanSummary.title=YWI\n"},
        {"non-ASCII from UTF-8", [](auto& i) { i.human_summary.effect = "\xc3\xa9?>"; },
         "humanSummary.effect=w6k_Pg\n"},
        {"time as stored", [](auto& i) { i.created_at = "2025-01-01T10:00:00+02:00"; },
         line("createdAt", "2025-01-01T10:00:00+02:00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LantroveSigningIntent intent = test::example_intent();
        c.change(intent);
        const std::string text = canonical_signing_data(intent);
        // The newline in front ties the match to the start of a line, so a longer key with the
        // same ending cannot satisfy it. The first line, contract, has none before it and could
        // not be checked this way.
        EXPECT_NE(text.find("\n" + c.line), std::string::npos) << text;
        // An empty value keeps its line: clearing the nonce still leaves 21.
        EXPECT_EQ(count_lines(text), 21u);
    }
}

TEST(CanonicalSigningText, IgnoresWhatTheHubMayChangeAndHowTheJsonArrived) {
    const LantroveSigningIntent base = test::example_intent();
    LantroveSigningIntent changed = base;
    // These four fields change after signing or hold the signature itself, so the hash must stay
    // the same whatever they contain.
    changed.actor_attestation = {"other", "other-key", "c2ln"};
    changed.state = "consumed";
    changed.consumed_at = "2025-01-01T00:01:00Z";
    changed.cancelled_at = "x";
    EXPECT_EQ(intent_hash(changed), intent_hash(base));

    // The same record as text with other member order and spacing.
    const json::Value value = test::example_intent_value();
    std::string reordered = "{\n";
    // Walks the members backwards and indents nested values, so the text differs from the usual
    // form in both order and spacing.
    for (auto it = value.rbegin(); it != value.rend(); ++it) {
        // The opening brace and newline are two bytes, so a longer string means a member is
        // already there and needs a separator.
        if (reordered.size() > 2) {
            reordered += " ,\n ";
        }
        reordered += "\"" + it.key() + "\" : " + it.value().dump(2);
    }
    reordered += "}";
    auto read = read_signing_intent_text(reordered);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(canonical_signing_data(*read), canonical_signing_data(base));
}

TEST(CanonicalSigningText, AppendsTheContactPointBlock) {
    test::AttestedIntentFixture fixture;
    LantroveSigningIntent intent = test::contact_point_intent(fixture);
    const std::string plain = canonical_signing_data(fixture.intent);

    // The scope is compact JSON with its names in alphabetical order, and an absent context id is
    // written as null. This whole text then becomes the value of one line.
    const std::string scope = canonical_scope_text(intent.contact_point_mutation->scope);
    EXPECT_EQ(
        scope,
        R"({"contextId":null,"kind":"public","runtimeFamilyId":"family-1","runtimeNetworkLaneId":"lane-1"})");
    EXPECT_EQ(scope.size(), 95u);

    auto& binding = *intent.contact_point_mutation;
    // A negative and a zero revision show that both are written as plain decimal text, and that
    // zero is not taken for absent.
    binding.proposed_revision = -3;
    binding.current_revision = 0;
    const std::string text = canonical_signing_data(intent);
    EXPECT_EQ(count_lines(text), 32u);
    // Runs to the end of the text, so the comparison below also proves that nothing follows the
    // block.
    const std::string block = text.substr(text.find("contactPoint.operation="));
    EXPECT_EQ(
        block,
        line("contactPoint.operation", "enroll") + line("contactPoint.principalId", "principal-1") +
            line("contactPoint.subjectId", "subject-1") + line("contactPoint.scope", scope) +
            line("contactPoint.controllerPublicKey", binding.controller_public_key) +
            line("contactPoint.proposedSetDigest", binding.proposed_set_digest) +
            line("contactPoint.proposedRevision", "-3") + "contactPoint.currentSetDigest=\n" +
            line("contactPoint.currentRevision", "0") + line("contactPoint.platform", "linux") +
            line("contactPoint.requestDigest", binding.request_digest));
    // Apart from the operation kind, the lines before the block must equal those of the intent
    // without a binding.
    EXPECT_EQ(text.substr(0, text.size() - block.size()),
              plain.substr(0, plain.find("operationKind=")) +
                  line("operationKind", "contact_point_mutation") +
                  plain.substr(plain.find("audience.kind=")));

    // An empty current digest is written like an absent one; an empty context id is not null.
    LantroveSigningIntent empty_digest = intent;
    empty_digest.contact_point_mutation->current_set_digest = "";
    EXPECT_EQ(canonical_signing_data(empty_digest), text);
    LantroveSigningIntent empty_context = intent;
    empty_context.contact_point_mutation->scope.context_id = "";
    EXPECT_NE(canonical_signing_data(empty_context), text);
    // Quotes, backslashes and control characters are escaped, while the slash and the UTF-8 bytes
    // stay as they are. The expected text is in three pieces because a raw literal would not turn
    // \xc3\xa9 into bytes.
    EXPECT_EQ(canonical_scope_text({"a\"b\\\x01/", "f", "l", "\xc3\xa9"}),
              R"({"contextId":")"
              "\xc3\xa9"
              R"(","kind":"a\"b\\\u0001/","runtimeFamilyId":"f","runtimeNetworkLaneId":"l"})");
}

TEST(CanonicalSigningText, WritesBothBindingBlocksInOrder) {
    test::AttestedIntentFixture fixture;
    LantroveSigningIntent intent = test::contact_point_intent(fixture);
    intent.protected_profile_enrollment =
        ProtectedProfileEnrollmentIntentBinding{"e", "p", "m", "d1", "d2", "k", "{\"c\":1}"};
    const std::string text = canonical_signing_data(intent);
    EXPECT_EQ(count_lines(text), 39u);
    EXPECT_LT(text.find("contactPoint.requestDigest="),
              text.find("protectedProfileEnrollment.enrollmentId="));
    // The consent JSON is the last line of the text, and its quotes and braces need no escaping
    // because the value is base64.
    EXPECT_TRUE(text.ends_with(line("protectedProfileEnrollment.controllerPublicKey", "k") +
                               line("protectedProfileEnrollment.consent", "{\"c\":1}")));
}

} // namespace
} // namespace corvanthel
