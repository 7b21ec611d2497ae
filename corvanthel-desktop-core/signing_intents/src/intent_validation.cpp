/*
 * Checks a signing intent in two stages: first its fields against the app context, the clock and
 * an optional broker request, then the Ed25519 attestation over its canonical text. A failure in
 * the first stage gives the invalid-intent error and a failure in the second the
 * untrusted-attestation error, so a malformed intent is reported as invalid whatever its
 * signature. validate refuses three operation kinds before either stage; validate_attested takes
 * them, and for two of them requires a binding that passes its is_valid overload. Nothing is kept
 * between calls: the time and the trusted keys come from the caller.
 */
#include "corvanthel/signing_intents/intent_validation.hpp"

#include <array>
#include <chrono>
#include <initializer_list>
#include <limits>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/signing_intents/enrollment_consent.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"

namespace corvanthel {

namespace {

using std::chrono::seconds;

DesktopCoreError invalid() {
    return DesktopCoreError(DesktopCoreError::Kind::InvalidSigningIntent);
}
DesktopCoreError untrusted() {
    return DesktopCoreError(DesktopCoreError::Kind::UntrustedSigningIntentAttestation);
}

// Takes either letter case and compares byte ranges, so the locale plays no part. A rule that
// needs lower case has to add it, as the enrollment binding does by comparing with lower-case
// output.
bool is_hex_digits(std::string_view text, std::size_t length) {
    if (text.size() != length) {
        return false;
    }
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

// Encodes the decoded bytes again and requires the same text, so a key has one accepted spelling.
// For 32 bytes the last base64 character has two unused bits, and a decoder that ignores them
// would otherwise let several texts stand for one key.
bool is_canonical_key_text(std::string_view text, std::size_t bytes) {
    auto decoded = encoding::base64_decode(text);
    return decoded && decoded->size() == bytes && encoding::base64_encode(*decoded) == text;
}

// Ties the operation to its revision step: enroll goes from 0 to 1 with no current set, advance
// and rehome go for example from 4 to 5, and revoke stays at 4 with the digest unchanged. An
// operation outside these four fails.
bool revisions_fit(const ContactPointMutationIntentBinding& b) {
    // False both for an absent digest and for a malformed one. The revoke branch relies on this
    // when it dereferences the optional.
    const bool current_digest = b.current_set_digest && is_sha256_digest(*b.current_set_digest);
    if (b.operation == "enroll") {
        // Asks for the digest to be absent instead of using !current_digest, which would also let
        // a malformed digest through.
        return !b.current_set_digest && b.current_revision == 0 && b.proposed_revision == 1;
    }
    // A rehome moves the set forward as an advance does, under the next controller.
    if (b.operation == "advance" || b.operation == "rehome") {
        // The test against the maximum has to come before the addition, because adding 1 to the
        // largest int64 is signed overflow, which is undefined.
        return current_digest && b.current_revision >= 1 &&
               b.current_revision < std::numeric_limits<std::int64_t>::max() &&
               b.proposed_revision == b.current_revision + 1;
    }
    if (b.operation == "revoke") {
        return current_digest && b.current_revision >= 1 &&
               b.proposed_revision == b.current_revision &&
               b.proposed_set_digest == *b.current_set_digest;
    }
    return false;
}

// A public scope must carry no context id, while the relationship and context kinds must carry a
// well-formed one. The family and lane ids are required for all three kinds.
bool scope_fits(const ContactPointMutationScope& scope) {
    if (scope.kind != "relationship" && scope.kind != "context" && scope.kind != "public") {
        return false;
    }
    if (!is_identifier(scope.runtime_family_id) || !is_identifier(scope.runtime_network_lane_id)) {
        return false;
    }
    if (scope.kind == "public") {
        return !scope.context_id;
    }
    return scope.context_id && is_identifier(*scope.context_id);
}

// Each binding must be present exactly when the operation kind names it. The kind can match just
// one of the two, so an intent carrying both fails, and an operation of another kind cannot bring
// along a binding, which would add lines to the signed text.
bool binding_rules_hold(const LantroveSigningIntent& intent, const ActorAppContext& context) {
    const auto& contact = intent.contact_point_mutation;
    if (intent.operation_kind == "contact_point_mutation") {
        if (!contact || !is_valid(*contact, intent, context)) {
            return false;
        }
    } else if (contact) {
        return false;
    }
    const auto& profile = intent.protected_profile_enrollment;
    if (intent.operation_kind == "protected_profile_enrollment") {
        if (!profile || !is_valid(*profile, intent, context)) {
            return false;
        }
    } else if (profile) {
        return false;
    }
    return true;
}

// The hash is computed again from the intent at hand, so a request made for the same id but
// different canonical text does not match. The class, kind and registration are compared as well.
bool matches_broker_request(const LantroveSigningIntent& intent, const BrokerRequest& request) {
    return request.intent_id == intent.intent_id && request.intent_hash == intent_hash(intent) &&
           request.requested_key_class == intent.requested_key_class &&
           request.operation_kind == intent.operation_kind &&
           request.actor_registration_id == intent.actor_registration_ref;
}

// The intent's own checks; any failure is the one invalid-intent error.
bool well_formed(const LantroveSigningIntent& intent, const ActorAppContext& context,
                 const BrokerRequest* broker_request, rfc3339::Instant now) {
    const auto created = rfc3339::parse(intent.created_at);
    const auto expires = rfc3339::parse(intent.expires_at);
    if (!created || !expires) {
        return false;
    }
    // Worked out early but judged near the end. Every failure below returns the same false, so the
    // position of this check does not show in the result.
    const bool bindings_hold = binding_rules_hold(intent, context);
    if (intent.contract != signing_intent_contract) {
        return false;
    }
    if (intent.actor_registration_ref != context.actor_registration_id) {
        return false;
    }
    // The audience has to name the same hub as the intent's own actor_hub_id, so the two fields
    // cannot point to different hubs.
    if (intent.audience.kind != "actor_hub" || intent.audience.id != intent.actor_hub_id) {
        return false;
    }
    if (intent.requested_key_class != "device_manager") {
        return false;
    }
    // The value is bare hex with no prefix: 64 digits for the 32 bytes of a SHA-256 digest. The
    // contact-point binding puts \"sha256:\" in front of it when comparing its request digest.
    if (intent.payload_hash.algorithm != "sha256" ||
        !is_hex_digits(intent.payload_hash.value, 64)) {
        return false;
    }
    if (!intent.requires_interactive_approval) {
        return false;
    }
    if (!is_identifier(intent.intent_id) || !is_identifier(intent.requested_key_ref)) {
        return false;
    }
    if (intent.nonce.size() < 16) {
        return false;
    }
    // A lifetime counted in whole seconds of at most 300 is any span shorter than 301 s.
    if (!(created->instant < expires->instant) ||
        !(expires->instant < created->instant + seconds(301))) {
        return false;
    }
    // Allows the creating clock to run up to 30 seconds ahead, but gives no slack at expiry. With
    // now at 12:00:00, a creation time of 12:00:30 passes and 12:00:31 fails, and an expiry of
    // 12:00:00 already counts as expired.
    if (!(created->instant <= now + seconds(30)) || !(now < expires->instant)) {
        return false;
    }
    // The algorithm name is judged here and not in attested, so an unexpected name is reported as
    // an invalid intent, not an untrusted one.
    if (intent.actor_attestation.algorithm != "Ed25519" || !bindings_hold) {
        return false;
    }
    // A null request skips this comparison; the other checks apply either way.
    if (broker_request && !matches_broker_request(intent, *broker_request)) {
        return false;
    }
    return true;
}

// Looks up the public key by the attestation's key id and verifies the signature over the text
// from canonical_signing_data. An unknown key id, an unusable key, a bad signature encoding and a
// failed verification all give the same false.
bool attested(const LantroveSigningIntent& intent, const TrustedActorKeys& trusted_keys) {
    const auto key = trusted_keys.find(intent.actor_attestation.key_id);
    // The order matters: the iterator may be dereferenced only after the end test, and the length
    // is settled before the bytes are tried as a curve point.
    if (key == trusted_keys.end() || key->second.size() != 32 ||
        !crypto::ed25519_public_key_is_point(key->second)) {
        return false;
    }
    // An Ed25519 signature is 64 bytes, so another length is turned away before verification.
    const auto signature = encoding::base64_decode(intent.actor_attestation.signature);
    if (!signature || signature->size() != 64) {
        return false;
    }
    // Kept in a named variable because the span below points into its buffer, which must live
    // until verification returns.
    const std::string text = canonical_signing_data(intent);
    return crypto::ed25519_verify_strict(
        key->second, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        *signature);
}

// A missing member and one that is not a string both compare as unequal. The is_string test has to
// come before get_ref, which needs the value to hold a string.
bool consent_text_equals(const json::Value& object, std::string_view name,
                         std::string_view expected) {
    const json::Value* v = json::member(object, name);
    return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == expected;
}

// Like consent_text_equals, but applies a rule to the text where no expected value is known.
bool consent_text_is(const json::Value& object, std::string_view name,
                     bool (*rule)(std::string_view)) {
    const json::Value* v = json::member(object, name);
    return v != nullptr && v->is_string() && rule(v->get_ref<const std::string&>());
}

// An integer member within the signed 64-bit range; a fraction or exponent is no integer.
std::optional<std::int64_t> consent_integer(const json::Value& object, std::string_view name) {
    const json::Value* v = json::member(object, name);
    std::int64_t out = 0;
    if (v == nullptr || !v->is_number_integer() || !json::decode_json(*v, out)) {
        return std::nullopt;
    }
    return out;
}

// Equal size plus the presence of every name rules out extra members without listing them. This
// holds only while the names passed in are distinct: a repeated name would raise the expected size
// and leave room for an unlisted member.
bool consent_has_exactly(const json::Value& object, std::initializer_list<std::string_view> names) {
    if (!object.is_object() || object.size() != names.size()) {
        return false;
    }
    for (std::string_view name : names) {
        if (json::member(object, name) == nullptr) {
            return false;
        }
    }
    return true;
}

// The consent's members against each other and against the binding that carries it.
bool consent_members_hold(const json::Value& consent,
                          const ProtectedProfileEnrollmentIntentBinding& b) {
    // Runs first because the code below dereferences initialClosure without a null test. The actor
    // id, actor origin, configuration digest and member role are checked here for presence only;
    // their values are still covered by the payload hash, which is_valid compares with the whole
    // consent text.
    if (!consent_has_exactly(
            consent, {"actorId", "actorOrigin", "actorSignature", "configurationDigest",
                      "consentId", "contract", "controllerPublicKey", "controllerSignature",
                      "expiresAt", "initialClosure", "intent", "issuedAt",
                      "localApprovingPrincipalId", "memberId", "memberRole", "proposalDigest"})) {
        return false;
    }
    if (!consent_text_equals(consent, "contract", enrollment_consent_contract) ||
        !consent_text_is(consent, "consentId", is_enrollment_identifier) ||
        !consent_text_equals(consent, "proposalDigest", b.proposal_digest)) {
        return false;
    }
    // The nested closure also has a fixed member set, and its digest must repeat the one in the
    // binding, so the consent and the binding cannot describe different closures.
    const json::Value& closure = *json::member(consent, "initialClosure");
    if (!consent_has_exactly(closure, {"byteCount", "checkpoint", "digest", "objectCount"}) ||
        !consent_text_equals(closure, "digest", b.initial_closure_digest)) {
        return false;
    }
    if (!consent_text_equals(consent, "localApprovingPrincipalId",
                             b.local_approving_principal_id) ||
        !consent_text_equals(consent, "memberId", b.member_id) ||
        !consent_text_equals(consent, "controllerPublicKey", b.controller_public_key) ||
        !consent_text_equals(consent, "intent", enrollment_consent_intent) ||
        !consent_text_equals(consent, "actorSignature", "") ||
        !consent_text_equals(consent, "controllerSignature", "")) {
        return false;
    }
    // These are integers compared with each other, not with the clock; the time limits on the
    // intent itself are applied in well_formed. Each optional is tested before it is dereferenced,
    // and an expiry equal to the issue time fails.
    const auto issued = consent_integer(consent, "issuedAt");
    const auto expires = consent_integer(consent, "expiresAt");
    return issued && *issued >= 1 && expires && *expires > *issued;
}

} // namespace

// Expects the prefix followed by base64 of 65 bytes, the uncompressed SEC1 form: one marker byte
// and two 32-byte coordinates. The body must encode back to the same text, and the bytes must then
// be accepted as a P-256 key, so the right length alone is not enough.
bool is_p256_public_key_text(std::string_view text) {
    constexpr std::string_view prefix = "p256:x963:";
    if (!text.starts_with(prefix)) {
        return false;
    }
    const std::string_view body = text.substr(prefix.size());
    auto point = encoding::base64_decode(body);
    if (!point || point->size() != 65 || encoding::base64_encode(*point) != body) {
        return false;
    }
    return crypto::p256_public_key_from_sec1(*point).has_value();
}

// Ties the binding to what surrounds it: principal and platform to the context, family and lane to
// the intent's network context, and the request digest to the payload hash. The summary must also
// state high risk, so a binding that is sound in itself still fails inside an intent that
// disagrees with it.
bool is_valid(const ContactPointMutationIntentBinding& b, const LantroveSigningIntent& intent,
              const ActorAppContext& context) {
    // The array holds C string pointers; the loop variable is a string_view so that the comparison
    // is by text and not by address.
    static constexpr std::array platforms{"android", "windows", "macos", "linux", "ios"};
    bool known_platform = false;
    for (std::string_view p : platforms) {
        known_platform = known_platform || b.platform == p;
    }
    return revisions_fit(b) && b.principal_id == context.principal_id &&
           intent.human_summary.risk == "high" && is_identifier(b.subject_id) &&
           scope_fits(b.scope) &&
           b.scope.runtime_family_id == intent.network_context.runtime_family_id &&
           b.scope.runtime_network_lane_id == intent.network_context.runtime_network_lane_id &&
           is_canonical_key_text(b.controller_public_key, 32) &&
           is_sha256_digest(b.proposed_set_digest) && b.platform == context.platform &&
           known_platform && b.request_digest == "sha256:" + intent.payload_hash.value;
}

// Checks the binding's own fields, then the size and risk, and only then parses the consent. The
// consent has to agree with the binding, be in canonical form and hash to the intent's payload
// hash.
bool is_valid(const ProtectedProfileEnrollmentIntentBinding& b, const LantroveSigningIntent& intent,
              const ActorAppContext& context) {
    if (!is_enrollment_identifier(b.enrollment_id) ||
        b.local_approving_principal_id != context.principal_id ||
        !is_enrollment_identifier(b.member_id) || !sha256_ref(b.proposal_digest) ||
        !sha256_ref(b.initial_closure_digest) || !p256_key(b.controller_public_key)) {
        return false;
    }
    // The size is bounded before anything parses the consent.
    if (b.consent_json.empty() || b.consent_json.size() > enrollment_consent_max_bytes) {
        return false;
    }
    if (intent.human_summary.risk != "high") {
        return false;
    }
    const auto consent = json::parse(b.consent_json);
    if (!consent || !consent_members_hold(*consent, b)) {
        return false;
    }
    // A text that parses to the same value but is written differently is refused, so one consent
    // has one byte form and therefore one hash.
    const auto canonical_text = canonical(*consent);
    if (!canonical_text || *canonical_text != b.consent_json) {
        return false;
    }
    // Hashes the consent string exactly as carried. The comparison is with lower-case hex, so a
    // payload hash in upper case fails here although is_hex_digits accepts it.
    return encoding::hex_encode_lower(crypto::sha256(std::string_view(b.consent_json))) ==
           intent.payload_hash.value;
}

// Runs both stages for any operation kind, including the three that validate refuses. The form is
// checked first, so an intent with both faults reports the invalid one.
std::expected<void, DesktopCoreError> validate_attested(const LantroveSigningIntent& intent,
                                                        const ActorAppContext& context,
                                                        const BrokerRequest* broker_request,
                                                        const TrustedActorKeys& trusted_keys,
                                                        rfc3339::Instant now) {
    if (!well_formed(intent, context, broker_request, now)) {
        return std::unexpected(invalid());
    }
    if (!attested(intent, trusted_keys)) {
        return std::unexpected(untrusted());
    }
    return {};
}

// The entry for operation kinds outside the three listed below. Those get the invalid-intent error
// at once, whatever their content, and can pass only through validate_attested.
std::expected<void, DesktopCoreError> validate(const LantroveSigningIntent& intent,
                                               const ActorAppContext& context,
                                               const BrokerRequest* broker_request,
                                               const TrustedActorKeys& trusted_keys,
                                               rfc3339::Instant now) {
    if (intent.operation_kind == "replica_enrollment" ||
        intent.operation_kind == "contact_point_mutation" ||
        intent.operation_kind == "protected_profile_enrollment") {
        return std::unexpected(invalid());
    }
    return validate_attested(intent, context, broker_request, trusted_keys, now);
}

} // namespace corvanthel
