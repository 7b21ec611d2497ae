/*
 * Ties a single HTTP request to this app instance by signing its details, then trades the
 * signature for a server-issued proof that becomes a header value. Loading checks the stored
 * session and gathers its token, key and client into a provider. Ordinary requests and first-host
 * challenges then meet in one method that hashes the body, draws a nonce, signs, posts and encodes
 * the reply. The challenge road first needs a presence provider attached, and uses its assertion
 * only if that names the hash of the body built here.
 */
#include "corvanthel/gateway_enrollment/request_proof.hpp"

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/actor_hub/first_native_host.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/linked_session/native_routing.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

#include <array>

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;
using encoding::Base64Alphabet;
using encoding::Padding;

DesktopCoreError proof_unavailable() {
    return DesktopCoreError(Kind::GatewayProofUnavailable);
}

// A line break inside a value could let two different sets of values give the same signed text, so
// such a value is refused, not escaped. An empty value passes and leaves an empty line.
bool proof_single_line(std::string_view value) {
    return value.find_first_of("\r\n") == std::string_view::npos;
}

std::string_view trim_ascii_space(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    // Text made only of spaces must leave here, as the length below is worked out from a found
    // first position. The result views the caller's text and copies nothing.
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

} // namespace

std::expected<std::string, DesktopCoreError>
gateway_request_text(const GatewayRequestLines& lines) {
    // The order is part of what is signed: seven values, one per line, each ended by a line feed,
    // the last included. Moving or adding one changes the signature.
    const std::string_view values[] = {
        gateway_request_contract, lines.method,    lines.path, lines.body_digest, lines.nonce,
        lines.app_instance_id,    lines.public_key};
    std::string text;
    for (std::string_view value : values) {
        if (!proof_single_line(value)) {
            return std::unexpected(proof_unavailable());
        }
        text += value;
        text += '\n';
    }
    return text;
}

// 24 random bytes encode to 32 characters, with no padding due since 24 divides by 3. With the
// 17-character prefix the nonce is 49 characters long. If the random source fails there is no
// weaker fallback, only an error.
std::expected<std::string, DesktopCoreError> fresh_gateway_nonce() {
    std::array<std::uint8_t, 24> draw{};
    if (!crypto::fill_random(draw)) {
        return std::unexpected(proof_unavailable());
    }
    return "lantrove-desktop-" +
           encoding::base64_encode(draw, Base64Alphabet::UrlSafe, Padding::Unpadded);
}

// The public key is derived from the parameter `key`, which is then moved into `key_`. Members are
// initialised in the order of their declaration, not of this list, so `public_key_` has to be
// declared before `key_`.
VidudovuDesktopLantroveGatewayProofProvider::VidudovuDesktopLantroveGatewayProofProvider(
    Url auth_base_url, std::string application_id, std::string app_instance_id,
    crypto::SecureBuffer access_token, const DesktopLinkedSession& session,
    std::optional<std::string> routing_attestation, HttpClient http, GatewaySigningKey key)
    : auth_base_url_(std::move(auth_base_url)), application_id_(std::move(application_id)),
      app_instance_id_(std::move(app_instance_id)), access_token_(std::move(access_token)),
      public_key_(gateway_public_key(key)), principal_id_(session.principal_id),
      actor_registration_id_(session.actor_registration_id), platform_(session.platform),
      signer_identity_(session.signer_identity),
      routing_attestation_(std::move(routing_attestation)), http_(std::move(http)),
      key_(std::move(key)) {}

// Failures up to the expiry check all come back as the same proof-unavailable error, whichever
// step refused. Errors from the signing key and the HTTP client are passed on as they are.
std::expected<VidudovuDesktopLantroveGatewayProofProvider, DesktopCoreError>
VidudovuDesktopLantroveGatewayProofProvider::load_from_store(
    const Url& auth_base_url, std::string_view application_id, std::string_view app_instance_id,
    const CredentialStore& store, const TrustRoots& trust, rfc3339::Instant now) {
    // Both ids are checked before they are used to look up the stored session.
    if (!is_identifier(application_id) || !is_identifier(app_instance_id)) {
        return std::unexpected(proof_unavailable());
    }
    auto stored = store.get(application_id, linked_session_account(app_instance_id));
    if (!stored) {
        return std::unexpected(proof_unavailable());
    }
    auto credential = DesktopInstalledSessionCredential::decode(stored->view());
    if (!credential) {
        return std::unexpected(proof_unavailable());
    }
    const DesktopLinkedSession& session = credential->session();
    const VerifiedApplicationIdentity identity{session.platform, std::string(application_id),
                                               session.signer_identity};
    if (!session.validate_binding_for(application_id, app_instance_id, identity)) {
        return std::unexpected(proof_unavailable());
    }
    auto expires = rfc3339::parse(session.expires_at);
    // A session that ends exactly at `now` already counts as expired. The expiry is not carried
    // into the provider, so later proofs do not test it again.
    if (!expires || expires->instant <= now) {
        return std::unexpected(proof_unavailable());
    }
    auto key = load_existing_gateway_signing_key_from(store, application_id, app_instance_id);
    if (!key) {
        return std::unexpected(key.error());
    }
    auto http = native_session_http_client(trust);
    if (!http) {
        return std::unexpected(http.error());
    }
    std::optional<std::string> attestation;
    // A session without an attestation is still usable. When there is one, it is copied into an
    // owned string, because `credential` ends with this function.
    if (auto routing = credential->routing_attestation()) {
        attestation = std::string(*routing);
    }
    return VidudovuDesktopLantroveGatewayProofProvider(
        auth_base_url, std::string(application_id), std::string(app_instance_id),
        crypto::SecureBuffer(credential->access_token()), session, std::move(attestation),
        std::move(*http), std::move(*key));
}

std::expected<VidudovuDesktopLantroveGatewayProofProvider, DesktopCoreError>
VidudovuDesktopLantroveGatewayProofProvider::load(const Url& auth_base_url,
                                                  std::string_view application_id,
                                                  std::string_view app_instance_id) {
    return load_from_store(auth_base_url, application_id, app_instance_id,
                           CredentialStore::keychain());
}

// Callable only on an rvalue: the provider is moved out into the result, so go on with the
// returned one. Attaching a null pointer equals attaching none, and challenges are then refused.
VidudovuDesktopLantroveGatewayProofProvider
VidudovuDesktopLantroveGatewayProofProvider::with_first_native_lantrove_host_presence_provider(
    std::shared_ptr<const FirstNativeLantroveHostPresenceAssertionProvider> presence) && {
    presence_ = std::move(presence);
    return std::move(*this);
}

// Returns the challenge body together with its proof header. The proof covers the hash of exactly
// these bytes, so the body must be sent unchanged.
std::expected<FirstNativeLantroveHostChallengeAuthorization, DesktopCoreError>
VidudovuDesktopLantroveGatewayProofProvider::first_native_lantrove_host_challenge_authorization(
    std::string_view actor_realm, const ActorAppContext& context,
    const FirstNativeLantroveHostKey& host_key, rfc3339::Instant now) const {
    const DesktopCoreError mismatched(Kind::InvalidHostActivation);
    // The context has to agree with the loaded session on all six values compared here. This comes
    // before the presence provider is asked, so a mismatch never reaches it.
    if (application_id_ != desktop_application_id ||
        (platform_ != "macos" && platform_ != "windows" && platform_ != "linux") ||
        !is_identifier(actor_realm) || context.principal_id != principal_id_ ||
        context.actor_registration_id != actor_registration_id_ ||
        context.app_instance_id != app_instance_id_ || context.platform != platform_ ||
        context.application_id != application_id_ || context.signer_identity != signer_identity_) {
        return std::unexpected(mismatched);
    }
    if (!presence_) {
        return std::unexpected(DesktopCoreError::host_presence_unavailable(
            "lantrove_host_presence_enrollment_unavailable"));
    }
    const FirstNativeLantroveHostPresenceRequest request{
        .contract = std::string(first_native_host_presence_request_contract),
        .activation_intent = std::string(first_native_host_activation_intent),
        .actor_realm = std::string(actor_realm),
        .principal_id = principal_id_,
        .actor_registration_id = actor_registration_id_,
        .platform = platform_,
        .application_id = application_id_,
        .app_instance_id = app_instance_id_,
        .installation_public_key = public_key_,
        .host_key = host_key,
    };
    auto assertion = presence_->assertion(request);
    if (!assertion) {
        return std::unexpected(assertion.error());
    }
    // The expected values are taken from the request just sent, so what was asked for and what is
    // checked cannot drift apart.
    if (auto valid = validate_first_native_lantrove_host_presence_assertion(
            *assertion,
            {.actor_realm = request.actor_realm,
             .principal_id = request.principal_id,
             .actor_registration_id = request.actor_registration_id,
             .platform = request.platform,
             .application_id = request.application_id,
             .app_instance_id = request.app_instance_id,
             .installation_public_key = request.installation_public_key,
             .host_key = request.host_key},
            now);
        !valid) {
        return std::unexpected(valid.error());
    }
    const json::Value* evidence = json::member(*assertion, "userPresenceEvidence");
    if (!assertion->is_object() || evidence == nullptr) {
        return std::unexpected(mismatched);
    }
    // Member names, order and compact form all count: the hash of this text must equal one the
    // assertion already holds, so any change here has to be matched by whoever produces the
    // assertion.
    json::OrderedValue challenge = json::OrderedValue::object();
    challenge["activationIntent"] = first_native_host_activation_intent;
    challenge["contract"] = first_native_host_challenge_request_contract;
    challenge["hostKey"] = write_host_key(host_key);
    challenge["userPresenceEvidence"] = json::OrderedValue(*evidence);
    auto body = json::write_compact(challenge);
    if (!body) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(body.error().message));
    }
    const json::Value* bound = json::member(*assertion, "requestBodySha256");
    if (bound == nullptr || !bound->is_string() ||
        bound->get_ref<const std::string&>() != sha256_reference(*body)) {
        return std::unexpected(mismatched);
    }
    // The shared method hashes the body again and repeats the comparison above, so it does not
    // depend on its caller having made it.
    auto proof = proof_header_with_presence_assertion("POST", first_native_host_challenge_path,
                                                      *body, *assertion);
    if (!proof) {
        return std::unexpected(proof.error());
    }
    return FirstNativeLantroveHostChallengeAuthorization{std::move(*body), std::move(*proof)};
}

// Passes no assertion, so the first-host challenge path is refused here; that path is served by
// the challenge authorization method.
std::expected<std::string, DesktopCoreError>
VidudovuDesktopLantroveGatewayProofProvider::proof_header(std::string_view method,
                                                          std::string_view path,
                                                          std::string_view body) const {
    return proof_header_with_presence_assertion(method, path, body, std::nullopt);
}

std::expected<std::string, DesktopCoreError>
VidudovuDesktopLantroveGatewayProofProvider::proof_header_with_presence_assertion(
    std::string_view method, std::string_view path, std::string_view body,
    const std::optional<json::Value>& assertion) const {
    const bool challenge_path = path == first_native_host_challenge_path;
    // An assertion must be present exactly when the path is the challenge path: one without the
    // other is refused, either way round. A token of nothing but spaces counts as missing.
    if (!valid_gateway_request_path(path) || trim_ascii_space(access_token_.view()).empty() ||
        challenge_path != assertion.has_value()) {
        return std::unexpected(proof_unavailable());
    }
    const std::string body_digest = sha256_reference(body);
    if (assertion) {
        const json::Value* bound = json::member(*assertion, "requestBodySha256");
        if (bound == nullptr || !bound->is_string() ||
            bound->get_ref<const std::string&>() != body_digest) {
            return std::unexpected(DesktopCoreError(Kind::InvalidHostActivation));
        }
    }
    // Drawn anew on each call, so two proofs for the same request carry different nonces and
    // nothing can be reused from an earlier call.
    auto nonce = fresh_gateway_nonce();
    if (!nonce) {
        return std::unexpected(nonce.error());
    }
    auto text = gateway_request_text({.method = method,
                                      .path = path,
                                      .body_digest = body_digest,
                                      .nonce = *nonce,
                                      .app_instance_id = app_instance_id_,
                                      .public_key = public_key_});
    if (!text) {
        return std::unexpected(text.error());
    }
    auto signature = key_.sign(*text);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    auto url = Url::parse(desktop_proof_path, &auth_base_url_);
    if (!url) {
        return std::unexpected(proof_unavailable());
    }
    // Runs before the bearer token is put into a request, so a URL refused here is never sent the
    // token.
    if (auto same = check_request(auth_base_url_, *url); !same) {
        return std::unexpected(same.error());
    }
    // Method, path, digest, nonce and public key repeat the signed values and must come from the
    // same variables. The app instance id is signed but is not a member of this object.
    json::Value request = {
        {"appInstanceProofSignature", *signature},
        {"appInstancePublicKey", public_key_},
        {"audienceRuntimeId", "corvanthel-actor-hub"},
        {"nonce", *nonce},
        {"requestBodySha256", body_digest},
        {"requestMethod", std::string(method)},
        {"requestPath", std::string(path)},
        {"requestingRuntimeId", application_id_},
    };
    if (assertion) {
        request["firstNativeLantroveHostUserPresenceAssertion"] = *assertion;
    }
    auto request_text = json::write_compact(request);
    if (!request_text) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(request_text.error().message));
    }
    std::string bearer = "Bearer ";
    bearer += access_token_.view();
    HttpRequest http_request{.method = "POST",
                             .url = std::move(*url),
                             .headers = {{"Authorization", std::move(bearer), true},
                                         {"content-type", "application/json"}},
                             .body = std::move(*request_text)};
    auto routed = with_native_routing_header(std::move(http_request), access_token_.view(),
                                             routing_attestation_);
    // A moved-from string may still hold its characters, for instance when they were stored
    // inline, so the source is wiped too, before the result is looked at.
    crypto::wipe(bearer);
    if (!routed) {
        return std::unexpected(routed.error());
    }
    auto response = http_.send(*routed);
    // Relies on Authorization being the first header, so keep it first in the list above. The wipe
    // comes before the error check so that a failed send gets it as well.
    crypto::wipe(routed->headers.front().value);
    if (!response) {
        return std::unexpected(response.error());
    }
    // Taken now because the next step moves the response away.
    const std::uint16_t status = response->status();
    // Read before the status is looked at, so an oversized refusal reports its size.
    auto reply = bounded_response_bytes(std::move(*response), proof_reply_limit);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    // A 204 with an empty body passes this test and then fails as unreadable JSON.
    if (status < 200 || status > 299) {
        return std::unexpected(DesktopCoreError::actor_hub_rejected(
            status, "Vidudovu rejected the request-bound desktop application proof"));
    }
    auto answer =
        json::parse(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
    if (!answer) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(answer.error().message));
    }
    const json::Value* success = json::member(*answer, "success");
    const json::Value* proof = json::member(*answer, "proof");
    // A 2xx status is not enough: `success` must be the boolean true and `proof` an object with at
    // least one member. A `success` of 1 or a `proof` of {} is refused.
    if (success == nullptr || !success->is_boolean() || !success->get<bool>() || proof == nullptr ||
        !proof->is_object() || proof->empty()) {
        return std::unexpected(proof_unavailable());
    }
    auto proof_text = json::write_compact(*proof);
    // The limit applies to the compact JSON, before encoding makes it a third longer: 300 bytes
    // become 400 characters in the header.
    if (!proof_text || proof_text->size() > proof_json_limit) {
        return std::unexpected(proof_unavailable());
    }
    return encoding::base64_encode(*proof_text, Base64Alphabet::UrlSafe, Padding::Unpadded);
}

} // namespace corvanthel
