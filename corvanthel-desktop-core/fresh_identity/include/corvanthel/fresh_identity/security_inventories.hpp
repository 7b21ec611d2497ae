// The hub's two read-only inventories of an account: the device access closure
// operations ("actor-device-access-closure-inventory") and the owners holding
// security dependencies of a principal ("actor-security-dependency-inventory"),
// with the owner closure entries the first one carries. Each record is read
// strictly and accepted whole or not at all.
#pragma once

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel {

// Body bounds: a valid closure inventory reaches about 1.3 MB.
inline constexpr std::size_t device_access_closure_inventory_max_bytes = 2097152;
inline constexpr std::size_t security_dependency_inventory_max_bytes = 262144;

struct SecuritySeparationOwnerClosure {
    std::string owner_family;
    std::string owner_lane;
    std::string status;
    std::vector<std::string> categories;
    std::vector<std::string> residual_exposure_categories;
    std::string acknowledged_at; // empty while pending
    bool operator==(const SecuritySeparationOwnerClosure&) const = default;
    [[nodiscard]] bool is_valid() const;
};

struct SecurityDependencyOwnerSummary {
    std::string owner_family;
    std::string owner_lane;
    std::string evidence_status;
    std::vector<std::string> categories;
    std::string active_credential_cardinality;
    std::string active_session_cardinality;
    std::string observed_at;
    std::string expires_at;
    bool operator==(const SecurityDependencyOwnerSummary&) const = default;
    // Consults no clock: evidence past its expiry is still well formed.
    [[nodiscard]] bool is_valid() const;
};

struct SecurityDependencyInventory {
    std::string contract_family;
    std::string contract_version;
    std::string evidence_class;
    std::vector<SecurityDependencyOwnerSummary> items;
    bool all_owners_fresh_complete = false;
    bool operator==(const SecurityDependencyInventory&) const = default;
    [[nodiscard]] bool is_valid() const;
};

struct DeviceAccessClosureSummary {
    std::string operation_id;
    std::string boundary_status;
    std::string access_closure_status;
    std::string vidudovu_status;
    std::vector<SecuritySeparationOwnerClosure> owner_closure;
    std::vector<std::string> required_follow_up;
    std::string updated_at;
    bool operator==(const DeviceAccessClosureSummary&) const = default;
    [[nodiscard]] bool is_valid() const;
};

struct DeviceAccessClosureInventory {
    std::string contract_family;
    std::string contract_version;
    std::vector<DeviceAccessClosureSummary> items;
    bool truncated = false; // required, never used
    bool operator==(const DeviceAccessClosureInventory&) const = default;
    // The contract, at most 32 items, every item valid.
    [[nodiscard]] bool is_acceptable() const;
};

// A successful answer's body: parsed, screened for secret material, read strictly
// and checked. The errors are the texts the commands hand to the front end.
[[nodiscard]] std::expected<DeviceAccessClosureInventory, DesktopCoreError>
read_device_access_closure_inventory(std::string_view body);
[[nodiscard]] std::expected<SecurityDependencyInventory, DesktopCoreError>
read_security_dependency_inventory(std::string_view body);

json::DecodeResult decode_json(const json::Value& value, SecuritySeparationOwnerClosure& out);
json::DecodeResult decode_json(const json::Value& value, SecurityDependencyOwnerSummary& out);
json::DecodeResult decode_json(const json::Value& value, SecurityDependencyInventory& out);
json::DecodeResult decode_json(const json::Value& value, DeviceAccessClosureSummary& out);
json::DecodeResult decode_json(const json::Value& value, DeviceAccessClosureInventory& out);
json::OrderedValue encode_json(const SecuritySeparationOwnerClosure& record);
json::OrderedValue encode_json(const SecurityDependencyOwnerSummary& record);
json::OrderedValue encode_json(const SecurityDependencyInventory& record);
json::OrderedValue encode_json(const DeviceAccessClosureSummary& record);
json::OrderedValue encode_json(const DeviceAccessClosureInventory& record);

} // namespace corvanthel
