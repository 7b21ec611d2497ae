// Loading and saving the vault snapshot in its encrypted container: the first
// load's roads (a backup without a vault, the legacy vault, a fresh empty
// vault), the check that a changed legacy file replaces the snapshot (the
// replaced file is kept as the ".replaced" companion), and the validated save.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "corvanthel/account_service/vault/vault_file.hpp"
#include "corvanthel/account_service/vault/vault_snapshot.hpp"

namespace corvanthel::account_service {

// The legacy migration plugs in here; without it a legacy file is not migrated.
struct LegacyMigration {
    // Turns the decrypted legacy plaintext (and the legacy file's bytes, for the
    // fingerprint) into a version 3 snapshot.
    std::function<std::expected<VaultSnapshot, VaultError>(crypto::Bytes plaintext,
                                                           crypto::Bytes legacy_file)>
        migrate;
    // Asked after every load of an existing vault: a replacement snapshot when
    // the legacy file changed since the snapshot was made, else nothing.
    std::function<std::expected<std::optional<VaultSnapshot>, VaultError>(
        const EncryptedVaultFile& file, const VaultSnapshot& loaded, VaultCredentialStore& store)>
        replacement;
};

// Beside the vault: the file a legacy replacement displaced, byte for byte.
// Written only when a replacement happens; ordinary saves leave it alone.
inline constexpr std::string_view replaced_suffix = ".replaced";

// The empty snapshot a new vault starts from.
[[nodiscard]] VaultSnapshot empty_snapshot();

// A validated snapshot that nobody changes any more, shared rather than copied:
// the vault keeps the one of the file it last wrote or opened, and hands it out
// again while that file is unchanged on disk.
using SharedVaultSnapshot = std::shared_ptr<const VaultSnapshot>;

// The snapshot shared, its secrets (each delivery's grant from the hub) wiped
// when its last holder lets go: every shared snapshot is made here.
[[nodiscard]] SharedVaultSnapshot share_snapshot(VaultSnapshot snapshot);

// Reads, decrypts and validates the snapshot at `path` (the vault or its backup).
[[nodiscard]] std::expected<SharedVaultSnapshot, VaultError>
load_current_shared(const std::filesystem::path& path, VaultCredentialStore& store);
// The same, as a copy of its own.
[[nodiscard]] std::expected<VaultSnapshot, VaultError>
load_current_path(const std::filesystem::path& path, VaultCredentialStore& store);

// Validates, then seals and writes the snapshot (the previous vault becomes ".backup").
[[nodiscard]] std::expected<void, VaultError>
save(const EncryptedVaultFile& file, const VaultSnapshot& snapshot, VaultCredentialStore& store);
// The same, keeping the shared snapshot itself as the vault's known one.
[[nodiscard]] std::expected<void, VaultError>
save(const EncryptedVaultFile& file, SharedVaultSnapshot snapshot, VaultCredentialStore& store);

[[nodiscard]] std::expected<SharedVaultSnapshot, VaultError>
load_shared(const EncryptedVaultFile& file, VaultCredentialStore& store,
            const LegacyMigration& legacy = {});
// The same, as a copy of its own.
[[nodiscard]] std::expected<VaultSnapshot, VaultError> load(const EncryptedVaultFile& file,
                                                            VaultCredentialStore& store,
                                                            const LegacyMigration& legacy = {});

} // namespace corvanthel::account_service
