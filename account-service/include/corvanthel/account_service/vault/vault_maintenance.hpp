// The two maintenance operations behind the service's "--diagnose-vault" and
// "--repair-vault" modes. Both take the vault process lock first (a held lock
// is VaultBusy and nothing is read) and never create a key. `diagnose` names
// the state of the vault, its ".backup" and the legacy vault without writing
// anything; `repair_from_backup` rewrites an unreadable or missing vault from
// its backup, marking the restored accounts for reconciliation, revoking open
// bootstrap requests and deliveries and recording the repair in the audit
// trail, then loads it as the service would.
#pragma once

#include <expected>
#include <string_view>

#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/account_service/vault/vault_file.hpp"
#include "corvanthel/account_service/vault/vault_key_store.hpp"

namespace corvanthel::account_service {

enum class VaultDiagnosis {
    Missing,
    Healthy,
    MigrationPendingActorResynchronization,
    LegacyLineageChangedActorResynchronizationRequired,
    RepairableFromBackup,
};

enum class VaultRepair {
    AlreadyHealthy,
    RestoredBackup,
};

// The outcome words the maintenance modes print after "device-account-vault:".
[[nodiscard]] std::string_view to_string(VaultDiagnosis diagnosis);
[[nodiscard]] std::string_view to_string(VaultRepair repair);

inline constexpr std::string_view vault_repaired_event = "vault_repaired_reconciliation_required";
inline constexpr std::string_view vault_repair_account_ref = "device-account-vault";
inline constexpr std::string_view account_service_application_id =
    "com.tessiverde.desktop.accountservice";

// The vault handle carries the version 3 path and, when given, the legacy path
// (EncryptedVaultFile::with_legacy_v2_path).
[[nodiscard]] std::expected<VaultDiagnosis, VaultError> diagnose(const EncryptedVaultFile& file,
                                                                 VaultCredentialStore& store);
[[nodiscard]] std::expected<VaultRepair, VaultError>
repair_from_backup(const EncryptedVaultFile& file, VaultCredentialStore& store);

} // namespace corvanthel::account_service
