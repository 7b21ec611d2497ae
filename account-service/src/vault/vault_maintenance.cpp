/*
 * Diagnoses the vault files and rebuilds the vault from its backup. Both operations take the
 * process lock on the vault path first, hold it until they return, and act on what
 * classify_vault_files finds. Diagnosis names the state and tries a pending legacy migration in
 * memory, dropping the result. Repair marks the backup's accounts for reconciliation, revokes its
 * open grants and records an audit event, then validates, seals, writes and reloads the vault.
 */
#include "corvanthel/account_service/vault/vault_maintenance.hpp"

#include <chrono>
#include <limits>

#include "corvanthel/account_service/values/service_values.hpp"
#include "corvanthel/account_service/vault/legacy_migration.hpp"
#include "corvanthel/account_service/vault/vault_files_on_disk.hpp"
#include "corvanthel/account_service/vault/vault_session.hpp"
#include "corvanthel/account_service/vault/vault_store.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

namespace corvanthel::account_service {

namespace {

using Kind = VaultError::Kind;

std::unexpected<VaultError> fail(Kind kind) {
    return std::unexpected(VaultError(kind));
}

// Microseconds at most, rendered as the service renders its own times.
std::string utc_now() {
    const auto now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    return service_time_text(rfc3339::Instant{now.time_since_epoch()});
}

// The first migration's reading steps, kept in memory: the legacy file opens
// only with the legacy key.
std::expected<VaultSnapshot, VaultError> migrate_in_memory(const std::filesystem::path& legacy,
                                                           VaultCredentialStore& store) {
    auto bytes = read_bounded_regular(legacy);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    auto key = store.load_legacy_key();
    if (!key) {
        return std::unexpected(key.error());
    }
    // The store reports an absent legacy key as an empty optional, not an error, so it is turned
    // into one here; the decryption below dereferences the key.
    if (!*key) {
        return fail(Kind::CredentialUnavailable);
    }
    auto plain = decrypt_encrypted_bytes(*bytes, **key, vault_magic_v2, vault_associated_data_v2);
    if (!plain) {
        return std::unexpected(plain.error());
    }
    auto snapshot = read_legacy_snapshot(plain->view());
    if (!snapshot) {
        return fail(Kind::VaultUnavailable);
    }
    return migrate_legacy_snapshot(*snapshot, *bytes);
}

// Changes the snapshot in memory only. Accounts already revoked or unavailable keep their state,
// and the rest become reconciliation_required. Requests and deliveries in the listed open states
// become revoked and other states stay as they are: a delivered request turns revoked, one already
// revoked is untouched.
void mark_for_reconciliation(VaultSnapshot& snapshot) {
    for (auto& [id, account] : snapshot.accounts) {
        if (account.alignment_state != "revoked" && account.alignment_state != "unavailable") {
            account.alignment_state = "reconciliation_required";
        }
    }
    for (auto& [id, request] : snapshot.bootstrap_requests) {
        if (request.state == "issued" || request.state == "pending" ||
            request.state == "delivered") {
            request.state = "revoked";
        }
    }
    for (auto& [id, delivery] : snapshot.deliveries) {
        if (delivery.state == "issued" || delivery.state == "delivered") {
            delivery.state = "revoked";
        }
    }
}

} // namespace

std::string_view to_string(VaultDiagnosis diagnosis) {
    switch (diagnosis) {
    case VaultDiagnosis::Missing:
        return "missing";
    case VaultDiagnosis::Healthy:
        return "healthy";
    case VaultDiagnosis::MigrationPendingActorResynchronization:
        return "migration_pending_actor_resynchronization";
    case VaultDiagnosis::LegacyLineageChangedActorResynchronizationRequired:
        return "legacy_lineage_changed_actor_resynchronization_required";
    case VaultDiagnosis::RepairableFromBackup:
        return "repairable_from_backup";
    }
    return "missing";
}

std::string_view to_string(VaultRepair repair) {
    switch (repair) {
    case VaultRepair::AlreadyHealthy:
        return "already_healthy";
    case VaultRepair::RestoredBackup:
        return "restored_backup";
    }
    return "already_healthy";
}

std::expected<VaultDiagnosis, VaultError> diagnose(const EncryptedVaultFile& file,
                                                   VaultCredentialStore& store) {
    auto lock = VaultProcessLock::acquire(file.vault_path());
    if (!lock) {
        return std::unexpected(lock.error());
    }

    // Looking past an unreadable vault lets the diagnosis tell one that has a usable backup from
    // one that has none; without the flag both would end in the same VaultUnavailable error.
    auto on_disk = classify_vault_files(file, store, {.past_unreadable_vault = true});
    if (!on_disk) {
        return std::unexpected(on_disk.error());
    }
    switch (on_disk->state) {
    case VaultFiles::Vault: {
        // The Vault state comes with a snapshot, so the dereference holds. A changed legacy
        // lineage is asked about first and so outranks both answers below, even for a vault that
        // would otherwise be Healthy.
        auto replacement = legacy_replacement_if_changed(file, *on_disk->snapshot, store);
        if (!replacement) {
            return std::unexpected(replacement.error());
        }
        if (*replacement) {
            return VaultDiagnosis::LegacyLineageChangedActorResynchronizationRequired;
        }
        return on_disk->snapshot->migration ? VaultDiagnosis::MigrationPendingActorResynchronization
                                            : VaultDiagnosis::Healthy;
    }
    case VaultFiles::Backup:
        return VaultDiagnosis::RepairableFromBackup;
    case VaultFiles::UnreadableVault:
        return fail(Kind::VaultUnavailable);
    case VaultFiles::LegacyOnly:
        break;
    case VaultFiles::Nothing:
        return VaultDiagnosis::Missing;
    }
    // Only LegacyOnly gets here, and it implies that a legacy path is set. The migration is run to
    // learn whether it can succeed; its snapshot is dropped, and a failure is returned as the
    // error.
    auto migrated = migrate_in_memory(*file.legacy_path(), store);
    if (!migrated) {
        return std::unexpected(migrated.error());
    }
    return VaultDiagnosis::MigrationPendingActorResynchronization;
}

std::expected<VaultRepair, VaultError> repair_from_backup(const EncryptedVaultFile& file,
                                                          VaultCredentialStore& store) {
    auto lock = VaultProcessLock::acquire(file.vault_path());
    if (!lock) {
        return std::unexpected(lock.error());
    }

    auto on_disk =
        classify_vault_files(file, store, {.past_unreadable_vault = true, .legacy_vault = false});
    if (!on_disk) {
        return std::unexpected(on_disk.error());
    }
    if (on_disk->state == VaultFiles::Vault) {
        return VaultRepair::AlreadyHealthy;
    }
    // Nothing and UnreadableVault both end here; LegacyOnly can't occur, because the question left
    // the legacy file out.
    if (on_disk->state != VaultFiles::Backup) {
        return fail(Kind::VaultUnavailable);
    }
    VaultSnapshot& restored = *on_disk->snapshot;

    // Whatever happened since the backup was taken is unknown: every live
    // account must be reconciled with the actor and no grant may be handed out.
    mark_for_reconciliation(restored);
    // Checked before the increment, which would wrap the maximum to 0. Otherwise a backup at
    // revision 41 becomes 42, and the audit event pushed next carries 42 as well.
    if (restored.revision == std::numeric_limits<std::uint64_t>::max()) {
        return fail(Kind::VaultUnavailable);
    }
    ++restored.revision;
    restored.audit.push_back({restored.revision, std::string(vault_repaired_event),
                              stable_audit_ref(vault_repair_account_ref),
                              std::string(account_service_application_id), utc_now()});
    // Keeps the newest events, the repair's own included. With a limit of N and N + 1 events, the
    // range from begin to end - N covers just the oldest one; the size test keeps end - N from
    // falling before begin.
    if (restored.audit.size() > max_audit_events) {
        restored.audit.erase(restored.audit.begin(),
                             restored.audit.end() - static_cast<std::ptrdiff_t>(max_audit_events));
    }
    if (auto valid = validate_snapshot(restored); !valid) {
        return std::unexpected(valid.error());
    }

    auto key = store.load_current_key();
    if (!key) {
        return std::unexpected(key.error());
    }
    // Repair doesn't create a key: a missing one stops it here, while the vault file is still as
    // it was.
    if (!*key) {
        return fail(Kind::CredentialUnavailable);
    }
    auto text = write_snapshot(restored);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto sealed = encrypt_bytes(*text, **key);
    if (!sealed) {
        return std::unexpected(sealed.error());
    }
    // The backup stays as it is: it is the copy being restored from.
    if (auto written = write_atomic_bytes(file.vault_path(), *sealed); !written) {
        return std::unexpected(written.error());
    }

    // Success is reported only once the written vault loads again. An error from here comes after
    // the file has been written, so it doesn't mean that the earlier vault file is still in place.
    auto reloaded = load(file, store, legacy_v2_migration());
    if (!reloaded) {
        return std::unexpected(reloaded.error());
    }
    return VaultRepair::RestoredBackup;
}

} // namespace corvanthel::account_service
