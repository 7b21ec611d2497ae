#include "corvanthel/signing_intents/intent_validation.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"
#include "intent_fixture.hpp"

namespace corvanthel {
namespace {

enum class Outcome { Valid, Invalid, Untrusted };

Outcome outcome_of(const std::expected<void, DesktopCoreError>& result) {
    if (result)
        return Outcome::Valid;
    if (result.error().kind() == DesktopCoreError::Kind::InvalidSigningIntent)
        return Outcome::Invalid;
    EXPECT_EQ(result.error().kind(), DesktopCoreError::Kind::UntrustedSigningIntentAttestation);
    return Outcome::Untrusted;
}

using Change = std::function<void(LantroveSigningIntent&)>;

struct Case {
    const char* name;
    Change change;
    Outcome expected;
    bool attest_after = true; // false: the change comes after the hub signed
    const char* now = nullptr;
};

void expect_cases(const test::AttestedIntentFixture& f, const LantroveSigningIntent& base,
                  const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LantroveSigningIntent intent = base;
        c.change(intent);
        if (c.attest_after)
            f.attest(intent);
        const auto now = c.now ? f.at(c.now) : f.now;
        EXPECT_EQ(outcome_of(validate_attested(intent, f.context, nullptr, f.trusted_keys, now)),
                  c.expected);
    }
}

TEST(IntentValidation, AcceptsOnlyWellFormedFreshIntentsAtTheExactBounds) {
    test::AttestedIntentFixture f;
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
                 while (i.actor_attestation.signature.ends_with('='))
                     i.actor_attestation.signature.pop_back();
             },
             Outcome::Untrusted, false},
            {"signed text changed", [](auto& i) { i.human_summary.title = "Other"; },
             Outcome::Untrusted, false},
            {"lifecycle changed after signing",
             [](auto& i) {
                 i.state = "consumed";
                 i.consumed_at = "x";
                 i.cancelled_at = "y";
             },
             Outcome::Valid, false},
            {"malformed and badly attested", [](auto& i) { i.nonce = "short"; }, Outcome::Invalid,
             false},
        });
}

TEST(IntentValidation, RefusesTrustKeysThatCannotVerify) {
    test::AttestedIntentFixture f;
    const std::vector<std::uint8_t> good = f.trusted_keys.at("hub-key-1");
    std::vector<std::uint8_t> not_a_point(32, 0xff);
    not_a_point[31] = 0x7f; // y above the field prime: no canonical encoding
    const std::vector<std::vector<std::uint8_t>> keys = {
        std::vector<std::uint8_t>(good.begin(), good.end() - 1), not_a_point,
        std::vector<std::uint8_t>(32, 9)};
    for (const auto& key : keys) {
        TrustedActorKeys trusted{{"hub-key-1", key}};
        EXPECT_EQ(outcome_of(validate_attested(f.intent, f.context, nullptr, trusted, f.now)),
                  Outcome::Untrusted);
    }
}

TEST(IntentValidation, ChecksTheBrokerRequestBeingDecided) {
    test::AttestedIntentFixture f;
    const LantroveSigningIntent upper =
        f.changed([](auto& i) { i.payload_hash.value = std::string(64, 'B'); });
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
             for (char& c : r.intent_hash)
                 c = static_cast<char>(std::toupper(c));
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
        EXPECT_EQ(outcome_of(validate_attested(upper, f.context, &request, f.trusted_keys, f.now)),
                  c.expected);
    }
}

TEST(IntentValidation, HoldsAContactPointBindingToItsIntentAndContext) {
    test::AttestedIntentFixture f;
    const LantroveSigningIntent base = test::contact_point_intent(f);
    const std::string digest = "sha256:" + std::string(64, 'c');
    using B = ContactPointMutationIntentBinding;
    const auto binding = [](std::function<void(B&)> change) -> Change {
        return [change](LantroveSigningIntent& i) { change(*i.contact_point_mutation); };
    };
    // A binding that moves from a current set to a proposed one.
    const auto revisions = [&](const char* operation, std::int64_t current, std::int64_t proposed,
                               bool same_set) {
        return binding([=](B& b) {
            b.operation = operation;
            b.current_set_digest = digest;
            b.current_revision = current;
            b.proposed_revision = proposed;
            if (same_set)
                b.proposed_set_digest = digest;
        });
    };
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
                 b.scope.kind = "context";
                 b.scope.context_id = "c";
             }),
             Outcome::Invalid},
            // No scope of this kind exists: the word belongs to no set.
            {"contact scope with a context", binding([](B& b) {
                 b.scope.kind = "contact";
                 b.scope.context_id = "ctx-1";
             }),
             Outcome::Invalid},
            {"scope of another lane",
             binding([](B& b) { b.scope.runtime_network_lane_id = "lane-2"; }), Outcome::Invalid},
            {"controller key unpadded", binding([](B& b) { b.controller_public_key.pop_back(); }),
             Outcome::Invalid},
            {"controller key of 31 bytes", binding([](B& b) {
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
                 i.payload_hash.value = std::string(64, 'D');
                 i.contact_point_mutation->request_digest = "sha256:" + std::string(64, 'd');
             },
             Outcome::Invalid},
            {"binding on a general intent", [](auto& i) { i.operation_kind = "sample_operation"; },
             Outcome::Invalid},
            {"kind without binding", [](auto& i) { i.contact_point_mutation.reset(); },
             Outcome::Invalid},
        });
    EXPECT_EQ(outcome_of(validate(base, f.context, nullptr, f.trusted_keys, f.now)),
              Outcome::Invalid);
}

TEST(IntentValidation, HoldsAProtectedProfileBindingToItsRules) {
    test::AttestedIntentFixture f;
    std::array<std::uint8_t, 32> scalar{};
    scalar[31] = 1;
    const auto point = crypto::p256_public_key(*crypto::p256_private_key_from_scalar(scalar));
    const std::string key = "p256:x963:" + encoding::base64_encode(*point);
    const LantroveSigningIntent base = f.changed([&](LantroveSigningIntent& i) {
        i.operation_kind = "protected_profile_enrollment";
        i.protected_profile_enrollment =
            ProtectedProfileEnrollmentIntentBinding{"enrollment-1",
                                                    "principal-1",
                                                    "member-1",
                                                    "sha256:" + std::string(64, '1'),
                                                    "sha256:" + std::string(64, '2'),
                                                    key,
                                                    R"({"consent":"yes"})"};
    });
    using B = ProtectedProfileEnrollmentIntentBinding;
    const auto binding = [](std::function<void(B&)> change) -> Change {
        return [change](LantroveSigningIntent& i) { change(*i.protected_profile_enrollment); };
    };
    expect_cases(
        f, base,
        {
            {"valid", [](auto&) {}, Outcome::Valid},
            {"risk not high", [](auto& i) { i.human_summary.risk = "low"; }, Outcome::Invalid},
            {"closure digest", binding([](B& b) { b.initial_closure_digest = "sha256:1"; }),
             Outcome::Invalid},
            {"controller key not a point", binding([](B& b) {
                 b.controller_public_key =
                     "p256:x963:" + encoding::base64_encode(std::string(65, '\x04'));
             }),
             Outcome::Invalid},
            {"consent not an object", binding([](B& b) { b.consent_json = "[]"; }),
             Outcome::Invalid},
            {"binding without its kind", [](auto& i) { i.operation_kind = "sample_operation"; },
             Outcome::Invalid},
        });
}

TEST(IntentValidation, GeneralEntryRefusesKindsWithTheirOwnSigningPath) {
    test::AttestedIntentFixture f;
    const LantroveSigningIntent replica =
        f.changed([](auto& i) { i.operation_kind = "replica_enrollment"; });
    EXPECT_EQ(outcome_of(validate_attested(replica, f.context, nullptr, f.trusted_keys, f.now)),
              Outcome::Valid);
    EXPECT_EQ(outcome_of(validate(replica, f.context, nullptr, f.trusted_keys, f.now)),
              Outcome::Invalid);
    EXPECT_EQ(outcome_of(validate(f.intent, f.context, nullptr, f.trusted_keys, f.now)),
              Outcome::Valid);
    EXPECT_EQ(validate(replica, f.context, nullptr, f.trusted_keys, f.now).error().to_string(),
              "actor-hub signing intent is invalid, expired, or mismatched");
}

} // namespace
} // namespace corvanthel
