#include "corvanthel/account_service/vault_store.hpp"

#include "corvanthel/account_service/legacy_migration.hpp"

namespace corvanthel::account_service {

namespace {

VaultError unavailable() { return VaultError(VaultError::Kind::VaultUnavailable); }

} // namespace

VaultSnapshot empty_snapshot() {
    VaultSnapshot snapshot;
    snapshot.schema_version = vault_schema_version;
    return snapshot;
}

std::expected<VaultSnapshot, VaultError> load_current_path(const std::filesystem::path& path,
                                                           VaultCredentialStore& store) {
    auto value = EncryptedVaultFile::load_current_value(path, store);
    if (!value) return std::unexpected(value.error());
    // Reader errors never surface as such: unreadable content is one condition.
    auto snapshot = read_snapshot(*value);
    if (!snapshot) return std::unexpected(unavailable());
    if (auto valid = validate_snapshot(*snapshot); !valid) return std::unexpected(valid.error());
    return std::move(*snapshot);
}

std::expected<void, VaultError> save(const EncryptedVaultFile& file, const VaultSnapshot& snapshot,
                                     VaultCredentialStore& store) {
    if (auto valid = validate_snapshot(snapshot); !valid) return valid;
    auto text = write_snapshot(snapshot);
    if (!text) return std::unexpected(text.error());
    return file.save_text(text->view(), store);
}

std::expected<VaultSnapshot, VaultError> load(const EncryptedVaultFile& file,
                                              VaultCredentialStore& store,
                                              const LegacyMigration& legacy) {
    auto exists = path_exists(file.vault_path());
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) {
        auto backup = companion_path(file.vault_path(), ".backup");
        if (!backup) return std::unexpected(backup.error());
        auto backup_exists = path_exists(*backup);
        if (!backup_exists) return std::unexpected(backup_exists.error());
        if (*backup_exists) {
            // Never start over while a backup exists: repair restores it.
            auto from_backup = load_current_path(*backup, store);
            if (!from_backup) return std::unexpected(from_backup.error());
            return std::unexpected(unavailable());
        }
        if (file.legacy_path()) {
            auto legacy_exists = path_exists(*file.legacy_path());
            if (!legacy_exists) return std::unexpected(legacy_exists.error());
            if (*legacy_exists) {
                auto bytes = read_bounded_regular(*file.legacy_path());
                if (!bytes) return std::unexpected(bytes.error());
                auto legacy_key = store.load_legacy_key();
                if (!legacy_key) return std::unexpected(legacy_key.error());
                if (!*legacy_key)
                    return std::unexpected(VaultError(VaultError::Kind::CredentialUnavailable));
                auto plain = decrypt_encrypted_bytes(*bytes, **legacy_key, kVaultMagicV2,
                                                     kVaultAssociatedDataV2);
                if (!plain) return std::unexpected(plain.error());
                if (!legacy.migrate) return std::unexpected(unavailable());
                auto migrated = legacy.migrate(*plain, *bytes);
                if (!migrated) return std::unexpected(migrated.error());
                // The legacy key becomes the current key when there is none yet.
                auto current = store.load_current_key();
                if (!current) return std::unexpected(current.error());
                if (!*current) {
                    if (auto stored = store.store_current_key(**legacy_key); !stored)
                        return std::unexpected(stored.error());
                }
                if (auto saved = save(file, *migrated, store); !saved)
                    return std::unexpected(saved.error());
                return std::move(*migrated);
            }
        }
        // A fresh vault: make sure the key exists; nothing is written until the first save.
        auto key = store.load_or_create_key();
        if (!key) return std::unexpected(key.error());
        return empty_snapshot();
    }
    auto loaded = load_current_path(file.vault_path(), store);
    if (!loaded) return loaded;
    if (!legacy.replacement) return loaded;
    auto replacement = legacy.replacement(file, *loaded, store);
    if (!replacement) return std::unexpected(replacement.error());
    if (!*replacement) return loaded;
    // The replacement drops every account and audit event the vault held; keep
    // the replaced file whole first, where later ordinary saves never reach.
    if (auto kept = keep_replaced_vault(file); !kept) return std::unexpected(kept.error());
    if (auto saved = save(file, **replacement, store); !saved) return std::unexpected(saved.error());
    return std::move(**replacement);
}

} // namespace corvanthel::account_service
