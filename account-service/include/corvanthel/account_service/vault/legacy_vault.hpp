// The version 2 vault that an older installation left behind: its file layout
// (same container as version 3 under the "CVDAV2" magic and its own associated
// data), its snapshot and registry records, how the plaintext is read (strict,
// except that a repeated account id and repeated keys inside the uninterpreted
// values keep their last occurrence) and which records may be migrated.
#pragma once

#include "corvanthel/account_service/vault/registry_record.hpp"
#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/foundation/json.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel::account_service {

inline constexpr std::string_view legacy_registry_record_contract =
    "corvanthel.device-account.registry-record.v2";

struct LegacyDeviceAccountRecordV2 {
    std::string contract;
    std::string device_account_id;
    std::string actor_registration_id;
    std::string actor_endpoint_id;
    bool selected = false;
    bool default_account = false;
    DisplayRecord display;
    std::string device_family_id;
    std::vector<EnrollmentHost> enrollment_hosts;
    std::vector<AppInstance> app_instances;
    std::string alignment_state;
    std::string updated_at;
    bool operator==(const LegacyDeviceAccountRecordV2&) const = default;
};

// The five collections after `accounts` are kept only as the values read, for
// their sizes; their contents never survive a migration.
struct LegacyVaultSnapshotV2 {
    std::uint16_t schema_version = 0;
    std::uint64_t revision = 0;
    std::map<std::string, LegacyDeviceAccountRecordV2> accounts;
    json::Value deliveries = json::Value::object();
    json::Value bootstrap_requests = json::Value::object();
    json::Value audit = json::Value::array();
    std::map<std::string, std::uint64_t> account_sync_revisions;
    json::Value lifecycle_completions = json::Value::object();
};

// Reads the plaintext of a version 2 vault; any failure is VaultUnavailable.
[[nodiscard]] std::expected<LegacyVaultSnapshotV2, VaultError>
read_legacy_snapshot(std::string_view plaintext);

// The migration's validity rules for one entry of `accounts`, in their order.
[[nodiscard]] bool legacy_record_valid(std::string_view key,
                                       const LegacyDeviceAccountRecordV2& record);

} // namespace corvanthel::account_service
