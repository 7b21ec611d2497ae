// The portable key commands: list, create (at random, from a WIF text, from a
// recovery phrase or as the phrase's next key), relabel or archive, remove and
// sign a digest. Each reads its arguments, passes the registered-client gate,
// then calls one operation of the portable key vault and answers its record or
// its error text unchanged.
#pragma once

#include <functional>
#include <memory>

#include "commands/session/session_clients.hpp"
#include "corvanthel/portable_key_vault/portable_key_vault.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

// What the commands reach, replaced in tests.
struct PortableKeySources {
    // The registered actor hub client as a gate: its failure text, or nothing.
    std::function<SessionResult<void>()> gate;
    std::function<portable_key_vault::DesktopPortableKeyVault()> vault;
};

// The gate of `registered_client` over the installed sources and the vault in
// the application's keychain.
[[nodiscard]] PortableKeySources
installed_portable_key_sources(std::shared_ptr<const SessionSources> sources);

// Binds the nine commands and the create request's argument reader.
void bind_portable_key_commands(CommandBindings& bindings, PortableKeySources sources);

} // namespace corvanthel::app
