/*
 * Pins how an invitation is validated, how its recipient key is decoded and how strictly its text
 * is read. The validation table edits a good invitation and, where asked, recomputes its
 * comparison code, which separates the rules on single members from the check that nothing was
 * changed after the code was made. The key table does the same for the recipient, with keys that
 * are wrong in size, exponent, identity or encoding. Time limits are tested against a fixed
 * instant, on the limit and one millisecond beyond it.
 */
#include "corvanthel/key_replication/invitation.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/foundation/encoding.hpp"
#include "key_replication_fixtures.hpp"

namespace corvanthel::key_replication {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Invitation = KeyReplicationInvitation;

const rfc3339::Instant invitation_made = rfc3339::parse("2026-12-15T06:00:00Z")->instant;

// Flattens the result to the error text, with empty for success, so one comparison covers both
// outcomes.
std::string validation_message(const Invitation& invitation, rfc3339::Instant now) {
    auto valid = validate_invitation(invitation, now);
    return valid ? std::string() : valid.error();
}

TEST(Invitation, ValidatesInOrderAndCatchesEveryChangedMember) {
    struct Case {
        const char* name;
        std::function<void(Invitation&)> edit;
        // True makes the comparison code match the edited members again, so the case reaches the
        // rule it is about. Without it, an otherwise acceptable edit is refused because the code
        // no longer fits. The cases that break the code itself leave this false, as recoding would
        // replace the broken code with a good one.
        bool recode;
        std::string_view expected;
        // Cases that leave this out are checked at the moment the invitation was made.
        rfc3339::Instant now = invitation_made;
    };
    // Lengths are tried on both sides of their limits: an id of 12 characters passes and 11 does
    // not, and 257 is too long. The host needs its prefix but nothing after it. Expiry is
    // exclusive, so 06:05:00.000 is refused and 06:04:59.999 accepted. The case that ends as it
    // starts is checked one second early: creation is then within the 30 seconds allowed and
    // expiry still lies ahead, so only the empty lifetime can refuse it.
    const std::vector<Case> cases = {
        {"as made", [](Invitation&) {}, false, ""},
        {"pairing nonce changed", [](Invitation& i) { i.pairing_nonce.back() = '1'; }, false,
         invitation_expired_or_modified},
        {"transports swapped", [](Invitation& i) { std::swap(i.transports[0], i.transports[1]); },
         false, invitation_expired_or_modified},
        {"creation one millisecond later",
         [](Invitation& i) { i.created_at = format_time(invitation_made + milliseconds(1)); },
         false, invitation_expired_or_modified},
        {"target host changed", [](Invitation& i) { i.target_host_ref += "x"; }, false,
         invitation_expired_or_modified},
        {"wrong format outranks a broken key and times",
         [](Invitation& i) {
             // Three members are wrong at once and the code is stale as well. Getting
             // invitation_invalid, not a message about the creation time or the key, shows that
             // the format is checked before those are parsed.
             i.format += "2";
             i.recipient.public_key_spki = "AAAA";
             i.created_at = "yesterday";
         },
         false, invitation_invalid},
        {"invitation id of 11 characters", [](Invitation& i) { i.invitation_id = "kri_1234567"; },
         true, invitation_invalid},
        {"invitation id of 12 characters", [](Invitation& i) { i.invitation_id = "kri_12345678"; },
         true, ""},
        {"invitation id of 257 characters",
         [](Invitation& i) { i.invitation_id = "kri_" + std::string(253, 'a'); }, true,
         invitation_invalid},
        {"bare host prefix", [](Invitation& i) { i.target_host_ref = "lantrove-host:"; }, true, ""},
        {"host without prefix", [](Invitation& i) { i.target_host_ref = "host:abc-def-ghi"; }, true,
         invitation_invalid},
        {"no transports", [](Invitation& i) { i.transports.clear(); }, true, invitation_invalid},
        {"qr twice", [](Invitation& i) { i.transports = {"qr", "qr"}; }, true, invitation_invalid},
        {"unknown transport", [](Invitation& i) { i.transports = {"qr", "usb"}; }, true,
         invitation_invalid},
        {"all four",
         [](Invitation& i) { i.transports = {"local_network", "bluetooth_le", "qr", "file"}; },
         true, ""},
        {"five",
         [](Invitation& i) {
             // There are four known transports, so a list of five must repeat one.
             i.transports = {"local_network", "bluetooth_le", "qr", "file", "qr"};
         },
         true, invitation_invalid},
        {"five-digit code", [](Invitation& i) { i.comparison_code = "12345"; }, false,
         invitation_invalid},
        {"code with a letter", [](Invitation& i) { i.comparison_code = "12345a"; }, false,
         invitation_invalid},
        {"expiry not a time", [](Invitation& i) { i.expires_at = "soon"; }, true,
         "invitation expiry is invalid"},
        {"creation not a time", [](Invitation& i) { i.created_at = "2026-12-15"; }, true,
         "invitation creation is invalid"},
        {"created 30 s ahead",
         [](Invitation& i) { i.created_at = format_time(invitation_made + seconds(30)); }, true,
         ""},
        {"created 30.001 s ahead",
         [](Invitation& i) {
             // A creation time may run ahead of the reader's clock by 30 seconds inclusive:
             // 06:00:30.000 passed above, 06:00:30.001 does not.
             i.created_at = format_time(invitation_made + seconds(30) + milliseconds(1));
         },
         true, invitation_expired_or_modified},
        {"at its expiry", [](Invitation&) {}, false, invitation_expired_or_modified,
         invitation_made + minutes(5)},
        {"one millisecond before expiry", [](Invitation&) {}, false, "",
         invitation_made + minutes(5) - milliseconds(1)},
        {"ten minutes long",
         [](Invitation& i) { i.expires_at = format_time(invitation_made + minutes(10)); }, true,
         ""},
        {"ten minutes and a millisecond",
         [](Invitation& i) {
             // The longest lifetime is also inclusive, at ten minutes from creation to expiry.
             i.expires_at = format_time(invitation_made + minutes(10) + milliseconds(1));
         },
         true, invitation_expired_or_modified},
        {"ends as it starts", [](Invitation& i) { i.expires_at = i.created_at; }, true,
         invitation_expired_or_modified, invitation_made - seconds(1)},
        {"offset times are instants",
         [](Invitation& i) { i.created_at = "2026-12-15T07:00:00.000+01:00"; }, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Invitation invitation = testing::invitation_made_at(invitation_made);
        c.edit(invitation);
        // Must follow the edit, because the code has to be made over the changed members.
        if (c.recode) {
            testing::recode_invitation(invitation);
        }
        EXPECT_EQ(validation_message(invitation, c.now), c.expected);
    }
}

// A recipient is accepted only if its text decodes to one DER public key of the right shape and
// its identifier belongs to that key. The good case comes first, so the refusals below can each be
// put down to the one thing changed.
TEST(Invitation, RecipientMustBeTheNamedRsa3072KeyWithExponent65537) {
    const auto& key = testing::one_use_recipient_key();
    const auto recipient = testing::recipient_of(key);
    EXPECT_EQ(decode_recipient_public_key(recipient).value(), key.public_key_spki);

    // A genuine key of the wrong size, with an identifier that matches it, so only its shape can
    // be refused.
    const auto small_key = crypto::rsa_generate(2048).value();
    // The identifier still belongs to the original key while the key itself is swapped. The
    // expected error is about the shape, so shape is checked before the fingerprint.
    auto exponent_3 = testing::recipient_of(key);
    exponent_3.public_key_spki = testing::exponent_3_recipient_spki();
    struct Case {
        const char* name;
        KeyReplicationRecipient recipient;
        std::string_view expected;
    };
    // Edits a copy and returns it, leaving the good recipient unchanged for the following cases.
    auto with = [&](std::function<void(KeyReplicationRecipient&)> edit) {
        auto r = recipient;
        edit(r);
        return r;
    };
    // The two short texts separate the stages of decoding. "AAAA" is canonical base64 for three
    // bytes and fails on size, while 344 characters give 258 zero bytes, which pass the size
    // limits and fail only when parsed as a key.
    const std::vector<Case> cases = {
        {"2048-bit key", testing::recipient_of(small_key), recipient_shape_refused},
        {"exponent 3", exponent_3, recipient_shape_refused},
        {"names another key", with([&](auto& r) {
             // The key stays as it was and only the identifier is taken from a second key.
             r.recipient_id = testing::recipient_of(testing::one_use_recipient_key(1)).recipient_id;
         }),
         recipient_fingerprint_mismatch},
        {"other algorithm", with([](auto& r) { r.algorithm = "RSA_OAEP_2048_SHA256"; }),
         recipient_invalid},
        {"bad identifier", with([](auto& r) { r.recipient_id = "krr_abc"; }), recipient_invalid},
        {"unpadded key text", with([](auto& r) {
             while (r.public_key_spki.ends_with('=')) {
                 r.public_key_spki.pop_back();
             }
         }),
         "device transfer recipient key is not valid base64"},
        {"too short", with([](auto& r) { r.public_key_spki = "AAAA"; }),
         "device transfer recipient key is not canonical or has an invalid size"},
        {"not a key", with([](auto& r) { r.public_key_spki = std::string(344, 'A'); }),
         recipient_key_invalid},
        // Only the DER form, and nothing after it.
        {"PEM text", with([&](auto& r) {
             // The PEM text is itself encoded once more, so it passes the base64 step and reaches
             // the key parser, which must refuse it although it holds the right key.
             const std::string body = encoding::base64_encode(key.public_key_spki);
             std::string pem = "-----BEGIN PUBLIC KEY-----\n";
             // PEM lines hold 64 characters; substr shortens the last one by itself.
             for (std::size_t at = 0; at < body.size(); at += 64) {
                 pem += body.substr(at, 64) + "\n";
             }
             pem += "-----END PUBLIC KEY-----\n";
             r.public_key_spki = encoding::base64_encode(std::string_view(pem));
         }),
         recipient_key_invalid},
        {"a byte after the key", with([&](auto& r) {
             auto der = key.public_key_spki;
             // A parser that stops at the end of the first structure would accept this, and one
             // key would then have many encodings.
             der.push_back(0);
             r.public_key_spki = encoding::base64_encode(der);
         }),
         recipient_key_invalid},
        {"a second key after the key", with([&](auto& r) {
             auto der = key.public_key_spki;
             der.insert(der.end(), key.public_key_spki.begin(), key.public_key_spki.end());
             r.public_key_spki = encoding::base64_encode(der);
         }),
         recipient_key_invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_recipient_public_key(c.recipient);
        // Must stop the test, since there is no error to read when decoding succeeds.
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), c.expected);
    }
}

// Reading tolerates white space around the document but no additional members, at the top or
// nested, and nothing after the closing brace.
TEST(Invitation, ReadsStrictlyAndItsCodeCoversEveryOtherMember) {
    const Invitation invitation = testing::invitation_made_at(invitation_made);
    const std::string text = canonical_json(invitation_record().write(invitation)).value();
    EXPECT_TRUE(text.starts_with(R"({"comparisonCode":")"));
    // The result equals the original because the comparison code is over the canonical text of the
    // members, not over the text as received.
    EXPECT_EQ(read_invitation_text(" " + text + "\n").value(), invitation);

    auto extra = json::Value::parse(text);
    extra["note"] = "x";
    EXPECT_FALSE(read_invitation_text(extra.dump()));
    auto nested = json::Value::parse(text);
    // Strictness has to hold inside the recipient too, not just for the outer object.
    nested["recipient"]["note"] = "x";
    EXPECT_FALSE(read_invitation_text(nested.dump()));
    EXPECT_FALSE(read_invitation_text(R"({"format":"a","format":"b"})"));
    EXPECT_FALSE(read_invitation_text(text + "{}"));

    // The code is over the canonical text without the code member.
    auto object = invitation_record().write(invitation);
    object.erase("comparisonCode");
    EXPECT_EQ(invitation.comparison_code,
              six_digit_digest_code(crypto::bytes_of(canonical_json(object).value())));
}

} // namespace
} // namespace corvanthel::key_replication
