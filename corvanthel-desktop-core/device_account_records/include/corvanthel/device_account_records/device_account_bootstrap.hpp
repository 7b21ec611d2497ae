// Records of app bootstrap between the two desktop applications: the account
// service's bootstrap disposition (and the connection status word made of it), the
// actor hub's approved bootstrap, local bootstrap requests, the caller's local
// application identity, and the bootstrap delivery that carries the hub's grant.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/account_service_wire/wire_records.hpp"
#include "corvanthel/device_account_records/application_identity.hpp"
#include "corvanthel/foundation/json.hpp"

namespace corvanthel {

// The disposition is a wire record (see account_bootstrap_disposition_record).
[[nodiscard]] std::expected<AccountBootstrapDisposition, json::JsonError>
read_account_bootstrap_disposition(const json::Value& value);

// The word the account gate shows: the state itself for the three known plain
// states, "palavorin_approval_available" for "ready", "link_required" otherwise.
[[nodiscard]] std::string_view
connection_status_word(const AccountBootstrapDisposition& disposition);

struct ApprovedDeviceAccountBootstrap {
    json::Value request; // any JSON value; null reads and fails the caller's checks
    json::Value grant;
};

// Both members required, others ignored; or an array of exactly two values.
[[nodiscard]] std::expected<ApprovedDeviceAccountBootstrap, json::JsonError>
read_approved_device_account_bootstrap(const json::Value& value);

struct LocalApplicationIdentity {
    std::string platform;
    std::string application_id;
    std::string app_instance_id;
    std::string signer_identity;

    bool operator==(const LocalApplicationIdentity&) const = default;
};

// All 16 members required, unknown members and null refused; array of exactly 16.
[[nodiscard]] std::expected<LocalBootstrapRequest, json::JsonError>
read_local_bootstrap_request(const json::Value& value);
[[nodiscard]] std::expected<std::vector<LocalBootstrapRequest>, json::JsonError>
read_local_bootstrap_requests(const json::Value& value);
// All 4 members required, unknown members and null refused; array of exactly 4.
[[nodiscard]] std::expected<LocalApplicationIdentity, json::JsonError>
read_local_application_identity(const json::Value& value);

// The caller's identity without its app instance.
[[nodiscard]] VerifiedApplicationIdentity
verified_application_identity(const LocalApplicationIdentity& identity);

// `deliveredAt` defaults to empty, `actorGrant` must be present; unknown members and
// null strings refused; array form of 11 or 12 values.
[[nodiscard]] std::expected<AccountBootstrapDelivery, json::JsonError>
read_account_bootstrap_delivery(const json::Value& value);
// All twelve members in order, `deliveredAt` included when empty.
[[nodiscard]] json::OrderedValue
write_account_bootstrap_delivery(const AccountBootstrapDelivery& delivery);

} // namespace corvanthel
