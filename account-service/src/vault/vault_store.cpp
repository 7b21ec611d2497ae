#include "corvanthel/account_service/vault/vault_store.hpp"

#include "corvanthel/account_service/vault/vault_files_on_disk.hpp"

#include "corvanthel/account_service/vault/legacy_migration.hpp"
#include <mutex>

namespace corvanthel::account_service {

namespace {

// The validated snapshot of the file this process last wrote or opened, by that
// file's generation: while the file on disk is still exactly that one, opening
// it again only has to confirm so, not decrypt, parse and validate it again.
struct KnownSnapshot {
    std::uint64_t generation = 0;
    SharedVaultSnapshot snapshot;
};

std::mutex g_snapshot_mutex;
KnownSnapshot g_snapshot;

void keep_snapshot(std::uint64_t generation, SharedVaultSnapshot snapshot) {
    {
        std::lock_guard guard(g_snapshot_mutex);
        g_snapshot.generation = generation;
        g_snapshot.snapshot.swap(snapshot);
    }
    // The snapshot this one replaces is released here, outside the lock.
}

// Called once the file on disk is found to be another than the one the kept
// snapshot came from, which therefore can never be handed out again: releasing
// it before the new snapshot is built lets the new one reuse its memory.
void release_snapshot() {
    SharedVaultSnapshot released;
    {
        std::lock_guard guard(g_snapshot_mutex);
        g_snapshot.generation = 0;
        g_snapshot.snapshot.swap(released);
    }
}

SharedVaultSnapshot known_snapshot(std::uint64_t generation) {
    std::lock_guard guard(g_snapshot_mutex);
    if (generation == 0 || generation != g_snapshot.generation) {
        return nullptr;
    }
    return g_snapshot.snapshot;
}

VaultError unavailable() {
    return VaultError(VaultError::Kind::VaultUnavailable);
}

// Straight into the records when the pull reader takes the text on, else through
// the tree, which then gives the answer: the same snapshot either way.
// `pulled_text` tells which reader gave it.
std::expected<VaultSnapshot, VaultError> read_plaintext(std::string_view text, bool& pulled_text) {
    pulled_text = false;
    if (auto pulled = pull_snapshot(text)) {
        pulled_text = true;
        if (pulled->schema_version != vault_schema_version) {
            return std::unexpected(VaultError::incompatible_vault_version(
                pulled->schema_version, vault_schema_version, vault_schema_version));
        }
        return std::move(*pulled);
    }
    auto value = EncryptedVaultFile::parse_current_plaintext(text);
    if (!value) {
        return std::unexpected(value.error());
    }
    // Reader errors never surface as such: unreadable content is one condition.
    auto snapshot = read_snapshot(**value);
    if (!snapshot) {
        return std::unexpected(unavailable());
    }
    return std::move(*snapshot);
}

} // namespace

VaultSnapshot empty_snapshot() {
    VaultSnapshot snapshot;
    snapshot.schema_version = vault_schema_version;
    return snapshot;
}

SharedVaultSnapshot share_snapshot(VaultSnapshot snapshot) {
    // Made non-const, so the deleter may wipe what it owns before freeing it.
    auto* owned = new VaultSnapshot(std::move(snapshot));
    return SharedVaultSnapshot(owned, [](const VaultSnapshot* released) {
        auto* held = const_cast<VaultSnapshot*>(released); // NOLINT: created non-const above
        for (auto& [id, delivery] : held->deliveries) {
            json::wipe(delivery.actor_grant);
        }
        delete held; // NOLINT: the owner this deleter was made for
    });
}

std::expected<SharedVaultSnapshot, VaultError>
load_current_shared(const std::filesystem::path& path, VaultCredentialStore& store) {
    SharedVaultSnapshot known;
    std::optional<VaultSnapshot> snapshot;
    bool pulled = false;
    auto generation = EncryptedVaultFile::open_current(
        path, store,
        [&snapshot, &pulled](std::string_view text) -> std::expected<void, VaultError> {
            release_snapshot();
            auto read = read_plaintext(text, pulled);
            if (!read) {
                return std::unexpected(read.error());
            }
            snapshot = std::move(*read);
            return {};
        },
        [&known](std::uint64_t generation) {
            known = known_snapshot(generation);
            return known != nullptr;
        });
    if (!generation) {
        return std::unexpected(generation.error());
    }
    if (known) {
        return known;
    }
    if (auto valid = pulled ? validate_pulled_snapshot(*snapshot) : validate_snapshot(*snapshot);
        !valid) {
        return std::unexpected(valid.error());
    }
    auto shared = share_snapshot(std::move(*snapshot));
    keep_snapshot(*generation, shared);
    return shared;
}

std::expected<VaultSnapshot, VaultError> load_current_path(const std::filesystem::path& path,
                                                           VaultCredentialStore& store) {
    auto shared = load_current_shared(path, store);
    if (!shared) {
        return std::unexpected(shared.error());
    }
    return **shared;
}

namespace {

// Writes the text of a checked snapshot and keeps the snapshot as the file's.
std::expected<void, VaultError> save_checked(const EncryptedVaultFile& file,
                                             const crypto::SecureBuffer& text,
                                             SharedVaultSnapshot snapshot,
                                             VaultCredentialStore& store) {
    std::uint64_t generation = 0;
    if (auto saved = file.save_text(text.view(), store, generation); !saved) {
        return saved;
    }
    keep_snapshot(generation, std::move(snapshot));
    return {};
}

} // namespace

std::expected<void, VaultError> save(const EncryptedVaultFile& file, SharedVaultSnapshot snapshot,
                                     VaultCredentialStore& store) {
    auto text = checked_snapshot_text(*snapshot);
    if (!text) {
        return std::unexpected(text.error());
    }
    return save_checked(file, *text, std::move(snapshot), store);
}

std::expected<void, VaultError> save(const EncryptedVaultFile& file, const VaultSnapshot& snapshot,
                                     VaultCredentialStore& store) {
    // Checked before the copy, so a refused snapshot costs no copy.
    auto text = checked_snapshot_text(snapshot);
    if (!text) {
        return std::unexpected(text.error());
    }
    return save_checked(file, *text, share_snapshot(snapshot), store);
}

namespace {

std::expected<SharedVaultSnapshot, VaultError> migrate_legacy(const EncryptedVaultFile& file,
                                                              VaultCredentialStore& store,
                                                              const LegacyMigration& legacy) {
    auto bytes = read_bounded_regular(*file.legacy_path());
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    auto legacy_key = store.load_legacy_key();
    if (!legacy_key) {
        return std::unexpected(legacy_key.error());
    }
    if (!*legacy_key) {
        return std::unexpected(VaultError(VaultError::Kind::CredentialUnavailable));
    }
    auto plain =
        decrypt_encrypted_bytes(*bytes, **legacy_key, vault_magic_v2, vault_associated_data_v2);
    if (!plain) {
        return std::unexpected(plain.error());
    }
    if (!legacy.migrate) {
        return std::unexpected(unavailable());
    }
    auto migrated = legacy.migrate(*plain, *bytes);
    if (!migrated) {
        return std::unexpected(migrated.error());
    }
    // The legacy key becomes the current key when there is none yet.
    auto current = store.load_current_key();
    if (!current) {
        return std::unexpected(current.error());
    }
    if (!*current) {
        if (auto stored = store.store_current_key(**legacy_key); !stored) {
            return std::unexpected(stored.error());
        }
    }
    auto shared = share_snapshot(std::move(*migrated));
    if (auto saved = save(file, shared, store); !saved) {
        return std::unexpected(saved.error());
    }
    return shared;
}

// The snapshot of what the files on disk hold, as classify_vault_files finds it,
// with the vault's own snapshot shared rather than copied; `from_vault` tells
// whether it is the vault's.
std::expected<SharedVaultSnapshot, VaultError> load_on_disk(const EncryptedVaultFile& file,
                                                            VaultCredentialStore& store,
                                                            const LegacyMigration& legacy,
                                                            bool& from_vault) {
    auto vault_exists = path_exists(file.vault_path());
    if (!vault_exists) {
        return std::unexpected(vault_exists.error());
    }
    from_vault = *vault_exists;
    if (*vault_exists) {
        return load_current_shared(file.vault_path(), store);
    }
    auto on_disk = classify_vault_files(file, store, {});
    if (!on_disk) {
        return std::unexpected(on_disk.error());
    }
    switch (on_disk->state) {
    case VaultFiles::Vault: // appeared since it was looked for
        from_vault = true;
        return share_snapshot(std::move(*on_disk->snapshot));
    case VaultFiles::Backup:
        // Never start over while a backup exists: repair restores it.
        return std::unexpected(unavailable());
    case VaultFiles::LegacyOnly:
        return migrate_legacy(file, store, legacy);
    case VaultFiles::UnreadableVault: // not asked for: an unreadable vault is its own error
        return std::unexpected(unavailable());
    case VaultFiles::Nothing: {
        // A fresh vault: make sure the key exists; nothing is written until the first save.
        auto key = store.load_or_create_key();
        if (!key) {
            return std::unexpected(key.error());
        }
        return share_snapshot(empty_snapshot());
    }
    }
    return std::unexpected(unavailable());
}

} // namespace

std::expected<SharedVaultSnapshot, VaultError> load_shared(const EncryptedVaultFile& file,
                                                           VaultCredentialStore& store,
                                                           const LegacyMigration& legacy) {
    bool from_vault = false;
    auto loaded = load_on_disk(file, store, legacy, from_vault);
    // A migrated or fresh snapshot is not checked against the legacy file again.
    if (!loaded || !from_vault || !legacy.replacement) {
        return loaded;
    }
    auto replacement = legacy.replacement(file, **loaded, store);
    if (!replacement) {
        return std::unexpected(replacement.error());
    }
    if (!*replacement) {
        return loaded;
    }
    // The replacement drops every account and audit event the vault held; keep
    // the replaced file whole first, where later ordinary saves never reach.
    if (auto kept = keep_replaced_vault(file); !kept) {
        return std::unexpected(kept.error());
    }
    auto shared = share_snapshot(std::move(**replacement));
    if (auto saved = save(file, shared, store); !saved) {
        return std::unexpected(saved.error());
    }
    return shared;
}

std::expected<VaultSnapshot, VaultError>
load(const EncryptedVaultFile& file, VaultCredentialStore& store, const LegacyMigration& legacy) {
    auto shared = load_shared(file, store, legacy);
    if (!shared) {
        return std::unexpected(shared.error());
    }
    return **shared;
}

} // namespace corvanthel::account_service
