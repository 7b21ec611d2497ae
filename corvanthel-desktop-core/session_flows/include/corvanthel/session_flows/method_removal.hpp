// Removing one of the account's sign-in methods from this installation. A
// review asks the auth host for a challenge whose token binds the removal to
// this account, device, app instance, gateway key, auth host and actor realm
// for at most two minutes; only a challenge that passes every rule is kept.
// A confirmation signs the challenge's proof message with the gateway key,
// after checking that the same linked session and token are still in force.
// The process holds at most one pending removal, in memory only.
#pragma once

#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/device_account_records/application_identity.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/linked_session/vidudovu_account_client.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel {

inline constexpr std::string_view method_removal_contract =
    "corvanthel.vidudovu.native-method-removal.v1";
inline constexpr std::string_view method_removal_path =
    "/api/account/sign-in-methods/native-remove";
inline constexpr std::array<std::string_view, 6> removable_sign_in_methods = {
    "email", "google", "github", "discord", "facebook", "azure-ad"};
inline constexpr std::int64_t max_json_safe_integer = 9'007'199'254'740'991;

// What the installation keeps of an accepted challenge.
struct MethodRemovalReview {
    std::string method;
    std::string expires_at;
    std::string challenge_id;

    bool operator==(const MethodRemovalReview&) const = default;
    // {"method":…,"expiresAt":…}; the challenge id stays native.
    [[nodiscard]] std::string body() const;
};

[[nodiscard]] bool is_removable_sign_in_method(std::string_view method);

// The four LF-ended lines the confirmation signs.
[[nodiscard]] std::string method_removal_message(std::string_view challenge_id);

// Pure: a shape the reader refuses (the challenge or its token payload) is
// InvalidActorHubContract with the reader's text; every broken rule is
// InvalidRuntimeContract. `now` is Unix milliseconds.
[[nodiscard]] std::expected<MethodRemovalReview, DesktopCoreError>
validate_method_removal_challenge(const json::Value& challenge, const json::Value& expected,
                                  std::int64_t now);

// An auth host origin: no credentials, query or fragment, path "/", and https,
// or http to 127.0.0.1 or localhost. Refusal is HostPresenceUnavailable.
[[nodiscard]] std::expected<void, DesktopCoreError> validate_vidudovu_origin(const Url& origin);

// Success while the session in force is the one captured.
using MethodRemovalSessionCheck = std::function<std::expected<void, DesktopCoreError>()>;
using CurrentLinkedSession = std::function<std::expected<DesktopLinkedSession, DesktopCoreError>()>;

class DesktopMethodRemoval {
  public:
    // `trust` replaces the system roots (tests).
    [[nodiscard]] static std::expected<DesktopMethodRemoval, DesktopCoreError>
    load(const Url& vidudovu_origin, std::string actor_realm, const DesktopLinkedSession& session,
         const VerifiedApplicationIdentity& identity, CredentialStore store, TrustRoots trust = {});

    // The ten claims the challenge token must carry.
    [[nodiscard]] json::Value expected(std::string_view method,
                                       const DesktopLantroveGatewayEnrollment& gateway) const;
    // The stored credential still holds this session with the same token.
    [[nodiscard]] std::expected<void, DesktopCoreError> unchanged() const;
    [[nodiscard]] std::expected<MethodRemovalReview, DesktopCoreError>
    review(std::string_view method, const MethodRemovalSessionCheck& check);
    // Consumes the held review whatever the outcome.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    confirm(std::string_view method, const MethodRemovalSessionCheck& check);

    [[nodiscard]] const DesktopLinkedSession& session() const { return client_.session(); }

  private:
    DesktopMethodRemoval(DesktopVidudovuAccountClient client, std::string actor_realm,
                         CredentialStore store, TrustRoots trust);
    [[nodiscard]] std::expected<DesktopLantroveGatewayEnrollment, DesktopCoreError>
    gateway_key() const;

    DesktopVidudovuAccountClient client_;
    std::string actor_realm_;
    std::optional<MethodRemovalReview> review_;
    CredentialStore store_;
    TrustRoots trust_;
};

// The process's removal slot and the operations on it; each holds the slot's
// lock for its whole run, requests included.
class MethodRemovalHost {
  public:
    explicit MethodRemovalHost(CurrentLinkedSession current) : current_(std::move(current)) {}

    // Empties the slot first; fills it only when the review succeeds.
    [[nodiscard]] std::expected<MethodRemovalReview, DesktopCoreError>
    review(DesktopMethodRemoval removal, std::string_view method);
    // Empties the slot whatever the outcome.
    [[nodiscard]] std::expected<void, DesktopCoreError> confirm(std::string_view method);
    void cancel();
    [[nodiscard]] bool pending() const;

  private:
    [[nodiscard]] MethodRemovalSessionCheck check_for(DesktopLinkedSession captured) const;

    mutable std::mutex mutex_;
    std::optional<DesktopMethodRemoval> slot_;
    CurrentLinkedSession current_;
};

// The command answers: the texts that stand for every failure of the flow.
inline constexpr std::string_view removal_access_unverified_text =
    "This device's existing account access could not be verified.";
inline constexpr std::string_view removal_not_prepared_text =
    "Removal could not be prepared. No sign-in method was changed.";
inline constexpr std::string_view removal_not_confirmed_text =
    "Removal was not confirmed. Refresh methods before retrying; a lost response may have "
    "completed.";

struct MethodRemovalInputs {
    Url vidudovu_origin;
    std::string actor_realm;
    DesktopLinkedSession session;
    VerifiedApplicationIdentity identity;
    CredentialStore store;
    TrustRoots trust;
};

// The review command once its inputs are gathered: the review's answer body, or a fixed text.
[[nodiscard]] std::expected<std::string, std::string>
review_sign_in_method_removal(MethodRemovalHost& host, MethodRemovalInputs inputs,
                              std::string_view method);
// The confirm command: the answer null, or the fixed text.
[[nodiscard]] std::expected<void, std::string>
confirm_sign_in_method_removal(MethodRemovalHost& host, std::string_view method);

} // namespace corvanthel
