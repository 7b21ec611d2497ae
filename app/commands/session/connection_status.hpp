// What the account gate shows: whether this computer is connected to a device
// account and, when it is not, which way in to offer.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/session/session_answers.hpp"
#include "commands/shared/session_clients.hpp"
#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/device_account_records/device_account.hpp"
#include "corvanthel/device_account_records/device_account_bootstrap.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

namespace corvanthel::app {

[[nodiscard]] ConnectionStatus connection_status_for_session(const DesktopLinkedSession& session);
[[nodiscard]] std::string
mismatched_projection_state(std::span<const DeviceAccountSummary> accounts);

// The inputs the status is decided from, each read when the decision needs it.
class ConnectionSources {
  public:
    virtual ~ConnectionSources() = default;
    // The outer failure is the identity's text; the inner result is the
    // session load as the store gave it.
    [[nodiscard]] virtual SessionResult<std::expected<DesktopLinkedSession, DesktopCoreError>>
    stored_session() = 0;
    [[nodiscard]] virtual SessionResult<DesktopLinkedSession> refreshable_session() = 0;
    [[nodiscard]] virtual SessionResult<AccountBootstrapDisposition> sibling_disposition() = 0;
    [[nodiscard]] virtual SessionResult<std::vector<DeviceAccountSummary>> accounts() = 0;
    [[nodiscard]] virtual SessionResult<bool>
    has_transition_route(const DesktopLinkedSession& session) = 0;
    [[nodiscard]] virtual SessionResult<void>
    reconcile_transition(const DesktopLinkedSession& session) = 0;
    // Registers this app instance as a broker client and brings the shared
    // device account in step with the hub's record.
    [[nodiscard]] virtual SessionResult<void>
    link_shared_account(const DesktopLinkedSession& session) = 0;
    // The outer failure is the hub client's construction; the inner result is
    // the read as the hub answered it, or the reason it got no answer.
    [[nodiscard]] virtual SessionResult<std::expected<NativeHostState, DesktopCoreError>>
    native_host_state(const DesktopLinkedSession& session) = 0;
};

[[nodiscard]] SessionResult<ConnectionStatus> desktop_connection_status(ConnectionSources& sources);

// The sources of the installed application over the session clients.
[[nodiscard]] std::unique_ptr<ConnectionSources>
installed_connection_sources(std::shared_ptr<const SessionSources> sessions);

} // namespace corvanthel::app
