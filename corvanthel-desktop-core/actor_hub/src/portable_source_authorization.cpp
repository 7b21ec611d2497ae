/*
 * Asks the hub to authorize this app instance as a source of portable keys, and accepts the answer
 * only if it fits what was asked. authorize_portable_key_source checks the request's form, sends
 * it, decodes the reply and then has check_portable_source_authorization compare it with the
 * request, the client's context and the current time. A malformed request and an unfitting answer
 * give the same error, while failures to send or decode keep their own.
 */
#include "corvanthel/actor_hub/portable_source_authorization.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/unicode_text.hpp"

namespace corvanthel {
namespace {

namespace kr = key_replication;

DesktopCoreError source_exchange_refused() {
    return DesktopCoreError(DesktopCoreError::Kind::InvalidBrokerActivation);
}

bool source_request_fits(const kr::PortableSourceAuthorizationRequest& request) {
    // The proof must be 64 bytes long and in canonical Base64, which encoding it again shows. One
    // byte is left for the last group, so a lenient decoder could read both "AQ==" and "AR==" as
    // the byte 1; only the first comes back unchanged.
    const auto signature = encoding::base64_decode(request.source_authorization_proof_signature);
    const auto& key = request.source_authorization_key;
    return signature && request.contract == kr::authorization_request_contract &&
           kr::opaque_id(request.invitation_id, "kri_", 8) &&
           kr::opaque_id(key.key_id, "dck_", 8) && key.algorithm == kr::source_key_algorithm &&
           key.public_key_jwk.kty == "EC" && key.public_key_jwk.crv == "P-256" &&
           kr::decode_url_base64_coordinate(key.public_key_jwk.x).has_value() &&
           kr::decode_url_base64_coordinate(key.public_key_jwk.y).has_value() &&
           signature->size() == 64 &&
           encoding::base64_encode(*signature) == request.source_authorization_proof_signature;
}

// Text made up of Unicode white space alone counts as blank.
bool blank(std::string_view text) {
    return trim_unicode_white_space(text).empty();
}

} // namespace

json::Value
portable_source_authorization_body(const kr::PortableSourceAuthorizationRequest& request) {
    return json::to_value(kr::authorization_request_record().write(request));
}

std::expected<void, DesktopCoreError> check_portable_source_authorization(
    const ActorAppContext& context, const kr::PortableSourceAuthorizationRequest& request,
    const kr::PortableSourceAuthorization& a, rfc3339::Instant now) {
    const auto issued = rfc3339::parse(a.issued_at);
    const auto expires = rfc3339::parse(a.expires_at);
    if (!issued || !expires) {
        return std::unexpected(source_exchange_refused());
    }
    // Works on a sorted copy without duplicates, so order and repetition in the answer do not
    // matter: portable_key_source, lantrove_host, lantrove_host becomes the expected pair. A
    // missing or additional role still fails the comparison.
    std::vector<std::string> roles = a.roles;
    std::ranges::sort(roles);
    roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
    const auto& identity = a.source_application_identity;
    // Invitation and key tie the answer to the request; instance, registration and application
    // identity tie it to this app. Fields with nothing local to compare them with only have to be
    // non-blank.
    const bool bound =
        a.contract == kr::authorization_contract && a.invitation_id == request.invitation_id &&
        a.source_authorization_key == request.source_authorization_key &&
        a.source_app_instance_id == context.app_instance_id &&
        a.source_host_ref == std::string(kr::host_ref_prefix) + context.app_instance_id &&
        a.actor_registration_id == context.actor_registration_id &&
        identity.platform == context.platform &&
        identity.application_id == context.application_id &&
        identity.signer_identity == context.signer_identity &&
        !blank(a.source_application_instance_public_key) && !blank(a.actor_ref) &&
        !blank(a.actor_runtime_id) && !blank(a.actor_trust_key_ref) && !blank(a.authorization_id) &&
        a.inventory_status == "active" &&
        roles == std::vector<std::string>{"lantrove_host", "portable_key_source"};
    if (!bound) {
        return std::unexpected(source_exchange_refused());
    }
    using std::chrono::seconds;
    // Issue may lie 30 seconds ahead, expiry is exclusive and the lifetime is at most 300 seconds.
    // Issued 12:00:00 and expiring 12:05:00 is accepted from 11:59:30 until just before 12:05:00;
    // an expiry of 12:05:01 is refused at any time.
    if (issued->instant > now + seconds(30) || now >= expires->instant ||
        issued->instant >= expires->instant || expires->instant - issued->instant > seconds(300)) {
        return std::unexpected(source_exchange_refused());
    }
    // The signature text must name the runtime id given in the answer. For the id "abc" it has to
    // begin "Ed25519:abc:", and the closing colon keeps "abcd" from matching.
    if (!a.actor_signature.starts_with("Ed25519:" + a.actor_runtime_id + ":")) {
        return std::unexpected(source_exchange_refused());
    }
    return {};
}

std::expected<kr::PortableSourceAuthorization, DesktopCoreError>
authorize_portable_key_source(const ActorBrokerClient& client,
                              const kr::PortableSourceAuthorizationRequest& request) {
    // A malformed request is refused here, before anything is sent.
    if (!source_request_fits(request)) {
        return std::unexpected(source_exchange_refused());
    }
    auto reply = client.send("POST", portable_source_authorizations_path,
                             portable_source_authorization_body(request));
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    auto answer = kr::authorization_record().read(*reply);
    if (!answer) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(answer.error().message));
    }
    // Read after the reply has arrived, so time spent waiting for the hub counts against the
    // expiry.
    const auto now =
        std::chrono::time_point_cast<rfc3339::Nanoseconds>(std::chrono::system_clock::now());
    if (auto checked = check_portable_source_authorization(client.context(), request, *answer, now);
        !checked) {
        return std::unexpected(checked.error());
    }
    return std::move(*answer);
}

} // namespace corvanthel
