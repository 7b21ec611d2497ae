#include "corvanthel/account_service/vault_store.hpp"

#include "corvanthel/account_service/vault_files_on_disk.hpp"

#include "corvanthel/account_service/legacy_migration.hpp"
#include <mutex>

namespace corvanthel::account_service {

namespace {

// The validated snapshot of the file this process last wrote or opened, by that
// file's generation: while the file on disk is still exactly that one, opening
// it again only has to confirm so, not decrypt, parse and validate it again.
struct KnownSnapshot {
    std::uint64_t generation = 0;
    VaultSnapshot snapshot;
};

std::mutex g_snapshot_mutex;
KnownSnapshot g_snapshot;

void keep_snapshot(std::uint64_t generation, const VaultSnapshot& snapshot) {
    std::lock_guard guard(g_snapshot_mutex);
    g_snapshot.generation = generation;
    g_snapshot.snapshot = snapshot;
}

std::optional<VaultSnapshot> known_snapshot(std::uint64_t generation) {
    std::lock_guard guard(g_snapshot_mutex);
    if (generation == 0 || generation != g_snapshot.generation)
        return std::nullopt;
    return g_snapshot.snapshot;
}

VaultError unavailable() {
    return VaultError(VaultError::Kind::VaultUnavailable);
}

} // namespace

VaultSnapshot empty_snapshot() {
    VaultSnapshot snapshot;
    snapshot.schema_version = vault_schema_version;
    return snapshot;
}

std::expected<VaultSnapshot, VaultError> load_current_path(const std::filesystem::path& path,
                                                           VaultCredentialStore& store) {
    // Any failure here is met again, and reported, by the full open below.
    if (auto known = EncryptedVaultFile::known_file_generation(path, store); known) {
        if (auto snapshot = known_snapshot(*known))
            return std::move(*snapshot);
    }
    std::uint64_t generation = 0;
    auto value = EncryptedVaultFile::load_current_value(path, store, generation);
    if (!value)
        return std::unexpected(value.error());
    // Reader errors never surface as such: unreadable content is one condition.
    auto snapshot = read_snapshot(*value);
    if (!snapshot)
        return std::unexpected(unavailable());
    if (auto valid = validate_snapshot(*snapshot); !valid)
        return std::unexpected(valid.error());
    keep_snapshot(generation, *snapshot);
    return std::move(*snapshot);
}

std::expected<void, VaultError> save(const EncryptedVaultFile& file, const VaultSnapshot& snapshot,
                                     VaultCredentialStore& store) {
    if (auto valid = validate_snapshot(snapshot); !valid)
        return valid;
    auto text = write_snapshot(snapshot);
    if (!text)
        return std::unexpected(text.error());
    std::uint64_t generation = 0;
    if (auto saved = file.save_text(text->view(), store, generation); !saved)
        return saved;
    keep_snapshot(generation, snapshot);
    return {};
}

std::expected<VaultSnapshot, VaultError>
load(const EncryptedVaultFile& file, VaultCredentialStore& store, const LegacyMigration& legacy) {
    auto on_disk = classify_vault_files(file, store, {});
    if (!on_disk)
        return std::unexpected(on_disk.error());
    switch (on_disk->state) {
    case VaultFiles::Vault:
        break;
    case VaultFiles::Backup:
        // Never start over while a backup exists: repair restores it.
        return std::unexpected(unavailable());
    case VaultFiles::LegacyOnly: {
        auto bytes = read_bounded_regular(*file.legacy_path());
        if (!bytes)
            return std::unexpected(bytes.error());
        auto legacy_key = store.load_legacy_key();
        if (!legacy_key)
            return std::unexpected(legacy_key.error());
        if (!*legacy_key)
            return std::unexpected(VaultError(VaultError::Kind::CredentialUnavailable));
        auto plain =
            decrypt_encrypted_bytes(*bytes, **legacy_key, kVaultMagicV2, kVaultAssociatedDataV2);
        if (!plain)
            return std::unexpected(plain.error());
        if (!legacy.migrate)
            return std::unexpected(unavailable());
        auto migrated = legacy.migrate(*plain, *bytes);
        if (!migrated)
            return std::unexpected(migrated.error());
        // The legacy key becomes the current key when there is none yet.
        auto current = store.load_current_key();
        if (!current)
            return std::unexpected(current.error());
        if (!*current) {
            if (auto stored = store.store_current_key(**legacy_key); !stored)
                return std::unexpected(stored.error());
        }
        if (auto saved = save(file, *migrated, store); !saved)
            return std::unexpected(saved.error());
        return std::move(*migrated);
    }
    case VaultFiles::UnreadableVault: // not asked for: an unreadable vault is its own error
        return std::unexpected(unavailable());
    case VaultFiles::Nothing: {
        // A fresh vault: make sure the key exists; nothing is written until the first save.
        auto key = store.load_or_create_key();
        if (!key)
            return std::unexpected(key.error());
        return empty_snapshot();
    }
    }
    VaultSnapshot& loaded = *on_disk->snapshot;
    if (!legacy.replacement)
        return std::move(loaded);
    auto replacement = legacy.replacement(file, loaded, store);
    if (!replacement)
        return std::unexpected(replacement.error());
    if (!*replacement)
        return std::move(loaded);
    // The replacement drops every account and audit event the vault held; keep
    // the replaced file whole first, where later ordinary saves never reach.
    if (auto kept = keep_replaced_vault(file); !kept)
        return std::unexpected(kept.error());
    if (auto saved = save(file, **replacement, store); !saved)
        return std::unexpected(saved.error());
    return std::move(**replacement);
}

} // namespace corvanthel::account_service
