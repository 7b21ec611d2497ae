// The six commands of a device-to-device key transfer: the target begins or cancels a
// receive, previews and imports an envelope; the source answers an invitation with a
// sealed transfer and confirms the target's receipt. Each passes the registered-client
// gate first and answers the operation's record or its error text unchanged.
#pragma once

#include <functional>
#include <memory>

#include "commands/shared/session_clients.hpp"
#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/key_replication/source_authorization.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

inline constexpr std::string_view transfer_high_risk_unconfirmed =
    "recipient-bound private-key transfer requires explicit high-risk confirmation";

// What the commands reach, replaced in tests.
struct KeyReplicationSources {
    // The registered actor hub client, or the gate's failure text.
    std::function<SessionResult<ActorBrokerClient>()> client;
    // The keychain of the target item, the source ledger and the vault.
    std::function<std::shared_ptr<platform::Keychain>()> keychain;
    std::function<SessionResult<key_replication::TrustedActorKeys>()> trusted_actor_keys;
    std::function<rfc3339::Instant()> now;
};

[[nodiscard]] KeyReplicationSources
installed_key_replication_sources(std::shared_ptr<const SessionSources> sources);

// Binds the six commands and the reader of a carrier frame argument.
void bind_key_replication_commands(CommandBindings& bindings, KeyReplicationSources sources);

} // namespace corvanthel::app
