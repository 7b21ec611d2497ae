// The registry record of one device account (contract
// "corvanthel.device-account.registry-record.v3") and its sub-records: app
// instances, enrollment hosts and the display texts. Readers check shape and
// JSON types only (object or array form, unknown, repeated, missing and null
// members refused); `validate` checks the values. Writers give compact text in
// declaration order, or a JSON value whose members sort by name.
#pragma once

#include "corvanthel/account_service/vault/trusted_application_policy.hpp"
#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/account_service_wire/wire_contracts.hpp"
#include "corvanthel/account_service_wire/wire_records.hpp"
#include "corvanthel/foundation/json.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel::account_service {

inline constexpr std::string_view registry_record_contract = wire::registry_record_contract;

using AppInstance = AccountAppInstance;
using EnrollmentHost = AccountEnrollmentHost;

struct DisplayRecord {
    std::string label;
    std::string detail; // empty: none, and left out when written
    bool operator==(const DisplayRecord&) const = default;
};

// The stored record and the summary the service lists are the same record, with
// the display read into its texts.
using DeviceAccountRecord = BasicDeviceAccountRecord<DisplayRecord>;

// Member readers (found by argument-dependent lookup from enclosing records); the
// app instance and enrollment host readers and writers are the wire's.
json::DecodeResult decode_json(const json::Value& value, DisplayRecord& out);
json::DecodeResult decode_json(const json::Value& value, DeviceAccountRecord& out);
bool pull_json(json::PullReader& r, DisplayRecord& out);
// Gives up on a record whose text here is longer than max_account_text_bytes:
// a record it reads is one whose compact text keeps within that bound.
bool pull_json(json::PullReader& r, DeviceAccountRecord& out);

// Text-form writers: members in declaration order, an empty detail left out.
json::OrderedValue encode_json(const DisplayRecord& record);
json::OrderedValue encode_json(const DeviceAccountRecord& record);
void write_text(json::TextWriter& w, const DisplayRecord& record);
void write_text(json::TextWriter& w, const DeviceAccountRecord& record);

// From a parsed value: a repeated member has already been resolved by the parse.
[[nodiscard]] std::expected<DeviceAccountRecord, json::JsonError>
read_device_account_record(const json::Value& value);
// From text: a repeated member is refused.
[[nodiscard]] std::expected<DeviceAccountRecord, json::JsonError>
read_device_account_record_text(std::string_view text);

// The compact text form. Fails only on text that is not UTF-8.
[[nodiscard]] std::expected<std::string, json::JsonError>
write_device_account_record(const DeviceAccountRecord& record);
// The JSON value form (members in byte order of their names).
[[nodiscard]] json::Value to_json_value(const DeviceAccountRecord& record);

// The most bytes a record's compact text may take.
inline constexpr std::size_t max_account_text_bytes = 24576;

// InvalidRecord with "top-level fields", "bounded account projection",
// "appInstances" or "enrollmentHosts".
[[nodiscard]] std::expected<void, VaultError> validate(const DeviceAccountRecord& record);
// Every check but the size of the record's text, for a caller that writes the
// text anyway and checks its size there.
[[nodiscard]] std::expected<void, VaultError>
validate_except_text_size(const DeviceAccountRecord& record);

// True when an app instance of the record is the caller's instance, of the
// caller's application, and active.
[[nodiscard]] bool active_app(const DeviceAccountRecord& record, const VerifiedCaller& caller);

} // namespace corvanthel::account_service
