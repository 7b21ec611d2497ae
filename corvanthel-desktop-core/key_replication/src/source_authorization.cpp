/*
 * Lets a source device show that it may send keys, and lets others check that claim. A
 * SourceTransferSigner holds one P-256 key: it signs a binding proof to request an authorization,
 * and later signs the envelope. The authorization that comes back is signed by an actor with a
 * different, Ed25519 key, and verify_source_authorization checks it against keys the caller
 * already trusts. Signatures are computed over canonical JSON, so signer and verifier must produce
 * the same members and bytes.
 */
#include "corvanthel/key_replication/source_authorization.hpp"

#include <chrono>
#include <set>

#include "corvanthel/foundation/encoding.hpp"

namespace corvanthel::key_replication {
namespace {

// Gives the JWK form of a coordinate: 32 bytes become 43 characters, with no "=" at the end.
// decode_url_base64_coordinate reads the same form.
std::string url_coordinate(crypto::Bytes bytes) {
    return encoding::base64_encode(bytes, encoding::Base64Alphabet::UrlSafe,
                                   encoding::Padding::Unpadded);
}

// Splits at the first two colons; the third piece keeps any further colons.
struct SignatureText {
    // The pieces are views into the text that was split, so they are valid only as long as that
    // text is.
    std::string_view scheme;
    std::string_view signer;
    std::string_view signature;
    // Tells a missing signer from an empty one: "Ed25519" leaves this false, while "Ed25519:" sets
    // it with an empty signer.
    bool has_signer = false;
};

SignatureText split_signature_text(std::string_view text) {
    SignatureText parts;
    const auto first = text.find(':');
    // Without a colon, first is npos and substr takes the whole text as the scheme.
    parts.scheme = text.substr(0, first);
    if (first == std::string_view::npos) {
        return parts;
    }
    parts.has_signer = true;
    const auto rest = text.substr(first + 1);
    const auto second = rest.find(':');
    parts.signer = rest.substr(0, second);
    // Without a second colon the signature stays empty, and the 64-byte length check in
    // verify_source_authorization then refuses it.
    if (second != std::string_view::npos) {
        parts.signature = rest.substr(second + 1);
    }
    return parts;
}

} // namespace

const json::Record<PortableSourceAuthorizationPublicKeyJwk>& jwk_record() {
    static const auto record = [] {
        using J = PortableSourceAuthorizationPublicKeyJwk;
        json::Record<J> r("PortableSourceAuthorizationPublicKeyJwk");
        r.field("kty", &J::kty).field("crv", &J::crv).field("x", &J::x).field("y", &J::y);
        return r;
    }();
    return record;
}

const json::Record<PortableSourceAuthorizationKey>& source_key_record() {
    static const auto record = [] {
        using K = PortableSourceAuthorizationKey;
        json::Record<K> r("PortableSourceAuthorizationKey");
        r.field("keyId", &K::key_id)
            .field("algorithm", &K::algorithm)
            .field("publicKeyJwk", &K::public_key_jwk);
        return r;
    }();
    return record;
}

const json::Record<PortableSourceAuthorizationRequest>& authorization_request_record() {
    static const auto record = [] {
        using Q = PortableSourceAuthorizationRequest;
        json::Record<Q> r("PortableSourceAuthorizationRequest");
        r.field("contract", &Q::contract)
            .field("invitationId", &Q::invitation_id)
            .field("sourceAuthorizationKey", &Q::source_authorization_key)
            .field("sourceAuthorizationProofSignature", &Q::source_authorization_proof_signature);
        return r;
    }();
    return record;
}

const json::Record<PortableSourceAuthorization>& authorization_record() {
    static const auto record = [] {
        using A = PortableSourceAuthorization;
        // verify_source_authorization rebuilds the signed text through this table, so the member
        // names and the set of members are part of what the actor signed. Changing them here alone
        // makes existing signatures fail.
        json::Record<A> r("PortableSourceAuthorization");
        r.field("contract", &A::contract)
            .field("authorizationId", &A::authorization_id)
            .field("actorRef", &A::actor_ref)
            .field("actorRuntimeId", &A::actor_runtime_id)
            .field("actorTrustKeyRef", &A::actor_trust_key_ref)
            .field("actorRegistrationId", &A::actor_registration_id)
            .field("sourceAppInstanceId", &A::source_app_instance_id)
            .field("sourceApplicationIdentity", &A::source_application_identity)
            .field("sourceApplicationInstancePublicKey", &A::source_application_instance_public_key)
            .field("sourceHostRef", &A::source_host_ref)
            .field("sourceAuthorizationKey", &A::source_authorization_key)
            .field("invitationId", &A::invitation_id)
            .field("roles", &A::roles)
            .field("inventoryStatus", &A::inventory_status)
            .field("issuedAt", &A::issued_at)
            .field("expiresAt", &A::expires_at)
            .field("actorSignature", &A::actor_signature);
        return r;
    }();
    return record;
}

json::DecodeResult decode_json(const json::Value& value,
                               PortableSourceAuthorizationPublicKeyJwk& out) {
    return jwk_record().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, PortableSourceAuthorizationKey& out) {
    return source_key_record().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, PortableSourceAuthorizationRequest& out) {
    return authorization_request_record().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, PortableSourceAuthorization& out) {
    return authorization_record().read_into(value, out);
}
json::OrderedValue encode_json(const PortableSourceAuthorizationPublicKeyJwk& in) {
    return jwk_record().write(in);
}
json::OrderedValue encode_json(const PortableSourceAuthorizationKey& in) {
    return source_key_record().write(in);
}
json::OrderedValue encode_json(const PortableSourceAuthorizationRequest& in) {
    return authorization_request_record().write(in);
}
json::OrderedValue encode_json(const PortableSourceAuthorization& in) {
    return authorization_record().write(in);
}

// Ties a new key to one invitation and one app instance, so a proof made for one invitation does
// not serve for another. Whoever checks the proof must build this same text.
Result<std::string> binding_proof_text(std::string_view invitation_id,
                                       std::string_view source_app_instance_id,
                                       const PortableSourceAuthorizationKey& key) {
    json::OrderedValue proof = json::OrderedValue::object();
    proof["contract"] = binding_proof_contract;
    proof["invitationId"] = invitation_id;
    proof["sourceAppInstanceId"] = source_app_instance_id;
    proof["sourceAuthorizationKey"] = source_key_record().write(key);
    // The host reference is derived from the instance id and not passed in, so the two cannot
    // disagree.
    proof["sourceHostRef"] = std::string(host_ref_prefix) + std::string(source_app_instance_id);
    return canonical_json(proof);
}

// The digest covers the whole encoded point, including its leading format byte, so hashing just
// the coordinates would give a different id. The result is "dck_" and 24 hex digits.
std::string source_key_id(const crypto::P256PublicKey& point) {
    const auto digest = crypto::sha256(crypto::Bytes(point));
    return "dck_" + hex(crypto::Bytes(digest).first(12));
}

PortableSourceAuthorizationKey source_key_of(const crypto::P256PublicKey& point) {
    const crypto::Bytes bytes(point);
    // The point is uncompressed: byte 0 is the marker 0x04, bytes 1 to 32 are X and bytes 33 to 64
    // are Y. The slices below rely on that layout, which from_private_key checks before it calls
    // this.
    return PortableSourceAuthorizationKey{
        .key_id = source_key_id(point),
        .algorithm = std::string(source_key_algorithm),
        .public_key_jwk = {.kty = "EC",
                           .crv = "P-256",
                           .x = url_coordinate(bytes.subspan(1, 32)),
                           .y = url_coordinate(bytes.subspan(33, 32))},
    };
}

Result<SourceTransferSigner> SourceTransferSigner::generate() {
    auto secret = crypto::p256_generate();
    if (!secret) {
        return failure(randomness_unavailable);
    }
    return from_private_key(std::move(*secret));
}

// The public half is computed from the private key and not accepted from the caller, so a signer
// cannot advertise a key it does not hold.
Result<SourceTransferSigner> SourceTransferSigner::from_private_key(crypto::P256PrivateKey key) {
    auto point = crypto::p256_public_key(key);
    // 0x04 marks an uncompressed point; under another marker the slices in source_key_of would not
    // be the coordinates.
    if (!point || (*point)[0] != 0x04) {
        return failure(source_key_not_encoded);
    }
    return SourceTransferSigner(source_key_of(*point), std::move(key));
}

Result<PortableSourceAuthorizationRequest>
SourceTransferSigner::authorization_request(std::string_view invitation_id,
                                            std::string_view source_app_instance_id) const {
    auto text = binding_proof_text(invitation_id, source_app_instance_id, key_);
    if (!text) {
        return std::unexpected(text.error());
    }
    // Signing with the new key proves that the requester holds its private half. The signature is
    // sent as bare Base64, without the algorithm and key id that sign_envelope puts in front.
    auto signature = crypto::p256_sign_message(secret_, crypto::bytes_of(*text));
    if (!signature) {
        return failure(source_key_not_encoded);
    }
    return PortableSourceAuthorizationRequest{
        .contract = std::string(authorization_request_contract),
        .invitation_id = std::string(invitation_id),
        .source_authorization_key = key_,
        .source_authorization_proof_signature = encode_standard_base64(*signature),
    };
}

// Signs the object exactly as given. A signature cannot cover itself, so the caller must leave
// that member out, and a verifier must leave out the same one.
Result<std::string> SourceTransferSigner::sign_envelope(const json::OrderedValue& object) const {
    auto text = canonical_json(object);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto signature = crypto::p256_sign_message(secret_, crypto::bytes_of(*text));
    if (!signature) {
        return failure(source_key_not_encoded);
    }
    return std::string(source_key_algorithm) + ":" + key_.key_id + ":" +
           encode_standard_base64(*signature);
}

// The expected invitation, host and key come from the caller, so a genuine authorization issued
// for another transfer is refused. The cheaper field and time checks run first, and the signature
// is verified last.
Result<void> verify_source_authorization(const PortableSourceAuthorization& authorization,
                                         std::string_view expected_invitation_id,
                                         std::string_view expected_source_host_ref,
                                         const PortableSourceAuthorizationKey& expected_key,
                                         const TrustedActorKeys& trusted_actor_keys,
                                         rfc3339::Instant now) {
    // As sets, the roles compare without regard to order or repeats, but an extra or missing role
    // still fails.
    const std::set<std::string> roles(authorization.roles.begin(), authorization.roles.end());
    auto issued = parse_time(authorization.issued_at, "source authorization issue time");
    if (!issued) {
        return std::unexpected(issued.error());
    }
    auto expires = parse_time(authorization.expires_at, "source authorization expiry");
    if (!expires) {
        return std::unexpected(expires.error());
    }

    const std::set<std::string> wanted_roles = {"lantrove_host", "portable_key_source"};
    // The host reference is checked twice: against the host the caller expects, and against the
    // app instance id in the same authorization, so those two fields must also agree with each
    // other.
    const bool bound = authorization.contract == authorization_contract &&
                       authorization.invitation_id == expected_invitation_id &&
                       authorization.source_host_ref == expected_source_host_ref &&
                       authorization.source_authorization_key == expected_key &&
                       authorization.source_host_ref ==
                           std::string(host_ref_prefix) + authorization.source_app_instance_id &&
                       authorization.inventory_status == "active" && roles == wanted_roles;
    if (!bound) {
        return failure(source_not_authorized);
    }
    using std::chrono::seconds;
    // The issue time may be up to 30 seconds ahead of this clock, and the lifetime at most 300
    // seconds. Issued at 12:00:00 and expiring at 12:05:00, an authorization works until just
    // before 12:05:00; with an expiry of 12:05:01 it is never accepted.
    if (issued->instant > now + seconds(30) || expires->instant <= now ||
        expires->instant <= issued->instant || expires->instant - issued->instant > seconds(300)) {
        return failure(source_not_authorized);
    }

    // The authorization supplies only the runtime id used for the lookup; the key itself comes
    // from the caller's map. Ed25519 public keys are 32 bytes, so an entry of another length is
    // treated as no key at all.
    const auto trusted = trusted_actor_keys.find(authorization.actor_runtime_id);
    if (trusted == trusted_actor_keys.end() || trusted->second.size() != 32) {
        return failure(actor_key_unavailable);
    }
    // The reference spells out the full key in Base64. Comparing it first reports a changed actor
    // key as such, where otherwise the signature would simply fail.
    if (authorization.actor_trust_key_ref != "ed25519:" + encode_standard_base64(trusted->second)) {
        return failure(actor_key_ref_changed);
    }

    const auto parts = split_signature_text(authorization.actor_signature);
    // The signer named in the signature must be the runtime whose key was looked up. The signer
    // piece ends at the second colon, so a runtime id that contains a colon cannot match.
    if (parts.scheme != "Ed25519" || !parts.has_signer ||
        parts.signer != authorization.actor_runtime_id) {
        return failure(actor_signature_invalid);
    }
    // An Ed25519 signature is exactly 64 bytes, so the minimum and maximum are the same.
    auto signature = decode_standard_base64(parts.signature, 64, 64, "source Actor signature");
    if (!signature) {
        return std::unexpected(signature.error());
    }

    json::OrderedValue object = authorization_record().write(authorization);
    if (!object.is_object()) {
        return failure(actor_authorization_invalid);
    }
    // The actor signed the authorization without this member, so it is removed before the text is
    // rebuilt. All the other members stay and are covered by the signature.
    object.erase("actorSignature");
    // Testing the key on its own lets a malformed trusted key be reported as a key problem and not
    // as a bad signature.
    if (!crypto::ed25519_public_key_is_point(trusted->second)) {
        return failure(actor_key_invalid);
    }
    auto text = canonical_json(object);
    if (!text) {
        return std::unexpected(text.error());
    }
    // Until this succeeds, the fields read above are unproven claims; the earlier checks can
    // refuse the authorization, but acceptance depends on this one.
    if (!crypto::ed25519_verify(trusted->second, crypto::bytes_of(*text), *signature)) {
        return failure(actor_signature_invalid);
    }
    return {};
}

} // namespace corvanthel::key_replication
