/*
 * Signs with the host key by checking the input, hashing the exact bytes to be signed and handing
 * the digest to signature_core, the one place here that asks the helper for a signature. Ordinary,
 * contact point and replica intents meet in sign_checked_intent; profile enrollment has its own
 * path because it signs a consent text instead of the intent's canonical data. Activation claims,
 * authority transitions and recovery authorizations are signed as the text given. The descriptor
 * read at creation stays the reference for each later signature, and copies of a signer share the
 * start time of the latest verified run.
 */
#include "corvanthel/host_presence/protected_host_signer.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/host_presence/replica_signing_context.hpp"
#include "corvanthel/replica_enrollment/replica_review.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"

namespace corvanthel {

namespace {

using Kind = DesktopCoreError::Kind;
namespace hp = host_presence;

// Operation names passed to the helper: activation claims go out as host_activate, the other
// signatures as host_sign.
constexpr std::string_view host_sign = "host_sign";
constexpr std::string_view host_activate = "host_activate";
// First element of the hashed array, so changing this text changes every scope and existing
// signers no longer match.
constexpr std::string_view key_scope_schema = "corvanthel.desktop.lantrove-host-key-scope.v1";
// This line is put in front of the consent here, while the transition and recovery lines below
// must already open the text the caller passes.
constexpr std::string_view profile_consent_line =
    "corvanthel.protected-domain-enrollment-consent.controller.v1\n";
constexpr std::string_view authority_transition_line =
    "corvanthel.vidudovu.authority-transition-native-approval.v1\n";
// Counts bytes, including the opening line; 393,216 is 384 times 1024, and a text of exactly that
// size is still accepted.
constexpr std::size_t authority_transition_limit = 393'216;
// This line and the next one part after "promotion-", so a text opening with one can never pass
// for the other. The closing newline belongs to the match: a text that goes on as ".v10" does not
// fit.
constexpr std::string_view recovery_promotion_line =
    "corvanthel.protected-recovery-promotion-authorization.v1\n";
constexpr std::string_view recovery_preparation_line =
    "corvanthel.protected-recovery-promotion-preparation-authorization.v1\n";
constexpr std::size_t authorization_limit = 32'768;

DesktopCoreError invalid_intent() {
    return DesktopCoreError(Kind::InvalidSigningIntent);
}
DesktopCoreError contract_mismatch() {
    return DesktopCoreError(Kind::InvalidRuntimeContract);
}
DesktopCoreError activation_refused() {
    return DesktopCoreError(Kind::InvalidHostActivation);
}

bool scope_text_fits(std::string_view text) {
    return !text.empty() && text.size() <= 2048 && is_valid_utf8(text) &&
           !has_control_character(text);
}

// A member's text, or empty when it is missing or not a string.
std::string text_member(const json::Value& object, std::string_view name) {
    // Missing, wrongly typed and empty members all come out as empty text. Callers need no
    // separate case for them: an "actorRealm" holding a number becomes empty and is then refused
    // by scope_text_fits.
    const json::Value* value = json::member(object, name);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The claims as JSON, a repeated member refused so that no reader can see
// another claim than the one checked here.
std::optional<json::Value> parse_claims(std::string_view claims) {
    // The size is checked first, so the parser never works on more than 16,384 bytes.
    if (claims.size() > activation_claims_limit) {
        return std::nullopt;
    }
    auto value = json::parse(claims, {.duplicates = json::Duplicates::Refuse});
    if (!value) {
        return std::nullopt;
    }
    return std::move(*value);
}

// Accepts 1 to 128 ASCII characters: "rpa:7f.3_b-1" fits, while "rpa 7" fails at the space.
bool authorization_id_fits(std::string_view id) {
    return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == ':' || c == '_';
    });
}

std::vector<std::uint8_t> raw_bytes(const crypto::P256Signature& signature) {
    return {signature.begin(), signature.end()};
}

// Rounds down, so the time stated is never later than the instant validated: 12:00:00.9996 becomes
// 12:00:00.999 and not 12:00:01.000.
std::string decided_at(rfc3339::Instant at) {
    return rfc3339::format_utc(std::chrono::floor<std::chrono::milliseconds>(at), 3);
}

} // namespace

// The texts are escaped as JSON strings before hashing, which keeps their borders distinct: realm
// "ab" with principal "c" and realm "a" with principal "bc" give different arrays and so different
// scopes.
std::expected<std::string, std::string> lantrove_host_key_scope(std::string_view actor_realm,
                                                                std::string_view principal_id,
                                                                std::string_view app_instance_id) {
    const std::array<std::string_view, 3> names{actor_realm, principal_id, app_instance_id};
    if (!std::ranges::all_of(names, scope_text_fits)) {
        return std::unexpected(std::string(host_key_scope_invalid));
    }
    std::string array = "[";
    signing_intents::append_json_string(array, key_scope_schema);
    for (std::string_view text : names) {
        // The schema already stands in the array, so a comma goes before each text and none is
        // left at the end.
        array += ',';
        signing_intents::append_json_string(array, text);
    }
    array += ']';
    return sha256_hex(array);
}

std::expected<ProtectedFirstNativeLantroveHostSigner, hp::SigningHelperError>
ProtectedFirstNativeLantroveHostSigner::create(std::filesystem::path helper_path,
                                               std::string expected_digest, std::string platform,
                                               std::string key_scope, hp::HelperTimeLimits limits) {
    // The key scope is copied here and not moved, because the signer built at the end needs it
    // again.
    auto client = hp::InstalledProtectedP256Signer::create(
        std::move(helper_path), std::move(expected_digest), std::string(hp::purpose_lantrove_host),
        std::move(platform), key_scope, limits);
    if (!client) {
        return std::unexpected(client.error());
    }
    // This answer is kept for the signer's whole life. If the helper later signs with another key,
    // signature_core reports a mismatch until a new signer is created.
    auto descriptor = client->descriptor();
    if (!descriptor) {
        return std::unexpected(descriptor.error());
    }
    return ProtectedFirstNativeLantroveHostSigner(std::move(*client), std::move(*descriptor),
                                                  std::move(key_scope));
}

std::expected<ProtectedFirstNativeLantroveHostSigner, hp::SigningHelperError>
ProtectedFirstNativeLantroveHostSigner::create_initialized(std::filesystem::path helper_path,
                                                           std::string expected_digest,
                                                           std::string platform,
                                                           std::string key_scope,
                                                           hp::HelperTimeLimits limits) {
    auto client = hp::InstalledProtectedP256Signer::create(
        std::move(helper_path), std::move(expected_digest), std::string(hp::purpose_lantrove_host),
        std::move(platform), key_scope, limits);
    if (!client) {
        return std::unexpected(client.error());
    }
    // This call takes the place of descriptor() and returns the same kind of answer, so no second
    // query follows. If the person declines, the error ends creation and no signer exists.
    auto descriptor = client->initialize_after_user_approval();
    if (!descriptor) {
        return std::unexpected(descriptor.error());
    }
    return ProtectedFirstNativeLantroveHostSigner(std::move(*client), std::move(*descriptor),
                                                  std::move(key_scope));
}

// Hashes the whole public key text, "p256:x963:" prefix included, not the decoded point. The
// result has 35 characters, 11 of prefix and 24 of digest, and an intent must name exactly this
// reference to be signed.
std::string ProtectedFirstNativeLantroveHostSigner::key_ref() const {
    return "pk_desktop_" + sha256_hex(descriptor_.public_key).substr(0, 24);
}

// Callers finish their own checks before this call, since the helper may prompt as soon as it
// runs. The mismatch error is theirs to choose, so a bad signature is reported in the terms of the
// operation that asked for it.
std::expected<crypto::P256Signature, DesktopCoreError>
ProtectedFirstNativeLantroveHostSigner::signature_core(std::string_view operation,
                                                       std::string_view challenge_ref,
                                                       const crypto::Sha256Digest& digest,
                                                       const DesktopCoreError& mismatch) const {
    // Taken before the helper starts, so the recorded moment is never later than the run itself.
    // Reading the clock afterwards would count the time spent in the prompt.
    const auto started = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    auto signature = client_.sign_sha256_digest(operation, challenge_ref, digest);
    if (!signature) {
        // A cancelled prompt, a timeout and a broken installation share this error kind and differ
        // in the text they carry.
        return std::unexpected(DesktopCoreError::host_presence_unavailable(
            std::string(hp::message(signature.error()))));
    }
    // Checks against the key stored at creation. A stored key that cannot be decoded counts as a
    // mismatch as well.
    auto key = hp::decode_public_key(descriptor_.public_key);
    if (!key || !crypto::p256_verify_digest(*key, digest, *signature)) {
        return std::unexpected(mismatch);
    }
    // Reached after verification alone, so a failed run leaves the time untouched.
    auto seen = verified_started_->load();
    // Keeps the largest start time when copies sign in parallel. If runs started at 100 and 200
    // and the later one is stored first, the earlier one sees 200 and leaves it. A failed exchange
    // reloads the stored value into seen, and the comparison is made again.
    while (seen < started && !verified_started_->compare_exchange_weak(seen, started)) {
    }
    return *signature;
}

std::optional<std::chrono::system_clock::time_point>
ProtectedFirstNativeLantroveHostSigner::verified_signature_started() const {
    const auto started = verified_started_->load();
    if (started == 0) {
        return std::nullopt;
    }
    // The clock's own unit may be coarser than a nanosecond, so the stored count needs an explicit
    // conversion.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(started)));
}

// The intent's hub takes the place of the realm, while principal and instance come from the
// context and not from the intent. A text that cannot form a scope counts as no match.
bool ProtectedFirstNativeLantroveHostSigner::scope_matches(const LantroveSigningIntent& intent,
                                                           const ActorAppContext& context) const {
    auto scope =
        lantrove_host_key_scope(intent.actor_hub_id, context.principal_id, context.app_instance_id);
    return scope && *scope == key_scope_;
}

// The claims must describe this very signer: its scope, its public key, and a host key that
// requires user presence. Any deviation gives the same refusal, and none of them leads to a
// prompt.
std::expected<std::vector<std::uint8_t>, DesktopCoreError>
ProtectedFirstNativeLantroveHostSigner::sign_after_explicit_user_presence(
    std::string_view challenge_ref, std::string_view claims) const {
    auto parsed = parse_claims(claims);
    if (!parsed) {
        return std::unexpected(activation_refused());
    }
    const json::Value& c = *parsed;
    auto scope =
        lantrove_host_key_scope(text_member(c, "actorRealm"), text_member(c, "principalId"),
                                text_member(c, "appInstanceId"));
    const json::Value* host_key = json::member(c, "hostKey");
    const json::Value* presence =
        host_key != nullptr ? json::member(*host_key, "userPresenceRequired") : nullptr;
    // The order matters: scope stands first because its value is read at the end, and host_key is
    // tested before its members are read. The flag must be a real true; the text "true" is
    // refused.
    const bool fits = scope && text_member(c, "contract") == first_native_host_proof_contract &&
                      text_member(c, "activationIntent") == first_native_host_activation_intent &&
                      text_member(c, "challengeRef") == challenge_ref && host_key != nullptr &&
                      text_member(*host_key, "algorithm") == "P-256" &&
                      text_member(*host_key, "custodyClass") == "lantrove_vault" &&
                      presence != nullptr && presence->is_boolean() && presence->get<bool>() &&
                      text_member(*host_key, "publicKey") == descriptor_.public_key &&
                      *scope == key_scope_;
    // Only "pnhc_" references reach the helper's activation prompt.
    if (!fits || !challenge_ref.starts_with("pnhc_")) {
        return std::unexpected(activation_refused());
    }
    // Hashes the claims as received, not the parsed value written anew, so spacing and member
    // order are part of what is signed.
    auto signature =
        signature_core(host_activate, challenge_ref, crypto::sha256(claims), activation_refused());
    if (!signature) {
        return std::unexpected(signature.error());
    }
    return raw_bytes(*signature);
}

// Takes the reference out of the claims and passes it on with the unchanged text. The other
// overload parses again and makes all its checks, so this way in skips none of them.
std::expected<std::vector<std::uint8_t>, DesktopCoreError>
ProtectedFirstNativeLantroveHostSigner::sign_after_explicit_user_presence(
    std::string_view claims) const {
    auto parsed = parse_claims(claims);
    if (!parsed) {
        return std::unexpected(activation_refused());
    }
    const std::string challenge_ref = text_member(*parsed, "challengeRef");
    if (challenge_ref.empty()) {
        return std::unexpected(activation_refused());
    }
    return sign_after_explicit_user_presence(challenge_ref, claims);
}

// Entry for the kinds without a method of their own. The three kinds named below are refused, so
// that a caller has to use the method that makes their additional checks.
std::expected<LantroveSigningResult, DesktopCoreError>
ProtectedFirstNativeLantroveHostSigner::sign_intent(const LantroveSigningIntent& intent,
                                                    const ActorAppContext& context,
                                                    const BrokerRequest* broker_request,
                                                    const TrustedActorKeys& trusted_keys,
                                                    rfc3339::Instant now) const {
    const std::string& kind = intent.operation_kind;
    if (kind == "protected_profile_enrollment" || kind == "contact_point_mutation" ||
        kind == "replica_enrollment" || !scope_matches(intent, context)) {
        return std::unexpected(invalid_intent());
    }
    return sign_checked_intent(intent, context, broker_request, trusted_keys, now);
}

// Callers settle the operation kind and the scope beforehand; this method takes care of validity,
// key reference, state and signature. The intent must arrive as "pending", which is why the
// contact point method sets that state on a copy.
std::expected<LantroveSigningResult, DesktopCoreError>
ProtectedFirstNativeLantroveHostSigner::sign_checked_intent(const LantroveSigningIntent& intent,
                                                            const ActorAppContext& context,
                                                            const BrokerRequest* broker_request,
                                                            const TrustedActorKeys& trusted_keys,
                                                            rfc3339::Instant now) const {
    // An intent that is already invalid ends here, before the person is asked anything.
    if (auto valid = validate_attested(intent, context, broker_request, trusted_keys, now);
        !valid) {
        return std::unexpected(valid.error());
    }
    const std::string key_reference = key_ref();
    // The intent must name this key and be neither consumed nor cancelled; an empty time text
    // means that the event has not happened.
    if (intent.requested_key_ref != key_reference || intent.state != "pending" ||
        !intent.consumed_at.empty() || !intent.cancelled_at.empty()) {
        return std::unexpected(invalid_intent());
    }
    // The digest covers the canonical signing data. The intent hash in the result is computed
    // separately and is not what the helper signs.
    const auto digest = crypto::sha256(canonical_signing_data(intent));
    auto signature = signature_core(host_sign, intent.intent_id, digest, invalid_intent());
    if (!signature) {
        return std::unexpected(signature.error());
    }
    // The prompt may have taken long: the intent must still hold now.
    const rfc3339::Instant after = current_instant();
    // Everything but the time is the same as in the first check. With an expiry of 10:01:00, a
    // start at 10:00:00 passes, but an answer at 10:01:30 is dropped although its signature
    // verified.
    if (auto valid = validate_attested(intent, context, broker_request, trusted_keys, after);
        !valid) {
        return std::unexpected(valid.error());
    }
    auto der = crypto::p256_signature_to_der(*signature);
    if (!der) {
        return std::unexpected(invalid_intent());
    }
    // The values are matched to the members by position, so their order must follow the struct.
    // The decision time is the instant just validated, not another reading of the clock.
    return LantroveSigningResult{std::string(signing_result_contract),
                                 "approved",
                                 intent.intent_id,
                                 intent_hash(intent),
                                 key_reference,
                                 descriptor_.public_key,
                                 encoding::base64_encode(*der),
                                 decided_at(after)};
}

std::expected<json::Value, DesktopCoreError>
ProtectedFirstNativeLantroveHostSigner::sign_replica_enrollment(
    const ReplicaEnrollmentReview& review, std::string_view review_digest,
    const LantroveSigningIntent& intent, const ActorAppContext& context,
    const ReplicaEnrollmentBinding& binding, const ReplicaSigningContext& signing_context,
    rfc3339::Instant now) const {
    // The recheck also supplies the trusted keys for the signature, so the caller has no way to
    // pass in others.
    auto keys = review.recheck(review_digest, intent, binding, context, now);
    if (!keys) {
        return std::unexpected(keys.error());
    }
    // Comes after the review and before the prompt, so a changed host, binding or context costs
    // the person no approval.
    if (auto same = signing_context.recheck(*this, binding, context); !same) {
        return std::unexpected(same.error());
    }
    auto result = sign_checked_intent(intent, context, nullptr, *keys, now);
    if (!result) {
        return std::unexpected(result.error());
    }
    // Reads the clock again, because the instant passed in dates from before the prompt.
    return review.envelope(*result, current_instant());
}

// Expects an intent whose state is still empty; one already marked "pending" is refused here,
// although the common core would demand exactly that state.
std::expected<LantroveSigningResult, DesktopCoreError>
ProtectedFirstNativeLantroveHostSigner::sign_contact_point_mutation(
    const LantroveSigningIntent& intent, const ActorAppContext& context,
    const TrustedActorKeys& trusted_keys, rfc3339::Instant now) const {
    if (intent.operation_kind != "contact_point_mutation" || !intent.contact_point_mutation ||
        !intent.state.empty() || !intent.consumed_at.empty() || !intent.cancelled_at.empty() ||
        !scope_matches(intent, context)) {
        return std::unexpected(invalid_intent());
    }
    // Validation, hashing and signing all use this copy, and the caller's intent keeps its empty
    // state.
    LantroveSigningIntent pending = intent;
    pending.state = "pending";
    return sign_checked_intent(pending, context, nullptr, trusted_keys, now);
}

// Repeats the sequence of sign_checked_intent instead of calling it, because the bytes signed and
// the result contract differ. A change to the checks there usually has to be made here too.
std::expected<LantroveSigningResult, DesktopCoreError>
ProtectedFirstNativeLantroveHostSigner::sign_protected_profile_enrollment(
    const LantroveSigningIntent& intent, const ActorAppContext& context,
    const TrustedActorKeys& trusted_keys, rfc3339::Instant now) const {
    const auto& binding = intent.protected_profile_enrollment;
    // The binding is tested first, since the later conditions read through it. It must name this
    // signer's public key as the controller, so the consent is never signed by a key other than
    // the one it names.
    if (!binding || intent.operation_kind != "protected_profile_enrollment" ||
        binding->controller_public_key != descriptor_.public_key || !intent.state.empty() ||
        !intent.consumed_at.empty() || !intent.cancelled_at.empty() ||
        !scope_matches(intent, context)) {
        return std::unexpected(invalid_intent());
    }
    LantroveSigningIntent pending = intent;
    pending.state = "pending";
    if (auto valid = validate_attested(pending, context, nullptr, trusted_keys, now); !valid) {
        return std::unexpected(valid.error());
    }
    const std::string key_reference = key_ref();
    if (pending.requested_key_ref != key_reference) {
        return std::unexpected(invalid_intent());
    }
    // The consent JSON is appended exactly as stored, without being parsed or written anew; a
    // verifier has to hash the same line and the same bytes.
    const std::string consent = std::string(profile_consent_line) + binding->consent_json;
    auto signature =
        signature_core(host_sign, pending.intent_id, crypto::sha256(consent), invalid_intent());
    if (!signature) {
        return std::unexpected(signature.error());
    }
    const rfc3339::Instant after = current_instant();
    // Uses the pending copy again with the time after the prompt, so consent given too late yields
    // no result.
    if (auto valid = validate_attested(pending, context, nullptr, trusted_keys, after); !valid) {
        return std::unexpected(valid.error());
    }
    auto der = crypto::p256_signature_to_der(*signature);
    if (!der) {
        return std::unexpected(invalid_intent());
    }
    // The signature covers the consent, and the intent hash beside it records which intent it was
    // given for.
    return LantroveSigningResult{std::string(protected_profile_signing_result_contract),
                                 "approved",
                                 pending.intent_id,
                                 intent_hash(pending),
                                 key_reference,
                                 descriptor_.public_key,
                                 encoding::base64_encode(*der),
                                 decided_at(after)};
}

std::expected<std::vector<std::uint8_t>, DesktopCoreError>
ProtectedFirstNativeLantroveHostSigner::sign_authority_transition(std::string_view challenge_ref,
                                                                  std::string_view approval) const {
    // A text consisting of nothing but the opening line is the shortest one accepted. The line is
    // part of the approval and is therefore signed with it.
    if (approval.size() < authority_transition_line.size() ||
        approval.size() > authority_transition_limit ||
        !approval.starts_with(authority_transition_line)) {
        return std::unexpected(contract_mismatch());
    }
    auto signature =
        signature_core(host_sign, challenge_ref, crypto::sha256(approval), contract_mismatch());
    if (!signature) {
        return std::unexpected(signature.error());
    }
    return raw_bytes(*signature);
}

// Shared by both recovery authorizations, which differ in the line their text must open with. That
// line is also part of the signed bytes, so a signature for the preparation does not verify for
// the promotion.
std::expected<std::vector<std::uint8_t>, DesktopCoreError>
ProtectedFirstNativeLantroveHostSigner::sign_authorization(std::string_view authorization_id,
                                                           std::string_view text,
                                                           std::string_view schema_line) const {
    if (!authorization_id_fits(authorization_id) || text.size() < schema_line.size() ||
        text.size() > authorization_limit || !text.starts_with(schema_line)) {
        return std::unexpected(contract_mismatch());
    }
    const auto digest = crypto::sha256(text);
    // The reference is "psi_" and the first 32 hex digits, the first 16 bytes of the digest, 36
    // characters in all. It follows from the text, so the same text always gives the same
    // reference.
    const std::string challenge_ref = "psi_" + encoding::hex_encode_lower(digest).substr(0, 32);
    auto signature = signature_core(host_sign, challenge_ref, digest, contract_mismatch());
    if (!signature) {
        return std::unexpected(signature.error());
    }
    // Returns DER, whose length varies, unlike the fixed 64 bytes that activation and authority
    // transition return.
    auto der = crypto::p256_signature_to_der(*signature);
    if (!der) {
        return std::unexpected(contract_mismatch());
    }
    return std::move(*der);
}

std::expected<std::vector<std::uint8_t>, DesktopCoreError>
ProtectedFirstNativeLantroveHostSigner::sign_recovery_promotion_authorization(
    std::string_view authorization_id, std::string_view text) const {
    return sign_authorization(authorization_id, text, recovery_promotion_line);
}

std::expected<std::vector<std::uint8_t>, DesktopCoreError>
ProtectedFirstNativeLantroveHostSigner::sign_recovery_promotion_preparation_authorization(
    std::string_view authorization_id, std::string_view text) const {
    return sign_authorization(authorization_id, text, recovery_preparation_line);
}

} // namespace corvanthel
