// The installed session credential: the linked session with its bearer token and
// optional routing attestation, kept as one compact JSON text in the credential
// store under (application id, "vidudovu-actor-bootstrap-session-v2:" + app
// instance id). Building, decoding and writing it, and loading this install's
// linked session with every check. The token lives in a zeroising buffer.
#pragma once

#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/device_account_records/application_identity.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel {

inline constexpr std::string_view installed_session_credential_contract =
    "corvanthel.desktop.installed-session-credential.v2";
inline constexpr std::string_view linked_session_account_prefix =
    "vidudovu-actor-bootstrap-session-v2:";

// The credential-store account of an app instance's linked session.
[[nodiscard]] std::string linked_session_account(std::string_view app_instance_id);

class DesktopInstalledSessionCredential {
  public:
    // Checks the token, the pairing, the session against itself and its expiry
    // (an expired session is ActorAccountRequired); everything else refused is
    // InvalidStoredSession.
    [[nodiscard]] static std::expected<DesktopInstalledSessionCredential, DesktopCoreError>
    new_with_routing(std::string_view access_token, std::optional<std::string_view> attestation,
                     const DesktopLinkedSession& session, rfc3339::Instant now = current_instant());

    // Reads the stored text: the record's shape, contract, token and pairing. The
    // session is left to the caller's own checks. Every failure is
    // InvalidStoredSession, without detail.
    [[nodiscard]] static std::expected<DesktopInstalledSessionCredential, DesktopCoreError>
    decode(std::string_view text);

    // The stored value: compact, members in record order, no attestation member
    // when there is none. Fails (InvalidStoredSession) only for text that is not UTF-8.
    [[nodiscard]] std::expected<crypto::SecureBuffer, DesktopCoreError> serialize() const;

    [[nodiscard]] std::string_view access_token() const { return access_token_.view(); }
    [[nodiscard]] std::optional<std::string_view> routing_attestation() const;
    [[nodiscard]] const DesktopLinkedSession& session() const { return session_; }

  private:
    DesktopInstalledSessionCredential() = default;

    crypto::SecureBuffer access_token_;
    std::optional<std::string> routing_attestation_;
    DesktopLinkedSession session_;
};

// This install's linked session from the store: no readable entry or an expired
// session is ActorAccountRequired; an undecodable entry, a session bound
// elsewhere or an unreadable expiry is InvalidStoredSession. Never writes.
[[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError> load_linked_session_from_store(
    const CredentialStore& store, std::string_view application_id, std::string_view app_instance_id,
    const VerifiedApplicationIdentity& verified, rfc3339::Instant now = current_instant());
// The same with the keychain store.
[[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError>
load_linked_session(std::string_view application_id, std::string_view app_instance_id,
                    const VerifiedApplicationIdentity& verified);

} // namespace corvanthel
