/*
 * Decides which vault file the service can work from: the current vault first, then its .backup
 * companion, then a legacy file. The first two are opened with the credential store and yield
 * their snapshot; a legacy file is only checked for existence. A failed existence check ends the
 * search with that error, so an unknown state is not taken for an absent file.
 */
#include "corvanthel/account_service/vault/vault_files_on_disk.hpp"

#include "corvanthel/account_service/vault/vault_store.hpp"

namespace corvanthel::account_service {

std::expected<VaultFilesOnDisk, VaultError> classify_vault_files(const EncryptedVaultFile& file,
                                                                 VaultCredentialStore& store,
                                                                 VaultFilesQuestion question) {
    auto vault_exists = path_exists(file.vault_path());
    if (!vault_exists) {
        return std::unexpected(vault_exists.error());
    }
    if (*vault_exists) {
        auto loaded = load_current_path(file.vault_path(), store);
        if (loaded) {
            return VaultFilesOnDisk{VaultFiles::Vault, std::move(*loaded)};
        }
        // Only VaultUnavailable lets the search go on to the backup, and only if the caller asked
        // for it; another kind of error is returned as it is.
        if (!question.past_unreadable_vault ||
            loaded.error().kind() != VaultError::Kind::VaultUnavailable) {
            return std::unexpected(loaded.error());
        }
    }

    auto backup = companion_path(file.vault_path(), ".backup");
    if (!backup) {
        return std::unexpected(backup.error());
    }
    auto backup_exists = path_exists(*backup);
    if (!backup_exists) {
        return std::unexpected(backup_exists.error());
    }
    if (*backup_exists) {
        auto from_backup = load_current_path(*backup, store);
        if (!from_backup) {
            return std::unexpected(from_backup.error());
        }
        return VaultFilesOnDisk{VaultFiles::Backup, std::move(*from_backup)};
    }

    // An unreadable vault without a backup is reported before the legacy check, so it can't pass
    // for Nothing or LegacyOnly.
    if (*vault_exists) {
        return VaultFilesOnDisk{VaultFiles::UnreadableVault, std::nullopt};
    }
    if (!question.legacy_vault || !file.legacy_path()) {
        return VaultFilesOnDisk{VaultFiles::Nothing, std::nullopt};
    }
    auto legacy_exists = path_exists(*file.legacy_path());
    if (!legacy_exists) {
        return std::unexpected(legacy_exists.error());
    }
    return VaultFilesOnDisk{*legacy_exists ? VaultFiles::LegacyOnly : VaultFiles::Nothing,
                            std::nullopt};
}

} // namespace corvanthel::account_service
