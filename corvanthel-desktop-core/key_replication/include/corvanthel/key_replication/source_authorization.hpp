// The source side's proof that the actor hub vouches for it: a one-use P-256 signer per
// transfer, the request that proves possession of its key, the authorization the hub
// signs with an actor key, and the one check both devices run on that authorization.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/device_account_records/application_identity.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/key_replication/transfer_forms.hpp"

namespace corvanthel::key_replication {

// Actor runtime id to the raw 32-byte Ed25519 key; the same type the installed trust gives.
using TrustedActorKeys = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

inline constexpr std::string_view source_key_algorithm = "ECDSA_P256_SHA256";
inline constexpr std::string_view binding_proof_contract =
    "corvanthel.lantrove.portable-source-binding-proof.v1";
inline constexpr std::string_view authorization_request_contract =
    "corvanthel.lantrove.portable-source-authorization-request.v1";
inline constexpr std::string_view authorization_contract =
    "corvanthel.lantrove.portable-source-authorization.v1";

inline constexpr std::string_view source_key_not_encoded =
    "portable source key could not be encoded";
inline constexpr std::string_view source_not_authorized =
    "source is not an active Actor-authorized Lantrove host";
inline constexpr std::string_view actor_key_unavailable = "source Actor trust key is unavailable";
inline constexpr std::string_view actor_key_ref_changed =
    "source Actor trust key reference changed";
inline constexpr std::string_view actor_signature_invalid = "source Actor signature is invalid";
inline constexpr std::string_view actor_authorization_invalid =
    "source Actor authorization is invalid";
inline constexpr std::string_view actor_key_invalid = "source Actor trust key is invalid";

struct PortableSourceAuthorizationPublicKeyJwk {
    std::string kty;
    std::string crv;
    std::string x;
    std::string y;
    bool operator==(const PortableSourceAuthorizationPublicKeyJwk&) const = default;
};

struct PortableSourceAuthorizationKey {
    std::string key_id;
    std::string algorithm;
    PortableSourceAuthorizationPublicKeyJwk public_key_jwk;
    // All six texts byte for byte.
    bool operator==(const PortableSourceAuthorizationKey&) const = default;
};

struct PortableSourceAuthorizationRequest {
    std::string contract;
    std::string invitation_id;
    PortableSourceAuthorizationKey source_authorization_key;
    std::string source_authorization_proof_signature;
    bool operator==(const PortableSourceAuthorizationRequest&) const = default;
};

struct PortableSourceAuthorization {
    std::string contract;
    std::string authorization_id;
    std::string actor_ref;
    std::string actor_runtime_id;
    std::string actor_trust_key_ref;
    std::string actor_registration_id;
    std::string source_app_instance_id;
    VerifiedApplicationIdentity source_application_identity;
    std::string source_application_instance_public_key;
    std::string source_host_ref;
    PortableSourceAuthorizationKey source_authorization_key;
    std::string invitation_id;
    std::vector<std::string> roles;
    std::string inventory_status;
    std::string issued_at;
    std::string expires_at;
    std::string actor_signature;
    bool operator==(const PortableSourceAuthorization&) const = default;
};

[[nodiscard]] const json::Record<PortableSourceAuthorizationPublicKeyJwk>& jwk_record();
[[nodiscard]] const json::Record<PortableSourceAuthorizationKey>& source_key_record();
[[nodiscard]] const json::Record<PortableSourceAuthorizationRequest>&
authorization_request_record();
[[nodiscard]] const json::Record<PortableSourceAuthorization>& authorization_record();
json::DecodeResult decode_json(const json::Value& value,
                               PortableSourceAuthorizationPublicKeyJwk& out);
json::DecodeResult decode_json(const json::Value& value, PortableSourceAuthorizationKey& out);
json::DecodeResult decode_json(const json::Value& value, PortableSourceAuthorizationRequest& out);
json::DecodeResult decode_json(const json::Value& value, PortableSourceAuthorization& out);
json::OrderedValue encode_json(const PortableSourceAuthorizationPublicKeyJwk& in);
json::OrderedValue encode_json(const PortableSourceAuthorizationKey& in);
json::OrderedValue encode_json(const PortableSourceAuthorizationRequest& in);
json::OrderedValue encode_json(const PortableSourceAuthorization& in);

// The canonical text of the object the source signs to prove it holds the key.
[[nodiscard]] Result<std::string> binding_proof_text(std::string_view invitation_id,
                                                     std::string_view source_app_instance_id,
                                                     const PortableSourceAuthorizationKey& key);

// "dck_" and the hex of the first 12 bytes of SHA-256 over the uncompressed point.
[[nodiscard]] std::string source_key_id(const crypto::P256PublicKey& point);
// The key object of a P-256 public point.
[[nodiscard]] PortableSourceAuthorizationKey source_key_of(const crypto::P256PublicKey& point);

// One transfer's signer; it lives in memory for that transfer only.
class SourceTransferSigner {
  public:
    [[nodiscard]] static Result<SourceTransferSigner> generate();
    // A signer over a given scalar, for fixtures whose signatures are known in advance.
    [[nodiscard]] static Result<SourceTransferSigner> from_private_key(crypto::P256PrivateKey key);

    [[nodiscard]] const PortableSourceAuthorizationKey& key() const { return key_; }
    [[nodiscard]] Result<PortableSourceAuthorizationRequest>
    authorization_request(std::string_view invitation_id,
                          std::string_view source_app_instance_id) const;
    // "ECDSA_P256_SHA256:<keyId>:<base64 r||s>" over the canonical text of `object`.
    [[nodiscard]] Result<std::string> sign_envelope(const json::OrderedValue& object) const;

  private:
    SourceTransferSigner(PortableSourceAuthorizationKey key, crypto::P256PrivateKey secret)
        : key_(std::move(key)), secret_(std::move(secret)) {}
    PortableSourceAuthorizationKey key_;
    crypto::P256PrivateKey secret_;
};

[[nodiscard]] Result<void> verify_source_authorization(
    const PortableSourceAuthorization& authorization, std::string_view expected_invitation_id,
    std::string_view expected_source_host_ref, const PortableSourceAuthorizationKey& expected_key,
    const TrustedActorKeys& trusted_actor_keys, rfc3339::Instant now);

} // namespace corvanthel::key_replication
