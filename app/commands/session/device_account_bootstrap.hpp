// The device-account bootstrap between application instances on one computer:
// the requesting side records a request in the account service; the approving
// side lists the pending requests and decides on one; the requesting side then
// trades the delivered grant for a session of its own.
#pragma once

#include <string>
#include <vector>

#include "commands/session/session_answers.hpp"
#include "commands/shared/session_clients.hpp"
#include "corvanthel/device_account_records/device_account_bootstrap.hpp"

namespace corvanthel::app {

inline constexpr std::chrono::seconds bootstrap_request_lifetime{300};

[[nodiscard]] BootstrapApproval bootstrap_approval(const LocalBootstrapRequest& request);

// Records a request for the one selected, aligned account, bound to this
// installation's gateway key and valid for five minutes.
[[nodiscard]] SessionResult<AccountBootstrapState>
begin_device_account_bootstrap(const SessionSources& sources);

// The requests the account service shows this instance, in its order.
[[nodiscard]] SessionResult<std::vector<BootstrapApproval>>
pending_device_account_bootstraps(const SessionSources& sources);

// Rejects the pending request in the account service, or accepts it at the
// hub and records the delivery of the grant the hub issued.
[[nodiscard]] SessionResult<void> decide_device_account_bootstrap(const SessionSources& sources,
                                                                  std::string_view request_id,
                                                                  std::string_view decision);

// Collects the grant the account service holds for this caller, consumes it at
// the hub, exchanges the hub's assertion at the auth host and installs the
// session; the state "session_ready" under the delivery's request id.
[[nodiscard]] SessionResult<AccountBootstrapState>
complete_device_account_bootstrap(const SessionSources& sources);

} // namespace corvanthel::app
