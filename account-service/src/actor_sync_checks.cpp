/*
 * Accepts or refuses an account sync assertion without changing any state: one function checks
 * fields and the validity window, the other the signature over the sync payload. Both answer each
 * failure with the same InvalidActorSync error.
 */
#include "corvanthel/account_service/actor_sync_checks.hpp"

#include "corvanthel/account_service/service_values.hpp"

#include <chrono>

namespace corvanthel::account_service {

namespace {

using namespace std::chrono_literals;

VaultError refused() { return VaultError(VaultError::Kind::InvalidActorSync); }

} // namespace

// Checks shape before time, so the two dereferenced timestamps have already been accepted as well
// formed. A revision of 0 is never valid.
std::expected<void, VaultError> check_actor_sync_form(const ActorAccountSyncAssertion& assertion,
                                                      rfc3339::Instant clock) {
    if (assertion.contract != actor_sync_contract) return std::unexpected(refused());
    if (!identifier(assertion.assertion_id) || !identifier(assertion.actor_runtime_id) ||
        !identifier(assertion.actor_trust_key_id) || assertion.revision == 0)
        return std::unexpected(refused());
    if (assertion.actor_signature.size() > 512) return std::unexpected(refused());
    if (!timestamp(assertion.issued_at) || !timestamp(assertion.expires_at))
        return std::unexpected(refused());
    const auto issued = parsed_timestamp(assertion.issued_at)->instant;
    const auto expires = parsed_timestamp(assertion.expires_at)->instant;
    // With the clock at 12:00:00, an issue time up to 12:00:30 is tolerated, an expiry of 12:00:00
    // is too late, and the span between the two may be at most 300 seconds.
    if (issued > clock + 30s || !(expires > clock) || !(expires > issued) ||
        expires - issued > std::chrono::nanoseconds(300s))
        return std::unexpected(refused());
    return {};
}

std::expected<void, VaultError> check_actor_sync_signature(const ActorAccountSyncAssertion& assertion,
                                                           const ActorTrustKeys& keys) {
    // An unknown key id is refused before the payload is built.
    if (!keys.contains(assertion.actor_trust_key_id) ||
        !verify_actor_signature(keys, assertion.actor_trust_key_id, assertion.actor_signature,
                                actor_account_sync_payload(assertion)))
        return std::unexpected(refused());
    return {};
}

} // namespace corvanthel::account_service
