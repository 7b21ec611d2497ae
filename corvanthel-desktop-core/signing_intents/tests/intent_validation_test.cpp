/*
 * Checks the rules a signing intent has to meet by changing a valid intent and looking at the kind
 * of refusal. expect_cases copies the base, applies the change, has the fixture attest it again
 * unless the row says otherwise, and validates it against a clock. Helpers wrap changes to a
 * binding or a consent in the same Change type, so one loop serves the general, contact point and
 * protected profile tables. The consent helpers also bind the new text with its digest. The last
 * test sets the attested check against the general entry.
 */
#include "corvanthel/signing_intents/intent_validation.hpp"

#include <cctype>
#include <functional>
#include <limits>
#include <span>

#include <gtest/gtest.h>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"
#include "intent_fixture.hpp"

namespace corvanthel {
namespace {

// Invalid means that a rule on the content failed, Untrusted that the attestation was not
// accepted. An intent that fails both ways comes out as Invalid, as the row with a short nonce and
// an outdated signature shows.
enum class Outcome { Valid, Invalid, Untrusted };

Outcome outcome_of(const std::expected<void, DesktopCoreError>& result) {
    if (result) {
        return Outcome::Valid;
    }
    if (result.error().kind() == DesktopCoreError::Kind::InvalidSigningIntent) {
        return Outcome::Invalid;
    }
    // Another error kind marks the test as failed here but does not stop it. The function still
    // returns Untrusted, so the comparison in the caller may agree even though the test has
    // failed.
    EXPECT_EQ(result.error().kind(), DesktopCoreError::Kind::UntrustedSigningIntentAttestation);
    return Outcome::Untrusted;
}

using Change = std::function<void(LantroveSigningIntent&)>;

struct Case {
    const char* name;
    Change change;
    Outcome expected;
    bool attest_after = true; // false: the change comes after the hub signed
    // Null keeps the fixture's clock; a text moves the clock for this row alone.
    const char* now = nullptr;
};

// No broker request is passed, so these rows are judged on the intent, the context, the trusted
// keys and the clock.
void expect_cases(const test::AttestedIntentFixture& f, const LantroveSigningIntent& base,
                  const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LantroveSigningIntent intent = base;
        c.change(intent);
        // Without a new attestation, a change to signed text would give Untrusted where the row
        // expects Valid. Rows that set this to false want the old signature to meet the new
        // content.
        if (c.attest_after) {
            f.attest(intent);
        }
        const auto now = c.now ? f.at(c.now) : f.now;
        EXPECT_EQ(outcome_of(validate_attested(intent, f.context, nullptr, f.trusted_keys, now)),
                  c.expected);
    }
}

// The lifetime limit ignores part of a second: 300.5 seconds passes and 301 does not. The lead
// over the clock is not rounded, so one nanosecond past 30 seconds is refused. 10:00:00+02:00 is
// the instant 08:00:00Z, so an offset is accepted here, unlike in a home request.
TEST(IntentValidation, AcceptsOnlyWellFormedFreshIntentsAtTheExactBounds) {
    test::AttestedIntentFixture f;
    // The payload hash may be in upper case, but algorithm names are matched exactly, so SHA256
    // and ed25519 are refused. A key id that is not among the trusted keys is a matter of trust
    // and gives Untrusted, where a wrong algorithm name gives Invalid.
    expect_cases(
        f, f.intent,
        {
            {"valid", [](auto&) {}, Outcome::Valid},
            {"lifetime 300 s", [](auto& i) { i.expires_at = "2025-01-01T08:05:00Z"; },
             Outcome::Valid},
            {"lifetime 300.5 s", [](auto& i) { i.expires_at = "2025-01-01T08:05:00.5Z"; },
             Outcome::Valid},
            {"lifetime 301 s", [](auto& i) { i.expires_at = "2025-01-01T08:05:01Z"; },
             Outcome::Invalid},
            {"no lifetime", [](auto& i) { i.expires_at = i.created_at; }, Outcome::Invalid},
            {"offsets compared as instants",
             [](auto& i) { i.created_at = "2025-01-01T10:00:00+02:00"; }, Outcome::Valid},
            {"created 30 s ahead", [](auto& i) { i.created_at = "2025-01-01T08:01:30Z"; },
             Outcome::Valid},
            {"created 30 s and 1 ns ahead",
             [](auto& i) { i.created_at = "2025-01-01T08:01:30.000000001Z"; }, Outcome::Invalid},
            {"now at expiry", [](auto&) {}, Outcome::Invalid, true, "2025-01-01T08:04:00Z"},
            {"now just before expiry", [](auto&) {}, Outcome::Valid, true,
             "2025-01-01T08:03:59.999Z"},
            {"unparsable time", [](auto& i) { i.created_at = "2025-01-01 08:00"; },
             Outcome::Invalid},
            {"nonce of 15 bytes", [](auto& i) { i.nonce = std::string(15, 'n'); },
             Outcome::Invalid},
            {"nonce of 16 bytes", [](auto& i) { i.nonce = std::string(16, 'n'); }, Outcome::Valid},
            {"upper-case payload hash",
             [](auto& i) { i.payload_hash.value = std::string(64, 'A'); }, Outcome::Valid},
            {"63-digit payload hash", [](auto& i) { i.payload_hash.value = std::string(63, 'a'); },
             Outcome::Invalid},
            {"payload hash algorithm", [](auto& i) { i.payload_hash.algorithm = "SHA256"; },
             Outcome::Invalid},
            {"contract", [](auto& i) { i.contract = "example.signing-intent.v1"; },
             Outcome::Invalid},
            {"other registration", [](auto& i) { i.actor_registration_ref = "reg-2"; },
             Outcome::Invalid},
            {"audience kind", [](auto& i) { i.audience.kind = "actor"; }, Outcome::Invalid},
            {"audience of another hub", [](auto& i) { i.audience.id = "hub-2"; }, Outcome::Invalid},
            {"key class", [](auto& i) { i.requested_key_class = "software"; }, Outcome::Invalid},
            {"no interactive approval", [](auto& i) { i.requires_interactive_approval = false; },
             Outcome::Invalid},
            {"short intent id", [](auto& i) { i.intent_id = "ab"; }, Outcome::Invalid},
            {"key ref with a space", [](auto& i) { i.requested_key_ref = "key 1"; },
             Outcome::Invalid},
            {"attestation algorithm", [](auto& i) { i.actor_attestation.algorithm = "ed25519"; },
             Outcome::Invalid},
            {"unknown key id", [](auto& i) { i.actor_attestation.key_id = "hub-key-2"; },
             Outcome::Untrusted},
            {"signature without padding",
             [](auto& i) {
                 // Leaves the same signature bytes written without padding, and that is refused.
                 // The row is not attested again, since a fresh signature would replace this one.
                 while (i.actor_attestation.signature.ends_with('=')) {
                     i.actor_attestation.signature.pop_back();
                 }
             },
             Outcome::Untrusted, false},
            {"signed text changed", [](auto& i) { i.human_summary.title = "Other"; },
             Outcome::Untrusted, false},
            {"lifecycle changed after signing",
             [](auto& i) {
                 // These three fields lie outside the signed text, so changing them leaves the
                 // signature good. Their values are not judged either: x and y are no times, and
                 // the intent still passes.
                 i.state = "consumed";
                 i.consumed_at = "x";
                 i.cancelled_at = "y";
             },
             Outcome::Valid, false},
            {"malformed and badly attested", [](auto& i) { i.nonce = "short"; }, Outcome::Invalid,
             false},
        });
}

// A key that cannot verify the signature is reported as missing trust and not as a malformed
// intent.
TEST(IntentValidation, RefusesTrustKeysThatCannotVerify) {
    test::AttestedIntentFixture f;
    const std::vector<std::uint8_t> good = f.trusted_keys.at("hub-key-1");
    // Read as a little-endian number with the sign bit clear, these bytes make 2^255 - 1, which is
    // above the Ed25519 field prime 2^255 - 19.
    std::vector<std::uint8_t> not_a_point(32, 0xff);
    not_a_point[31] = 0x7f; // y above the field prime: no canonical encoding
    // The first key is one byte short, the second is no point, and the third has the right length
    // but is not the key the intent was signed with.
    const std::vector<std::vector<std::uint8_t>> keys = {
        std::vector<std::uint8_t>(good.begin(), good.end() - 1), not_a_point,
        std::vector<std::uint8_t>(32, 9)};
    for (const auto& key : keys) {
        // The key is stored under the id that the intent names, so the lookup succeeds and the key
        // bytes decide.
        TrustedActorKeys trusted{{"hub-key-1", key}};
        EXPECT_EQ(outcome_of(validate_attested(f.intent, f.context, nullptr, trusted, f.now)),
                  Outcome::Untrusted);
    }
}

TEST(IntentValidation, ChecksTheBrokerRequestBeingDecided) {
    test::AttestedIntentFixture f;
    // The payload hash is in upper case, yet intent_hash still yields lower-case letters. The row
    // that raises the request's hash to upper case is refused, which could not happen if raising
    // it changed nothing.
    const LantroveSigningIntent upper =
        f.changed([](auto& i) { i.payload_hash.value = std::string(64, 'B'); });
    // Taken from the intent itself, so the unchanged request agrees in registration, intent id,
    // hash, key class and operation. Each later row breaks one of these five.
    BrokerRequest match;
    match.actor_registration_id = "reg-1";
    match.intent_id = upper.intent_id;
    match.intent_hash = intent_hash(upper);
    match.requested_key_class = "device_manager";
    match.operation_kind = upper.operation_kind;
    const struct {
        const char* name;
        std::function<void(BrokerRequest&)> change;
        Outcome expected;
    } cases[] = {
        {"matching", [](auto&) {}, Outcome::Valid},
        {"other operation", [](auto& r) { r.operation_kind = "other"; }, Outcome::Invalid},
        {"upper-case intent hash",
         [](auto& r) {
             for (char& c : r.intent_hash) {
                 c = static_cast<char>(std::toupper(c));
             }
         },
         Outcome::Invalid},
        {"other intent", [](auto& r) { r.intent_id = "intent-0002"; }, Outcome::Invalid},
        {"other key class", [](auto& r) { r.requested_key_class = "x"; }, Outcome::Invalid},
        {"other registration", [](auto& r) { r.actor_registration_id = "reg-2"; },
         Outcome::Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BrokerRequest request = match;
        c.change(request);
        // Passing the request brings in the comparison. The tables that pass null validate an
        // intent with no request to hold it against.
        EXPECT_EQ(outcome_of(validate_attested(upper, f.context, &request, f.trusted_keys, f.now)),
                  c.expected);
    }
}

TEST(IntentValidation, HoldsAContactPointBindingToItsIntentAndContext) {
    test::AttestedIntentFixture f;
    // The base binding enrolls: it has no current digest, and its scope is public without a
    // context. The rows move away from there.
    const LantroveSigningIntent base = test::contact_point_intent(f);
    const std::string digest = "sha256:" + std::string(64, 'c');
    using B = ContactPointMutationIntentBinding;
    // The change is captured by value because it runs later, inside expect_cases, when the
    // argument of this call is gone. The intent has to hold a contact point binding, since the
    // optional is used without a check.
    const auto binding = [](std::function<void(B&)> change) -> Change {
        return [change](LantroveSigningIntent& i) { change(*i.contact_point_mutation); };
    };
    // A binding that moves from a current set to a proposed one.
    const auto revisions = [&](const char* operation, std::int64_t current, std::int64_t proposed,
                               bool same_set) {
        // Copies the parameters into the change. References to them would dangle once revisions
        // has returned.
        return binding([=](B& b) {
            b.operation = operation;
            b.current_set_digest = digest;
            b.current_revision = current;
            b.proposed_revision = proposed;
            // When this is skipped, the proposed digest stays the one from the base, which differs
            // from the current one, so the row moves between two sets.
            if (same_set) {
                b.proposed_set_digest = digest;
            }
        });
    };
    // Advance and rehome need the proposed revision to be the current one plus one: 4 to 5 passes,
    // 4 to 6 does not. The greatest int64 followed by the least is the pair a wrapping addition
    // would let through, and it is refused. Rehome cannot start at 0, although 0 to 1 is a single
    // step. Revoke keeps both the revision, 5 to 5, and the set.
    expect_cases(
        f, base,
        {
            {"enroll", [](auto&) {}, Outcome::Valid},
            {"enroll with a current digest", binding([&](B& b) { b.current_set_digest = digest; }),
             Outcome::Invalid},
            {"advance by one", revisions("advance", 4, 5, false), Outcome::Valid},
            {"advance by two", revisions("advance", 4, 6, false), Outcome::Invalid},
            {"advance past the last revision",
             revisions("advance", std::numeric_limits<std::int64_t>::max(),
                       std::numeric_limits<std::int64_t>::min(), false),
             Outcome::Invalid},
            {"rehome by one", revisions("rehome", 3, 4, false), Outcome::Valid},
            {"rehome by none", revisions("rehome", 3, 3, true), Outcome::Invalid},
            {"rehome past the last revision",
             revisions("rehome", std::numeric_limits<std::int64_t>::max(),
                       std::numeric_limits<std::int64_t>::min(), false),
             Outcome::Invalid},
            {"rehome without a current digest", binding([](B& b) {
                 // The step from 3 to 4 is correct, so the absent current digest decides this row.
                 b.operation = "rehome";
                 b.current_revision = 3;
                 b.proposed_revision = 4;
             }),
             Outcome::Invalid},
            {"rehome from revision 0", revisions("rehome", 0, 1, false), Outcome::Invalid},
            {"revoke the same set", revisions("revoke", 5, 5, true), Outcome::Valid},
            {"revoke another set", revisions("revoke", 5, 5, false), Outcome::Invalid},
            {"unknown operation", binding([](B& b) { b.operation = "replace"; }), Outcome::Invalid},
            {"other principal", binding([](B& b) { b.principal_id = "principal-2"; }),
             Outcome::Invalid},
            {"risk not high", [](auto& i) { i.human_summary.risk = "medium"; }, Outcome::Invalid},
            {"subject not an identifier", binding([](B& b) { b.subject_id = "s"; }),
             Outcome::Invalid},
            {"unknown scope kind", binding([](B& b) { b.scope.kind = "private"; }),
             Outcome::Invalid},
            {"public scope with a context", binding([](B& b) { b.scope.context_id = "ctx-1"; }),
             Outcome::Invalid},
            {"context scope without a context", binding([](B& b) { b.scope.kind = "context"; }),
             Outcome::Invalid},
            {"context scope with a context", binding([](B& b) {
                 // The context and relationship kinds need a context id and the public kind
                 // refuses one, so the kind and the id have to change together.
                 b.scope.kind = "context";
                 b.scope.context_id = "ctx-1";
             }),
             Outcome::Valid},
            {"relationship scope with a context", binding([](B& b) {
                 b.scope.kind = "relationship";
                 b.scope.context_id = "ctx-1";
             }),
             Outcome::Valid},
            {"context scope with a context that is no identifier", binding([](B& b) {
                 // A context id that is present but too short for an identifier is refused like a
                 // missing one.
                 b.scope.kind = "context";
                 b.scope.context_id = "c";
             }),
             Outcome::Invalid},
            // No scope of this kind exists: the word belongs to no set.
            {"contact scope with a context", binding([](B& b) {
                 // The context id is one that other kinds accept, so the refusal comes from the
                 // kind.
                 b.scope.kind = "contact";
                 b.scope.context_id = "ctx-1";
             }),
             Outcome::Invalid},
            {"scope of another lane",
             binding([](B& b) { b.scope.runtime_network_lane_id = "lane-2"; }), Outcome::Invalid},
            {"controller key unpadded", binding([](B& b) { b.controller_public_key.pop_back(); }),
             Outcome::Invalid},
            {"controller key of 31 bytes", binding([](B& b) {
                 // Thirty-one bytes still encode to well-formed, padded base64, so the decoded
                 // length decides.
                 b.controller_public_key = encoding::base64_encode(std::string(31, 'k'));
             }),
             Outcome::Invalid},
            {"proposed digest in upper case",
             binding([](B& b) { b.proposed_set_digest = "sha256:" + std::string(64, 'A'); }),
             Outcome::Invalid},
            {"platform of another instance", binding([](B& b) { b.platform = "macos"; }),
             Outcome::Invalid},
            {"request digest in another case",
             [](auto& i) {
                 // Both texts spell the same hexadecimal value, but they are compared as text. A
                 // general intent may carry an upper-case payload hash; here it no longer matches
                 // the lower-case digest.
                 i.payload_hash.value = std::string(64, 'D');
                 i.contact_point_mutation->request_digest = "sha256:" + std::string(64, 'd');
             },
             Outcome::Invalid},
            {"binding on a general intent", [](auto& i) { i.operation_kind = "sample_operation"; },
             Outcome::Invalid},
            {"kind without binding", [](auto& i) { i.contact_point_mutation.reset(); },
             Outcome::Invalid},
        });
    // The same base passes validate_attested in the first row. The general entry refuses it
    // because of its operation kind.
    EXPECT_EQ(outcome_of(validate(base, f.context, nullptr, f.trusted_keys, f.now)),
              Outcome::Invalid);
}

using Binding = ProtectedProfileEnrollmentIntentBinding;

// The intent has to carry a protected profile binding. A change made this way leaves the consent
// text as it was, so a field that the consent repeats will then disagree with it.
Change binding_change(std::function<void(Binding&)> change) {
    return [change](LantroveSigningIntent& i) { change(*i.protected_profile_enrollment); };
}

// The consent given as text: bound with its own digest, so only its form is at stake.
Change consent_text(std::string text) {
    // The text is bound as it stands, even when it is empty or not JSON, so a row can reach the
    // form checks with a digest that matches.
    return [text](LantroveSigningIntent& i) { test::bind_consent(i, text); };
}

// The consent value with one change, written canonically and bound with its digest.
Change consent_value(std::function<void(json::Value&)> change) {
    // Starts from a new consent value each time it runs. The text goes through the writer, so a
    // row can change values and members but not their spelling; that is what consent_edit is for.
    return [change](LantroveSigningIntent& i) {
        json::Value c = test::enrollment_consent_value();
        change(c);
        test::bind_consent(i, *json::write_compact(c));
    };
}

std::string canonical_consent() {
    return *json::write_compact(test::enrollment_consent_value());
}

// The canonical consent with its first `from` text replaced.
Change consent_edit(std::string from, std::string to) {
    // Editing the text allows forms the writer does not give, such as a repeated member, a space
    // after a colon or an escaped slash.
    std::string text = canonical_consent();
    const auto at = text.find(from);
    // Catches a fragment that the fixture no longer contains. The check does not stop the run, but
    // the replace below then throws out_of_range, so a row cannot pass without its edit.
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return consent_text(text);
}

// The enrollment id runs from 1 to 128 bytes. The rows at both ends pass with the consent left
// unchanged, so this id is not compared with the consent.
TEST(IntentValidation, HoldsAProtectedProfileBindingToItsRules) {
    test::AttestedIntentFixture f;
    const LantroveSigningIntent base = test::protected_profile_intent(f);
    const std::string digest = "sha256:" + std::string(64, '1');
    // Risk is matched exactly, so High with a capital fails. A binding needs its operation kind
    // and the kind needs its binding; either one alone is refused. Digests are the prefix sha256:
    // and 64 lower-case digits, so an upper-case A or a length of 63 is refused.
    expect_cases(
        f, base,
        {
            {"valid", [](auto&) {}, Outcome::Valid},
            {"one-byte enrollment id", binding_change([](Binding& b) { b.enrollment_id = "a"; }),
             Outcome::Valid},
            {"enrollment id 128 bytes",
             binding_change([](Binding& b) { b.enrollment_id = std::string(128, 'e'); }),
             Outcome::Valid},
            {"enrollment id 129 bytes",
             binding_change([](Binding& b) { b.enrollment_id = std::string(129, 'e'); }),
             Outcome::Invalid},
            {"enrollment id with a slash",
             binding_change([](Binding& b) { b.enrollment_id = "e/1"; }), Outcome::Invalid},
            {"another principal",
             binding_change([](Binding& b) { b.local_approving_principal_id = "principal-2"; }),
             Outcome::Invalid},
            {"member id empty", binding_change([](Binding& b) { b.member_id.clear(); }),
             Outcome::Invalid},
            {"proposal digest in upper case", binding_change([](Binding& b) {
                 b.proposal_digest = "sha256:" + std::string(64, 'A');
             }),
             Outcome::Invalid},
            {"closure digest short", binding_change([](Binding& b) {
                 b.initial_closure_digest = "sha256:" + std::string(63, '2');
             }),
             Outcome::Invalid},
            {"risk not high", [](auto& i) { i.human_summary.risk = "High"; }, Outcome::Invalid},
            {"payload hash in upper case",
             [](auto& i) {
                 // The digits keep their value and change in case alone. That passes for a general
                 // intent, but not here. The cast matters because toupper is undefined for a
                 // negative char.
                 for (char& c : i.payload_hash.value) {
                     c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 }
             },
             Outcome::Invalid},
            {"binding without its kind", [](auto& i) { i.operation_kind = "sample_operation"; },
             Outcome::Invalid},
            {"kind without binding", [](auto& i) { i.protected_profile_enrollment.reset(); },
             Outcome::Invalid},
        });
}

TEST(IntentValidation, HoldsTheControllerKeyTextToItsOneForm) {
    test::AttestedIntentFixture f;
    const std::string key = test::enrollment_controller_key();
    // Drops the ten characters of p256:x963: and leaves the base64 of the point.
    const std::string body = key.substr(10);
    auto point = *encoding::base64_decode(body);
    auto with_key = [](std::string k) {
        // The consent names the same key, so only the key's form decides.
        return [k](LantroveSigningIntent& i) {
            i.protected_profile_enrollment->controller_public_key = k;
            json::Value c = test::enrollment_consent_value();
            c["controllerPublicKey"] = k;
            // Binding comes last, so that the digest covers the consent with the new key in it.
            test::bind_consent(i, *json::write_compact(c));
        };
    };
    auto compressed = point;
    // An uncompressed point has 65 bytes: a lead byte, 32 bytes of x and 32 bytes of y. Keeping 33
    // bytes and setting the first to 0x02 gives the compressed shape with the same x.
    compressed.resize(33);
    compressed[0] = 0x02;
    auto off_curve = point;
    // Flips the lowest bit of y, so the length and the lead byte stay right while the point leaves
    // the curve.
    off_curve[64] ^= 0x01;
    // The accepted form is the prefix followed by padded base64 of 65 bytes. Encoding 65 bytes
    // ends in one padding character, so cutting the last character of the key removes the padding
    // and nothing else.
    expect_cases(
        f, test::protected_profile_intent(f),
        {
            {"valid", with_key(key), Outcome::Valid},
            // The key's point is checked where it verifies a signature.
            {"point off the curve", with_key("p256:x963:" + encoding::base64_encode(off_curve)),
             Outcome::Valid},
            {"padding removed", with_key(key.substr(0, key.size() - 1)), Outcome::Invalid},
            {"64-byte point",
             with_key("p256:x963:" + encoding::base64_encode(std::span(point).first(64))),
             Outcome::Invalid},
            {"compressed point", with_key("p256:x963:" + encoding::base64_encode(compressed)),
             Outcome::Invalid},
            {"wrong prefix", with_key("p256:raw:" + body), Outcome::Invalid},
        });
}

TEST(IntentValidation, HoldsTheBoundConsentToItsMembersAndCanonicalForm) {
    test::AttestedIntentFixture f;
    const std::string text = canonical_consent();
    // A 32,768-byte consent: the configuration digest member pads the valid one.
    const auto padded_to = [&](std::size_t size) {
        // Each x adds one byte to the written text, so a consent of B bytes gains 32768 - B and
        // lands exactly on the limit, and one byte more is refused. The size must not be smaller
        // than the base, or the unsigned subtraction wraps. The padded value passes, so
        // configurationDigest is not held to the form of a digest.
        return consent_value([size, base = text.size()](json::Value& c) {
            const std::string current = c["configurationDigest"].get<std::string>();
            c["configurationDigest"] = current + std::string(size - base, 'x');
        });
    };
    // The consent has sixteen members, so an extra one is refused, and so is a consent without
    // memberRole. That member may hold even an empty array. In the last row the payload hash
    // changes and the intent is attested again, so the signature is good and the broken link
    // between hash and consent decides.
    expect_cases(
        f, test::protected_profile_intent(f),
        {
            {"canonical", consent_text(text), Outcome::Valid},
            {"32768 bytes", padded_to(32768), Outcome::Valid},
            {"32769 bytes", padded_to(32769), Outcome::Invalid},
            {"empty", consent_text(""), Outcome::Invalid},
            {"not JSON", consent_text("{"), Outcome::Invalid},
            {"an array", consent_text("[]"), Outcome::Invalid},
            {"a space after a colon", consent_edit("\"actorId\":", "\"actorId\": "),
             Outcome::Invalid},
            {"two members swapped",
             consent_edit(R"("actorId":"actor-1","actorOrigin":"https://hub.test")",
                          R"("actorOrigin":"https://hub.test","actorId":"actor-1")"),
             Outcome::Invalid},
            {"a member given twice",
             consent_edit(R"("actorId":"actor-1",)", R"("actorId":"actor-1","actorId":"actor-1",)"),
             Outcome::Invalid},
            {"a 17th member", consent_value([](json::Value& c) { c["note"] = "x"; }),
             Outcome::Invalid},
            {"member role missing", consent_value([](json::Value& c) { c.erase("memberRole"); }),
             Outcome::Invalid},
            {"member role of any value",
             consent_value([](json::Value& c) { c["memberRole"] = json::Value::array(); }),
             Outcome::Valid},
            {"an escaped capital A", consent_edit("\"actor-1\"", "\"\\u0041ctor-1\""),
             Outcome::Invalid},
            {"an e-acute as its bytes",
             consent_value([](json::Value& c) { c["actorId"] = "caf\xc3\xa9"; }), Outcome::Valid},
            {"an e-acute escaped", consent_edit("\"actor-1\"", "\"caf\\u00e9\""), Outcome::Invalid},
            {"an escaped slash", consent_edit("https://hub.test", "https:\\/\\/hub.test"),
             Outcome::Invalid},
            {"a tab written as its escape",
             consent_value([](json::Value& c) { c["actorId"] = "a\tb\x01"; }), Outcome::Valid},
            {"a float written in its shortest form",
             consent_edit("\"byteCount\":10", "\"byteCount\":100.0"), Outcome::Valid},
            {"a float in exponent form", consent_edit("\"byteCount\":10", "\"byteCount\":1e2"),
             Outcome::Invalid},
            {"wrong contract",
             consent_value([](json::Value& c) { c["contract"] = "corvanthel.other.v1"; }),
             Outcome::Invalid},
            {"consent id not an identifier",
             consent_value([](json::Value& c) { c["consentId"] = "has space"; }), Outcome::Invalid},
            {"another proposal digest", consent_value([](json::Value& c) {
                 // The digest is well formed, so the refusal comes from its disagreement with the
                 // binding. The closure digest is held to its binding in the same way further
                 // down.
                 c["proposalDigest"] = "sha256:" + std::string(64, '9');
             }),
             Outcome::Invalid},
            {"closure with a fifth member",
             consent_value([](json::Value& c) { c["initialClosure"]["extra"] = 1; }),
             Outcome::Invalid},
            {"closure members of any value", consent_value([](json::Value& c) {
                 // Null, a text and an object pass for these three, although the closure may not
                 // gain a fifth member. They are not checked for type, so code that reads them
                 // later cannot rely on numbers here.
                 c["initialClosure"]["checkpoint"] = nullptr;
                 c["initialClosure"]["objectCount"] = "many";
                 c["initialClosure"]["byteCount"] = json::Value::object();
             }),
             Outcome::Valid},
            {"another closure digest", consent_value([](json::Value& c) {
                 c["initialClosure"]["digest"] = "sha256:" + std::string(64, '9');
             }),
             Outcome::Invalid},
            {"another principal",
             consent_value([](json::Value& c) { c["localApprovingPrincipalId"] = "principal-2"; }),
             Outcome::Invalid},
            {"another member", consent_value([](json::Value& c) { c["memberId"] = "member-2"; }),
             Outcome::Invalid},
            {"another controller key",
             consent_value([](json::Value& c) { c["controllerPublicKey"] = "p256:x963:other"; }),
             Outcome::Invalid},
            {"another intent", consent_value([](json::Value& c) { c["intent"] = "authorize"; }),
             Outcome::Invalid},
            {"actor signature set",
             consent_value([](json::Value& c) { c["actorSignature"] = "s"; }), Outcome::Invalid},
            {"controller signature set",
             consent_value([](json::Value& c) { c["controllerSignature"] = "s"; }),
             Outcome::Invalid},
            {"issued at 0", consent_value([](json::Value& c) { c["issuedAt"] = 0; }),
             Outcome::Invalid},
            {"issued 1, expires 1", consent_value([](json::Value& c) {
                 // Expiry has to come after issue, so equal times are refused. The issue time
                 // itself has to be an integer above 0: both 0 and 1.0 fail.
                 c["issuedAt"] = 1;
                 c["expiresAt"] = 1;
             }),
             Outcome::Invalid},
            {"issued 1, expires 2", consent_value([](json::Value& c) {
                 // This passes with a clock in 2025, so the two numbers are held against each
                 // other and not against the current time.
                 c["issuedAt"] = 1;
                 c["expiresAt"] = 2;
             }),
             Outcome::Valid},
            {"issued at 1.0", consent_value([](json::Value& c) { c["issuedAt"] = 1.0; }),
             Outcome::Invalid},
            {"expires beyond i64", consent_value([](json::Value& c) {
                 // 18446744073709551615 is beyond the greatest int64, 9223372036854775807, and is
                 // refused instead of wrapping round to -1.
                 c["expiresAt"] = std::numeric_limits<std::uint64_t>::max();
             }),
             Outcome::Invalid},
            {"consent not under the payload hash",
             [&](LantroveSigningIntent& i) { i.payload_hash.value = std::string(64, '0'); },
             Outcome::Invalid},
        });
}

TEST(IntentValidation, GeneralEntryRefusesKindsWithTheirOwnSigningPath) {
    test::AttestedIntentFixture f;
    const LantroveSigningIntent replica =
        f.changed([](auto& i) { i.operation_kind = "replica_enrollment"; });
    // The same attested intent goes to both entries. Its success here shows that content and
    // signature are good, so the refusal by validate below comes from the operation kind.
    EXPECT_EQ(outcome_of(validate_attested(replica, f.context, nullptr, f.trusted_keys, f.now)),
              Outcome::Valid);
    EXPECT_EQ(outcome_of(validate(replica, f.context, nullptr, f.trusted_keys, f.now)),
              Outcome::Invalid);
    // The general entry is not closed altogether: an intent without a signing path of its own
    // passes through it.
    EXPECT_EQ(outcome_of(validate(f.intent, f.context, nullptr, f.trusted_keys, f.now)),
              Outcome::Valid);
    // The message covers several causes at once and does not say that the operation kind was the
    // reason.
    EXPECT_EQ(validate(replica, f.context, nullptr, f.trusted_keys, f.now).error().to_string(),
              "actor-hub signing intent is invalid, expired, or mismatched");
}

} // namespace
} // namespace corvanthel
