// Device accounts as the application sees them: the summary the account service
// lists (with its app instances and enrollment hosts), read strictly and written back
// member for member; the check that finds the one selected account of the actor
// session; and the derivation of the desktop device-account enrollment identifier.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/account_service_wire/wire_contracts.hpp"
#include "corvanthel/account_service_wire/wire_records.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"

namespace corvanthel {

// The summary the service lists: its registry record with the display as received
// (any JSON value, null included).
using DeviceAccountSummary = BasicDeviceAccountRecord<json::Value>;

// Four strings each, in object or array form; unknown members and null refused.
[[nodiscard]] std::expected<AccountAppInstance, json::JsonError>
read_account_app_instance(const json::Value& value);
[[nodiscard]] std::expected<AccountEnrollmentHost, json::JsonError>
read_account_enrollment_host(const json::Value& value);
[[nodiscard]] json::OrderedValue write_account_app_instance(const AccountAppInstance& instance);
[[nodiscard]] json::OrderedValue write_account_enrollment_host(const AccountEnrollmentHost& host);

// All 14 members required, object or 14-element array form.
[[nodiscard]] std::expected<DeviceAccountSummary, json::JsonError>
read_device_account_summary(const json::Value& value);
// A JSON array of summaries in order; one bad element refuses the whole list.
[[nodiscard]] std::expected<std::vector<DeviceAccountSummary>, json::JsonError>
read_device_account_summaries(const json::Value& value);
[[nodiscard]] json::OrderedValue write_device_account_summary(const DeviceAccountSummary& summary);

json::DecodeResult decode_json(const json::Value& value, DeviceAccountSummary& out);
json::OrderedValue encode_json(const DeviceAccountSummary& summary);

inline constexpr std::string_view device_account_registry_contract = wire::registry_record_contract;

// The one selected summary, proved to belong to the actor session (registration,
// account space and non-zero revision, current contract, aligned). The result points
// into `accounts`. Fails with AccountServiceFailed and one of three fixed details.
[[nodiscard]] std::expected<const DeviceAccountSummary*, DesktopCoreError>
require_selected_actor_account(std::span<const DeviceAccountSummary> accounts,
                               std::string_view actor_registration_id,
                               std::string_view account_space_id,
                               std::uint64_t account_space_revision);

// nullptr for an empty list; otherwise exactly require_selected_actor_account.
[[nodiscard]] std::expected<const DeviceAccountSummary*, DesktopCoreError>
resolve_selected_actor_account_projection(std::span<const DeviceAccountSummary> accounts,
                                          std::string_view actor_registration_id,
                                          std::string_view account_space_id,
                                          std::uint64_t account_space_revision);

// "denr_" + hex SHA-256 of three line-ended lines (domain, registration, device).
// Either input outside `is_identifier` gives InvalidBrokerActivation.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
desktop_device_account_enrollment_id(std::string_view actor_registration_id,
                                     std::string_view device_id);

} // namespace corvanthel
