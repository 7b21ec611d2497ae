// The linked app instance's device account at the actor hub: the signed
// registry record, enrollments of devices into the account and their
// revocation. (The approval of another app instance's bootstrap request is a
// session flow: session_flows/bootstrap_approval.hpp.) Every request goes
// through the client's checked, proven `send`; nothing is stored here.
#pragma once

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/device_account_records/actor_account_sync.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvanthel {

inline constexpr std::string_view device_account_registry_path =
    "/actor/desktop/device-account/registry-record";
inline constexpr std::string_view device_account_enrollments_path =
    "/actor/desktop/device-account/enrollments";

struct DeviceAccountEnrollmentRevocation {
    ActorLifecycleReceipt lifecycle_receipt;
    std::string vidudovu_revocation_disposition; // "durably_queued" or "delivered"
};

// A missing record is the envelope's rejection with status 404.
[[nodiscard]] std::expected<ActorAccountSyncAssertion, DesktopCoreError>
device_account_registry_record(const ActorBrokerClient& client);

// Registers the device and key under the context's registration for a year
// from `now`; the hub's answer is returned unchecked.
[[nodiscard]] std::expected<json::Value, DesktopCoreError>
create_device_account_enrollment(const ActorBrokerClient& client, std::string_view device_id,
                                 std::string_view public_key, rfc3339::Instant now);

[[nodiscard]] std::expected<DeviceAccountEnrollmentRevocation, DesktopCoreError>
revoke_device_account_enrollment_with_disposition(const ActorBrokerClient& client,
                                                  std::string_view enrollment_id);

} // namespace corvanthel
