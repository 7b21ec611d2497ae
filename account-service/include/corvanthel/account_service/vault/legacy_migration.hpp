// Turning a legacy version 2 vault into a version 3 snapshot. A legacy account
// lacks the actor account space that only the actor can vouch for, so it never
// becomes a registry record: the migration leaves an empty registry, a lineage
// naming the legacy file, and (when the legacy vault held accounts) a journal of
// hints awaiting the actor's resynchronisation. `legacy_v2_migration` plugs the
// first migration and the changed-file replacement into the vault store's load.
#pragma once

#include <expected>
#include <optional>

#include "corvanthel/account_service/vault/legacy_vault.hpp"
#include "corvanthel/account_service/vault/vault_store.hpp"

namespace corvanthel::account_service {

// The legacy snapshot and the legacy file's bytes as read (for the lineage's
// fingerprint) give a validated version 3 snapshot. No input or output.
[[nodiscard]] std::expected<VaultSnapshot, VaultError>
migrate_legacy_snapshot(const LegacyVaultSnapshotV2& legacy, crypto::Bytes legacy_file);

// Nothing when there is no legacy file or it is the one the loaded snapshot's
// lineage records; otherwise a fresh migration of the legacy file, opened with
// the legacy key or, without one, the current key. Writes nothing.
[[nodiscard]] std::expected<std::optional<VaultSnapshot>, VaultError>
legacy_replacement_if_changed(const EncryptedVaultFile& file, const VaultSnapshot& loaded,
                              VaultCredentialStore& store);

// Copies the vault, byte for byte, to the first free name of "<vault>.replaced",
// "<vault>.replaced.2", "<vault>.replaced.3", ... before a replacement drops
// its contents. An earlier copy is never written over: each one may be the
// only remaining record of accounts the replacement discarded.
[[nodiscard]] std::expected<void, VaultError> keep_replaced_vault(const EncryptedVaultFile& file);

// The hooks every load of the service's vault uses.
[[nodiscard]] LegacyMigration legacy_v2_migration();

} // namespace corvanthel::account_service
