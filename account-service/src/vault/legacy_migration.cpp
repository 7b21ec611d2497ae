#include "corvanthel/account_service/vault/legacy_migration.hpp"

#include "corvanthel/account_service/values/service_values.hpp"
#include "corvanthel/foundation/private_files.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace corvanthel::account_service {

namespace {

constexpr std::size_t max_legacy_accounts = 32;
constexpr std::size_t max_legacy_bootstrap_entries = 256;
constexpr std::size_t max_legacy_audit = 512;
constexpr std::size_t max_legacy_sync_revisions = 32;
constexpr std::size_t max_legacy_completions = 256;

std::unexpected<VaultError> migration_unavailable() {
    return std::unexpected(VaultError(VaultError::Kind::VaultUnavailable));
}

bool within_bounds(const LegacyVaultSnapshotV2& legacy) {
    return legacy.schema_version == 2 && legacy.accounts.size() <= max_legacy_accounts &&
           legacy.deliveries.size() <= max_legacy_bootstrap_entries &&
           legacy.bootstrap_requests.size() <= max_legacy_bootstrap_entries &&
           legacy.audit.size() <= max_legacy_audit &&
           legacy.account_sync_revisions.size() <= max_legacy_sync_revisions &&
           legacy.lifecycle_completions.size() <= max_legacy_completions;
}

std::string_view text_of(crypto::Bytes bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Opens and reads the legacy file's bytes with the given key; every failure is
// the one unreadable-vault condition.
std::expected<VaultSnapshot, VaultError> open_and_migrate(crypto::Bytes legacy_file,
                                                          crypto::Bytes key) {
    auto plain =
        decrypt_encrypted_bytes(legacy_file, key, vault_magic_v2, vault_associated_data_v2);
    if (!plain) {
        return migration_unavailable();
    }
    auto legacy = read_legacy_snapshot(plain->view());
    if (!legacy) {
        return migration_unavailable();
    }
    return migrate_legacy_snapshot(*legacy, legacy_file);
}

} // namespace

std::expected<VaultSnapshot, VaultError>
migrate_legacy_snapshot(const LegacyVaultSnapshotV2& legacy, crypto::Bytes legacy_file) {
    if (!within_bounds(legacy)) {
        return migration_unavailable();
    }
    std::vector<MigrationAccountHint> hints;
    hints.reserve(legacy.accounts.size());
    for (const auto& [key, record] : legacy.accounts) {
        if (!legacy_record_valid(key, record)) {
            return migration_unavailable();
        }
        hints.push_back(
            {record.device_account_id, record.display, record.selected, record.updated_at});
    }
    sort_hints(hints);

    const std::string fingerprint = hex_digest(text_of(legacy_file));
    VaultSnapshot snapshot = empty_snapshot();
    snapshot.legacy_lineage =
        LegacyLineage{std::string(legacy_lineage_contract), 2, legacy.revision, fingerprint};
    if (!hints.empty()) {
        snapshot.migration = MigrationJournal{std::string(migration_journal_contract),
                                              2,
                                              legacy.revision,
                                              fingerprint,
                                              std::string(migration_state),
                                              std::move(hints)};
    }
    if (auto valid = validate_snapshot(snapshot); !valid) {
        return std::unexpected(valid.error());
    }
    return snapshot;
}

std::expected<std::optional<VaultSnapshot>, VaultError>
legacy_replacement_if_changed(const EncryptedVaultFile& file, const VaultSnapshot& loaded,
                              VaultCredentialStore& store) {
    if (!file.legacy_path()) {
        return std::nullopt;
    }
    // A legacy file that cannot even be examined is no reason to refuse the vault.
    auto exists = path_exists(*file.legacy_path());
    if (!exists || !*exists) {
        return std::nullopt;
    }
    // One copy of the bytes serves the fingerprint, the decryption and the
    // migration, so a concurrent rewrite is seen whole or not at all.
    auto bytes = read_bounded_regular(*file.legacy_path());
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    const std::string fingerprint = hex_digest(bytes->view());
    if (loaded.legacy_lineage && loaded.legacy_lineage->source_fingerprint == fingerprint) {
        return std::nullopt;
    }

    auto current = store.load_current_key();
    if (!current) {
        return std::unexpected(current.error());
    }
    if (!*current) {
        return std::unexpected(VaultError(VaultError::Kind::CredentialUnavailable));
    }
    auto legacy_key = store.load_legacy_key();
    if (!legacy_key) {
        return std::unexpected(legacy_key.error());
    }
    // An installation that already moved its key over may have dropped the
    // legacy item; the legacy file then opens with the current key.
    const VaultKey& key = *legacy_key ? **legacy_key : **current;
    auto migrated = open_and_migrate(*bytes, key);
    if (!migrated) {
        return std::unexpected(migrated.error());
    }
    return std::optional<VaultSnapshot>(std::move(*migrated));
}

std::expected<void, VaultError> keep_replaced_vault(const EncryptedVaultFile& file) {
    auto first = companion_path(file.vault_path(), replaced_suffix);
    if (!first) {
        return std::unexpected(first.error());
    }
    auto bytes = read_bounded_regular(file.vault_path());
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    // Far more replacements than one vault will ever see; the bound keeps a
    // folder full of copies from becoming an endless search.
    constexpr int max_replaced_copies = 10'000;
    AtomicWriteOptions options;
    options.temporary_suffix = ".tmp";
    options.keep_existing = true;
    for (int n = 1; n <= max_replaced_copies; ++n) {
        std::filesystem::path target = *first;
        if (n > 1) {
            target += "." + std::to_string(n);
        }
        // A name seen taken is skipped without writing a copy first; the
        // rename without replacement still settles a name taken meanwhile.
        struct stat taken{};
        if (::lstat(target.c_str(), &taken) == 0) {
            continue;
        }
        auto written = write_file_atomic(target, bytes->span(), options);
        if (written) {
            return {};
        }
        const int err = written.error().sys_errno;
        if (err != EEXIST) {
            return std::unexpected(VaultError::io(err != 0 ? err : EACCES));
        }
    }
    return std::unexpected(VaultError::io(EEXIST));
}

LegacyMigration legacy_v2_migration() {
    LegacyMigration hooks;
    hooks.migrate = [](crypto::Bytes plaintext,
                       crypto::Bytes legacy_file) -> std::expected<VaultSnapshot, VaultError> {
        auto legacy = read_legacy_snapshot(text_of(plaintext));
        if (!legacy) {
            return migration_unavailable();
        }
        return migrate_legacy_snapshot(*legacy, legacy_file);
    };
    hooks.replacement = legacy_replacement_if_changed;
    return hooks;
}

} // namespace corvanthel::account_service
