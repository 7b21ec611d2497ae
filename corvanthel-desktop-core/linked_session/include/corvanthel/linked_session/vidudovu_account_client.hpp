// The authenticated client of the auth host's account API ("/api/account/"),
// bound to the linked session stored for this installation: it loads only when
// the stored credential holds exactly the caller's session, sends the bearer
// token, the session's identity headers and the routing attestation, follows no
// redirect, bounds and screens every answer, and checks the hand-off link that
// opens sign-in method management in the browser.
#pragma once

#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/device_account_records/application_identity.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel {

inline constexpr std::size_t max_account_answer_bytes = 16384;
inline constexpr std::string_view sign_in_methods_path =
    "/api/account/sign-in-methods/installed-handoff";
inline constexpr std::string_view persona_path = "/api/account/persona";
inline constexpr std::string_view provider_link_handoff_contract =
    "corvanthel.vidudovu.installed-provider-link-handoff.v1";

enum class AccountApiMethod : std::uint8_t { Get, Post, Put };

struct DesktopProviderLinkHandoff {
    std::string contract;
    std::string state;
    std::string url;
    std::string expires_at;

    bool operator==(const DesktopProviderLinkHandoff&) const = default;
};

// Object form with exactly the four members, all strings.
[[nodiscard]] std::expected<DesktopProviderLinkHandoff, json::JsonError>
read_provider_link_handoff(const json::Value& value);
// A screened answer read and checked as the hand-off link for `base_url`: the
// contract, "ready", the base's origin and the hand-off path; its expiry is read,
// not compared with the clock.
[[nodiscard]] std::expected<DesktopProviderLinkHandoff, DesktopCoreError>
check_provider_link_handoff(const json::Value& answer, const Url& base_url);

class DesktopVidudovuAccountClient {
  public:
    // No readable entry or an expired stored session: ActorAccountRequired. An
    // undecodable entry, a stored session bound elsewhere or different in any
    // field from `session`: InvalidStoredSession. `trust` replaces the system
    // roots (tests).
    [[nodiscard]] static std::expected<DesktopVidudovuAccountClient, DesktopCoreError>
    load_from_store(const Url& base_url, const DesktopLinkedSession& session,
                    const VerifiedApplicationIdentity& verified, const CredentialStore& store,
                    const TrustRoots& trust = {}, rfc3339::Instant now = current_instant());
    // The same with the keychain store.
    [[nodiscard]] static std::expected<DesktopVidudovuAccountClient, DesktopCoreError>
    load(const Url& base_url, const DesktopLinkedSession& session,
         const VerifiedApplicationIdentity& verified);

    // One request to a path of the base URL's origin. Errors: an unresolvable
    // path or an answer over 16,384 bytes is InvalidRuntimeContract; a status
    // outside 2xx RuntimeRejected with the trimmed body; a body that is not JSON
    // InvalidActorHubContract; secret material in the body or the answer
    // SecretMaterial; transport failures ActorHubRequestFailed.
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    send(AccountApiMethod method, std::string_view path,
         const std::optional<json::Value>& body = std::nullopt) const;

    // The checked link for managing sign-in methods in the browser. Its expiry
    // is read, not compared with the clock.
    [[nodiscard]] std::expected<DesktopProviderLinkHandoff, DesktopCoreError>
    begin_sign_in_method_management() const;

    [[nodiscard]] const Url& base_url() const { return base_url_; }
    [[nodiscard]] const DesktopLinkedSession& session() const { return session_; }
    // Whether both clients send the same bearer token (compared in constant time).
    [[nodiscard]] bool same_access_token(const DesktopVidudovuAccountClient& other) const;

  private:
    DesktopVidudovuAccountClient(Url base_url, DesktopLinkedSession session,
                                 crypto::SecureBuffer token, std::optional<std::string> attestation,
                                 HttpClient http);

    Url base_url_;
    DesktopLinkedSession session_;
    crypto::SecureBuffer access_token_;
    std::optional<std::string> routing_attestation_;
    HttpClient http_;
};

} // namespace corvanthel
