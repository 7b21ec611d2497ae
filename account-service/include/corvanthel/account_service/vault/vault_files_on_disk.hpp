// What the vault's files on disk hold, found the same way by the service's
// load, by diagnosis and by repair: the vault itself first, its ".backup" only
// when the vault is missing (or, when asked, unreadable), and the legacy
// vault only when neither of them exists. Only what is needed is looked at,
// so a file further down the line never turns an answer into its own error.
#pragma once

#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/account_service/vault/vault_file.hpp"
#include "corvanthel/account_service/vault/vault_key_store.hpp"
#include "corvanthel/account_service/vault/vault_snapshot.hpp"

#include <cstdint>
#include <expected>
#include <optional>

namespace corvanthel::account_service {

enum class VaultFiles : std::uint8_t {
    Vault,           // the vault reads and validates
    Backup,          // no usable vault; the backup reads and validates
    UnreadableVault, // the vault is there but VaultUnavailable, and there is no backup
    LegacyOnly,      // no vault and no backup; a legacy vault file is there
    Nothing,         // no vault, no backup and no legacy vault file
};

struct VaultFilesOnDisk {
    VaultFiles state = VaultFiles::Nothing;
    // The vault's snapshot, or the backup's; empty in the other states.
    std::optional<VaultSnapshot> snapshot;
};

struct VaultFilesQuestion {
    // The service's load stops at a vault that does not read; diagnosis and
    // repair look past one that is VaultUnavailable to its backup.
    bool past_unreadable_vault = false;
    // Repair never migrates, so it does not ask after the legacy vault.
    bool legacy_vault = true;
};

// Errors of reading a file's status, of forming the backup's path and of
// loading the vault (other than VaultUnavailable when looking past it) or the
// backup are the result.
[[nodiscard]] std::expected<VaultFilesOnDisk, VaultError>
classify_vault_files(const EncryptedVaultFile& file, VaultCredentialStore& store,
                     VaultFilesQuestion question);

} // namespace corvanthel::account_service
