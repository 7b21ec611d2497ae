// The open vault of the account service: the held process lock, the vault file
// and its key store, and the snapshot twice. Operations read and change the
// working copy; the committed snapshot, shared with the vault's own record of
// the file, matches the vault on disk. `persist` is
// the one road to disk: it compacts the bootstrap history, raises the revision,
// appends one audit event and writes the whole vault, then commits the working
// copy or rolls it back.
#pragma once

#include "corvanthel/account_service/vault/trusted_application_policy.hpp"
#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/account_service/vault/vault_file.hpp"
#include "corvanthel/account_service/vault/vault_key_store.hpp"
#include "corvanthel/account_service/vault/vault_snapshot.hpp"
#include "corvanthel/account_service/vault/vault_store.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvanthel::account_service {

// The audit trail keeps only its newest entries.
inline constexpr std::size_t max_audit_events = 512;

// A time the service stamps itself, in UTC with "+00:00": fraction digits
// (3, 6 or 9) only when they are not zero.
[[nodiscard]] std::string service_time_text(rfc3339::Instant instant);

class VaultSession {
  public:
    // Takes the vault lock (VaultBusy when held elsewhere) and loads the vault,
    // migrating or replacing it from the legacy vault where that applies. A
    // missing key store is CredentialUnavailable. Every argument is released on
    // failure, the lock included.
    [[nodiscard]] static std::expected<VaultSession, VaultError>
    open(EncryptedVaultFile vault, std::unique_ptr<VaultCredentialStore> key_store);

    VaultSession(VaultSession&&) = default;
    VaultSession& operator=(VaultSession&&) = default;

    [[nodiscard]] VaultSnapshot& working() { return working_; }
    [[nodiscard]] const VaultSnapshot& working() const { return working_; }
    [[nodiscard]] const VaultSnapshot& committed() const { return *committed_; }

    // On any failure the working snapshot becomes the committed one again,
    // dropping the caller's own changes too.
    [[nodiscard]] std::expected<void, VaultError> persist(std::string_view event,
                                                          std::string_view account_ref,
                                                          const VerifiedCaller& caller,
                                                          std::string_view now);

    // Drops lapsed bootstrap requests and deliveries and surplus completions.
    [[nodiscard]] std::expected<void, VaultError> compact_history(std::string_view now);

  private:
    VaultSession(EncryptedVaultFile vault, std::unique_ptr<VaultCredentialStore> key_store,
                 SharedVaultSnapshot snapshot, VaultProcessLock lock);

    EncryptedVaultFile vault_;
    std::unique_ptr<VaultCredentialStore> key_store_;
    VaultSnapshot working_;
    SharedVaultSnapshot committed_;
    VaultProcessLock lock_;
};

} // namespace corvanthel::account_service
