/*
 * Builds the account service around an opened vault session. The factory opens the vault first and
 * then checks the policy, so a vault error is reported ahead of a policy error, and no service
 * object exists unless both succeed.
 */
#include "corvanthel/account_service/accounts/device_account_service.hpp"

#include "corvanthel/account_service/values/service_values.hpp"

#include <utility>

namespace corvanthel::account_service {

// actor_sync_keys_ is initialised from the member, because the parameter has been moved from by
// then. The class must therefore declare actor_trust_keys_ before actor_sync_keys_.
DeviceAccountService::DeviceAccountService(
    VaultSession session, TrustedApplicationPolicy policy, ActorTrustKeys actor_trust_keys,
    std::unique_ptr<FirstNativeLantroveHostPresenceAuthority> presence,
    ActorTrustKeys receipt_trust_keys)
    : session_(std::move(session)), policy_(std::move(policy)),
      actor_trust_keys_(std::move(actor_trust_keys)), actor_sync_keys_(actor_trust_keys_),
      presence_authority_(std::move(presence)), receipt_trust_keys_(std::move(receipt_trust_keys)) {
}

std::expected<DeviceAccountService, VaultError>
DeviceAccountService::open_with_actor_sync_presence_and_receipt_policy(
    EncryptedVaultFile vault, std::unique_ptr<VaultCredentialStore> key_store,
    TrustedApplicationPolicy policy, ActorTrustKeys actor_trust_keys,
    std::unique_ptr<FirstNativeLantroveHostPresenceAuthority> presence_authority,
    ActorTrustKeys receipt_trust_keys) {
    auto session = VaultSession::open(std::move(vault), std::move(key_store));
    if (!session) {
        return std::unexpected(session.error());
    }
    // A policy without a platform, a signer or at least one application is refused as
    // Unauthorized.
    if (!identifier(policy.platform) || !identifier(policy.signer_identity) ||
        policy.application_ids.empty()) {
        return std::unexpected(VaultError(VaultError::Kind::Unauthorized));
    }
    return DeviceAccountService(std::move(*session), std::move(policy), std::move(actor_trust_keys),
                                std::move(presence_authority), std::move(receipt_trust_keys));
}

} // namespace corvanthel::account_service
