// The portable key commands: list, create (at random, from a WIF text, from a
// recovery phrase or as the phrase's next key), relabel or archive, remove,
// sign a digest, and write, list, preview and import encrypted backup files.
// Each reads its arguments, passes the registered-client gate, then calls the
// portable key vault or the backup files and answers the record or the error
// text unchanged.
#pragma once

#include <functional>
#include <memory>

#include "commands/shared/session_clients.hpp"
#include "corvanthel/portable_key_vault/portable_key_vault.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

// What the commands reach, replaced in tests.
struct PortableKeySources {
    // The registered actor hub client as a gate: its failure text, or the app
    // instance id of its context (which names this computer in backups).
    std::function<SessionResult<std::string>()> gate;
    std::function<portable_key_vault::DesktopPortableKeyVault()> vault;
};

// The gate of `registered_client` over the installed sources and the vault in
// the application's keychain.
[[nodiscard]] PortableKeySources
installed_portable_key_sources(std::shared_ptr<const SessionSources> sources);

// Binds the thirteen commands and the argument readers of the create request
// and the bundle descriptor.
void bind_portable_key_commands(CommandBindings& bindings, PortableKeySources sources);

} // namespace corvanthel::app
