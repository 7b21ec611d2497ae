// Binding the protected host key to the account as its device-manager key:
// the hub issues a public-key binding intent, the host key signs it behind one
// presence prompt, and the signed result is handed back through the journal
// kept by the hub client, so an interrupted binding is finished on the next
// activation without asking the user again. The ceremony is checked around
// every step that commits something.
#pragma once

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/host_presence/protected_host_signer.hpp"
#include "corvanthel/signing_host/ceremony.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace corvanthel::signing_host {

inline constexpr std::string_view binding_signature_failed =
    "Protected signing was cancelled, locked, or expired. Retry to finish this host's binding.";
inline constexpr std::string_view host_changed_during_approval =
    "Lantrove host state changed during approval. Refresh before retrying.";
inline constexpr std::string_view binding_not_confirmed =
    "Actor did not confirm the exact protected signer binding.";

// The actor hub's trusted verification keys, read afresh on each call.
using TrustedKeysSource = std::function<std::expected<TrustedActorKeys, std::string>()>;

// For a host awaiting its binding: the host state the hub reports once the
// binding was consumed, or the message that ends the ceremony.
[[nodiscard]] std::expected<NativeHostState, std::string>
bind_native_signer(const ActorBrokerClient& client, const NativeHostState& host,
                   const ProtectedFirstNativeLantroveHostSigner& signer, const Ceremony& ceremony,
                   const TrustedKeysSource& trusted_keys, const CredentialStore& store);

} // namespace corvanthel::signing_host
