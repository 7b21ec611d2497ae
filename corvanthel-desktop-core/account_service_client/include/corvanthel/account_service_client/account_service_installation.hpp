// The installed account service's records in its private AccountService folder:
// the installation record (which release is installed, pinning the service
// executable and each trust file by SHA-256), the executable identity list of
// the applications it serves, and the prepared continuity plan. Writers give
// two-space indented JSON in declaration order; readers are strict.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/installation_integrity/installation_continuity.hpp"

namespace corvanthel {

inline constexpr std::string_view installation_record_contract =
    "corvanthel.desktop.local-installation.v1";
inline constexpr std::string_view prepared_continuity_contract =
    "corvanthel.desktop.prepared-installation-continuity.v1";
inline constexpr std::size_t installation_record_max_bytes = 16384;

struct InstallationRecord {
    std::string contract;
    std::string installation_identity;
    std::string service_sha256;
    std::optional<std::uint16_t> protocol_version;
    std::optional<std::uint64_t> release_sequence;
    std::optional<std::string> actor_trust_keys_sha256;
    std::optional<std::string> lantrove_presence_trust_keys_sha256;
    std::optional<std::string> authority_binding_sha256;
    std::optional<std::string> executable_identities_sha256;
    std::optional<std::uint16_t> vault_schema_version;
    std::optional<std::uint16_t> minimum_readable_vault_schema_version;
    bool operator==(const InstallationRecord&) const = default;
};

struct MacIdentity {
    std::string sha256;
    std::string application_id;
    std::string installation_identity;
    std::optional<std::string> executable;
    std::optional<InstallationIdentityAnchor> identity_anchor;
    bool operator==(const MacIdentity&) const = default;
};

// Strict: the five members above, the last two optional (null meaning absent).
json::DecodeResult decode_json(const json::Value& value, MacIdentity& out);
// All five members, absent ones as null.
json::OrderedValue encode_json(const MacIdentity& identity);

struct PreparedPolicy {
    std::string contract;
    std::string source_policy_sha256;
    std::vector<MacIdentity> identities;
};

// All eleven members, absent values as null.
[[nodiscard]] std::expected<std::string, json::JsonError>
write_installation_record(const InstallationRecord& record);
[[nodiscard]] std::expected<InstallationRecord, json::JsonError>
read_installation_record_json(std::string_view text);

[[nodiscard]] std::expected<std::string, json::JsonError>
write_mac_identities(const std::vector<MacIdentity>& identities);
[[nodiscard]] std::expected<std::vector<MacIdentity>, json::JsonError>
read_mac_identities(std::string_view text);
[[nodiscard]] std::expected<PreparedPolicy, json::JsonError>
read_prepared_policy(std::string_view text);

// JSON text, or a property list converted by the property-list tool.
[[nodiscard]] std::expected<InstallationRecord, std::string>
decode_macos_installation_record(std::string_view bytes);

// Lower-case hex SHA-256 of the whole file, or AccountServiceFailed
// "Account Service executable is unavailable".
[[nodiscard]] std::expected<std::string, DesktopCoreError>
file_sha256(const std::filesystem::path& path);

} // namespace corvanthel
