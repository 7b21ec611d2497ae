/*
 * Builds a signed presence assertion through a chain of digests: the host key's digest enters the
 * evidence text, the evidence digest enters the challenge request, and that request's digest
 * enters the assertion. The claims are then read back from the assertion and signed, with one hook
 * before and one after that step. Digests and signature cover exact bytes, so line order and JSON
 * form are part of the result. A failure to write, derive or sign throws instead of returning a
 * partial assertion.
 */
#include "presence_assertions.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <stdexcept>

namespace corvanthel::testing {
namespace {

using encoding::Base64Alphabet;
using encoding::Padding;

// The JSON digests and the signature all use this one form, so equal values are hashed as equal
// bytes.
std::string compact(const json::Value& value) {
    auto text = json::write_compact(value);
    if (!text) {
        throw std::runtime_error("presence assertion not writable");
    }
    return *text;
}

std::string whole_seconds(rfc3339::Instant instant) {
    // Rounds down to the second: an instant ending in 00.900 is written as 00.
    return rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(instant));
}

} // namespace

// An uncompressed point has 1 + 32 + 32 = 65 bytes, which makes 88 Base64 characters after the
// 10-character prefix.
std::string p256_key_text(const crypto::P256PrivateKey& key) {
    auto point = crypto::p256_public_key(key);
    if (!point) {
        throw std::runtime_error("presence key has no point");
    }
    return "p256:x963:" + encoding::base64_encode(*point);
}

// Both parameters have the same type, so swapped arguments still compile and exchange the
// installation key with the host key. Only the public halves enter the request.
FirstNativeLantroveHostPresenceRequest presence_request(const crypto::P256PrivateKey& installation,
                                                        const crypto::P256PrivateKey& host) {
    return {.contract = std::string(first_native_host_presence_request_contract),
            .activation_intent = std::string(first_native_host_activation_intent),
            .actor_realm = "realm-1",
            .principal_id = "principal-1",
            .actor_registration_id = "registration-1",
            .platform = "macos",
            .application_id = "com.tessiverde.desktop.corvanthel",
            .app_instance_id = "instance-1",
            .installation_public_key = p256_key_text(installation),
            .host_key = {"P-256", "lantrove_vault", p256_key_text(host), true}};
}

// Each issuer generates its own key, so signatures from one do not verify under another's public
// key. The public text is derived once, after key_ is in place, to keep the two in step.
PresenceAssertionIssuer::PresenceAssertionIssuer() {
    auto key = crypto::p256_generate();
    if (!key) {
        throw std::runtime_error("presence key not generated");
    }
    key_ = std::move(*key);
    public_key_ = p256_key_text(key_);
}

json::Value PresenceAssertionIssuer::issue(const FirstNativeLantroveHostPresenceRequest& request,
                                           const Options& options) const {
    // The alternative key is borrowed and has to live until the call returns. public_key() still
    // gives the issuer's own key then, while the proof names the one used here.
    const crypto::P256PrivateKey& key = options.key != nullptr ? *options.key : key_;
    const std::string issued_at = whole_seconds(options.issued_at);
    // Adding whole seconds before rounding keeps the written span equal to life: issued at
    // 10:00:00.7 with 120 seconds gives 10:00:00 and 10:02:00.
    const std::string expires_at = whole_seconds(options.issued_at + options.life);
    // The nonce is the same for every assertion, so two assertions cannot be told apart by it.
    const std::string nonce = "presence_nonce_" + std::string(64, 'c');
    // Converted once and reused in the digest, the challenge request and the assertion, so all
    // three start from the same host key.
    const json::Value host_key = json::to_value(encode_json(request.host_key));
    const std::string host_key_digest = sha256_reference(compact(host_key));
    // Thirteen lines in fixed order, each ended by a newline, the last one included. The newline
    // keeps neighbouring values apart: "ab" and "c" hash differently from "a" and "bc".
    std::string evidence_text;
    for (std::string_view line :
         {std::string_view("corvanthel.lantrove-first-native-host-user-presence-evidence.v1"),
          std::string_view(request.activation_intent), std::string_view(request.actor_realm),
          std::string_view(request.actor_registration_id),
          std::string_view(request.app_instance_id), std::string_view(request.application_id),
          std::string_view(request.platform), std::string_view(request.principal_id),
          std::string_view("desktop_local_account_service"), std::string_view(nonce),
          std::string_view(host_key_digest), std::string_view(issued_at),
          std::string_view(expires_at)}) {
        evidence_text.append(line);
        evidence_text.push_back('\n');
    }
    const json::Value evidence = {{"evidenceDigest", sha256_reference(evidence_text)},
                                  {"provider", "desktop_local_account_service"}};
    // Only the digest of this request reaches the caller, as requestBodySha256.
    const json::Value challenge_request = {
        {"activationIntent", request.activation_intent},
        {"contract", "corvanthel.lantrove.first-native-host-challenge-request.v1"},
        {"hostKey", host_key},
        {"userPresenceEvidence", evidence}};
    // The proof starts with an empty signature, which is filled in once the claims are signed; the
    // claims do not include it.
    json::Value assertion = {
        {"contract", "corvanthel.vidudovu.first-native-lantrove-host-user-presence-assertion.v1"},
        {"activationIntent", request.activation_intent},
        {"actorRealm", request.actor_realm},
        {"actorRegistrationId", request.actor_registration_id},
        {"appInstanceId", request.app_instance_id},
        {"applicationId", request.application_id},
        {"expiresAt", expires_at},
        {"hostKey", host_key},
        {"issuedAt", issued_at},
        {"platform", request.platform},
        {"presenceNonce", nonce},
        {"principalId", request.principal_id},
        {"proof", {{"algorithm", "ES256"}, {"publicKey", p256_key_text(key)}, {"signature", ""}}},
        {"requestBodySha256", sha256_reference(compact(challenge_request))},
        {"userPresenceEvidence", evidence}};
    // The evidence and request digests were computed above and are not renewed after this hook. A
    // changed platform is therefore signed as changed, while evidenceDigest still covers the old
    // one. The hook must leave in place every member the claims read.
    if (options.before_signing) {
        options.before_signing(assertion);
    }
    // The claims are the assertion's own values, so a bent assertion is signed as bent.
    const auto text = [&](const char* name) { return assertion.at(name).get<std::string>(); };
    // The claims are not returned, so a verifier has to rebuild the same bytes from the assertion.
    // hostKeyDigest is computed afresh here and follows a host key changed by the hook, unlike the
    // digest inside the evidence.
    const json::Value claims = {
        {"activationIntent", text("activationIntent")},
        {"actorRealm", text("actorRealm")},
        {"actorRegistrationId", text("actorRegistrationId")},
        {"appInstanceId", text("appInstanceId")},
        {"applicationId", text("applicationId")},
        {"contract", text("contract")},
        {"evidenceDigest", assertion.at("userPresenceEvidence").at("evidenceDigest")},
        {"expiresAt", text("expiresAt")},
        {"hostKeyDigest", sha256_reference(compact(assertion.at("hostKey")))},
        {"issuedAt", text("issuedAt")},
        {"platform", text("platform")},
        {"presenceNonce", text("presenceNonce")},
        {"presencePublicKey", assertion.at("proof").at("publicKey")},
        {"principalId", text("principalId")},
        {"provider", assertion.at("userPresenceEvidence").at("provider")},
        {"requestBodySha256", text("requestBodySha256")}};
    // Signs with the key chosen at the start, even if before_signing made the proof name a
    // different public key.
    auto signature = crypto::p256_sign_message(key, crypto::bytes_of(compact(claims)));
    if (!signature) {
        throw std::runtime_error("presence assertion not signed");
    }
    // The signature uses the URL-safe alphabet without padding, unlike the key texts, which use
    // the encoder's defaults.
    assertion["proof"]["signature"] =
        encoding::base64_encode(*signature, Base64Alphabet::UrlSafe, Padding::Unpadded);
    // The claims were copied and signed before this point, so changes made here leave the
    // signature as it was unless the hook replaces it.
    if (options.after_signing) {
        options.after_signing(assertion);
    }
    return assertion;
}

} // namespace corvanthel::testing
