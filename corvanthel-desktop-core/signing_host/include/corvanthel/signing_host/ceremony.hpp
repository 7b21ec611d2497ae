// The snapshot a protected approval is judged against: the linked session, the
// selected device account and the actor hub it speaks to. An operation checks
// it before and after every step that commits something, and stops with the
// check's message as soon as anything moved.
#pragma once

#include "corvanthel/device_account_records/device_account.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel::signing_host {

inline constexpr std::string_view host_policy_refused =
    "First native Lantrove-host activation requires the exact device-native Corvanthel session.";
inline constexpr std::string_view ceremony_changed =
    "The account or session changed. No further approval was submitted.";
inline constexpr std::string_view authority_changed =
    "The configured Actor authority changed. Reconnect before signing.";

// Where the ceremony reads the current state. Each failure is the message the
// operation ends with.
struct CeremonySources {
    std::function<std::expected<DesktopLinkedSession, std::string>()> linked_session;
    // The account service's device accounts (one list request).
    std::function<std::expected<std::vector<DeviceAccountSummary>, std::string>()> list_accounts;
    // The configured actor hub URL.
    std::function<std::expected<std::string, std::string>()> actor_hub_url;
    // A fresh-identity candidate's ceremony reads these instead of the
    // installation's current session: the session stored for one app instance,
    // and the app instance the account service's credential slot holds pending.
    std::function<std::expected<DesktopLinkedSession, std::string>(std::string_view)>
        stored_session = {};
    std::function<std::expected<std::string, std::string>()> pending_candidate = {};
};

inline constexpr std::string_view candidate_not_authorized =
    "The fresh-identity candidate is not authorized by Account Service.";

// A device-native session of this application on a desktop platform.
[[nodiscard]] std::expected<void, std::string>
desktop_first_native_lantrove_host_policy(const DesktopLinkedSession& session);

class Ceremony {
  public:
    // The current session under the host policy and its selected account,
    // returned only once a first check has passed.
    [[nodiscard]] static std::expected<Ceremony, std::string> capture(CeremonySources sources);

    // The ceremony of a fresh-identity candidate that does not hold the
    // installation's credential yet: its own stored session, authorized by the
    // account service naming it as the pending candidate. Needs stored_session
    // and pending_candidate.
    [[nodiscard]] static std::expected<Ceremony, std::string>
    capture_fresh_identity_candidate(CeremonySources sources, DesktopLinkedSession candidate);

    // Session, selection and actor authority still those captured.
    [[nodiscard]] std::expected<void, std::string> check() const;

    [[nodiscard]] const DesktopLinkedSession& session() const { return session_; }
    [[nodiscard]] const std::optional<DeviceAccountSummary>& account() const { return account_; }
    [[nodiscard]] bool fresh_identity_candidate() const { return fresh_identity_candidate_; }

  private:
    Ceremony(CeremonySources sources, DesktopLinkedSession session,
             std::optional<DeviceAccountSummary> account, bool candidate)
        : sources_(std::move(sources)), session_(std::move(session)), account_(std::move(account)),
          fresh_identity_candidate_(candidate) {}

    CeremonySources sources_;
    DesktopLinkedSession session_;
    std::optional<DeviceAccountSummary> account_;
    bool fresh_identity_candidate_ = false;
};

} // namespace corvanthel::signing_host
