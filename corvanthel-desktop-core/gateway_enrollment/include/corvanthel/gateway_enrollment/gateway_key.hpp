// The app instance's gateway key: a P-256 key whose scalar is kept in the
// credential store (unpadded base64url, 43 characters) and whose public point
// the services know as "p256:x963:" + padded base64 of the uncompressed point.
// Every proof text of every road is signed with it: ECDSA over SHA-256 with an
// RFC 6979 nonce, DER, padded base64.
#pragma once

#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvanthel {

inline constexpr std::string_view gateway_key_account_prefix = "lantrove-gateway-p256-v1:";
inline constexpr std::string_view gateway_public_key_prefix = "p256:x963:";

class GatewaySigningKey {
  public:
    [[nodiscard]] const crypto::P256PublicKey& public_point() const { return public_; }
    // Padded standard base64 of the DER signature over the text's SHA-256.
    [[nodiscard]] std::expected<std::string, DesktopCoreError> sign(std::string_view text) const;

  private:
    friend std::expected<GatewaySigningKey, DesktopCoreError>
    gateway_key_from_scalar(crypto::Bytes scalar);
    GatewaySigningKey(crypto::P256PrivateKey key, const crypto::P256PublicKey& point)
        : key_(std::move(key)), public_(point) {}

    crypto::P256PrivateKey key_;
    crypto::P256PublicKey public_;
};

// 32 big-endian bytes in [1, n-1]; anything else is GatewayProofUnavailable.
[[nodiscard]] std::expected<GatewaySigningKey, DesktopCoreError>
gateway_key_from_scalar(crypto::Bytes scalar);

// The stored text: unpadded base64url of exactly 32 bytes, in its one canonical
// form, of a valid scalar. Every refusal is GatewayProofUnavailable.
[[nodiscard]] std::expected<GatewaySigningKey, DesktopCoreError>
decode_gateway_signing_key(std::string_view text);

// "p256:x963:" + padded standard base64 of the 65-byte point: 98 characters.
[[nodiscard]] std::string gateway_public_key(const GatewaySigningKey& key);

// The credential-store account of an app instance's gateway key.
[[nodiscard]] std::string gateway_key_account(std::string_view app_instance_id);

// Reads the key stored for (service, instance), or makes, stores and returns a
// new one when none is stored. Creation is serialised across threads and
// processes by a lock file in the user's private state folder, so two first
// uses end with one stored key that both return. A stored text that does not
// decode is never replaced. Every failure is GatewayProofUnavailable.
[[nodiscard]] std::expected<GatewaySigningKey, DesktopCoreError>
load_or_create_gateway_signing_key_in(const CredentialStore& store, std::string_view service,
                                      std::string_view app_instance_id);

// The stored key only; nothing stored is GatewayProofUnavailable.
[[nodiscard]] std::expected<GatewaySigningKey, DesktopCoreError>
load_existing_gateway_signing_key_from(const CredentialStore& store, std::string_view service,
                                       std::string_view app_instance_id);

// SHA-256 of 32 fresh random bytes, as 64 lower-case hex digits. A failing
// entropy source is InvalidAlignmentBootstrap.
[[nodiscard]] std::expected<std::string, DesktopCoreError> fresh_bootstrap_challenge_hash();

} // namespace corvanthel
