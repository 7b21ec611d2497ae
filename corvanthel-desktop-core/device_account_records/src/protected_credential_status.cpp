/*
 * Reads and writes the witness status of a protected credential and decides whether its members
 * fit together. The reader checks names and types only, so a record it accepts can still fail
 * is_valid. That test settles the contract and the authority first, then asks for no numbers or
 * for all of them, depending on the status word.
 */
#include "corvanthel/device_account_records/protected_credential_status.hpp"

#include <string_view>

namespace corvanthel {

namespace {

constexpr std::string_view contract_family = "actor-protected-native-credential-witness-status";

using Status = ProtectedNativeCredentialStatus;

const json::Record<Status>& status_record() {
    static const auto record =
        json::Record<Status>("ProtectedNativeCredentialStatus")
            .field("contractFamily", &Status::contract_family)
            .field("contractVersion", &Status::contract_version)
            .field("status", &Status::status)
            .field("authorityConfigured", &Status::authority_configured)
            .field_optional("credentialRevision", &Status::credential_revision)
            .field_optional("accountSpaceRevision", &Status::account_space_revision)
            .field_optional("accountSpaceCurrent", &Status::account_space_current)
            .field_optional("securityFloor", &Status::security_floor)
            .field_optional("tombstoneFloor", &Status::tombstone_floor)
            .field_optional("witnessedAt", &Status::witnessed_at);
    return record;
}

} // namespace

std::expected<ProtectedNativeCredentialStatus, json::JsonError>
read_protected_native_credential_status(const json::Value& value) {
    return status_record().read(value);
}

std::expected<std::string, json::JsonError>
write_protected_native_credential_status(const ProtectedNativeCredentialStatus& status) {
    return json::write_compact(status_record().write(status));
}

bool is_valid(const ProtectedNativeCredentialStatus& s) {
    if (s.contract_family != contract_family) {
        return false;
    }
    if (s.contract_version != "1") {
        return false;
    }
    if (!s.authority_configured) {
        return false;
    }
    // One leftover value, even account_space_current set to false, makes this status invalid.
    if (s.status == "not_enrolled") {
        return !s.credential_revision && !s.account_space_revision && !s.security_floor &&
               !s.tombstone_floor && !s.witnessed_at && !s.account_space_current;
    }
    // This must come before the range test below, which reads the optionals without asking whether
    // they are set. For account_space_current presence is enough; its value isn't judged.
    if (!s.credential_revision || !s.account_space_revision || !s.account_space_current ||
        !s.security_floor || !s.tombstone_floor || !s.witnessed_at) {
        return false;
    }
    // The floors may be 0; the revisions and the time must be at least 1.
    if (*s.witnessed_at <= 0 || *s.credential_revision <= 0 || *s.account_space_revision <= 0 ||
        *s.security_floor < 0 || *s.tombstone_floor < 0) {
        return false;
    }
    if (s.status == "revoked") {
        // With a security floor of 3, a tombstone floor of 3 or 5 passes and 2 fails. With both at
        // 0 the first condition refuses the record.
        return *s.tombstone_floor > 0 && *s.tombstone_floor >= *s.security_floor;
    }
    if (s.status == "active") {
        return *s.tombstone_floor == 0;
    }
    // Any other status word is invalid, however good its numbers are.
    return false;
}

} // namespace corvanthel
