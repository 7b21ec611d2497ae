// The bytes both sides of a session refresh agree on: the refresh scope and its
// digest, the rules a refresh challenge must pass before anything is signed,
// and the six-line refresh proof text the gateway key signs.
#pragma once

#include "corvanthel/account_service_client/account_service_client.hpp"
#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/gateway_enrollment/device_native.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel {

inline constexpr std::string_view refresh_challenge_path =
    "/api/device-native/session-refresh/challenge";
inline constexpr std::string_view refresh_complete_path =
    "/api/device-native/session-refresh/complete";
inline constexpr std::string_view refresh_proof_contract =
    "corvanthel.device-native-session-refresh-proof.v1";
inline constexpr std::string_view refresh_challenge_family =
    "vidudovu-device-native-session-refresh-challenge";
inline constexpr std::chrono::seconds refresh_challenge_horizon = rfc3339::challenge_expiry_window;

struct SessionRefreshScope {
    std::string platform;
    std::string application_id;
    std::string signer_identity;
    std::string app_instance_id;
    std::string app_instance_public_key;
    std::string principal_id;
    std::string actor_registration_id;
    std::string actor_base_url;

    bool operator==(const SessionRefreshScope&) const = default;
    // The first five members: what the admission work is computed over.
    [[nodiscard]] DeviceNativeScope device_scope() const;
};

// The URL parser's serialisation with every trailing "/" removed; an
// unparseable URL is InvalidStoredSession.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
normalized_actor_base_url(std::string_view url);

// From the session and this installation's gateway public key text.
[[nodiscard]] std::expected<SessionRefreshScope, DesktopCoreError>
refresh_scope(const DesktopLinkedSession& session, std::string_view app_instance_public_key);

// Compact JSON, members in declaration order.
[[nodiscard]] std::expected<std::string, json::JsonError>
write_refresh_scope(const SessionRefreshScope& scope);
// The same members, keys ascending, as the challenge request carries them.
[[nodiscard]] json::Value refresh_scope_value(const SessionRefreshScope& scope);
// "sha256:" + 64 lower-case hex digits over the declaration-order text; a
// failed write is InvalidActorHubContract.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
refresh_scope_digest(const SessionRefreshScope& scope);

// The refresh proof text for a challenge that passes every rule against `now`;
// any broken rule is InvalidStoredSession and nothing says which.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
refresh_proof(const DeviceNativeChallenge& challenge, std::string_view scope_digest,
              rfc3339::Instant now = current_instant());

inline constexpr std::size_t refresh_answer_limit = 16'384;
inline constexpr std::chrono::seconds refresh_answer_horizon{604'805};

// The renewable kinds of session: this application or its sibling with its one
// runtime family, linked through the browser or by the device itself, with an
// unattested or readmitted device key.
[[nodiscard]] bool renewable_account_session(const DesktopLinkedSession& session);

// The stored session of an app instance when it may be refreshed (its expiry is
// not looked at); otherwise InvalidStoredSession or the binding's own error.
[[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError>
refreshable_session_from_store(const CredentialStore& store, std::string_view application_id,
                               std::string_view app_instance_id,
                               const VerifiedApplicationIdentity& identity);

// What a refresh checks and does around its exchange with the auth host.
struct SessionRefreshSteps {
    // Fails when the local state differs from the state at the start.
    std::function<std::expected<void, DesktopCoreError>()> recheck;
    // Replaces the installed credential.
    std::function<std::expected<void, DesktopCoreError>(
        std::string_view access_token, std::optional<std::string_view> routing_attestation,
        const DesktopLinkedSession& refreshed)>
        commit;
};

// The exchange: admission work, challenge, signed proof, answer checks, then
// the commit. With a target the session moves to that actor origin.
[[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError>
refresh_with_work(const Url& vidudovu_url, const DesktopLinkedSession& session,
                  const DesktopLantroveGatewayEnrollment& enrollment,
                  const std::optional<Url>& target, const SessionRefreshSteps& steps);

// The full refresh of an installed session: the stored credential, the account
// service's view of the caller and the account selection must not change from
// the start to the write. `trust` replaces the system roots (tests).
[[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError>
refresh_from_store(const Url& vidudovu_url, const DesktopLinkedSession& session,
                   const DeviceAccountClient& accounts, const CredentialStore& store,
                   const std::optional<Url>& target, const TrustRoots& trust = {});

// The refresh as callers outside this module name it, over the keychain.
namespace session_refresh {

using corvanthel::refresh_from_store;
using corvanthel::refreshable_session_from_store;

// The credential-store account of the session's installed credential.
[[nodiscard]] std::string account(const DesktopLinkedSession& session);

// refreshable_session_from_store over the keychain.
[[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError>
refreshable_session(std::string_view application_id, std::string_view app_instance_id,
                    const VerifiedApplicationIdentity& identity);

// refresh_from_store over the keychain, staying on the session's actor origin.
[[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError>
refresh(const Url& vidudovu_url, const DesktopLinkedSession& session,
        const DeviceAccountClient& accounts, const TrustRoots& trust = {});

// refresh_from_store over the keychain, moving the session to `target`; a
// target that is the session's own origin is refused before anything is asked.
[[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError>
refresh_source_absent(const Url& vidudovu_url, const Url& target,
                      const DesktopLinkedSession& session, const DeviceAccountClient& accounts,
                      const TrustRoots& trust = {});

} // namespace session_refresh

} // namespace corvanthel
