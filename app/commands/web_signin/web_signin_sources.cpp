/*
 * Builds the sources that web sign-in commands run over, by wrapping session, host key and signing
 * calls in closures. The host sources are made up front and shared, while clients, sessions and
 * signers are fetched only when a member is called. The closures own what they use through shared
 * pointers or copies, so the returned struct can outlive the call that built it. Failures travel
 * back as the error of the result.
 */
#include "commands/web_signin/web_signin_sources.hpp"

#include <mutex>

#include "commands/shared/host_commands.hpp"
#include "commands/shared/registered_client.hpp"
#include "corvanthel/signing_host/host_activation.hpp"
#include "corvanthel/signing_host/native_lantrove.hpp"
#include "corvanthel/signing_host/protected_signer.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

// Runs the full registration step and drops the device account that comes with the client. A
// registration error is passed on unchanged, so no client is handed out without it.
SessionResult<ActorBrokerClient> registered_hub_client(const WebSigninSources& sources) {
    auto registered = sources.registered_client();
    if (!registered) {
        return std::unexpected(std::move(registered.error()));
    }
    // The pair is a local about to be destroyed, so its client is moved out; without the explicit
    // move it would be copied.
    return std::move(registered->first);
}

WebSigninSources installed_web_signin_sources(std::shared_ptr<const SessionSources> sources) {
    // The protected host key of this installed copy, read without a prompt.
    auto host = std::make_shared<const HostCommandSources>(installed_host_command_sources(sources));
    // Bundled once and then copied into both signing closures below, since a reference to this
    // local would dangle after the return.
    signing_host::WebIntentSources signing{
        .ceremony = ceremony_sources(sources),
        .protected_signer =
            [host](const DesktopLinkedSession& session) {
                return signing_host::protected_signer(host->signer, session, false);
            },
        .trusted_actor_keys = host->trusted_actor_keys,
        .now = [] { return current_instant(); },
    };
    // Designated initializers must follow the order in which the struct declares its members, so a
    // new member goes in the same place in both.
    return {
        .exchange = installed_web_signin_exchange(sources),
        .client = [sources] { return client(*sources); },
        .registered_client = [sources] { return registered_client(*sources); },
        .linked_session = [sources] { return linked_session(*sources); },
        .software_signer =
            [sources] {
                return signing_host::DesktopLantroveSigner::load_or_create(sources->store());
            },
        .signer_reads = [host] { return command_signer_reads(*host); },
        .host_state =
            [host](const ActorBrokerClient& hub, const DesktopLinkedSession& session,
                   signing_host::ProtectedSignerReads* reads) -> SessionResult<NativeHostState> {
            // A null pointer means the caller has no reads to share, so the key is fetched
            // directly for this call alone.
            auto protected_key = reads != nullptr
                                     ? reads->read(session)
                                     : signing_host::protected_signer(host->signer, session, false);
            // Without the key there is nothing to match against the hub's record, so the hub is
            // not asked.
            if (!protected_key) {
                return std::unexpected(std::move(protected_key.error()));
            }
            return signing_host::host_activation_state(hub, protected_key->public_key(),
                                                       protected_key->key_ref());
        },
        // Enabling a device-native session's signer is its host activation,
        // kept apart from every other native ceremony by the same lock.
        .activate_native_host =
            [host](signing_host::ProtectedSignerReads* reads) -> SessionResult<void> {
            // The lock stays in this local until the closure returns, so it covers the whole
            // activation, including its failure path. If it cannot be taken, activation is never
            // started.
            auto lock = take_account_step_lock();
            if (!lock) {
                return std::unexpected(std::move(lock.error()));
            }
            auto activated = reads != nullptr ? activate_first_native_lantrove_host(*host, *reads)
                                              : activate_first_native_lantrove_host(*host);
            if (!activated) {
                return std::unexpected(std::move(activated.error()));
            }
            // Callers learn only that activation succeeded; the value it produced is dropped.
            return {};
        },
        .trusted_actor_keys = host->trusted_actor_keys,
        .sign_web_intent =
            [signing](const ActorBrokerClient& hub, const LantroveSigningIntent& intent) {
                return signing_host::sign_web_intent(hub, intent, signing);
            },
        .sign_request =
            [signing](const ActorBrokerClient& hub, const BrokerRequest& request) {
                return signing_host::sign_request(hub, request, signing);
            },
        .now = [] { return current_instant(); },
    };
}

} // namespace corvanthel::app
