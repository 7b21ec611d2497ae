// The names and numbers both ends of the account service's socket must agree on:
// the protocol contract and version, the contracts of the records that cross it,
// and the capabilities and posture the service announces.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace corvanthel::wire {

inline constexpr std::string_view ipc_contract = "corvanthel.desktop.account-service.ipc.v3";
inline constexpr std::uint16_t protocol_version = 3;
// The oldest client the service still answers.
inline constexpr std::uint16_t minimum_client_version = 3;

inline constexpr std::string_view registry_record_contract =
    "corvanthel.device-account.registry-record.v3";
inline constexpr std::string_view local_bootstrap_request_contract =
    "corvanthel.desktop.local-app-bootstrap-request.v1";
inline constexpr std::string_view lifecycle_receipt_contract =
    "corvanthel.desktop.device-account-lifecycle-receipt.v1";
inline constexpr std::string_view actor_sync_contract =
    "corvanthel.desktop.device-account-actor-sync.v2";

inline constexpr std::string_view not_lantrove_host = "not_lantrove_host";

// Everything the service offers, in the order it announces them.
inline constexpr std::array<std::string_view, 11> service_capabilities{
    "account_discovery",
    "account_selection",
    "actor_signed_account_synchronization",
    "transactional_vault_migration_and_repair",
    "app_bootstrap_delivery",
    "app_bootstrap_coordination",
    "app_logout",
    "device_account_removal",
    "first_native_lantrove_host_presence_status",
    "lantrove_host_presence_enrollment_protocol",
    "fresh_identity_logical_credential_slot",
};

} // namespace corvanthel::wire
