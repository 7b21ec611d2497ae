// Request proofs for the actor hub: the gateway key signs a text naming the
// hub request (method, path, body digest, a fresh nonce), and the auth host,
// given that signature and the linked session's bearer token, answers with the
// proof the hub checks. One proof per request; nothing is cached.
#pragma once

#include "corvanthel/actor_hub/proof_provider.hpp"
#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/gateway_enrollment/gateway_key.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel {

inline constexpr std::string_view gateway_request_contract =
    "corvanthel.lantrove-gateway-request.v1";
inline constexpr std::string_view desktop_proof_path = "/api/lantrove/desktop-proof";
inline constexpr std::size_t proof_reply_limit = 65'536;
inline constexpr std::size_t proof_json_limit = 32'768;

// The lines of a gateway request text, each ended by a line feed. A value
// holding CR or LF is refused (GatewayProofUnavailable) before anything is signed.
struct GatewayRequestLines {
    std::string_view method;
    std::string_view path;
    std::string_view body_digest;
    std::string_view nonce;
    std::string_view app_instance_id;
    std::string_view public_key;
};
[[nodiscard]] std::expected<std::string, DesktopCoreError>
gateway_request_text(const GatewayRequestLines& lines);

// "lantrove-desktop-" + unpadded base64url of 24 fresh random bytes.
[[nodiscard]] std::expected<std::string, DesktopCoreError> fresh_gateway_nonce();

class VidudovuDesktopLantroveGatewayProofProvider final
    : public DesktopLantroveGatewayProofProvider {
  public:
    // From the stored linked session of this app instance and its gateway key;
    // `trust` replaces the system roots of the proof client (local services, tests).
    [[nodiscard]] static std::expected<VidudovuDesktopLantroveGatewayProofProvider,
                                       DesktopCoreError>
    load_from_store(const Url& auth_base_url, std::string_view application_id,
                    std::string_view app_instance_id, const CredentialStore& store,
                    const TrustRoots& trust = {}, rfc3339::Instant now = current_instant());
    [[nodiscard]] static std::expected<VidudovuDesktopLantroveGatewayProofProvider,
                                       DesktopCoreError>
    load(const Url& auth_base_url, std::string_view application_id,
         std::string_view app_instance_id);

    // The same provider, asking `presence` for user-presence assertions.
    [[nodiscard]] VidudovuDesktopLantroveGatewayProofProvider
    with_first_native_lantrove_host_presence_provider(
        std::shared_ptr<const FirstNativeLantroveHostPresenceAssertionProvider> presence) &&;

    [[nodiscard]] std::expected<std::string, DesktopCoreError>
    proof_header(std::string_view method, std::string_view path,
                 std::string_view body) const override;

    // Only for this application on a known platform, for the context of the
    // stored session; the assertion must cover the exact request bytes.
    [[nodiscard]] std::expected<FirstNativeLantroveHostChallengeAuthorization, DesktopCoreError>
    first_native_lantrove_host_challenge_authorization(std::string_view actor_realm,
                                                       const ActorAppContext& context,
                                                       const FirstNativeLantroveHostKey& host_key,
                                                       rfc3339::Instant now) const override;

    // The shared inner step: an assertion is required for the first native
    // host challenges path and refused for every other path.
    [[nodiscard]] std::expected<std::string, DesktopCoreError>
    proof_header_with_presence_assertion(std::string_view method, std::string_view path,
                                         std::string_view body,
                                         const std::optional<json::Value>& assertion) const;

    [[nodiscard]] const std::string& public_key() const { return public_key_; }

  private:
    VidudovuDesktopLantroveGatewayProofProvider(Url auth_base_url, std::string application_id,
                                                std::string app_instance_id,
                                                crypto::SecureBuffer access_token,
                                                const DesktopLinkedSession& session,
                                                std::optional<std::string> routing_attestation,
                                                HttpClient http, GatewaySigningKey key);

    Url auth_base_url_;
    std::string application_id_;
    std::string app_instance_id_;
    crypto::SecureBuffer access_token_;
    std::string public_key_;
    std::string principal_id_;
    std::string actor_registration_id_;
    std::string platform_;
    std::string signer_identity_;
    std::optional<std::string> routing_attestation_;
    HttpClient http_;
    GatewaySigningKey key_;
    std::shared_ptr<const FirstNativeLantroveHostPresenceAssertionProvider> presence_;
};

} // namespace corvanthel
