/*
 * Runs the contact checks on answers from a local issuer and then on altered copies of them. The
 * fixture supplies a scene with a stored controller record, an Actor key listed as trusted, and a
 * fixed clock; requests are built, issued and read back as an Issuance, which must pass as it
 * stands. Tables of edits then name the exact message expected, or none, so many rows also pin the
 * order in which the checks run. A derived fixture adds a prepared rehome and tests that its
 * replacement controller is installed, or that a refusal leaves the stored one unchanged.
 */
#include "corvanthel/contact_points/contact_checks.hpp"

#include "contact_fixture.hpp"
#include "contact_issuer.hpp"

#include "corvanthel/contact_points/contact_requests.hpp"
#include "corvanthel/contact_points/contact_set.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace corvanthel::contact_points {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using test::contact_item;
using test::contact_test_now;
using test::ContactScene;

// The expected messages are written out here and not taken from the code under test, so a change
// of wording shows up as a failure.
const std::string changed_text = "Actor changed the canonical contact request.";
const std::string time_text = "Invalid contact intent time.";
const std::string expiry_text = "Invalid contact intent expiry.";
const std::string mismatch_intent_text = "Actor returned a mismatched contact signing intent.";
const std::string unknown_key_text = "Contact intent is not signed by the installed Actor.";
const std::string bad_key_text = "Installed Actor key is invalid.";
const std::string bad_signature_text = "Actor contact signature is invalid.";
const std::string review_text = "Actor's readable review does not match its signed intent.";
const std::string receipt_text = "Actor returned an invalid immutable receipt.";
const std::string replacement_text = "The retained replacement controller is invalid.";
const std::string material_text =
    "Only current contact points matching this local controller can be shared.";
// One day after the test time: 86,400 seconds.
constexpr std::int64_t checks_expiry = contact_test_now + 86'400;
constexpr std::string_view actor_key_id = "hub-actor-key-1";

// The seed is fixed, so the key is the same on each run, and its 32 bytes are the length an
// Ed25519 seed needs, which is why the result is used without a check.
crypto::Ed25519KeyPair hub_actor_key() {
    const std::vector<std::uint8_t> seed(32, 0x42);
    return *crypto::ed25519_keypair_from_seed(seed);
}

class ContactChecks : public ::testing::Test {
  protected:
    ContactChecks()
        : actor_key_(hub_actor_key()),
          issuer_(actor_key_, std::string(actor_key_id), "actor-hub-local") {
        // issued() hands this context and the host key reference to the issuer, and validate()
        // hands them to the check as part of operation_. The two sides therefore agree until a row
        // edits something.
        operation_.context.principal_id = scene_.principal;
        operation_.context.actor_registration_id = "registration-1";
        operation_.context.platform = "macos";
        const auto& key = actor_key_.public_key();
        operation_.trusted_keys[std::string(actor_key_id)] =
            std::vector<std::uint8_t>(key.begin(), key.end());
        operation_.host_key_ref = "pk_desktop_0123456789abcdef01234567";
        record_ = scene_.record(scene_.public_scope, 2);
        // The record is also put in the scene's keychain, where the rehome tests replace it or see
        // that it is untouched.
        scene_.store(record_);
    }

    // A signed set issued 60 seconds before the test time. It always carries a previous digest,
    // which the set rules demand above revision 1 and forbid at revision 1, so pass 2 or more. The
    // default of 3 is the base for later numbers: a request built on it has revision 4.
    json::Value published(std::int64_t revision = 3) {
        auto set = signed_set(record_, scene_.subject, scene_.public_scope, revision,
                              "sha256:" + std::string(64, 'c'), ContactScene::points(1),
                              checks_expiry, contact_test_now - 60);
        EXPECT_TRUE(set) << set.error();
        return set ? *set : json::Value();
    }

    // Builds requests with the same functions the application code offers, so the rows start from
    // real shapes. A name that is not one of the four leaves the "unknown" error in place and
    // fails the expectation at the end.
    json::Value request_for(const std::string& operation) {
        Outcome<json::Value> request = std::unexpected("unknown");
        if (operation == "enroll") {
            // Enrolment runs in the environment of a scene of its own, not in the one where the
            // fixture stored a controller; scene_ lends it just the principal, subject and scope.
            ContactScene fresh;
            request = enroll_request(fresh.env, scene_.principal, scene_.subject,
                                     scene_.context_scope, ContactScene::points(2), checks_expiry);
        } else if (operation == "advance") {
            request = advance_request(scene_.env, scene_.principal, contact_item(published()),
                                      ContactScene::points(2), checks_expiry);
        } else if (operation == "revoke") {
            request = revoke_request(scene_.env, scene_.principal, contact_item(published()));
        } else if (operation == "rehome") {
            auto prepared = rehome_request(scene_.env, scene_.principal, contact_item(published()),
                                           ContactScene::points(2), checks_expiry);
            if (prepared) {
                // The replacement controller that comes with the request is dropped here.
                // RehomeInstallation calls rehome_request itself because it needs to keep it.
                request = prepared->request;
            }
        }
        EXPECT_TRUE(request) << request.error();
        return request ? *request : json::Value();
    }

    // The answer is taken through read_issuance, so the tests work on what was parsed from JSON. A
    // failure is recorded, and an empty Issuance returned, so that the calling test reports it and
    // does not touch a missing value.
    Issuance issued(const json::Value& request) {
        auto answer = issuer_.issue(request, operation_.context, operation_.host_key_ref, now_);
        EXPECT_TRUE(answer) << answer.error();
        auto issuance = read_issuance(answer ? *answer : json::Value());
        EXPECT_TRUE(issuance) << issuance.error().message;
        return issuance ? std::move(*issuance) : Issuance{};
    }

    Check validate(const json::Value& request, const Issuance& issuance) {
        return validate_issuance(operation_, request, issuance, now_);
    }

    ContactScene scene_;
    // Keep this above issuer_: members are built in the order they are declared, and the issuer is
    // constructed from this key.
    crypto::Ed25519KeyPair actor_key_;
    testing::ContactIssuer issuer_;
    ContactOperation operation_;
    ControllerRecord record_;
    // The time given to both the issuer and the check. The time rows place their limits relative
    // to it, so they do not depend on the machine's clock.
    rfc3339::Instant now_ = rfc3339::parse("2026-03-01T08:00:00Z")->instant;
};

TEST_F(ContactChecks, TheIssuersAnswerPassesForEveryOperation) {
    // Unedited answers must pass for the four operations; otherwise a refusal in the tables could
    // come from the starting point and not from the edit.
    for (const std::string operation : {"enroll", "advance", "revoke", "rehome"}) {
        SCOPED_TRACE(operation);
        const json::Value request = request_for(operation);
        const Issuance issuance = issued(request);
        EXPECT_EQ(issuance.intent.contact_point_mutation.operation, operation);
        auto r = validate(request, issuance);
        EXPECT_TRUE(r) << r.error();
    }
}

// Each row edits a copy of one valid advance issuance. By default the intent is signed again after
// the edit, so an outdated signature is not what gets reported. Rows that could fail in two ways
// show which check comes first.
TEST_F(ContactChecks, IssuanceRowsReportTheEarliestFault) {
    const json::Value request = request_for("advance");
    const Issuance base = issued(request);
    using Edit = std::function<void(Issuance&)>;
    // Turns an edit of the intent into an edit of the whole issuance, so that both kinds fit in
    // one table.
    auto intent_edit = [](std::function<void(ContactSigningIntent&)> edit) {
        return [edit](Issuance& i) { edit(i.intent); };
    };
    // Nine fractional digits keep single nanoseconds in the text; with fewer, the rows that go 1
    // ns past a limit would land on it.
    auto at = [&](rfc3339::Instant t) { return rfc3339::format_utc(t, 9); };
    struct Row {
        std::string name;
        Edit edit;
        std::optional<std::string> error;
        bool attest = true; // sign the changed intent again
    };
    const std::vector<Row> rows = {
        {"issuance contract", [](auto& i) { i.contract += "2"; }, changed_text},
        {"request value", [](auto& i) { i.request["principalId"] = "principal-2"; }, changed_text},
        {"request reordered",
         [&](auto& i) {
             // Reverses the order of the request's members and changes the whitespace. It still
             // has to pass, so the request is compared by value and not by its text.
             auto reordered = json::parse_ordered(request.dump());
             json::OrderedValue reversed = json::OrderedValue::object();
             for (auto it = reordered->rbegin(); it != reordered->rend(); ++it) {
                 reversed[it.key()] = it.value();
             }
             i.request = *json::parse(reversed.dump(1));
         },
         std::nullopt},
        {"created without offset",
         intent_edit([](auto& n) { n.created_at = "2026-03-01T08:00:00"; }), time_text},
        {"expiry unparsable", intent_edit([](auto& n) { n.expires_at = "soon"; }), expiry_text},
        {"time before mismatch", intent_edit([](auto& n) {
             // Both the creation time and the operation kind are wrong here. The time message is
             // expected, so times are parsed before the members are compared.
             n.created_at = "x";
             n.operation_kind = "web_signin";
         }),
         time_text},
        {"mismatch before attestation",
         intent_edit([](auto& n) { n.operation_kind = "web_signin"; }), mismatch_intent_text,
         false},
        {"offset time", intent_edit([](auto& n) { n.created_at = "2026-03-01T10:00:00+02:00"; }),
         std::nullopt},
        {"created 30 s ahead", intent_edit([&](auto& n) {
             // Creation may lie up to 30 seconds ahead of the clock, the limit included. The
             // expiry is moved as well, so that it stays after the creation time.
             n.created_at = at(now_ + seconds(30));
             n.expires_at = at(now_ + seconds(60));
         }),
         std::nullopt},
        {"created 30 s and 1 ns ahead", intent_edit([&](auto& n) {
             // One nanosecond past the 30 seconds is refused, so the comparison does not round to
             // whole seconds.
             n.created_at = at(now_ + seconds(30) + nanoseconds(1));
             n.expires_at = at(now_ + seconds(60));
         }),
         mismatch_intent_text},
        {"expires now", intent_edit([&](auto& n) { n.expires_at = at(now_); }),
         mismatch_intent_text},
        {"lifetime 240 s", intent_edit([&](auto& n) {
             // From 100 seconds before the clock to 140 after it is exactly 240 seconds, the
             // longest lifetime that passes.
             n.created_at = at(now_ - seconds(100));
             n.expires_at = at(now_ + seconds(140));
         }),
         std::nullopt},
        {"lifetime 240 s and 1 ns", intent_edit([&](auto& n) {
             // The same span plus one nanosecond is refused.
             n.created_at = at(now_ - seconds(100));
             n.expires_at = at(now_ + seconds(140) + nanoseconds(1));
         }),
         mismatch_intent_text},
        {"intent contract", intent_edit([](auto& n) { n.contract += "x"; }), mismatch_intent_text},
        {"intent id of 257 bytes",
         intent_edit([](auto& n) { n.intent_id = std::string(257, 'a'); }), mismatch_intent_text},
        {"intent id with a space", intent_edit([](auto& n) { n.intent_id = "intent 1"; }),
         mismatch_intent_text},
        {"intent id not an identifier", intent_edit([](auto& n) { n.intent_id = "../x"; }),
         mismatch_intent_text},
        {"hub id empty", intent_edit([](auto& n) {
             // Both ids are emptied together so that they still agree with each other, which
             // leaves the emptiness as the reason for the refusal.
             n.actor_hub_id.clear();
             n.audience.id.clear();
         }),
         mismatch_intent_text},
        {"nonce with a tab", intent_edit([](auto& n) { n.nonce += "\t"; }), mismatch_intent_text},
        {"operation kind", intent_edit([](auto& n) { n.operation_kind = "web_signin"; }),
         mismatch_intent_text},
        {"registration", intent_edit([](auto& n) { n.actor_registration_ref += "x"; }),
         mismatch_intent_text},
        {"key class", intent_edit([](auto& n) { n.requested_key_class = "device"; }),
         mismatch_intent_text},
        {"key ref", intent_edit([](auto& n) { n.requested_key_ref += "x"; }), mismatch_intent_text},
        {"audience kind", intent_edit([](auto& n) { n.audience.kind = "actor"; }),
         mismatch_intent_text},
        {"audience id", intent_edit([](auto& n) { n.audience.id += "x"; }), mismatch_intent_text},
        {"hash algorithm", intent_edit([](auto& n) { n.payload_hash.algorithm = "SHA256"; }),
         mismatch_intent_text},
        {"hash upper case", intent_edit([](auto& n) {
             // The hash keeps its value but changes case, so hex digits have to match in lower
             // case.
             for (char& c : n.payload_hash.value) {
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
         }),
         mismatch_intent_text},
        {"no interactive approval",
         intent_edit([](auto& n) { n.requires_interactive_approval = false; }),
         mismatch_intent_text},
        {"risk capitalised", intent_edit([](auto& n) { n.human_summary.risk = "High"; }),
         mismatch_intent_text},
        {"chain network", intent_edit([](auto& n) { n.network_context.chain_network_id = "1"; }),
         mismatch_intent_text},
        {"principal", intent_edit([](auto& n) { n.contact_point_mutation.principal_id += "x"; }),
         mismatch_intent_text},
        {"binding operation",
         intent_edit([](auto& n) { n.contact_point_mutation.operation = "rehome"; }),
         mismatch_intent_text},
        {"controller key", intent_edit([](auto& n) {
             // 44 characters is the Base64 length of a 32-byte key, so this differs from the right
             // key in value and not in length.
             n.contact_point_mutation.controller_public_key = std::string(43, 'A') + "=";
         }),
         mismatch_intent_text},
        {"request digest without prefix", intent_edit([](auto& n) {
             // Cuts the seven characters of "sha256:" from the front; the bare hex digits are not
             // accepted in this member.
             n.contact_point_mutation.request_digest =
                 n.contact_point_mutation.request_digest.substr(7);
         }),
         mismatch_intent_text},
        {"platform", intent_edit([](auto& n) { n.contact_point_mutation.platform = "linux"; }),
         mismatch_intent_text},
        {"family", intent_edit([](auto& n) { n.network_context.runtime_family_id += "x"; }),
         mismatch_intent_text},
        {"lane", intent_edit([](auto& n) { n.network_context.runtime_network_lane_id += "x"; }),
         mismatch_intent_text},
        {"state", intent_edit([](auto& n) { n.state = "pending"; }), mismatch_intent_text},
        {"consumed", intent_edit([](auto& n) { n.consumed_at = "x"; }), mismatch_intent_text},
        {"cancelled", intent_edit([](auto& n) { n.cancelled_at = "x"; }), mismatch_intent_text},
        {"algorithm case", intent_edit([](auto& n) { n.actor_attestation.algorithm = "ed25519"; }),
         mismatch_intent_text, false},
        {"covered member changed after signing",
         intent_edit([](auto& n) { n.human_summary.title += "!"; }), bad_signature_text, false},
        {"review after everything else", [](auto& i) { i.review["risk"] = "low"; }, review_text},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Issuance issuance = base;
        row.edit(issuance);
        // Rows that opt out keep the signature over the unedited intent. With "mismatch before
        // attestation" that signature is wrong too, yet the mismatch is reported, so the members
        // are compared first. The changed title passes those comparisons and is caught by the
        // signature.
        if (row.attest) {
            issuer_.attest(issuance.intent);
        }
        auto r = validate(request, issuance);
        if (!row.error) {
            EXPECT_TRUE(r) << r.error();
        } else {
            // The assertion must come before error(), which may not be called on a result that
            // passed. It ends the test, so rows after a wrongly accepted one do not run.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *row.error);
        }
    }
}

// An enrolment keeps the controller key inside controllerBinding, while a revoke has it at the top
// level. The intent has to carry the key in both cases.
TEST_F(ContactChecks, ControllerKeyComesFromWhereTheRequestKeepsIt) {
    for (const std::string operation : {"enroll", "revoke"}) {
        SCOPED_TRACE(operation);
        const json::Value request = request_for(operation);
        const Issuance issuance = issued(request);
        const std::string& key = issuance.intent.contact_point_mutation.controller_public_key;
        EXPECT_EQ(key, operation == "enroll"
                           ? request["controllerBinding"]["controllerPublicKey"].get<std::string>()
                           : request["controllerPublicKey"].get<std::string>());
        // Two empty texts would also satisfy the comparison above.
        EXPECT_FALSE(key.empty());
    }
}

TEST_F(ContactChecks, AttestationRows) {
    // A signature whose text holds "+" or "/", so its URL-safe form differs
    // (about one in fifteen holds neither).
    Issuance issuance = issued(request_for("enroll"));
    // Ed25519 gives the same signature for the same key and bytes, so the loop issues a new
    // request and does not just sign again. It is bounded, and the assertion after it reports the
    // unlikely case that no attempt gave a usable signature.
    for (int attempt = 0; attempt < 64 && issuance.intent.actor_attestation.signature.find_first_of(
                                              "+/") == std::string::npos;
         ++attempt) {
        issuance = issued(request_for("enroll"));
    }
    ASSERT_NE(issuance.intent.actor_attestation.signature.find_first_of("+/"), std::string::npos);
    const auto& good = operation_.trusted_keys.begin()->second;
    auto keys_with = [](std::string id, std::vector<std::uint8_t> key) {
        TrustedActorKeys keys;
        keys[std::move(id)] = std::move(key);
        return keys;
    };
    // The length is right, so this key can be refused only when its bytes are decoded as a curve
    // point.
    std::vector<std::uint8_t> not_point(32, 0);
    not_point[0] = 2;
    auto longer = good;
    longer.push_back(0);
    const std::string signature = issuance.intent.actor_attestation.signature;
    auto sig_bytes = *encoding::base64_decode(signature);
    struct Row {
        std::string name;
        TrustedActorKeys keys;
        std::string signature;
        std::string error;
    };
    // The 33-byte key row also has "!" as its signature, which is not Base64; the key message is
    // expected, so the key is checked first. A 64-byte signature takes 88 characters of which the
    // last two are padding, so cutting it to 86 loses no signature bytes. That row and the
    // URL-safe one show that the text form itself matters.
    const std::vector<Row> rows = {
        {"no trusted keys", {}, signature, unknown_key_text},
        {"key id in other case", keys_with("HUB-ACTOR-KEY-1", good), signature, unknown_key_text},
        {"31-byte key", keys_with(std::string(actor_key_id), {good.begin(), good.end() - 1}),
         signature, bad_key_text},
        {"33-byte key", keys_with(std::string(actor_key_id), longer), "!", bad_key_text},
        {"key not a point", keys_with(std::string(actor_key_id), not_point), signature,
         bad_key_text},
        {"URL-safe signature", operation_.trusted_keys,
         encoding::base64_encode(sig_bytes, encoding::Base64Alphabet::UrlSafe), bad_signature_text},
        {"unpadded signature", operation_.trusted_keys, signature.substr(0, 86),
         bad_signature_text},
        {"63 bytes", operation_.trusted_keys,
         encoding::base64_encode(std::span(sig_bytes).first(63)), bad_signature_text},
        {"65 bytes", operation_.trusted_keys,
         encoding::base64_encode(std::vector<std::uint8_t>(65, 1)), bad_signature_text},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ContactSigningIntent intent = issuance.intent;
        intent.actor_attestation.signature = row.signature;
        // verify_attestation is called directly, so none of the issuance comparisons can answer
        // before it.
        auto r = verify_attestation(intent, row.keys);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
    }
    // The unedited intent passes with the same keys, so the refusals above come from the rows' own
    // keys and signatures.
    EXPECT_TRUE(verify_attestation(issuance.intent, operation_.trusted_keys));
    // The algorithm word is the issuance check's concern.
    ContactSigningIntent other_word = issuance.intent;
    other_word.actor_attestation.algorithm = "other";
    EXPECT_TRUE(verify_attestation(other_word, operation_.trusted_keys));
    // Bytes that cannot be built come before the signature's length.
    ContactSigningIntent unbuildable = issuance.intent;
    // A lone 0xff byte is not valid UTF-8, so no canonical JSON can be made of the intent. The
    // 63-byte signature is a second fault that must stay unreported.
    unbuildable.contact_point_mutation.scope.kind = "\xff";
    unbuildable.actor_attestation.signature =
        encoding::base64_encode(std::vector<std::uint8_t>(63, 1));
    EXPECT_EQ(verify_attestation(unbuildable, operation_.trusted_keys).error(),
              "Canonical contact data is invalid.");
}

// Tests exact_review_matches alone, with edits to the request as well as to the issuance. In these
// rows, a top-level member that the operation's review does not carry gives "Invalid contact
// response.", while a changed value gives the review message.
TEST_F(ContactChecks, ReviewRows) {
    struct Row {
        std::string name;
        std::string operation;
        std::function<void(json::Value& request, Issuance&)> edit;
        std::optional<std::string> error;
    };
    // Some edits keep the meaning and change the form. The rehome follows revision 3, so its
    // review says 4, and 4.0 is still refused because it is not a whole-number value in JSON; an
    // expiry written as text fails likewise. The points rows show that order counts and that the
    // request's points, copied over as they are, do not match what a review shows.
    const std::vector<Row> rows = {
        {"risk capitalised", "enroll", [](auto&, auto& i) { i.review["risk"] = "High"; },
         review_text},
        {"public scope without context", "advance",
         [](auto&, auto& i) { i.review["scope"].erase("contextId"); }, review_text},
        {"enrolment with a current head", "enroll",
         [](auto&, auto& i) {
             i.review["currentRevision"] = 0;
             i.review["currentSetDigest"] = "";
         },
         "Invalid contact response."},
        {"revoke with points", "revoke",
         [](auto&, auto& i) { i.review["points"] = json::Value::array(); },
         "Invalid contact response."},
        {"points with keys", "advance",
         [](auto& request, auto& i) { i.review["points"] = request["set"]["points"]; },
         review_text},
        {"points reordered", "advance",
         [](auto&, auto& i) { std::swap(i.review["points"][0], i.review["points"][1]); },
         review_text},
        {"expiry as text", "enroll",
         [](auto&, auto& i) { i.review["expiresAt"] = std::to_string(checks_expiry); },
         review_text},
        {"revision as fraction", "rehome", [](auto&, auto& i) { i.review["revision"] = 4.0; },
         review_text},
        {"effect differs", "revoke", [](auto&, auto& i) { i.review["effect"] = "x"; }, review_text},
        {"current digest differs", "revoke",
         [](auto&, auto& i) { i.review["currentSetDigest"] = ""; }, review_text},
        {"point without an origin", "enroll",
         [](auto& request, auto&) { request["set"]["points"][0].erase("baseUrl"); },
         "Invalid contact point."},
        {"set without points", "advance",
         [](auto& request, auto&) { request["set"].erase("points"); }, review_text},
        {"set of another revision", "advance",
         [](auto& request, auto&) { request["set"]["revision"] = 9; }, review_text},
        {"unknown operation named alike", "advance",
         [](auto&, auto& i) {
             // The intent and the review agree on the unknown name, so the comparison between them
             // passes and the operation itself is refused. In the row after this one only the
             // intent changes, and the review mismatch is reported first.
             i.intent.contact_point_mutation.operation = "merge";
             i.review["operation"] = "merge";
         },
         "Actor returned an unsupported contact operation."},
        {"unknown operation named otherwise", "advance",
         [](auto&, auto& i) { i.intent.contact_point_mutation.operation = "merge"; }, review_text},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        json::Value request = request_for(row.operation);
        Issuance issuance = issued(request);
        // The pair has to match before it is edited, so that the error can be put down to the
        // edit.
        ASSERT_TRUE(exact_review_matches(request, issuance));
        row.edit(request, issuance);
        auto r = exact_review_matches(request, issuance);
        if (!row.error) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *row.error);
        }
    }

    // A revoke without a current digest passes only with both texts empty.
    json::Value request = request_for("revoke");
    Issuance issuance = issued(request);
    // With the digest gone from the intent alone, the review and the request still name one and
    // the match fails. Emptying those two texts brings all three back into agreement.
    issuance.intent.contact_point_mutation.current_set_digest.reset();
    EXPECT_EQ(exact_review_matches(request, issuance).error(), review_text);
    issuance.review["currentSetDigest"] = "";
    request["expectedDigest"] = "";
    EXPECT_TRUE(exact_review_matches(request, issuance));
}

// Starts from a receipt that passes and swaps one member at a time. The retained mutation holds
// the request, the intent and the signing result that the receipt is compared with.
TEST_F(ContactChecks, ReceiptRows) {
    const json::Value request = request_for("advance");
    const Issuance issuance = issued(request);
    RetainedMutation pending{principal_digest(scene_.principal), request, issuance.intent,
                             std::nullopt, std::nullopt};
    // The intent hash is computed from the intent itself because the receipt's intentHash has to
    // equal it. It is bare hex: a row below puts "sha256:" in front and is refused.
    pending.result = ContactSigningResult{std::string(signing_result_contract),
                                          "approved",
                                          issuance.intent.intent_id,
                                          *contact_intent_hash(issuance.intent),
                                          operation_.host_key_ref,
                                          "pub",
                                          "sig"};
    const json::Value receipt = issuer_.receipt(issuance.intent, *pending.result, contact_test_now);
    ASSERT_TRUE(receipt_valid(receipt, pending, operation_));
    // Setting a name the receipt does not have adds a member, which is how the "twelfth member"
    // row is made; the other names replace a value. The receipt itself is not changed.
    auto with = [&](const std::string& name, json::Value value) {
        json::Value copy = receipt;
        copy[name] = std::move(value);
        return copy;
    };
    struct Row {
        std::string name;
        json::Value receipt;
        std::optional<std::string> error;
    };
    // The resulting revision is tested for type and range, not compared with the intent: 7 and -1
    // pass, while 7.0 and "7" do not. The value 1 shifted left by 63 is 9223372036854775808, one
    // more than a signed 64-bit integer can hold. The appliedAt rows follow the same pattern: -5
    // passes and text is refused. The set digest needs its prefix and 64 lower-case hex digits.
    const std::vector<Row> rows = {
        {"twelfth member", with("note", "x"), "Invalid contact response."},
        {"array", json::Value::array(), "Invalid contact response."},
        {"other contract version",
         with("contract", "corvanthel.actor.contact-point-mutation-receipt.v2"), receipt_text},
        {"prefixed hash", with("intentHash", "sha256:" + pending.result->intent_hash),
         receipt_text},
        {"other principal", with("principalId", "principal-2"), receipt_text},
        {"revision 7", with("resultingRevision", 7), std::nullopt},
        {"revision -1", with("resultingRevision", -1), std::nullopt},
        {"revision 7.0", with("resultingRevision", 7.0), receipt_text},
        {"revision as text", with("resultingRevision", "7"), receipt_text},
        {"revision above the range", with("resultingRevision", std::uint64_t{1} << 63),
         receipt_text},
        {"digest upper case", with("resultingSetDigest", "sha256:" + std::string(64, 'A')),
         receipt_text},
        {"digest of 63 digits", with("resultingSetDigest", "sha256:" + std::string(63, 'a')),
         receipt_text},
        {"digest not text", with("resultingSetDigest", 1), receipt_text},
        {"disabled null", with("disabled", nullptr), receipt_text},
        {"disabled false", with("disabled", false), std::nullopt},
        {"applied as text", with("appliedAt", "2026-03-01T08:00:00Z"), receipt_text},
        {"applied negative", with("appliedAt", -5), std::nullopt},
        {"other request digest", with("requestDigest", "sha256:" + std::string(64, 'f')),
         receipt_text},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = receipt_valid(row.receipt, pending, operation_);
        if (!row.error) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *row.error);
        }
    }
    // Without a retained result the hash must be empty.
    RetainedMutation unsigned_pending{pending.principal_digest, request, issuance.intent,
                                      std::nullopt, std::nullopt};
    // This receipt passed above. Without a result there is no hash for it to match, so the one it
    // carries now counts against it.
    EXPECT_EQ(receipt_valid(receipt, unsigned_pending, operation_).error(), receipt_text);
    EXPECT_TRUE(receipt_valid(with("intentHash", ""), unsigned_pending, operation_));
}

// Adds a prepared rehome to the fixture: the request, its replacement controller and the intent
// issued for it. Nothing is installed yet, so the keychain still holds the record stored by the
// base class.
class RehomeInstallation : public ContactChecks {
  protected:
    RehomeInstallation() {
        auto prepared = rehome_request(scene_.env, scene_.principal, contact_item(published()),
                                       ContactScene::points(2), checks_expiry);
        EXPECT_TRUE(prepared) << prepared.error();
        request_ = prepared->request;
        replacement_ = std::move(prepared->replacement);
        intent_ = issued(request_).intent;
    }
    // Makes a new retained mutation on each call, with a clone of the replacement, so that a row
    // can edit or remove its controller without affecting the next row.
    RetainedMutation pending() const {
        return RetainedMutation{principal_digest(scene_.principal), request_, intent_, std::nullopt,
                                replacement_.clone()};
    }
    json::Value request_;
    ControllerRecord replacement_;
    ContactSigningIntent intent_;
};

// Reads the controller back through load_controller and then uses it for another request, which
// shows that the installed record works and is not merely stored.
TEST_F(RehomeInstallation, InstallsTheReplacementThatWasApplied) {
    ASSERT_TRUE(install_rehome_controller(*scene_.keychain, pending()));
    auto loaded =
        load_controller(*scene_.keychain, scene_.principal, scene_.subject, scene_.public_scope);
    ASSERT_TRUE(loaded) << loaded.error();
    // The scene's record was made with 2, so the rehome raises the epoch by one.
    EXPECT_EQ(loaded->authority_epoch, 3);
    EXPECT_EQ(loaded->seed_base64.view(), replacement_.seed_base64.view());

    // The next advance builds on the applied set and signs with the new seed.
    auto next = advance_request(scene_.env, scene_.principal, contact_item(request_["set"]),
                                ContactScene::points(1), checks_expiry);
    ASSERT_TRUE(next) << next.error();
    // The published set has revision 3 and the rehome set 4, so the next advance has to be 5.
    EXPECT_EQ((*next)["set"]["revision"], 5);
    // Verifying with the replacement's seed shows that the new controller signed this set and not
    // the one it replaced.
    EXPECT_TRUE(verify_set_signature((*next)["set"], replacement_.seed_base64.view()));
    EXPECT_EQ((*next)["controllerPublicKey"], request_["authorization"]["nextControllerPublicKey"]);
}

// Each row spoils one link between the retained replacement, the request and the intent. Besides
// the message, the stored controller text is compared after each refusal, because a write followed
// by an error would otherwise go unnoticed.
TEST_F(RehomeInstallation, RefusesWhatDoesNotMatchAndWritesNothing) {
    const std::string before = *scene_.keychain->stored(scene_.account(scene_.public_scope));
    struct Row {
        std::string name;
        std::function<void(RetainedMutation&)> edit;
        std::string error;
    };
    // Most faults share one message, and three keep their own: a missing replacement, a seed that
    // cannot be used, and a set that fails its validation. The principal given as a number has to
    // end in an ordinary refusal too.
    const std::vector<Row> rows = {
        {"no replacement", [](auto& p) { p.replacement_controller.reset(); },
         "The retained replacement controller is missing."},
        {"advance request", [](auto& p) { p.request["operation"] = "advance"; }, replacement_text},
        {"principal not text", [](auto& p) { p.request["principalId"] = 1; }, replacement_text},
        {"other principal digest", [](auto& p) { p.principal_digest = principal_digest("x"); },
         replacement_text},
        {"other subject", [](auto& p) { p.replacement_controller->subject_id = "subject-2"; },
         replacement_text},
        {"other epoch", [](auto& p) { p.replacement_controller->authority_epoch = 4; },
         replacement_text},
        {"other seed",
         [](auto& p) {
             // This seed is well formed but belongs to another key, so the refusal comes from the
             // comparison with the request and not from reading the seed.
             p.replacement_controller->seed_base64 =
                 crypto::SecureBuffer(std::string_view(test::rfc8032_seed_base64));
         },
         replacement_text},
        {"seed of 31 bytes",
         [](auto& p) {
             // One byte short of an Ed25519 seed, so the controller's own message is expected in
             // place of the mismatch text.
             p.replacement_controller->seed_base64 = crypto::SecureBuffer(
                 std::string_view("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=="));
         },
         "Contact controller is unavailable."},
        {"other proposed digest",
         [](auto& p) {
             // The digest has the right form and another value, so the intent no longer approves
             // the set in the request.
             p.intent.contact_point_mutation.proposed_set_digest = "sha256:" + std::string(64, 'e');
         },
         replacement_text},
        {"authorization names another set",
         [](auto& p) { p.request["authorization"]["nextSetDigest"] = "x"; }, replacement_text},
        {"set no longer verifies",
         [](auto& p) { p.request["set"]["points"][0]["actorRef"] = "actor:z"; },
         "Public contact set digest does not match its contents."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RetainedMutation p = pending();
        row.edit(p);
        auto r = install_rehome_controller(*scene_.keychain, p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
        EXPECT_EQ(*scene_.keychain->stored(scene_.account(scene_.public_scope)), before);
    }
}

// A set can be shared while it is issued, unexpired, enabled and of the controller's own epoch.
// The passing call uses the last second before expiry, and the rows then break one condition each.
TEST_F(ContactChecks, VerificationMaterialOnlyForTheLiveHead) {
    const json::Value set = published();
    const std::int64_t issued_at = set["issuedAt"];
    const std::int64_t expires_at = set["expiresAt"];
    const json::Value item = contact_item(set);
    auto material = verification_material(item, record_, expires_at - 1);
    ASSERT_TRUE(material) << material.error();
    EXPECT_EQ(material->item, item);
    // The key is written out in full, so the result is held against a fixed value and not against
    // a second run of the same derivation.
    EXPECT_EQ(material->controller_public_key, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");

    struct Row {
        std::string name;
        json::Value item;
        std::int64_t now;
        std::int64_t epoch;
    };
    // The first row uses the expiry second itself, one later than the call that passed, so the end
    // of the window is excluded. The four refusals share one message, which does not tell the
    // caller which condition failed.
    const std::vector<Row> rows = {
        {"at expiry", item, expires_at, 2},
        {"issued a second ahead", item, issued_at - 1, 2},
        {"disabled", contact_item(set, true), issued_at, 2},
        {"another epoch", item, issued_at, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The epoch is changed on a clone, so record_ keeps its own value for the next row.
        ControllerRecord record = record_.clone();
        record.authority_epoch = row.epoch;
        auto r = verification_material(row.item, record, row.now);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), material_text);
    }
}

} // namespace
} // namespace corvanthel::contact_points
