/*
 * Turns an enrollment challenge and the account service's preparation into a completion record
 * that carries two signatures. The validators hold each input to fixed formats and to the linked
 * session. completion() brings the pieces together: it checks the challenge, rebuilds the policy
 * evidence it expects, verifies the presence key's signature, and only then has the installation
 * key sign a gateway request over the result. The schemas near the top fix the JSON shape of what
 * is read and written, and they are the only state kept between calls.
 */
#include "corvanthel/presence_flows/enrollment_completion.hpp"

#include <algorithm>
#include <chrono>

#include "corvanthel/actor_hub/first_native_host.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/gateway_enrollment/request_proof.hpp"
#include "corvanthel/helper_wire/helper_wire.hpp"

namespace corvanthel::presence_enrollment {

namespace {

using encoding::Base64Alphabet;
using encoding::Padding;
using signing_intents::StrictRecord;

constexpr std::string_view key_enrollment_family = "vidudovu-lantrove-host-presence-key";
constexpr std::string_view assurance_scope = "locally_verified_by_account_service";

// Built on the first call and then shared by both readers. The count in the second text must
// follow the list of members: a JSON array of six values is refused with a message that expects 7
// elements.
const StrictRecord<Challenge>& challenge_schema() {
    static const auto s = [] {
        StrictRecord<Challenge> r("struct Challenge", "struct Challenge with 7 elements");
        r.text("contractFamily", &Challenge::contract_family)
            .text("contractVersion", &Challenge::contract_version)
            .text("challengeId", &Challenge::challenge_id)
            .text("challengeRef", &Challenge::challenge_ref)
            .text("challenge", &Challenge::challenge)
            .text("provider", &Challenge::provider)
            .text("expiresAt", &Challenge::expires_at);
        return r;
    }();
    return s;
}

// The order of these calls is the order in which the members are written, so contractFamily comes
// first and proof last. The nested proof schema is a static of its own, set up before the outer
// one that takes it as its final member.
const StrictRecord<Completion>& completion_schema() {
    static const StrictRecord<CompletionProof> proof = [] {
        StrictRecord<CompletionProof> r("struct CompletionProof",
                                        "struct CompletionProof with 2 elements");
        r.text("appInstanceProofSignature", &CompletionProof::app_instance_proof_signature)
            .record("presenceKeyProof", &CompletionProof::presence_key_proof,
                    presence_schema<LantroveHostPresenceEnrollmentProof>());
        return r;
    }();
    static const auto s = [] {
        StrictRecord<Completion> r("struct Completion", "struct Completion with 6 elements");
        r.text("contractFamily", &Completion::contract_family)
            .text("contractVersion", &Completion::contract_version)
            .text("challengeId", &Completion::challenge_id)
            .record("enrollment", &Completion::enrollment,
                    presence_schema<LantroveHostPresenceKeyEnrollment>())
            .record("policyEvidence", &Completion::policy_evidence,
                    presence_schema<DesktopLantroveHostPresencePolicyEvidence>())
            .record("proof", &Completion::proof, proof);
        return r;
    }();
    return s;
}

// The explicit test for an empty part is needed because all_of is true for an empty range. Without
// it an id with nothing between its dots would pass.
bool id_part(std::string_view part) {
    return !part.empty() && std::ranges::all_of(part, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

// Accepts exactly three parts: phpct1, a middle part of at least one character and a tail of 43.
// Thus phpct1.x. followed by 43 characters fits, while PHPCT1.x. with the same tail does not. 43
// is the length of 32 bytes in unpadded base64, but the tail is judged only by length and alphabet
// and is not decoded.
bool challenge_id_fits(std::string_view id) {
    if (id.size() > 4096) {
        return false;
    }
    const auto first = id.find('.');
    if (first == std::string_view::npos) {
        return false;
    }
    const auto second = id.find('.', first + 1);
    // The search past the second dot refuses a fourth part, such as a trailing .y after an
    // otherwise fitting id.
    if (second == std::string_view::npos || id.find('.', second + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view tail = id.substr(second + 1);
    return id.substr(0, first) == "phpct1" && id_part(id.substr(first + 1, second - first - 1)) &&
           id_part(tail) && tail.size() == 43;
}

// 32 bytes take 43 characters, which hold 258 bits, so two bits of the last character are spare.
// Encoding the bytes again and comparing leaves one accepted spelling per value, whatever the
// decoder tolerates in those bits.
bool challenge_bytes_fit(std::string_view text) {
    auto bytes = encoding::base64_decode(text, Base64Alphabet::UrlSafe, Padding::Unpadded);
    return bytes && bytes->size() == 32 &&
           encoding::base64_encode(*bytes, Base64Alphabet::UrlSafe, Padding::Unpadded) == text;
}

// Custody and user presence are accepted only as a pair that belongs to the platform. macOS allows
// two kinds of custody with one presence mechanism, Windows and Linux one pair each. A new
// platform needs its own block here, because an unlisted name falls through to false.
bool mechanisms_fit(std::string_view platform, std::string_view custody,
                    std::string_view presence) {
    if (platform == "macos") {
        return (custody == "macos_secure_enclave_p256_non_exportable" ||
                custody == "macos_keychain_access_control_p256") &&
               presence == "macos_local_authentication_per_use";
    }
    if (platform == "windows") {
        return custody == "windows_tpm_cng_p256_non_exportable" &&
               presence == "windows_cng_high_protection_per_use";
    }
    if (platform == "linux") {
        return custody == "linux_tpm2_p256_non_exportable" &&
               presence == "linux_polkit_pam_one_use";
    }
    return false;
}

// The text is assembled by hand because its bytes are hashed and signed: a changed member order or
// an added space gives another digest. The policy evidence enters only as its digest, while the
// presence key's proof enters whole, so the installation signature also covers the presence
// signature.
std::string completion_digest_text(const Challenge& challenge,
                                   const LantroveHostPresenceEnrollmentPreparation& preparation,
                                   std::string_view evidence_digest) {
    std::string text = "{\"challengeId\":";
    signing_intents::append_json_string(text, challenge.challenge_id);
    text += ",\"enrollment\":" + write_presence_record(preparation.enrollment);
    text += ",\"policyEvidenceSha256\":";
    signing_intents::append_json_string(text, evidence_digest);
    text += ",\"presenceKeyProof\":" + write_presence_record(preparation.presence_key_proof);
    text += '}';
    return text;
}

// The key text is a prefix followed by standard base64 of a SEC1 point. The decoded bytes are
// encoded again and compared, so a key without its padding is refused even where the decoder would
// take it. Bytes that do not form a P-256 key end in the same error.
std::expected<crypto::P256PublicKey, DesktopCoreError> presence_public_key(std::string_view text) {
    while (text.starts_with(host_presence::public_key_prefix)) {
        text.remove_prefix(host_presence::public_key_prefix.size());
    }
    auto point = encoding::base64_decode(text);
    if (!point || encoding::base64_encode(*point) != text) {
        return std::unexpected(invalid());
    }
    auto key = crypto::p256_public_key_from_sec1(*point);
    if (!key) {
        return std::unexpected(invalid());
    }
    return *key;
}

} // namespace

std::expected<Challenge, json::JsonError> read_challenge(const json::Value& value) {
    return challenge_schema().read_value(value);
}

std::expected<Challenge, json::JsonError> read_challenge_text(std::string_view text) {
    return challenge_schema().read_text(text);
}

std::string write_completion(const Completion& completion) {
    return completion_schema().write(completion);
}

std::string digest(std::string_view bytes) {
    return presence_digest(bytes);
}

// The checks on origin, challenge, descriptor and preparation share this one error, so a caller
// cannot tell from it which rule was broken.
DesktopCoreError invalid() {
    return DesktopCoreError::host_presence_unavailable("lantrove_presence_enrollment_rejected");
}

std::expected<void, DesktopCoreError> validate_origin(const Url& url) {
    const bool loopback_http =
        url.scheme() == "http" && (url.hostname() == "127.0.0.1" || url.hostname() == "localhost");
    if (url.has_credentials() || url.has_query() || url.has_fragment() || url.pathname() != "/" ||
        !(url.scheme() == "https" || loopback_http)) {
        return std::unexpected(invalid());
    }
    return {};
}

std::expected<void, DesktopCoreError> validate_challenge(const Challenge& challenge,
                                                         rfc3339::Instant now) {
    // The expiry is parsed first because the last condition dereferences it; the chain of && stops
    // before that point when the text is not a valid time.
    const auto expires = rfc3339::parse(challenge.expires_at);
    const bool fits = expires && challenge_bytes_fit(challenge.challenge) &&
                      challenge.contract_family == challenge_contract_family &&
                      challenge.contract_version == "1" &&
                      challenge.provider == presence_provider &&
                      challenge_id_fits(challenge.challenge_id) &&
                      exact_lower_hex_identifier(challenge.challenge_ref, "phpc_", 48) &&
                      rfc3339::expires_within(expires->instant, now);
    if (!fits) {
        return std::unexpected(invalid());
    }
    return {};
}

// The mechanisms are checked against the platform of the session, so a descriptor that is
// consistent in itself still fails for a session on another platform. The presence key must also
// differ from the installation key, as the completion is meant to carry signatures of two separate
// keys.
std::expected<void, DesktopCoreError>
validate_descriptor(const LantroveHostPresenceEnrollmentDescriptor& descriptor,
                    const DesktopLinkedSession& session, std::string_view installation_public_key) {
    const LantroveHostPresenceKeyEnrollment& e = descriptor.enrollment;
    const bool fits = mechanisms_fit(session.platform, descriptor.custody_mechanism,
                                     descriptor.user_presence_mechanism) &&
                      descriptor.contract == presence_descriptor_contract &&
                      e.algorithm == "P-256" && e.contract_family == key_enrollment_family &&
                      e.contract_version == "1" && e.custody_class == presence_provider &&
                      e.provider == presence_provider && e.vidu_dovuentication_required &&
                      e.public_key != installation_public_key &&
                      validate_first_native_lantrove_host_public_key(e.public_key);
    if (!fits) {
        return std::unexpected(invalid());
    }
    return {};
}

// Loads a key that is there already and creates none. When the session's ids have no key in the
// store, the error of the load reaches the caller unchanged instead of becoming invalid().
std::expected<DesktopLantroveGatewayEnrollment, DesktopCoreError>
existing_installation_key_from(const DesktopLinkedSession& session, CredentialStore store) {
    return DesktopLantroveGatewayEnrollment::load_existing_in(
        std::move(store), session.application_id, session.app_instance_id);
}

std::expected<DesktopLantroveGatewayEnrollment, DesktopCoreError>
existing_installation_key(const DesktopLinkedSession& session) {
    return existing_installation_key_from(session, CredentialStore::keychain());
}

// The values are placed by position and all eleven are strings, so two swapped entries would still
// compile. The result is compared as a whole in completion(), where such a swap would make fitting
// preparations fail.
DesktopLantroveHostPresencePolicyEvidence
expected_policy_evidence(const DesktopLinkedSession& session,
                         const LantroveHostPresenceEnrollmentDescriptor& descriptor,
                         const Challenge& challenge, std::string_view installation_public_key) {
    return {std::string(presence_policy_evidence_contract),
            std::string(assurance_scope),
            session.platform,
            session.application_id,
            session.app_instance_id,
            challenge.challenge_ref,
            digest(challenge.challenge),
            digest(installation_public_key),
            digest(descriptor.enrollment.public_key),
            descriptor.custody_mechanism,
            descriptor.user_presence_mechanism};
}

std::expected<Completion, DesktopCoreError>
completion(const DesktopLantroveGatewayEnrollment& installation,
           const DesktopLinkedSession& session,
           const LantroveHostPresenceEnrollmentDescriptor& descriptor, const Challenge& challenge,
           const LantroveHostPresenceEnrollmentPreparation& preparation, rfc3339::Instant now) {
    // The challenge is checked here even if the caller did so before, because it may have expired
    // while the preparation was being made.
    if (auto valid = validate_challenge(challenge, now); !valid) {
        return std::unexpected(valid.error());
    }
    const std::string& installation_key = installation.public_key();
    const auto expected =
        expected_policy_evidence(session, descriptor, challenge, installation_key);
    // Whole records are compared, so the enrollment must be the one the descriptor gave and each
    // evidence value must match what is known locally. From here on the preparation's evidence can
    // stand in for the expected one.
    if (preparation.contract != presence_preparation_contract ||
        preparation.challenge_id != challenge.challenge_id ||
        preparation.enrollment != descriptor.enrollment ||
        preparation.policy_evidence != expected ||
        preparation.presence_key_proof.algorithm != "ES256") {
        return std::unexpected(invalid());
    }

    const std::string evidence_digest = policy_evidence_digest(preparation.policy_evidence);
    // The signed text is rebuilt from the local challenge and the evidence digest, so a signature
    // made over a different challenge does not verify.
    const std::string proof_text = presence_enrollment_proof_text(
        challenge.challenge_id, challenge.challenge_ref, challenge.challenge,
        preparation.enrollment, evidence_digest);
    auto key = presence_public_key(preparation.enrollment.public_key);
    if (!key) {
        return std::unexpected(key.error());
    }
    const std::string& signature_text = preparation.presence_key_proof.signature;
    auto signature =
        encoding::base64_decode(signature_text, Base64Alphabet::UrlSafe, Padding::Unpadded);
    // ES256 signatures are 64 raw bytes, two numbers of 32 bytes each, and not DER. The order
    // matters: the decode result must be tested before it is dereferenced, and size and spelling
    // are settled before the costlier verification.
    if (!signature || signature->size() != 64 ||
        encoding::base64_encode(*signature, Base64Alphabet::UrlSafe, Padding::Unpadded) !=
            signature_text ||
        !crypto::p256_verify_message(*key, crypto::bytes_of(proof_text), *signature)) {
        return std::unexpected(invalid());
    }

    const std::string completion_digest =
        digest(completion_digest_text(challenge, preparation, evidence_digest));
    // The challenge serves as the nonce, which ties the installation signature to the same
    // challenge as the presence signature. The path is the constant that the completion is later
    // posted to, so the signed text and the request agree.
    auto request = gateway_request_text({.method = "POST",
                                         .path = completion_path,
                                         .body_digest = completion_digest,
                                         .nonce = challenge.challenge,
                                         .app_instance_id = installation.app_instance_id(),
                                         .public_key = installation_key});
    if (!request) {
        return std::unexpected(invalid());
    }
    auto app_instance_signature = installation.sign(*request);
    if (!app_instance_signature) {
        return std::unexpected(app_instance_signature.error());
    }
    return Completion{std::string(completion_contract_family),
                      "1",
                      challenge.challenge_id,
                      preparation.enrollment,
                      preparation.policy_evidence,
                      {std::move(*app_instance_signature), preparation.presence_key_proof}};
}

} // namespace corvanthel::presence_enrollment
