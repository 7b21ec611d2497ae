// The actor hub's witness of the device account's protected native credential:
// the record, its strict reader and compact writer, and the consistency test that a
// record must pass before it is shown.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel {

struct ProtectedNativeCredentialStatus {
    std::string contract_family;
    std::string contract_version;
    std::string status;
    bool authority_configured = false;
    // Absent and JSON null are the same.
    std::optional<std::int64_t> credential_revision;
    std::optional<std::int64_t> account_space_revision;
    std::optional<bool> account_space_current;
    std::optional<std::int64_t> security_floor;
    std::optional<std::int64_t> tombstone_floor;
    std::optional<std::int64_t> witnessed_at;

    bool operator==(const ProtectedNativeCredentialStatus&) const = default;
};

// Object form (unknown members refused, optional members may be missing) or an array
// of exactly ten elements.
[[nodiscard]] std::expected<ProtectedNativeCredentialStatus, json::JsonError>
read_protected_native_credential_status(const json::Value& value);

// All ten members in fixed order, absent values as null, no white space.
[[nodiscard]] std::expected<std::string, json::JsonError>
write_protected_native_credential_status(const ProtectedNativeCredentialStatus& status);

// Family, version and authority, then the numbers each status word requires.
[[nodiscard]] bool is_valid(const ProtectedNativeCredentialStatus& status);

} // namespace corvanthel
