// The checks of an actor-signed account synchronisation assertion that need
// nothing of the vault: its contract, identifiers, revision, time window at the
// service clock, trust key and Ed25519 signature over the canonical message.
// Every refusal is InvalidActorSync, except a signed message that cannot be
// built (Serialization).
#pragma once

#include "corvanthel/account_service/ipc_pending_records.hpp"
#include "corvanthel/account_service/vault_error.hpp"
#include "corvanthel/rfc3339.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

namespace corvanthel::account_service {

inline constexpr std::string_view actor_sync_contract =
    "corvanthel.desktop.device-account-actor-sync.v2";

// Key identifier to 32-byte Ed25519 public key.
using ActorTrustKeys = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// Contract, identifiers, a non-zero revision, the signature length bound and the
// validity window (issued at most 30 s ahead, not expired, at most 300 s long).
[[nodiscard]] std::expected<void, VaultError>
check_actor_sync_form(const interim::ActorAccountSyncAssertion& assertion, rfc3339::Instant clock);

// Trust key, signature text "Ed25519:<key id>:<canonical padded base64 of 64
// bytes>", and the strict Ed25519 verification.
[[nodiscard]] std::expected<void, VaultError>
check_actor_sync_signature(const interim::ActorAccountSyncAssertion& assertion, const ActorTrustKeys& keys);

// The bytes the actor signs: every member but the signature, keys in byte order
// at every level, the record in its JSON value form.
[[nodiscard]] std::expected<std::string, VaultError>
actor_sync_signed_message(const interim::ActorAccountSyncAssertion& assertion);

} // namespace corvanthel::account_service
