/*
 * Pins how the presence records are read, written, hashed and judged. Sample texts and values at
 * the top feed all the tests, which run them through the readers and compare the results with
 * exact bytes, error texts and digests. The samples depend on each other and on the expectations:
 * a changed member or value in one of them can break shape, writer and digest tests at once. Later
 * tests cover the verdict on an outcome record and a receipt's way through a commit request.
 */
#include "corvanthel/host_presence/presence_records.hpp"

#include "record_cases.hpp"

#include <gtest/gtest.h>

namespace corvanthel {
namespace {

using json::Value;

// Unwraps the result at once, so it is only for sample text that is valid JSON.
Value parse(std::string_view text) {
    return json::parse(text).value();
}

// The members stand in the order the writer must produce, since the writer test compares its
// output with this text byte for byte. The key contains a slash, which also shows that the writer
// leaves slashes unescaped.
const std::string host_key_text =
    R"({"algorithm":"P-256","custodyClass":"lantrove_vault","publicKey":"p256:x963:BAAA/+=","userPresenceRequired":true})";

// The digest test pins a hash of this record, so a changed value here needs a new expected digest
// there. The shape test also takes the declaration order of the members from this text.
const std::string evidence_text =
    R"({"contract":"corvanthel.desktop.lantrove-host-presence-key-policy-evidence.v1",)"
    R"("assuranceScope":"locally_verified_by_account_service","platform":"macos",)"
    R"("applicationId":"com.tessiverde.desktop.corvanthel","appInstanceId":"desktop-instance-aaaa",)"
    R"("challengeRef":"phpc_000000000000000000000000000000000000000000000000",)"
    R"("challengeSha256":"sha256:x","installationPublicKeySha256":"sha256:y",)"
    R"("presencePublicKeySha256":"sha256:z","custodyMechanism":"macos_keychain_access_control_p256",)"
    R"("userPresenceMechanism":"macos_local_authentication_per_use"})";

// Serves three purposes: its member order feeds the shape test, the writer must reproduce its
// exact bytes, and its values appear line by line in the expected proof text.
const std::string enrollment_text =
    R"({"algorithm":"P-256","contractFamily":"vidudovu-lantrove-host-presence-key",)"
    R"("contractVersion":"1","custodyClass":"desktop_local_account_service",)"
    R"("provider":"desktop_local_account_service","publicKey":"p256:x963:QUJD",)"
    R"("viduDovuenticationRequired":true})";

// Returns a fresh assertion with all 15 members on each call, so a test can alter or erase members
// without touching the others. The signature is far too short for a real one, yet the record
// reads, because reading checks the shape and not the cryptography.
Value assertion_value() {
    Value a = Value::object();
    a["contract"] = std::string(presence_assertion_contract);
    a["activationIntent"] = "activate_exact_principal_first_native_host";
    a["actorRealm"] = "realm";
    a["actorRegistrationId"] = "reg";
    a["appInstanceId"] = "inst";
    a["applicationId"] = "app";
    a["expiresAt"] = "2026-12-14T10:02:00Z";
    a["hostKey"] = parse(host_key_text);
    a["issuedAt"] = "2026-12-14T10:00:00Z";
    a["platform"] = "macos";
    a["presenceNonce"] = "presence_nonce_" + std::string(64, '0');
    a["principalId"] = "principal";
    a["proof"] = parse(R"({"algorithm":"ES256","publicKey":"p256:x963:Zm9v","signature":"c2ln"})");
    a["requestBodySha256"] = "sha256:" + std::string(64, '1');
    a["userPresenceEvidence"] = parse(R"({"evidenceDigest":"sha256:e","provider":"p"})");
    return a;
}

// Nests the enrollment and evidence samples, so reading a preparation also runs the readers of
// those records.
Value preparation_value() {
    Value p = Value::object();
    p["contract"] = std::string(presence_preparation_contract);
    p["challengeId"] = "phpct1.a.b";
    p["enrollment"] = parse(enrollment_text);
    p["policyEvidence"] = parse(evidence_text);
    p["presenceKeyProof"] = parse(R"({"algorithm":"ES256","signature":"c2ln"})");
    return p;
}

// Wraps the reader for one record type in a callable, because a function template cannot itself be
// passed as an argument.
template <class T> auto reader() {
    return [](const Value& v) { return read_presence_record<T>(v); };
}

// Lists the member names in the order they have in the text. This needs the ordered parse, because
// a plain Value gives its members back in byte order.
std::vector<std::string> keys_of(const std::string& text) {
    std::vector<std::string> keys;
    auto ordered = json::parse_ordered(text).value();
    for (auto it = ordered.begin(); it != ordered.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

TEST(PresenceRecords, EveryReaderFollowsTheStrictShapeRules) {
    const std::string assertion = assertion_value().dump();
    // The order is written out by hand because this text comes from dumping a Value, which sorts
    // the names. The record declares contract first, while the dump starts with activationIntent.
    std::vector<std::string> assertion_order = {
        "contract",      "activationIntent",  "actorRealm",          "actorRegistrationId",
        "appInstanceId", "applicationId",     "expiresAt",           "hostKey",
        "issuedAt",      "platform",          "presenceNonce",       "principalId",
        "proof",         "requestBodySha256", "userPresenceEvidence"};
    const std::string preparation = preparation_value().dump();
    // Built around the enrollment sample, so the text keeps declaration order and keys_of can be
    // used on it.
    const std::string descriptor = R"({"contract":"c","enrollment":)" + enrollment_text +
                                   R"(,"custodyMechanism":"m","userPresenceMechanism":"u"})";

    auto shape = [](std::string type, const std::string& text, std::vector<std::string> order) {
        // The size is taken before the vector is moved. Calling order.size() among the arguments
        // could read a vector already emptied, since their evaluation order is not fixed.
        const std::size_t n = order.size();
        return test::RecordShape(std::move(type), parse(text), std::move(order), n);
    };
    test::expect_read_cases(reader<FirstNativeLantroveHostKey>(),
                            test::shape_cases(shape("FirstNativeLantroveHostKey", host_key_text,
                                                    keys_of(host_key_text))));
    test::expect_read_cases(reader<FirstNativeLantroveHostUserPresenceAssertion>(),
                            test::shape_cases(shape("FirstNativeLantroveHostUserPresenceAssertion",
                                                    assertion, assertion_order)));
    test::expect_read_cases(reader<LantroveHostPresenceKeyEnrollment>(),
                            test::shape_cases(shape("LantroveHostPresenceKeyEnrollment",
                                                    enrollment_text, keys_of(enrollment_text))));
    test::expect_read_cases(reader<DesktopLantroveHostPresencePolicyEvidence>(),
                            test::shape_cases(shape("DesktopLantroveHostPresencePolicyEvidence",
                                                    evidence_text, keys_of(evidence_text))));
    test::expect_read_cases(reader<LantroveHostPresenceEnrollmentDescriptor>(),
                            test::shape_cases(shape("LantroveHostPresenceEnrollmentDescriptor",
                                                    descriptor, keys_of(descriptor))));
    // Like the assertion, this text comes from a sorted dump that would put challengeId first, so
    // the declared order is given by hand.
    test::expect_read_cases(
        reader<LantroveHostPresenceEnrollmentPreparation>(),
        test::shape_cases(shape(
            "LantroveHostPresenceEnrollmentPreparation", preparation,
            {"contract", "challengeId", "enrollment", "policyEvidence", "presenceKeyProof"})));
}

TEST(PresenceRecords, TextReadingSeesOrderRepeatsAndNesting) {
    // The reference result. Each case below that should succeed must read to a record equal to
    // this one.
    const auto in_order = read_presence_record_text<FirstNativeLantroveHostKey>(host_key_text);
    ASSERT_TRUE(in_order);
    struct Case {
        std::string name;
        std::string text;
        std::string error; // empty: reads to the same host key as `host_key_text`
    };
    // An object may list its members in any order, while an array must give them in declaration
    // order and in full. The repeated member carries the same value twice, which shows that
    // repetition alone is refused, not only a conflict. The string "true" is not taken for a
    // boolean.
    const Case cases[] = {
        {"shuffled",
         R"({"userPresenceRequired":true,"publicKey":"p256:x963:BAAA/+=","algorithm":"P-256","custodyClass":"lantrove_vault"})",
         ""},
        {"array", R"(["P-256","lantrove_vault","p256:x963:BAAA/+=",true])", ""},
        {"repeated with the same value",
         R"({"algorithm":"P-256","algorithm":"P-256","custodyClass":"lantrove_vault","publicKey":"p256:x963:BAAA/+=","userPresenceRequired":true})",
         "duplicate field `algorithm`"},
        {"extra member",
         R"({"algorithm":"P-256","custodyClass":"lantrove_vault","publicKey":"k","userPresenceRequired":true,"label":"x"})",
         "unknown field `label`, expected one of `algorithm`, `custodyClass`, `publicKey`, "
         "`userPresenceRequired`"},
        {"presence as a string",
         R"({"algorithm":"P-256","custodyClass":"lantrove_vault","publicKey":"k","userPresenceRequired":"true"})",
         "invalid type"},
        {"short array", R"(["P-256","lantrove_vault","k"])",
         "invalid length 3, expected struct FirstNativeLantroveHostKey with 4 elements"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_presence_record_text<FirstNativeLantroveHostKey>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, *in_order);
        } else {
            ASSERT_FALSE(read);
            // Matches part of the message only, so a case can name just the words that matter,
            // such as "invalid type".
            EXPECT_NE(read.error().message.find(c.error), std::string::npos)
                << read.error().message;
        }
    }

    // A host key in array form inside an object-form assertion, and the first
    // missing member named in declaration order.
    Value nested = assertion_value();
    // The last element is false where the sample has true, so the check below proves that the
    // value came from the array.
    nested["hostKey"] = parse(R"(["P-256","lantrove_vault","p256:x963:BAAA/+=",false])");
    auto assertion = read_presence_record<FirstNativeLantroveHostUserPresenceAssertion>(nested);
    ASSERT_TRUE(assertion);
    EXPECT_FALSE(assertion->host_key.user_presence_required);
    // Two members are removed, the third and the thirteenth in declaration order. The error names
    // only actorRealm, the earlier one.
    Value missing = assertion_value();
    missing.erase("actorRealm");
    missing.erase("proof");
    EXPECT_EQ(
        read_presence_record<FirstNativeLantroveHostUserPresenceAssertion>(missing).error().message,
        "missing field `actorRealm`");
    // Two members: the unknown-member error lists both with "or".
    EXPECT_EQ(read_presence_record<LantroveHostPresenceEnrollmentProof>(
                  parse(R"({"algorithm":"ES256","signature":"s","Signature":"s"})"))
                  .error()
                  .message,
              "unknown field `Signature`, expected `algorithm` or `signature`");
}

TEST(PresenceRecords, WritersGiveTheExactCompactBytes) {
    // Reads and writes the same text. Equal bytes show that member order, spacing and escaping all
    // survive the round trip.
    auto host_key = read_presence_record_text<FirstNativeLantroveHostKey>(host_key_text);
    ASSERT_TRUE(host_key);
    EXPECT_EQ(write_presence_record(*host_key), host_key_text);

    auto enrollment = read_presence_record_text<LantroveHostPresenceKeyEnrollment>(enrollment_text);
    ASSERT_TRUE(enrollment);
    EXPECT_EQ(write_presence_record(*enrollment), enrollment_text);

    // A default record still writes all eleven members, each as an empty string. Leaving empty
    // ones out would change the bytes that the digest covers.
    EXPECT_EQ(write_presence_record(DesktopLantroveHostPresencePolicyEvidence{}),
              R"({"contract":"","assuranceScope":"","platform":"","applicationId":"",)"
              R"("appInstanceId":"","challengeRef":"","challengeSha256":"",)"
              R"("installationPublicKeySha256":"","presencePublicKeySha256":"",)"
              R"("custodyMechanism":"","userPresenceMechanism":""})");

    // Only the quote, the backslash and control characters are escaped.
    FirstNativeLantroveHostUserPresenceEvidence odd{"a\"b\\c/d\x01\n\t", "\xc3\xa9"};
    EXPECT_EQ(write_presence_record(odd),
              "{\"evidenceDigest\":\"a\\\"b\\\\c/d\\u0001\\n\\t\",\"provider\":\"\xc3\xa9\"}");

    // Written into a value, the assertion's members come out in byte order.
    auto assertion =
        read_presence_record<FirstNativeLantroveHostUserPresenceAssertion>(assertion_value());
    ASSERT_TRUE(assertion);
    const Value as_value = presence_record_value(*assertion);
    EXPECT_EQ(as_value, assertion_value());
    // The equality above does not prove the written order, but this prefix does: activationIntent
    // comes out first, although the record declares contract first.
    EXPECT_TRUE(json::write_compact(as_value).value().starts_with(
        R"({"activationIntent":"activate_exact_principal_first_native_host","actorRealm":)"));
}

TEST(PresenceRecords, DigestsAndTheProofTextCoverTheWrittenBytes) {
    auto evidence =
        read_presence_record_text<DesktopLantroveHostPresencePolicyEvidence>(evidence_text);
    ASSERT_TRUE(evidence);
    // The digest is fixed so that a change in member order, spacing or escaping shows up here,
    // even when reader and writer still agree with each other.
    EXPECT_EQ(policy_evidence_digest(*evidence),
              "sha256:5b670a7dd27e6d3a2fae6d0ce2f0ef7154d49dfa1a6f2be9ddbf3199e7f8dde9");
    // A default record is hashed like any other. The function has no special result for empty
    // input.
    EXPECT_EQ(policy_evidence_digest({}),
              "sha256:f1a1671afc2e534d8077023f4aecb2a75da625f84afd7cb776b738e238719d32");
    // Only the case of one letter differs, "x" against "X", and that must be enough to change the
    // digest.
    auto changed = *evidence;
    changed.challenge_sha256 = "sha256:X";
    EXPECT_NE(policy_evidence_digest(changed), policy_evidence_digest(*evidence));

    auto enrollment = read_presence_record_text<LantroveHostPresenceKeyEnrollment>(enrollment_text);
    ASSERT_TRUE(enrollment);
    // The expected text has one item per line: a fixed heading, the three given strings, the seven
    // enrollment members in declaration order, and the evidence digest. The boolean is written as
    // a word, and the last line ends with a newline too. Signer and verifier must build the same
    // bytes, so nothing here may be reordered or trimmed.
    EXPECT_EQ(presence_enrollment_proof_text("id", "ref", "chal", *enrollment, "sha256:d"),
              "corvanthel.lantrove-host-presence-key-enrollment-proof.v1\nid\nref\nchal\nP-256\n"
              "vidudovu-lantrove-host-presence-key\n1\ndesktop_local_account_service\n"
              "desktop_local_account_service\np256:x963:QUJD\ntrue\nsha256:d\n");
    auto without = *enrollment;
    // The flag is part of the proof text, so a proof made for true does not fit an enrollment with
    // false. The search includes both newlines to match a whole line.
    without.vidu_dovuentication_required = false;
    EXPECT_NE(without, *enrollment);
    EXPECT_NE(
        presence_enrollment_proof_text("id", "ref", "chal", without, "sha256:d").find("\nfalse\n"),
        std::string::npos);
}

TEST(PresenceRecords, OutcomeTable) {
    const std::string unexpected = "desktop account service returned an unexpected response";
    const std::string unavailable = "first native Lantrove host user presence is unavailable: ";
    const Value assertion = assertion_value();
    // The pointer tells three cases apart: nullptr leaves the assertion out, a pointer to
    // null_value writes a JSON null, and a pointer to the sample writes the real record.
    auto outcome = [&](std::string state, std::string code, const Value* with_assertion,
                       std::string contract = std::string(presence_outcome_contract)) {
        Value o = Value::object();
        o["contract"] = contract;
        o["state"] = state;
        o["code"] = code;
        if (with_assertion) {
            o["assertion"] = *with_assertion;
        }
        return o;
    };
    const Value null_value = nullptr;
    struct Case {
        Value outcome;
        std::string error; // empty: the assertion comes back
    };
    // An "asserted" outcome needs the fixed code and a real assertion, so a null counts as
    // missing. An "unavailable" outcome needs the opposite, where both null and absence are
    // accepted. Its code goes into the error text and is therefore restricted: 128 characters
    // pass, 129 do not, and an empty code, capitals, hyphens and spaces are refused.
    const Case cases[] = {
        {outcome("asserted", std::string(presence_asserted_code), &assertion), ""},
        {outcome("asserted", std::string(presence_asserted_code), nullptr), unexpected},
        {outcome("asserted", std::string(presence_asserted_code), &null_value), unexpected},
        {outcome("asserted", "other", &assertion), unexpected},
        {outcome("unavailable", "lantrove_host_presence_cancelled", nullptr),
         unavailable + "lantrove_host_presence_cancelled"},
        {outcome("unavailable", "lantrove_host_presence_cancelled", &null_value),
         unavailable + "lantrove_host_presence_cancelled"},
        {outcome("unavailable", "lantrove_host_presence_cancelled", &assertion), unexpected},
        {outcome("unavailable", "", nullptr), unexpected},
        {outcome("unavailable", std::string(129, 'a'), nullptr), unexpected},
        {outcome("unavailable", std::string(128, 'a'), nullptr),
         unavailable + std::string(128, 'a')},
        {outcome("unavailable", "Upper", nullptr), unexpected},
        {outcome("unavailable", "with-hyphen", nullptr), unexpected},
        {outcome("unavailable", "with space", nullptr), unexpected},
        {outcome("asserted", std::string(presence_asserted_code), &assertion,
                 "corvanthel.desktop.first-native-lantrove-host-presence-outcome.v2"),
         unexpected},
        {outcome("pending", "x", nullptr), unexpected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome.dump());
        auto read = read_presence_record<PresenceOutcome>(c.outcome);
        // Every case must read without error, even one with a wrong contract or state. Those are
        // refused by presence_outcome_assertion, not by the reader.
        ASSERT_TRUE(read) << read.error().message;
        auto result = presence_outcome_assertion(std::move(*read));
        if (c.error.empty()) {
            ASSERT_TRUE(result);
            // Comparing the whole value shows that the assertion comes back complete, nested
            // records included.
            EXPECT_EQ(presence_record_value(*result), assertion);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().to_string(), c.error);
        }
    }
    // Reading fails before any verdict: a fifth member, or no code.
    Value fifth = outcome("unavailable", "x", nullptr);
    // The refusal comes from the unknown name. The assertion is left out, so this value holds four
    // members in all.
    fifth["note"] = "n";
    EXPECT_FALSE(read_presence_record<PresenceOutcome>(fifth));
    Value no_code = outcome("asserted", "", &assertion);
    // The member is erased, not left blank. The table above shows that an empty code reads and
    // fails only at the verdict, whereas a missing one already stops the reader.
    no_code.erase("code");
    EXPECT_EQ(read_presence_record<PresenceOutcome>(no_code).error().message,
              "missing field `code`");
}

TEST(PresenceRecords, ReceiptKeepsItsTypesThroughACommitRequest) {
    // Mixes strings, booleans and a version written as the string "1", so that a conversion
    // between types on the way would show.
    const Value receipt = parse(
        R"({"contractFamily":"vidudovu-lantrove-host-presence-key-enrollment-receipt",)"
        R"("contractVersion":"1","enrollmentRef":"phpe_1","provider":"desktop_local_account_service",)"
        R"("assuranceClass":"desktop_account_service_local_user_presence","publicKeyDigest":"sha256:d",)"
        R"("verifiedAt":"2026-12-14T10:00:00Z","state":"enrolled","idempotent":false,)"
        R"("sessionRefreshRequired":true,"authorityKeyId":"k","authoritySignature":"s"})");
    auto read = presence_enrollment_receipt_record().read(receipt);
    ASSERT_TRUE(read);
    LantroveHostPresenceEnrollmentCommitRequest commit;
    commit.receipt = *read;
    // The whole request is encoded and only the receipt compared, because the other members are at
    // their defaults. Equality means that "1" is still a string and false still a boolean.
    EXPECT_EQ(json::to_value(encode_json(commit))["receipt"], receipt);

    // The number 1 is not accepted in place of the string "1". Converting it would write a receipt
    // that differs from the one its authority signed.
    EXPECT_FALSE(
        presence_enrollment_receipt_record().read(test::with(receipt, "contractVersion", 1)));
    // The value of idempotent in the sample is false, but leaving the member out is an error and
    // is not read as false.
    EXPECT_FALSE(presence_enrollment_receipt_record().read(test::without(receipt, "idempotent")));
}

} // namespace
} // namespace corvanthel
