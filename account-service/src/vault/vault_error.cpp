/*
 * Builds vault errors and renders them for three uses: a full message, a code for IPC and a code
 * for logs. The factories set the kind together with the details that message() later reads for
 * that kind. The two code functions look at the kind alone and return fixed words, so OS error
 * text and record names appear only in the message.
 */
#include "corvanthel/account_service/vault/vault_error.hpp"

#include <string>
#include <utility>

namespace corvanthel::account_service {

// The text completes a fixed prefix in message(): "enrollmentHosts" gives "invalid public Device
// Account Vault record: enrollmentHosts".
VaultError VaultError::invalid_record(ConstantText what) {
    VaultError error(Kind::InvalidRecord);
    error.record_ = what.text;
    return error;
}

// message() reads the versions by position, so the order found, lowest, highest matters. The
// values 5, 3, 3 give "vault schema version 5 is outside the readable range 3..=3".
VaultError VaultError::incompatible_vault_version(std::uint16_t found, std::uint16_t lowest,
                                                  std::uint16_t highest) {
    VaultError error(Kind::IncompatibleVaultVersion);
    error.versions_[0] = found;
    error.versions_[1] = lowest;
    error.versions_[2] = highest;
    return error;
}

VaultError VaultError::io(int os_errno) {
    return io(std::error_code(os_errno, std::system_category()));
}

VaultError VaultError::io(std::error_code code) {
    VaultError error(Kind::Io);
    // The number is kept only for the system category, since the same value means something else
    // in another one; 0 stands for no OS errno. The detail shows the value either way: on Linux,
    // EACCES reads "Permission denied (os error 13)".
    error.os_errno_ = code.category() == std::system_category() ? code.value() : 0;
    error.detail_ = code.message() + " (os error " + std::to_string(code.value()) + ")";
    return error;
}

// For failures found without a system call: the kind is still Io, but the detail carries no OS
// error suffix.
VaultError VaultError::io_invalid_input(ConstantText message) {
    VaultError error(Kind::Io);
    error.detail_ = std::string(message.text);
    return error;
}

VaultError VaultError::serialization(std::string detail) {
    VaultError error(Kind::Serialization);
    error.detail_ = std::move(detail);
    return error;
}

std::string VaultError::message() const {
    // There is no default case, so compilers that check enum switches can point out a kind added
    // without a message. The return after the switch covers values outside the enumerators.
    switch (kind_) {
    case Kind::InvalidRecord:
        return "invalid public Device Account Vault record: " + std::string(record_);
    case Kind::SecretMaterial:
        return "secret material is forbidden in the Device Account Vault";
    case Kind::Unauthorized:
        return "verified caller does not own this operation";
    case Kind::GrantUnavailable:
        return "bootstrap grant is unavailable, expired, revoked, or already delivered";
    case Kind::AccountUnavailable:
        return "device account does not exist";
    case Kind::AccountChoiceRequired:
        return "operation would create ambiguous account selection";
    case Kind::RemoteRevocationRequired:
        return "a fresh trusted Actor lifecycle receipt is required before local removal";
    case Kind::IncompatibleProtocol:
        return "protocol version is not compatible";
    case Kind::IncompatibleVaultVersion:
        return "vault schema version " + std::to_string(versions_[0]) +
               " is outside the readable range " + std::to_string(versions_[1]) +
               "..=" + std::to_string(versions_[2]);
    case Kind::CredentialUnavailable:
        return "protected vault credential is unavailable";
    case Kind::InstallationIdentityRecoveryRequired:
        return "The older installation identity needs verified recovery; existing vaults and "
               "keys have not been replaced";
    case Kind::VaultUnavailable:
        return "encrypted vault is corrupt or was copied without its OS credential";
    case Kind::VaultBusy:
        return "another account-service or maintenance process holds the vault lock";
    case Kind::Io:
        return "durable vault I/O failed: " + detail_;
    case Kind::Serialization:
        return "vault serialization failed: " + detail_;
    case Kind::InvalidActorSync:
        return "Actor account synchronization assertion is invalid, untrusted, expired, or stale";
    }
    return {};
}

std::string_view ipc_error_code(const VaultError& error) {
    using Kind = VaultError::Kind;
    switch (error.kind()) {
    case Kind::Unauthorized:
        return "unauthorized";
    case Kind::GrantUnavailable:
        return "grant_unavailable";
    case Kind::AccountUnavailable:
        return "account_unavailable";
    case Kind::AccountChoiceRequired:
        return "account_choice_required";
    case Kind::RemoteRevocationRequired:
        return "remote_revocation_required";
    case Kind::IncompatibleProtocol:
        return "incompatible_protocol";
    case Kind::IncompatibleVaultVersion:
        return "incompatible_vault_version";
    case Kind::CredentialUnavailable:
        return "credential_unavailable";
    case Kind::InstallationIdentityRecoveryRequired:
        return "installation_identity_recovery_required";
    case Kind::VaultUnavailable:
        return "vault_unavailable";
    case Kind::VaultBusy:
        return "vault_busy";
    case Kind::InvalidActorSync:
        return "invalid_actor_sync";
    // These four kinds share the general code, so an IPC client cannot tell an I/O failure from a
    // rejected record. public_log_code does keep Io apart.
    case Kind::InvalidRecord:
    case Kind::SecretMaterial:
    case Kind::Io:
    case Kind::Serialization:
        return "invalid_request";
    }
    return "invalid_request";
}

std::string_view public_log_code(const VaultError& error) {
    using Kind = VaultError::Kind;
    switch (error.kind()) {
    case Kind::Unauthorized:
        return "unauthorized";
    case Kind::IncompatibleProtocol:
        return "incompatible_protocol";
    case Kind::IncompatibleVaultVersion:
        return "incompatible_vault_version";
    // A missing credential is logged as an unavailable vault, although ipc_error_code gives it a
    // code of its own.
    case Kind::CredentialUnavailable:
    case Kind::VaultUnavailable:
        return "vault_unavailable";
    case Kind::VaultBusy:
        return "vault_busy";
    case Kind::Io:
        return "io_failure";
    // Takes in the remaining kinds, among them InvalidActorSync and the grant and account errors,
    // which have their own IPC codes. A new kind lands here without a compiler warning.
    default:
        return "invalid_request";
    }
}

} // namespace corvanthel::account_service
