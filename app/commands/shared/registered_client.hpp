// An actor hub client whose installation the hub knows, with this
// installation's device account freshly brought in line with the hub's signed
// record. The account service's vault is shared with the sibling application,
// so the synchronisation is what makes an account set up on one side visible
// on the other.
#pragma once

#include <utility>

#include "commands/shared/session_clients.hpp"
#include "corvanthel/device_account_records/actor_account_sync.hpp"
#include "corvanthel/device_account_records/device_account.hpp"

namespace corvanthel::app {

// The hub's signed device account record, creating the enrollment first when the
// hub has none for this installation.
[[nodiscard]] SessionResult<ActorAccountSyncAssertion>
actor_device_account(const SessionSources& sources, const ActorBrokerClient& client,
                     std::string_view device_id);
// Hands the record to the account service; the selected account that results.
[[nodiscard]] SessionResult<DeviceAccountSummary>
synchronize_shared_device_account(const SessionSources& sources,
                                  const ActorAccountSyncAssertion& assertion,
                                  const ActorAppContext& context);
// The same over a caller the command already asked for.
[[nodiscard]] SessionResult<DeviceAccountSummary>
synchronize_shared_device_account(const AccountServiceCaller& found,
                                  const ActorAccountSyncAssertion& assertion,
                                  const ActorAppContext& context);

// Registers this app instance with the hub as a broker client, over the
// stored session's hub client, and brings the shared device account in step
// with the hub's record.
[[nodiscard]] SessionResult<void> link_shared_device_account(const SessionSources& sources,
                                                             const DesktopLinkedSession& session);

// The current session's hub client and the selected account, by the session's road.
[[nodiscard]] SessionResult<std::pair<ActorBrokerClient, DeviceAccountSummary>>
registered_client(const SessionSources& sources);
// The same over the negotiated service and caller the command already asked for.
[[nodiscard]] SessionResult<std::pair<ActorBrokerClient, DeviceAccountSummary>>
registered_client(const SessionSources& sources, const AccountServiceCaller& found);

} // namespace corvanthel::app
