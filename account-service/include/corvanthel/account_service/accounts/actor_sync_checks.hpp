// The checks of an actor-signed account synchronisation assertion that need
// nothing of the vault: its contract, identifiers, revision, time window at the
// service clock, trust key and Ed25519 signature over the canonical message.
// Every refusal is InvalidActorSync.
#pragma once

#include "corvanthel/account_service/bootstrap/bootstrap_records.hpp"
#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

namespace corvanthel::account_service {

// Contract, identifiers, a non-zero revision, the signature length bound and the
// validity window (issued at most 30 s ahead, not expired, at most 300 s long).
[[nodiscard]] std::expected<void, VaultError>
check_actor_sync_form(const ActorAccountSyncAssertion& assertion, rfc3339::Instant clock);

// Trust key, signature text "Ed25519:<key id>:<canonical padded base64 of 64
// bytes>", and the strict Ed25519 verification; Serialization when the signed
// message cannot be written.
[[nodiscard]] std::expected<void, VaultError>
check_actor_sync_signature(const ActorAccountSyncAssertion& assertion, const ActorTrustKeys& keys);

} // namespace corvanthel::account_service
