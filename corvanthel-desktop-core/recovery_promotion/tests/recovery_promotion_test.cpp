/*
 * Checks the takeover promotion from its canonical text up to the hub's result. The free tests fix
 * the forms the rest builds on: sorted integer JSON, digests over a domain line and data,
 * identifiers and two signature encodings. TakeoverIntentTest parses an answer into a review,
 * approves it with a software signer, keeps the approval in a store in memory, loads it as a
 * retry, and clears or drops it. A result is then held against such a retry. Store content and
 * signature count carry over from step to step within a test, so the order of its calls matters.
 */
#include "corvanthel/recovery_promotion/recovery_promotion.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "hub_recovery_promotion.hpp"
#include "linked_session_fixture.hpp"

namespace corvanthel::recovery_promotion {
namespace {

using testing::SoftwareRecoveryHostSigner;

// The cases change a value tree, while the parser wants the hub's text, so this is the step
// between the two.
std::string compact(const json::Value& value) {
    return json::write_compact(value).value();
}

// A refusal for the wrong reason would otherwise pass unnoticed: a missing entry and a declined
// signature have kinds of their own.
bool is_contract_error(const DesktopCoreError& error) {
    return error.kind() == DesktopCoreError::Kind::InvalidRuntimeContract;
}

// ---- canonical text and forms ----------------------------------------------------

TEST(RecoveryCanonicalJson, WritesSortedCompactIntegerText) {
    struct Case {
        std::string input;
        std::string canonical;
    };
    // Members are sorted by their bytes: B (0x42) comes before a (0x61), and the two-byte é,
    // starting with 0xc3, comes after z (0x7a). Arrays keep their order. The control character
    // stays escaped, while the slash and é are written as they are. Both ends of the signed 64-bit
    // range are covered.
    const std::vector<Case> cases{
        {R"({"b":1,"a":[3,{"d":true,"c":null}]})", R"({"a":[3,{"c":null,"d":true}],"b":1})"},
        {"{}", "{}"},
        {"[]", "[]"},
        {R"("text")", R"("text")"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775807", "9223372036854775807"},
        {R"({"a":1,"B":2})", R"({"B":2,"a":1})"},
        {"{\"\xc3\xa9\":1,\"z\":2}", "{\"z\":2,\"\xc3\xa9\":1}"},
        {"\"\\u0001/\xc3\xa9\"", "\"\\u0001/\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        // value() on the parsed input throws if the row itself is not valid JSON, so a bad row
        // does not pass for a result of canonical_value.
        auto text = canonical_value(json::parse(c.input).value());
        ASSERT_TRUE(text) << c.input;
        EXPECT_EQ(*text, c.canonical) << c.input;
    }
}

TEST(RecoveryCanonicalJson, RefusesEveryNonIntegerNumber) {
    // 1.0 and 1e3 are whole numbers but not written as integers. 9223372036854775808 is one above
    // the largest signed 64-bit value. The nested row shows that the check goes down through
    // arrays and objects, not just over the top value.
    for (const char* input : {"1.0", "1e3", "18446744073709551615", "[1,[2,{\"a\":[0.5]}]]",
                              "9223372036854775808", "-0"}) {
        auto text = canonical_value(json::parse(input).value());
        ASSERT_FALSE(text) << input;
        EXPECT_TRUE(is_contract_error(text.error()));
    }
}

TEST(RecoveryDigests, DigestReferenceCoversDomainLineAndData) {
    // Even with no data the line feed after the domain is hashed. It marks where the domain ends,
    // so that "dom" with "data" gives another input than "domdata" with nothing.
    EXPECT_EQ(digest_ref("d", ""),
              "sha256:" + encoding::hex_encode_lower(crypto::sha256(std::string_view("d\n"))));
    EXPECT_EQ(digest_ref("dom", "data"), "sha256:" + encoding::hex_encode_lower(crypto::sha256(
                                                         std::string_view("dom\ndata"))));
    // A reference is 71 characters long: seven for the prefix and 64 hex digits.
    const std::string good = digest_ref("d", "x");
    EXPECT_TRUE(hash_ref(good));
    // The rows are one digit short, one too long, with an upper-case prefix, with an upper-case
    // last digit, with a wrong first character at the right length, and empty.
    for (const std::string& bad : {good.substr(0, 70), good + "0", "SHA256:" + good.substr(7),
                                   good.substr(0, 70) + "A", " " + good.substr(1), std::string()}) {
        EXPECT_FALSE(hash_ref(bad)) << bad;
    }
}

TEST(RecoveryForms, ExactKeysIgnoreOrderAndValues) {
    // The members come in another order than the list, and one of them is null. A null still
    // counts as present, so its type has to be checked by whoever reads the value.
    EXPECT_TRUE(require_exact_keys(json::parse(R"({"b":[],"a":null})").value(), {"a", "b"}));
    // One member missing, one too many, and three values that are not objects. The array holds the
    // right names as elements, which does not make them keys.
    for (const char* bad :
         {R"({"a":1})", R"({"a":1,"b":2,"c":3})", R"(["a","b"])", R"("a")", "null"}) {
        EXPECT_FALSE(require_exact_keys(json::parse(bad).value(), {"a", "b"})) << bad;
    }
}

TEST(RecoveryForms, IdentifierRule) {
    // 128 bytes is the longest identifier, so one more x has to fail below. A single dot and two
    // dots pass this rule, which is why the path test that follows has to refuse them itself.
    const std::string longest(128, 'x');
    for (const std::string& good : {std::string("a"), std::string("A-1.b:c_d"), longest,
                                    std::string("."), std::string("..")}) {
        EXPECT_TRUE(recovery_identifier(good)) << good;
    }
    // The last row is short and made of letters, but é is outside ASCII and is refused.
    for (const std::string& bad : {std::string(), longest + "x", std::string("a b"),
                                   std::string("a/b"), std::string("caf\xc3\xa9")}) {
        EXPECT_FALSE(recovery_identifier(bad)) << bad;
    }
}

TEST(RecoveryForms, ApprovalPathRefusesIdsThatJoiningWouldFold) {
    // The intent id becomes one segment of the path, with the action behind it.
    EXPECT_EQ(intent_approval_path("intent-1", "authorize-takeover"),
              "/actor/desktop/lantrove/signing-intents/intent-1/authorize-takeover");
    // Joining would drop a "." or an empty segment, and ".." would take signing-intents away, so
    // the request would go to another path. An id with a slash would add a segment.
    for (const char* folded : {".", "..", "", "a/b"}) {
        EXPECT_FALSE(intent_approval_path(folded, "authorize-takeover")) << folded;
    }
}

// DER of two integers given as their content bytes, exactly as written.
std::vector<std::uint8_t> der_of(std::vector<std::uint8_t> r, std::vector<std::uint8_t> s) {
    // The content bytes are taken as given, without adding or removing a leading zero, so that the
    // tests can build wrong integers too. Lengths are written as a single byte, which holds for
    // bodies under 128 bytes. Two integers of 32 bytes give a body of 68 and 70 bytes in all.
    std::vector<std::uint8_t> body{0x02, static_cast<std::uint8_t>(r.size())};
    body.insert(body.end(), r.begin(), r.end());
    body.push_back(0x02);
    body.push_back(static_cast<std::uint8_t>(s.size()));
    body.insert(body.end(), s.begin(), s.end());
    std::vector<std::uint8_t> out{0x30, static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(RecoveryForms, CanonicalDerSignatureText) {
    const std::vector<std::uint8_t> r(32, 0x11);
    const std::vector<std::uint8_t> order{0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84,
                                          0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
    // One below order: the last byte goes from 0x51 to 0x50. The first byte is 0xff, and DER would
    // read its top bit as a minus sign, so a zero byte has to go in front. That makes 33 content
    // bytes.
    auto high_s = order;
    high_s.back() = 0x50;
    high_s.insert(high_s.begin(), 0x00);
    // The same leading zero, but the value is order itself. The encoding is right, so the refusal
    // further down is about the range of s.
    auto with_order = order;
    with_order.insert(with_order.begin(), 0x00);
    const std::string good = encoding::base64_encode(der_of(r, r));
    // The extra byte goes behind the finished sequence, whose length byte still says 68. A reader
    // that stopped at the end of the sequence would miss it.
    auto longer = der_of(r, r);
    longer.push_back(0x00);
    // 0x11 has its top bit clear, so a zero in front is not needed. DER wants the shortest form,
    // and the same number would otherwise have two spellings.
    auto zero_led = r;
    zero_led.insert(zero_led.begin(), 0x00);
    auto url_safe = encoding::base64_encode(der_of(std::vector<std::uint8_t>(32, 0xfb), r),
                                            encoding::Base64Alphabet::UrlSafe);

    EXPECT_TRUE(canonical_der_signature(good));
    // The largest permitted s is accepted, so there is no demand that s lie in the lower half of
    // its range.
    EXPECT_TRUE(canonical_der_signature(encoding::base64_encode(der_of(r, high_s))));
    struct Case {
        const char* why;
        std::string text;
    };
    // The first two rows hold the right bytes in a wrong Base64 text. The next ones are proper
    // Base64 around a wrong structure or a number out of range: neither r nor s may be zero or
    // reach order, and one side of that is tried on each.
    const std::vector<Case> refused{
        {"no padding", encoding::base64_encode(der_of(r, r), encoding::Base64Alphabet::Standard,
                                               encoding::Padding::Unpadded)},
        {"line break", good.substr(0, 20) + "\n" + good.substr(20)},
        {"leading zero in r", encoding::base64_encode(der_of(zero_led, r))},
        {"extra byte", encoding::base64_encode(longer)},
        {"r = 0", encoding::base64_encode(der_of({0x00}, r))},
        {"s = n", encoding::base64_encode(der_of(r, with_order))},
        {"url-safe alphabet", url_safe},
        {"empty", ""},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(canonical_der_signature(c.text)) << c.why;
    }
}

TEST(RecoveryForms, HubSignatureTextsAreCheckedForFormOnly) {
    // The bytes are all the same and come from no key. That they are accepted shows that the
    // length and the encoding are checked here, not the signature.
    const std::vector<std::uint8_t> bytes(64, 0x5a);
    const std::string good = encoding::base64_encode(bytes);
    EXPECT_TRUE(canonical_ed25519_signature_form(good));
    // 64 bytes take 86 digits and two padding signs, so index 85 is the last digit, and just its
    // upper two bits belong to the data. For 0x5a that digit is g (100000). Writing r (101011)
    // keeps the upper bits, so a lenient decoder would return the same 64 bytes from a second
    // text.
    std::string trailing_bits = good;
    trailing_bits[85] = 'r'; // the last digit's unused bits set
    // One padding sign is left off 88 characters by cutting to 86 together with the other, then
    // come one byte too few, one too many, the other alphabet, and the set spare bits.
    for (const std::string& bad :
         {good.substr(0, 86), encoding::base64_encode(std::vector<std::uint8_t>(63, 1)),
          encoding::base64_encode(std::vector<std::uint8_t>(65, 1)),
          encoding::base64_encode(std::vector<std::uint8_t>(64, 0xfb),
                                  encoding::Base64Alphabet::UrlSafe),
          trailing_bits}) {
        EXPECT_FALSE(canonical_ed25519_signature_form(bad)) << bad;
    }
}

TEST(RecoveryExpectation, ReadsStrictlyAndComparesEveryByte) {
    const RecoveryPromotionExpectation e{"realm", "owner", "reg", "authority", "pk_1"};
    // The text is pinned whole, with the members in the order of the struct and not sorted.
    const std::string text = write_expectation(e).value();
    EXPECT_EQ(text, R"({"authorityRealmId":"realm","ownerPrincipalId":"owner",)"
                    R"("actorRegistrationId":"reg","recoveryAuthorityId":"authority",)"
                    R"("recoveryKeyRef":"pk_1"})");
    EXPECT_EQ(read_expectation_text(text).value(), e);
    // The closing brace is cut off to put a sixth member in before it.
    EXPECT_FALSE(read_expectation_text(text.substr(0, text.size() - 1) + R"(,"x":"y"})"));
    // The realm appears twice. Keeping the last one would leave exactly the five expected names,
    // so a duplicate has to be caught while reading and not by the key check afterwards.
    EXPECT_FALSE(
        read_expectation_text(R"({"authorityRealmId":"a","authorityRealmId":"b",)"
                              R"("ownerPrincipalId":"owner","actorRegistrationId":"reg",)"
                              R"("recoveryAuthorityId":"authority","recoveryKeyRef":"pk_1"})"));
    // Neither case nor a trailing space is ignored. The expectation decides whose takeover may be
    // approved, so nearly equal is not equal.
    auto other = e;
    other.owner_principal_id = "Owner";
    EXPECT_NE(other, e);
    other = e;
    other.recovery_key_ref += " ";
    EXPECT_NE(other, e);
}

// ---- the takeover intent ------------------------------------------------------------

class TakeoverIntentTest : public ::testing::Test {
  protected:
    // The order of these members matters: the expectation is built from the session and the
    // signer, and the authorization from expectation, evidence and time.
    DesktopLinkedSession session_ = test::valid_session();
    VerifiedApplicationIdentity identity_ = test::verified_identity();
    SoftwareRecoveryHostSigner signer_;
    RecoveryPromotionExpectation expected_{"realm-north", session_.principal_id,
                                           session_.actor_registration_id, session_.device_id,
                                           signer_.key_ref()};
    std::int64_t now_ = unix_seconds(test::test_now());
    // One member is enough here. The hub's answer is built from the authorization, which refers to
    // the evidence by digest, so the parser does not see the evidence itself.
    json::Value evidence_ = json::parse(R"({"authorityRealmId":"realm-north"})").value();
    RecoveryPromotionAuthorization authorization_ =
        testing::takeover_authorization(expected_, evidence_, now_);
    CredentialStore store_ = CredentialStore::in_memory();

    json::Value response() const {
        return testing::takeover_response(authorization_, session_.actor_registration_id);
    }
    // The answer with the authorization changed and every derived text kept in step.
    json::Value response_with(const std::function<void(RecoveryPromotionAuthorization&)>& change) {
        // The change is made on a copy, so the fixture's authorization stays valid for the next
        // row.
        auto a = authorization_;
        change(a);
        return testing::takeover_response(a, session_.actor_registration_id);
    }
    std::expected<PreparedRecoveryPromotion, DesktopCoreError>
    parse(const json::Value& value) const {
        return PreparedRecoveryPromotion::parse(compact(value), expected_, now_);
    }
    // Throws if the fixture's answer is refused, which ends a test before its approval steps could
    // mislead.
    PreparedRecoveryPromotion prepared() const { return parse(response()).value(); }
};

TEST_F(TakeoverIntentTest, ParsesTheHubsAnswerIntoTheReview) {
    auto prepared = parse(response());
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    EXPECT_EQ(prepared->intent_id, "takeover-intent-1");
    EXPECT_EQ(prepared->authorization_id, "takeover-auth-1");
    EXPECT_TRUE(prepared->signing_message.starts_with(std::string(authorization_domain) + "\n{"));
    // The phrase names the member that will write from now on, so the user types the very choice
    // being approved. It differs from the preparation's phrase for the same member.
    EXPECT_EQ(prepared->review.confirmation, "TAKE OVER AS m-2");
    EXPECT_EQ(prepared->review.failed_writer, "m-1");
    EXPECT_EQ(prepared->review.proposed_term, 8);
    // The intent id is hashed in front of the message. The same authorization under another intent
    // therefore needs a new review and a new handle.
    EXPECT_EQ(prepared->review.handle,
              digest_ref(review_domain, "takeover-intent-1\n" + prepared->signing_message));
    // The review is written in the order in which it is shown, from the handle to the
    // confirmation.
    const std::string review = json::write_compact(write_review(prepared->review)).value();
    EXPECT_TRUE(review.starts_with(R"({"handle":")"));
    EXPECT_TRUE(review.ends_with(R"("confirmation":"TAKE OVER AS m-2"})"));
}

TEST_F(TakeoverIntentTest, RefusesEachBrokenMember) {
    struct Case {
        const char* why;
        std::function<void(json::Value&)> change;
    };
    // The answer has five members and the review seven, so the rows that add one are the sixth and
    // the eighth. The review repeats values from the authorization, and a repeated value that
    // differs is refused even if it is valid in itself: 4097 bytes, or m-9 as the failed writer.
    const std::vector<Case> cases{
        {"sixth member", [](json::Value& v) { v["extra"] = 1; }},
        {"no review", [](json::Value& v) { v.erase("review"); }},
        {"other contract", [](json::Value& v) { v["contract"] = "x"; }},
        {"signature missing",
         [](json::Value& v) {
             // This row and the two after it fix the unsigned form together: the signature member
             // has to be there, has to be text, and may not be filled.
             v["intent"]["protectedFailoverTakeover"]["authorization"].erase("signature");
         }},
        {"signature not text",
         [](json::Value& v) {
             v["intent"]["protectedFailoverTakeover"]["authorization"]["signature"] = 0;
         }},
        {"signature filled",
         [](json::Value& v) {
             v["intent"]["protectedFailoverTakeover"]["authorization"]["signature"] = "c2ln";
         }},
        {"closure fifth member",
         [](json::Value& v) {
             v["intent"]["protectedFailoverTakeover"]["authorization"]["committedClosure"]["x"] = 1;
         }},
        {"message trailing line feed",
         [](json::Value& v) {
             // The approval signs this message, so it has to be the text that follows from the
             // authorization down to the last byte.
             v["signingMessage"] = v["signingMessage"].get<std::string>() + "\n";
         }},
        {"digest upper case",
         [](json::Value& v) {
             // The loop changes the prefix as well, so the first seven characters are replaced by
             // the lower-case prefix again. What remains different is the digits, and the row
             // tests those alone.
             auto d = v["authorizationDigest"].get<std::string>();
             for (auto& c : d) {
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
             v["authorizationDigest"] = "sha256:" + d.substr(7);
         }},
        {"operation kind", [](json::Value& v) { v["intent"]["operationKind"] = "other"; }},
        {"intent contract", [](json::Value& v) { v["intent"]["contract"] = 1; }},
        {"other registration",
         [](json::Value& v) { v["intent"]["actorRegistrationRef"] = "reg-2"; }},
        {"other key", [](json::Value& v) { v["intent"]["requestedKeyRef"] = "pk_desktop_other"; }},
        {"intent id with a space", [](json::Value& v) { v["intent"]["intentId"] = "a b"; }},
        {"intent id of 129 bytes",
         [](json::Value& v) { v["intent"]["intentId"] = std::string(129, 'i'); }},
        {"intent id ..", [](json::Value& v) { v["intent"]["intentId"] = ".."; }},
        {"intent id .", [](json::Value& v) { v["intent"]["intentId"] = "."; }},
        {"review eighth member", [](json::Value& v) { v["review"]["extra"] = 1; }},
        {"review term as float", [](json::Value& v) { v["review"]["currentTerm"] = 7.0; }},
        {"review writer", [](json::Value& v) { v["review"]["failedWriterMemberId"] = "m-9"; }},
        {"review closure",
         [](json::Value& v) { v["review"]["committedClosure"]["byteCount"] = 4097; }},
    };
    // Each row starts from an unbroken answer, so one break cannot cover for another.
    for (const auto& c : cases) {
        auto value = response();
        c.change(value);
        auto prepared = parse(value);
        ASSERT_FALSE(prepared) << c.why;
        EXPECT_TRUE(is_contract_error(prepared.error())) << c.why;
    }
}

TEST_F(TakeoverIntentTest, AuthorizationRulesAndWindow) {
    struct Case {
        const char* why;
        std::function<void(RecoveryPromotionAuthorization&)> change;
        bool accepted;
    };
    // A local copy that the rows can capture by value, without reaching into the fixture.
    const std::int64_t now = now_;
    const std::vector<Case> cases{
        {"issued now + 5, expires now + 60",
         [now](auto& a) {
             // The authorization is issued 5 s ahead of the clock, the most that is accepted, and
             // lasts 55 s. The next row moves the issue by one second more and shortens the life
             // further, so it can fail on the issue alone.
             a.issued_at = now + 5;
             a.expires_at = now + 60;
         },
         true},
        {"issued now + 6",
         [now](auto& a) {
             a.issued_at = now + 6;
             a.expires_at = now + 60;
         },
         false},
        {"expires now", [now](auto& a) { a.expires_at = now; }, false},
        {"lives 61 s",
         [now](auto& a) {
             // From now - 1 to now + 60 is 61 s, one more than allowed. The issue and the end are
             // each fine by themselves.
             a.issued_at = now - 1;
             a.expires_at = now + 60;
         },
         false},
        {"term skips one", [](auto& a) { a.proposed_term = a.current_term + 2; }, false},
        {"current term 0",
         [](auto& a) {
             // The proposed term is moved to 1 so that it still follows the current one. The row
             // is then about the current term being at least 1. In the row above, 7 to 9 is
             // refused: unlike a preparation, a takeover has to take the very next term.
             a.current_term = 0;
             a.proposed_term = 1;
         },
         false},
        {"log position 0", [](auto& a) { a.committed_log_position = 0; }, true},
        {"log position -1", [](auto& a) { a.committed_log_position = -1; }, false},
        {"object count 1e9", [](auto& a) { a.committed_closure.object_count = 1'000'000'000; },
         true},
        {"object count 1e9 + 1", [](auto& a) { a.committed_closure.object_count = 1'000'000'001; },
         false},
        {"byte count 2^50", [](auto& a) { a.committed_closure.byte_count = largest_byte_count; },
         true},
        {"byte count 2^50 + 1",
         [](auto& a) { a.committed_closure.byte_count = largest_byte_count + 1; }, false},
        {"negative count", [](auto& a) { a.committed_closure.object_count = -1; }, false},
        {"other purpose", [](auto& a) { a.purpose = "manual_actor_takeover_preparation"; }, false},
        {"other realm", [](auto& a) { a.authority_realm_id = "realm-south"; }, false},
        {"other owner", [](auto& a) { a.owner_principal_id = "principal-2"; }, false},
        {"other authority", [](auto& a) { a.recovery_authority_id = "device-2"; }, false},
        {"other key", [](auto& a) { a.recovery_key_ref = "pk_desktop_other"; }, false},
        {"evidence digest form", [](auto& a) { a.promotion_evidence_digest = "sha256:00"; }, false},
        {"nonce with a slash", [](auto& a) { a.nonce = "n/1"; }, false},
    };
    // The changed authorization goes through the whole answer with its review, message and digest
    // rebuilt, so a refused row is refused for its value and not for a mismatch.
    for (const auto& c : cases) {
        auto prepared = parse(response_with(c.change));
        EXPECT_EQ(prepared.has_value(), c.accepted) << c.why;
    }
}

TEST_F(TakeoverIntentTest, AnswerSizeIsBoundedBeforeReading) {
    std::string text = compact(response());
    // Trailing spaces change nothing in the JSON, so the answer at the limit still parses and the
    // one a byte longer fails on its length. The plain answer has to be shorter than the limit, or
    // this would cut it.
    text.resize(largest_response, ' ');
    EXPECT_TRUE(PreparedRecoveryPromotion::parse(text, expected_, now_));
    text.push_back(' ');
    EXPECT_FALSE(PreparedRecoveryPromotion::parse(text, expected_, now_));
    EXPECT_FALSE(PreparedRecoveryPromotion::parse("", expected_, now_));
}

TEST_F(TakeoverIntentTest, ApprovalNeedsTheTypedTextsTheKeyAndTheWindow) {
    const auto p = prepared();
    struct Case {
        const char* why;
        std::string handle;
        std::string confirmation;
        std::int64_t now;
    };
    // The typed texts are taken literally, without trimming or folding case. The last row has the
    // right texts at the moment of expiry, which no longer counts as inside the window.
    const std::vector<Case> refused{
        {"lower case", p.review.handle, "take over as m-2", now_},
        {"trailing space", p.review.handle, p.review.confirmation + " ", now_},
        {"leading space", p.review.handle, " " + p.review.confirmation, now_},
        {"other handle", digest_ref("x", "y"), p.review.confirmation, now_},
        {"at expiry", p.review.handle, p.review.confirmation, p.review.expires_at},
    };
    for (const auto& c : refused) {
        auto approval = p.approve(c.handle, c.confirmation, signer_, expected_, c.now);
        ASSERT_FALSE(approval) << c.why;
        EXPECT_TRUE(is_contract_error(approval.error())) << c.why;
    }
    // The texts are right but the key is not the one that expected_ names, so this device may not
    // sign.
    SoftwareRecoveryHostSigner other_device;
    EXPECT_FALSE(p.approve(p.review.handle, p.review.confirmation, other_device, expected_, now_));
    // Both counts are taken after the refusals and before the first good approval. They show that
    // the checks come first and that a refused approval leaves no signature.
    EXPECT_EQ(signer_.signatures(), 0);
    EXPECT_EQ(other_device.signatures(), 0);

    // The last second of the window is still good for an approval.
    auto approval = p.approve(p.review.handle, p.review.confirmation, signer_, expected_,
                              p.review.expires_at - 1);
    ASSERT_TRUE(approval);
    EXPECT_EQ(approval->contract, approval_contract);
    EXPECT_EQ(approval->authorization_digest, p.authorization_digest);
    EXPECT_TRUE(canonical_der_signature(approval->signature));
    // The signature has to verify over the signing message itself, with the domain line in front.
    // The verifier takes the message and not its digest, so hashing it beforehand would make this
    // fail.
    const auto der = encoding::base64_decode(approval->signature).value();
    EXPECT_TRUE(crypto::p256_verify_message_der(
        signer_.public_key(),
        std::span(reinterpret_cast<const std::uint8_t*>(p.signing_message.data()),
                  p.signing_message.size()),
        der));

    // The signer declines the next request, as when the user cancels. The error is not a contract
    // error, because nothing about the approval was wrong.
    signer_.refuse_next();
    auto cancelled = p.approve(p.review.handle, p.review.confirmation, signer_, expected_, now_);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), DesktopCoreError::Kind::HostPresenceUnavailable);
}

// ---- retention and result -------------------------------------------------------------

TEST_F(TakeoverIntentTest, RetentionIsWriteOnceAndReloadsTheSameApproval) {
    const auto p = prepared();
    ASSERT_TRUE(p.approve_and_retain(p.review.handle, p.review.confirmation, signer_, expected_,
                                     session_, identity_, now_, store_));
    const auto first = store_.get(session_.application_id, retention_account(session_));
    ASSERT_TRUE(first);
    // Another intent while one is retained: signed, then refused, the first kept.
    const auto second =
        PreparedRecoveryPromotion::parse(
            compact(testing::takeover_response(authorization_, session_.actor_registration_id,
                                               "takeover-intent-2")),
            expected_, now_)
            .value();
    // The second intent carries the same authorization, but its id is part of the retained record,
    // so the text differs from what is kept.
    auto again = second.approve_and_retain(second.review.handle, second.review.confirmation,
                                           signer_, expected_, session_, identity_, now_, store_);
    ASSERT_FALSE(again);
    EXPECT_TRUE(is_contract_error(again.error()));
    // The first approval made one signature and the refused one another. The store is compared
    // after signing, because the record to compare contains the signature.
    EXPECT_EQ(signer_.signatures(), 2);
    EXPECT_EQ(store_.get(session_.application_id, retention_account(session_))->view(),
              first->view());
    // The same approval again (a deterministic signature) is the same text.
    EXPECT_TRUE(p.approve_and_retain(p.review.handle, p.review.confirmation, signer_, expected_,
                                     session_, identity_, now_, store_));

    // No time is passed in here: a promotion's entry loads regardless of the clock, and its end is
    // handled by drop_expired_retained.
    auto retry = load_retained(expected_, session_, identity_, store_);
    ASSERT_TRUE(retry) << retry.error().to_string();
    EXPECT_EQ(retry->authorization_id, "takeover-auth-1");
    EXPECT_EQ(retry->writer_member_id, "m-2");
    EXPECT_EQ(retry->failed_writer_member_id, "m-1");
    // The retry keeps the proposed term, 8, and not the current term, 7. A result has to name this
    // one.
    EXPECT_EQ(retry->term, 8);
    // The identical approval retained again is accepted without a write.
    EXPECT_TRUE(retain_approval(retry->approval, "takeover-auth-1", p.review, expected_, session_,
                                identity_, store_));
    // The expectation can be read back from the entry without being known beforehand, while
    // load_retained has to be given one to compare.
    EXPECT_EQ(retained_expectation(session_, identity_, store_).value(), expected_);
}

// Write once holds only while the authorization lasts: past its end the
// retained approval counts as nothing retained and the next one replaces it.
TEST_F(TakeoverIntentTest, AnExpiredRetainedApprovalGivesWayToTheNextTakeover) {
    // An empty store is not an error here, the answer is just that nothing was dropped.
    EXPECT_EQ(drop_expired_retained(session_, identity_, now_, store_), false);
    const auto p = prepared();
    ASSERT_TRUE(p.approve_and_retain(p.review.handle, p.review.confirmation, signer_, expected_,
                                     session_, identity_, now_, store_));
    const auto kept = read_retained_text(
        store_.get(session_.application_id, retention_account(session_))->view());
    ASSERT_TRUE(kept);
    // The end is written into the record, since the hub's answer is no longer at hand when a later
    // call has to decide about it.
    EXPECT_EQ(kept->expires_at, authorization_.expires_at);
    const std::int64_t end = authorization_.expires_at;
    // One second before the end the entry is still in force, stays in the store and loads.
    EXPECT_EQ(drop_expired_retained(session_, identity_, end - 1, store_), false);
    EXPECT_TRUE(load_retained(expected_, session_, identity_, store_));

    // The next authorization is issued at the very second the first one ends, and that second is
    // passed as the time from here on. It has its own id, so its record could not pass as the same
    // text.
    auto later = testing::takeover_authorization(expected_, evidence_, end, {}, "takeover-auth-2");
    const auto next = PreparedRecoveryPromotion::parse(
                          compact(testing::takeover_response(later, session_.actor_registration_id,
                                                             "takeover-intent-2")),
                          expected_, end)
                          .value();
    // At this time the first entry no longer counts, so the approval is kept in its place. Before
    // the end the same call would be refused for finding other bytes.
    ASSERT_TRUE(next.approve_and_retain(next.review.handle, next.review.confirmation, signer_,
                                        expected_, session_, identity_, end, store_));
    auto retry = load_retained(expected_, session_, identity_, store_);
    ASSERT_TRUE(retry) << retry.error().to_string();
    EXPECT_EQ(retry->authorization_id, "takeover-auth-2");

    // The expiry itself already counts as past. After the drop the entry is gone, and loading
    // finds nothing.
    EXPECT_EQ(drop_expired_retained(session_, identity_, later.expires_at, store_), true);
    EXPECT_FALSE(load_retained(expected_, session_, identity_, store_));
}

TEST_F(TakeoverIntentTest, LoadRefusesABrokenEntryAndKeepsIt) {
    const auto p = prepared();
    const auto approval =
        p.approve(p.review.handle, p.review.confirmation, signer_, expected_, now_).value();
    // Written out by hand, because approve_and_retain would fill in the expiry. The case needs a
    // record without one, which has twelve members.
    RetainedRecoveryPromotionApproval good{
        .contract = std::string(retained_contract),
        .approval = approval,
        .expected = expected_,
        .principal_id = session_.principal_id,
        .actor_registration_id = session_.actor_registration_id,
        .actor_base_url = session_.actor_base_url,
        .application_id = session_.application_id,
        .app_instance_id = session_.app_instance_id,
        .authorization_id = "takeover-auth-1",
        .failed_writer_member_id = "m-1",
        .writer_member_id = "m-2",
        .term = 8,
        // As retained before the authorization's end was kept.
        .expires_at = std::nullopt,
    };
    const std::string good_text = write_retained(good).value();
    struct Case {
        const char* why;
        std::function<std::string()> text;
        bool loads;
    };
    // The returned lambda copies change, because the parameter may refer to a temporary that ends
    // with the call. good is taken by reference and has to outlive the table.
    const auto with = [&](const std::function<void(RetainedRecoveryPromotionApproval&)>& change) {
        return [&good, change] {
            auto r = good;
            change(r);
            return write_retained(r).value();
        };
    };
    const std::vector<Case> cases{
        {"as written", [&] { return good_text; }, true},
        {"followed by a line feed", [&] { return good_text + "\n"; }, true},
        {"followed by a letter", [&] { return good_text + "x"; }, false},
        {"thirteenth member",
         [&] { return good_text.substr(0, good_text.size() - 1) + R"(,"extra":1})"; }, false},
        {"term 2.0",
         [&] {
             // The search text "term":8 is eight characters long with its quotes, which is the
             // count to replace. The record writer would give an integer, so the fraction has to
             // be put into the text.
             auto t = good_text;
             return t.replace(t.find(R"("term":8)"), 8, R"("term":2.0)");
         },
         false},
        {"term 1", with([](auto& r) { r.term = 1; }), false},
        {"expectation one character off",
         with([](auto& r) { r.expected.authority_realm_id = "realm-nortH"; }), false},
        {"other key reference", with([](auto& r) { r.expected.recovery_key_ref = "pk_x"; }), false},
        {"base URL with a trailing slash", with([](auto& r) { r.actor_base_url += "/"; }), false},
        {"signature padding wrong", with([](auto& r) {
             // Padding taken off where there is some, added where none is due.
             if (r.approval.signature.ends_with("=")) {
                 // How much padding there is depends on the signature's DER length: 70 bytes end
                 // in two signs, 71 in one and 72 in none. Taking one off breaks the first two.
                 r.approval.signature.pop_back();
             } else {
                 // With a length divisible by three there is nothing to take off, so padding that
                 // does not belong there is added.
                 r.approval.signature += "==";
             }
         }),
         false},
        {"other retained contract", with([](auto& r) { r.contract += "x"; }), false},
    };
    for (const auto& c : cases) {
        const std::string text = c.text();
        // The entry is written past the promotion's own write-once rule, which would refuse the
        // second row.
        ASSERT_TRUE(store_.set_validated(session_.application_id, retention_account(session_),
                                         crypto::SecureBuffer(text)));
        auto retry = load_retained(expected_, session_, identity_, store_);
        EXPECT_EQ(retry.has_value(), c.loads) << c.why;
        // A row that fails to load also has to leave the entry as it was, so that a refusal does
        // not destroy the one copy of the approval.
        if (!retry) {
            EXPECT_TRUE(is_contract_error(retry.error())) << c.why;
            EXPECT_EQ(store_.get(session_.application_id, retention_account(session_))->view(),
                      text)
                << c.why;
        }
    }
}

TEST_F(TakeoverIntentTest, ClearNeedsTheRetainedAuthorization) {
    // Nothing is retained yet. The kind differs from that of a broken entry, and clearing twice
    // gives the same kind below.
    auto missing = load_retained(expected_, session_, identity_, store_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), DesktopCoreError::Kind::ActorAccountRequired);
    const auto p = prepared();
    ASSERT_TRUE(p.approve_and_retain(p.review.handle, p.review.confirmation, signer_, expected_,
                                     session_, identity_, now_, store_));
    // An id that is not the retained one clears nothing, and the load after it shows that the
    // entry is still there. A late answer to another takeover can therefore not remove this one.
    auto other = clear_retained("takeover-auth-2", expected_, session_, identity_, store_);
    EXPECT_TRUE(!other && is_contract_error(other.error()));
    EXPECT_TRUE(load_retained(expected_, session_, identity_, store_));
    EXPECT_TRUE(clear_retained("takeover-auth-1", expected_, session_, identity_, store_));
    auto gone = clear_retained("takeover-auth-1", expected_, session_, identity_, store_);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), DesktopCoreError::Kind::ActorAccountRequired);

    // Another app instance reads its own account name only.
    ASSERT_TRUE(p.approve_and_retain(p.review.handle, p.review.confirmation, signer_, expected_,
                                     session_, identity_, now_, store_));
    // The app instance id goes into the account name. Two instances that share a store therefore
    // keep their approvals side by side.
    auto elsewhere = session_;
    elsewhere.app_instance_id = "desktop-instance-0002";
    EXPECT_NE(retention_account(elsewhere), retention_account(session_));
}

TEST_F(TakeoverIntentTest, ResultMustRestateTheRetainedTakeover) {
    // The retry is filled in by hand with the few values a result has to restate: the intent, the
    // authorization, both writers and the term. Its signature text is just "sig", and the good
    // result still validates, so the signature is not looked at.
    const RecoveryPromotionRetry retry{
        .approval = {std::string(approval_contract), "takeover-intent-1", digest_ref("a", "b"),
                     "sig"},
        .authorization_id = "takeover-auth-1",
        .failed_writer_member_id = "m-1",
        .writer_member_id = "m-2",
        .term = 8,
    };
    const json::Value good =
        testing::takeover_result(authorization_, "takeover-intent-1", "2026-06-01T00:00:03Z");
    // The unchanged result has to pass first, or the refusals below could all have the same
    // unrelated cause.
    ASSERT_TRUE(read_result(good).value().validate(retry));
    struct Case {
        const char* why;
        std::function<void(json::Value&)> change;
        bool reads;
    };
    // Checking takes two steps. read_result looks at the shape: nine members, and a term written
    // as an integer, so a tenth member and 3.0 stop there. validate looks at the content,
    // including a time without an offset and a thirtieth of February, which have the right type
    // but are no valid instant.
    const std::vector<Case> cases{
        {"state pending", [](json::Value& v) { v["state"] = "pending"; }, true},
        {"term one higher", [](json::Value& v) { v["term"] = 9; }, true},
        {"digest upper case",
         [](json::Value& v) { v["evidenceDigest"] = "sha256:" + std::string(64, 'A'); }, true},
        {"no offset", [](json::Value& v) { v["consumedAt"] = "2026-06-01T00:00:03"; }, true},
        {"thirtieth of February", [](json::Value& v) { v["consumedAt"] = "2026-02-30T00:00:03Z"; },
         true},
        {"other intent", [](json::Value& v) { v["intentId"] = "takeover-intent-2"; }, true},
        {"other writer", [](json::Value& v) { v["writerMemberId"] = "m-3"; }, true},
        {"tenth member", [](json::Value& v) { v["extra"] = 1; }, false},
        {"term 3.0", [](json::Value& v) { v["term"] = 3.0; }, false},
    };
    for (const auto& c : cases) {
        auto value = good;
        c.change(value);
        auto result = read_result(value);
        // ASSERT_EQ fixes at which of the two steps a row stops. A row that reads has to be
        // refused by validate.
        ASSERT_EQ(result.has_value(), c.reads) << c.why;
        if (result) {
            auto checked = result->validate(retry);
            EXPECT_TRUE(!checked && is_contract_error(checked.error())) << c.why;
        }
    }
}

TEST(RecoveryPromotionEvidence, RequestBodyCarriesTheEvidenceUnchanged) {
    // The member z is unknown to the request. It has to come out again unchanged, because the hub
    // compares the evidence by its digest.
    const auto evidence =
        json::parse(R"({"authorityRealmId":"r","ownerPrincipalId":"o","z":[1]})").value();
    const NativeRecoveryPromotionEvidence native(evidence);
    EXPECT_EQ(native.authority_realm_id(), "r");
    EXPECT_EQ(native.owner_principal_id(), "o");
    // The request wraps the evidence beside its contract and adds nothing inside it.
    EXPECT_EQ(compact(native.request_body()),
              R"({"contract":"corvanthel.actor-protected-profile-takeover-request.v1",)"
              R"("promotionEvidence":{"authorityRealmId":"r","ownerPrincipalId":"o","z":[1]}})");
}

} // namespace
} // namespace corvanthel::recovery_promotion
