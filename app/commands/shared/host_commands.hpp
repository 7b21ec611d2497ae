// The signing host command: the first native host activation, run as one
// ceremony over the protected host key of this installed copy. The command
// runs in the dispatcher's guarded mode, which holds the native account
// ceremony lock around the body.
#pragma once

#include <functional>
#include <memory>

#include "commands/shared/session_clients.hpp"
#include "corvanthel/signing_host/activation_ceremony.hpp"
#include "corvanthel/signing_host/ceremony.hpp"
#include "corvanthel/signing_host/lantrove_signer.hpp"
#include "corvanthel/signing_host/protected_key_witness.hpp"
#include "corvanthel/signing_host/protected_signer.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

// What the command reads besides the session sources.
struct HostCommandSources {
    std::shared_ptr<const SessionSources> session;
    signing_host::ProtectedSignerSources signer;
    std::function<SessionResult<TrustedActorKeys>()> trusted_actor_keys;
    // Reads the protected host key through the helper without creating it;
    // protected_signer over `signer` when unset.
    std::function<SessionResult<ProtectedFirstNativeLantroveHostSigner>(
        const DesktopLinkedSession&)>
        read_signer{};
    // The keychain the helper keeps host keys in; the process's own when unset.
    std::function<std::shared_ptr<platform::Keychain>()> keychain{};
};

// The reads of protected host keys for one command over `sources`.
[[nodiscard]] std::shared_ptr<signing_host::ProtectedSignerReads>
command_signer_reads(const HostCommandSources& sources);

// HOME, the broker evidence as the application verifies it, /proc/self/exe.
[[nodiscard]] signing_host::InstalledTrustSources installed_application_trust();
[[nodiscard]] HostCommandSources
installed_host_command_sources(std::shared_ptr<const SessionSources> sources);

// The ceremony's view of the session, the account service and the actor hub.
[[nodiscard]] signing_host::CeremonySources
ceremony_sources(std::shared_ptr<const SessionSources> sources);

// Runs the activation over a ceremony already captured, for `ceremony`'s own
// session; the shared device account is synchronised only when asked (a
// fresh-identity candidate leaves it alone). The key is read through `reads`,
// the command's own, which keeps what the activation read or created. The
// caller holds NATIVE_ACCOUNT_CEREMONY.
[[nodiscard]] SessionResult<signing_host::FirstNativeLantroveHostActivationStatus>
activate_captured_ceremony(const HostCommandSources& sources,
                           const signing_host::Ceremony& ceremony, bool synchronize_shared_account,
                           signing_host::ProtectedSignerReads& reads);

// Captures the ceremony and runs it, the account service synchronised at the
// end. The caller holds NATIVE_ACCOUNT_CEREMONY.
[[nodiscard]] SessionResult<signing_host::FirstNativeLantroveHostActivationStatus>
activate_first_native_lantrove_host(const HostCommandSources& sources);
// The same over the command's own reads of host keys.
[[nodiscard]] SessionResult<signing_host::FirstNativeLantroveHostActivationStatus>
activate_first_native_lantrove_host(const HostCommandSources& sources,
                                    signing_host::ProtectedSignerReads& reads);

void bind_host_commands(CommandBindings& bindings, HostCommandSources sources);

} // namespace corvanthel::app
