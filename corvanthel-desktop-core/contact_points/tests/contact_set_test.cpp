/*
 * Tests how a public contact set is signed, validated and verified. signed_set builds a set from a
 * controller record, validate_public_set checks its form and digest without a key, and
 * verify_set_signature does the same and then checks the signature against the controller's seed.
 * public_item applies the form check to the item that wraps a set. Most tests start from a good
 * set, change one thing and expect one exact error text, so they also fix the order in which the
 * rules are applied.
 */
#include "corvanthel/contact_points/contact_set.hpp"

#include "contact_fixture.hpp"

#include "corvanthel/foundation/encoding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvanthel::contact_points {
namespace {

using test::contact_item;
using test::contact_test_now;
using test::ContactScene;

// The texts tell the stages apart: members of the wrong shape, a field that breaks a rule, and
// contents that do not give the stated digest. For the last two kinds of failure inside an item
// there is only record_text.
const std::string set_text = "Invalid public contact set.";
const std::string digest_text = "Public contact set digest does not match its contents.";
const std::string response_text = "Invalid contact response.";
const std::string signature_text = "Current contact-set signature is invalid.";
const std::string record_text = "Actor returned an invalid public contact record.";

// Another controller's seed (all bytes 0x07).
constexpr std::string_view other_seed = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";

class SignedSet : public ::testing::Test {
  protected:
    // The defaults fit together, as revision 1 goes with no previous digest. A caller who asks for
    // a higher revision must pass a digest too, or the set does not validate.
    json::Value make(std::int64_t revision = 1, std::optional<std::string> previous = std::nullopt,
                     int points = 2) {
        auto set =
            signed_set(scene_.record(scene_.public_scope), scene_.subject, scene_.public_scope,
                       revision, std::move(previous), ContactScene::points(points),
                       contact_test_now + 86'400, contact_test_now);
        EXPECT_TRUE(set) << set.error();
        return set ? *set : json::Value();
    }
    // A changed copy whose digest and signature are made again, so only the
    // changed rule can fail.
    json::Value resealed(json::Value set, const std::function<void(json::Value&)>& change) {
        change(set);
        auto again = set_digest(set);
        EXPECT_TRUE(again);
        set["digest"] = *again;
        return set;
    }
    ContactScene scene_;
};

// Holds the byte format in place with written-out results. Ed25519 signatures are deterministic,
// so the same seed and set must give this signature again. A failure means that the canonical
// text, a contract name or the signed message has changed, and sets already published would no
// longer verify.
TEST_F(SignedSet, KnownSetGivesItsDigestAndSignature) {
    const ContactPointInput point{"inbox", "actor:one", "https://contact.example.com",
                                  "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};
    auto set = signed_set(scene_.record(scene_.public_scope), "subject-1", scene_.public_scope, 1,
                          std::nullopt, {point}, 1'700'086'400, 1'700'000'000);
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ((*set)["digest"],
              "sha256:a4f2195f8c7eb44cd8f1a8f119664c4f50c82837d3104e16af73fd6d840e398e");
    EXPECT_EQ((*set)["signature"], "x/5QeUOnQwbw+ToBYzfF9/j3as3vfq91OaM0UIFRJJHTYh9dkSf+4O7dcuT+"
                                   "AzIqF8J4o5gmh5WYtN6Z4e+vBA==");
    EXPECT_TRUE((*set)["previousDigest"].is_null());
    EXPECT_TRUE((*set)["scope"]["contextId"].is_null());
    EXPECT_EQ(set->size(), 13u);

    const std::string message = set_signed_message((*set)["digest"].get<std::string>());
    // The purpose line with its line feed has 42 characters and the digest 71, "sha256:" and 64
    // hex digits, which makes 113.
    EXPECT_EQ(message.size(), 113u);
    EXPECT_TRUE(message.starts_with("corvanthel.contact-point-set.signature.v1\nsha256:"));
}

TEST_F(SignedSet, ExpiryWithinThirtyDays) {
    struct Row {
        std::int64_t expiry;
        bool ok;
    };
    // 30 days are 2'592'000 seconds, and that limit is still allowed while one second more is not.
    // The expiry must also lie after now, so now itself fails. The two extreme values are there
    // for the arithmetic: subtracting a positive time from the minimum would overflow.
    const std::vector<Row> rows = {
        {contact_test_now + 2'592'000, true},
        {contact_test_now + 1, true},
        {contact_test_now + 2'592'001, false},
        {contact_test_now, false},
        {contact_test_now - 1, false},
        {std::numeric_limits<std::int64_t>::max(), false},
        {std::numeric_limits<std::int64_t>::min(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expiry);
        auto set =
            signed_set(scene_.record(scene_.public_scope), scene_.subject, scene_.public_scope, 1,
                       std::nullopt, ContactScene::points(1), row.expiry, contact_test_now);
        EXPECT_EQ(set.has_value(), row.ok);
        if (!set) {
            EXPECT_EQ(set.error(), "Expiry must be within the next 30 days.");
        }
    }
    // Two padding characters mean a decoded length that leaves a remainder of one when divided by
    // three, so it cannot be the 32 bytes of an Ed25519 seed.
    auto short_seed = signed_set(
        scene_.record(scene_.public_scope, 1, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=="),
        scene_.subject, scene_.public_scope, 1, std::nullopt, ContactScene::points(1),
        contact_test_now + 60, contact_test_now);
    EXPECT_EQ(short_seed.error(), "Contact controller is unavailable.");
}

// The digest is taken over the canonical form, so the order of members and white space may change
// in transit, but the order of a list may not.
TEST_F(SignedSet, PassesAsSignedAndAsReorderedText) {
    const json::Value set = make();
    EXPECT_TRUE(validate_public_set(set));
    EXPECT_TRUE(verify_set_signature(set, test::rfc8032_seed_base64));
    EXPECT_TRUE(public_item(contact_item(set)));

    // Members in another order, with white space: the digest is of the canonical form.
    auto ordered = json::parse_ordered(set.dump());
    ASSERT_TRUE(ordered);
    // An ordered object keeps members as they were added; the ordinary one would sort them again
    // and undo the reversal.
    json::OrderedValue reversed = json::OrderedValue::object();
    for (auto it = ordered->rbegin(); it != ordered->rend(); ++it) {
        reversed[it.key()] = it.value();
    }
    // The indented text stands for what another writer might send, and it must be parsed as a
    // normal value before it can be checked.
    auto received = json::parse(reversed.dump(2));
    ASSERT_TRUE(received);
    EXPECT_TRUE(verify_set_signature(*received, test::rfc8032_seed_base64));

    // The points are a list, whose order carries meaning and enters the digest, so exchanging two
    // otherwise valid points is a change of contents.
    json::Value swapped = set;
    std::swap(swapped["points"][0], swapped["points"][1]);
    EXPECT_EQ(validate_public_set(swapped).error(), digest_text);

    // The set is sound here and the seed is usable but belongs to another controller, so only the
    // signature can fail.
    EXPECT_EQ(verify_set_signature(set, other_seed).error(), signature_text);
    EXPECT_EQ(verify_set_signature(set, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==").error(),
              "Contact controller is unavailable.");
    // The set itself is checked before the seed.
    EXPECT_EQ(verify_set_signature(swapped, "x").error(), digest_text);
}

// Each row breaks one rule and states the text of the check that should catch it. Rows whose error
// is not digest_text also show that their rule is applied before the digest is compared, or does
// not depend on it.
TEST_F(SignedSet, ValidationRowsInTheirOrder) {
    // Two starting points are needed because a first set has no previous digest and a later one
    // must have it; the revision rows cross the two.
    const json::Value set = make(2, "sha256:" + std::string(64, 'a'));
    const json::Value first = make();
    struct Row {
        std::string name;
        json::Value set;
        std::string error;
    };
    // Leaves the old digest in place, which suits rules that are checked before the digest and the
    // rows that test the digest itself.
    auto edit = [&](const json::Value& base, std::function<void(json::Value&)> change) {
        json::Value copy = base;
        change(copy);
        return copy;
    };
    // Makes the digest match the changed contents, so the row can fail only by its own rule and
    // not by a stale digest.
    auto sealed = [&](const json::Value& base, std::function<void(json::Value&)> change) {
        return resealed(base, change);
    };
    // A set has exactly 13 members, so one more or one fewer fails before any value is read. Types
    // are strict: the version is text, while revision, epoch and times are integers, so 1.0 is
    // refused too. The epoch of 1 << 63 is one above the largest signed 64-bit value and must not
    // wrap to a negative number.
    const std::vector<Row> rows = {
        {"fourteenth member", edit(set, [](json::Value& s) { s["extra"] = 1; }), response_text},
        {"no previous digest", edit(set, [](json::Value& s) { s.erase("previousDigest"); }),
         response_text},
        {"not an object", json::Value::array(), response_text},
        {"scope unreadable", edit(set, [](json::Value& s) { s["scope"]["colour"] = "red"; }),
         "Invalid public contact scope."},
        {"subject not a string", edit(set, [](json::Value& s) { s["subjectId"] = 5; }),
         "A bounded contact identifier is required."},
        {"public scope with context",
         edit(set, [](json::Value& s) { s["scope"]["contextId"] = "c"; }),
         "Invalid contact scope."},
        {"points not a list", edit(set, [](json::Value& s) { s["points"] = "p"; }),
         "Invalid public contact points."},
        {"point unreadable", edit(set, [](json::Value& s) { s["points"][0]["extra"] = 1; }),
         "Invalid public contact points."},
        {"no points", edit(set, [](json::Value& s) { s["points"] = json::Value::array(); }),
         "One to eight contact points are required."},
        {"signature unpadded",
         edit(set,
              [](json::Value& s) {
                  // A signature of 64 bytes takes 88 base64 characters, the last two of them
                  // padding. Keeping 86 drops just the padding.
                  std::string sig = s["signature"];
                  s["signature"] = sig.substr(0, 86);
              }),
         "Invalid public contact signature."},
        // A signature that is not text counts as the empty text, which decodes to nothing.
        {"signature not text", edit(set, [](json::Value& s) { s["signature"] = 1; }), set_text},
        {"signature of 63 bytes",
         edit(set,
              [](json::Value& s) {
                  // Proper base64 of the wrong length: it decodes, so it passes the encoding check
                  // and fails on its size.
                  s["signature"] = encoding::base64_encode(std::vector<std::uint8_t>(63, 1));
              }),
         set_text},
        {"dotted family",
         sealed(set, [](json::Value& s) { s["contractFamily"] = "corvanthel.contact.point.set"; }),
         set_text},
        {"version as number", sealed(set, [](json::Value& s) { s["contractVersion"] = 1; }),
         set_text},
        {"anchor upper case",
         sealed(set, [](json::Value& s) { s["anchorRef"] = "sha256:" + std::string(64, 'A'); }),
         set_text},
        {"revision 1 with previous", sealed(set, [](json::Value& s) { s["revision"] = 1; }),
         set_text},
        {"revision 2 with null", sealed(first, [](json::Value& s) { s["revision"] = 2; }),
         set_text},
        {"revision 0", sealed(first, [](json::Value& s) { s["revision"] = 0; }), set_text},
        {"revision as text", sealed(first, [](json::Value& s) { s["revision"] = "1"; }), set_text},
        {"epoch 0", sealed(set, [](json::Value& s) { s["authorityEpoch"] = 0; }), set_text},
        {"epoch as fraction", sealed(set, [](json::Value& s) { s["authorityEpoch"] = 1.0; }),
         set_text},
        {"epoch above the range",
         sealed(set, [](json::Value& s) { s["authorityEpoch"] = std::uint64_t{1} << 63; }),
         set_text},
        {"issued as text",
         sealed(set, [](json::Value& s) { s["issuedAt"] = std::to_string(contact_test_now); }),
         set_text},
        {"expires at issue", sealed(set, [](json::Value& s) { s["expiresAt"] = s["issuedAt"]; }),
         set_text},
        {"lifetime of 30 days and a second",
         sealed(set,
                [](json::Value& s) {
                    // One second over the limit; the check after the loop takes one second off and
                    // passes.
                    s["expiresAt"] = s["issuedAt"].get<std::int64_t>() + 2'592'001;
                }),
         set_text},
        {"issued at 0",
         sealed(set,
                [](json::Value& s) {
                    // The lifetime of 10 seconds is acceptable, so the row can fail only because
                    // an issue time must be above zero.
                    s["issuedAt"] = 0;
                    s["expiresAt"] = 10;
                }),
         set_text},
        {"digest upper case",
         edit(set, [](json::Value& s) { s["digest"] = "sha256:" + std::string(64, 'A'); }),
         set_text},
        {"digest of other content",
         edit(set, [](json::Value& s) { s["expiresAt"] = s["expiresAt"].get<std::int64_t>() - 1; }),
         digest_text},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = validate_public_set(row.set);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
    }
    // The longest lifetime allowed, 2'592'000 seconds exactly, is accepted.
    EXPECT_TRUE(validate_public_set(sealed(set, [](json::Value& s) {
        s["expiresAt"] = s["issuedAt"].get<std::int64_t>() + 2'592'000;
    })));
    // The clock is not consulted: a long-expired set keeps its form.
    EXPECT_TRUE(validate_public_set(sealed(set, [](json::Value& s) {
        s["issuedAt"] = 1;
        s["expiresAt"] = 2;
    })));
}

// For a public scope a missing contextId and one that is null both read as no context, yet they
// are different texts. The digest follows the text received, so neither form is turned into the
// other.
TEST_F(SignedSet, PublicScopeWithoutContextMemberMatchesOnlyItsOwnDigest) {
    const json::Value set = make();
    json::Value without = set;
    without["scope"].erase("contextId");
    // The scope reads, but the digest was made with the member present.
    EXPECT_EQ(validate_public_set(without).error(), digest_text);
    // With the digest made again the same shape passes, which shows that the missing member is not
    // an error in itself.
    EXPECT_TRUE(
        validate_public_set(resealed(set, [](json::Value& s) { s["scope"].erase("contextId"); })));
}

// An item has two members, the set and the disabled flag. Errors in the set come back as the one
// record_text, without the detail that validate_public_set would give.
TEST_F(SignedSet, ContactItemRows) {
    const json::Value set = make();
    json::Value broken = set;
    // Revision 7 with a null previous digest breaks the set. The row that uses it is disabled as
    // well, since a disabled item must still contain a valid set.
    broken["revision"] = 7;
    struct Row {
        std::string name;
        json::Value item;
        std::string error;
    };
    json::Value third = contact_item(set);
    third["etag"] = "x";
    json::Value no_set = json::Value::object();
    no_set["disabled"] = false;
    json::Value text_flag = contact_item(set);
    text_flag["disabled"] = "false";
    // A wrong number of members or a missing one gives response_text; members that are there but
    // hold bad values give record_text.
    const std::vector<Row> rows = {
        {"third member", third, response_text},
        {"no set", no_set, response_text},
        {"disabled as text", text_flag, record_text},
        {"invalid set while disabled", contact_item(broken, true), record_text},
        {"set not an object", contact_item(json::Value(1)), record_text},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = public_item(row.item);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
    }
    EXPECT_TRUE(public_item(contact_item(set, true)));
    // Only the signature's form is checked here.
    json::Value forged = set;
    // 64 bytes have the right length but were not made by any key here. Callers who need to know
    // who signed the set must also call verify_set_signature.
    forged["signature"] = encoding::base64_encode(std::vector<std::uint8_t>(64, 9));
    EXPECT_TRUE(public_item(contact_item(forged)));
}

} // namespace
} // namespace corvanthel::contact_points
