// What every web sign-in command reaches besides the shell's pending state:
// the actor hub, the linked session, the two signers and the installed trust.
// The installed form reads the session sources, the keychain and the protected
// host key of this installed copy; tests hand in their own.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "commands/shared/session_clients.hpp"
#include "commands/web_signin/native_web_signin_exchange.hpp"
#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/device_account_records/broker_queue.hpp"
#include "corvanthel/device_account_records/device_account.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/signing_host/lantrove_signer.hpp"
#include "corvanthel/signing_host/protected_key_witness.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"
#include "corvanthel/signing_intents/signing_result.hpp"

namespace corvanthel::app {

struct WebSigninSources {
    // The relying party's pending sign-in requests.
    WebSigninExchange exchange;
    // The actor hub client of the current linked session.
    std::function<SessionResult<ActorBrokerClient>()> client;
    // The hub client once this app instance is registered with it, and the
    // shared device account in step with the hub's record.
    std::function<SessionResult<std::pair<ActorBrokerClient, DeviceAccountSummary>>()>
        registered_client;
    std::function<SessionResult<DesktopLinkedSession>()> linked_session;
    std::function<SessionResult<signing_host::DesktopLantroveSigner>()> software_signer;
    // A command's own reads of the protected host key, handed to the two
    // members below so the command starts the helper for the key once; unset,
    // they get none and each reads the key itself.
    std::function<std::shared_ptr<signing_host::ProtectedSignerReads>()> signer_reads;
    // The hub's record of this installation as a protected host, checked as ours.
    std::function<SessionResult<NativeHostState>(
        const ActorBrokerClient&, const DesktopLinkedSession&, signing_host::ProtectedSignerReads*)>
        host_state;
    // The first native host activation, as its own command runs it.
    std::function<SessionResult<void>(signing_host::ProtectedSignerReads*)> activate_native_host;
    // The installed authority binding's actor keys.
    std::function<SessionResult<TrustedActorKeys>()> trusted_actor_keys;
    // An issued web sign-in intent signed with the protected host key, the user present.
    std::function<SessionResult<LantroveSigningResult>(const ActorBrokerClient&,
                                                       const LantroveSigningIntent&)>
        sign_web_intent;
    // A broker request's intent signed with the protected host key, the user present.
    std::function<SessionResult<LantroveSigningResult>(const ActorBrokerClient&,
                                                       const BrokerRequest&)>
        sign_request;
    std::function<rfc3339::Instant()> now;
};

// The sources a web sign-in command runs over: the same every time, or made
// for each command (the installed group's: one_command_sources under them).
class WebSigninCommandSources {
  public:
    // NOLINTNEXTLINE(google-explicit-constructor): the same sources every time
    WebSigninCommandSources(std::shared_ptr<const WebSigninSources> fixed)
        : make_([fixed = std::move(fixed)] { return fixed; }) {}
    explicit WebSigninCommandSources(std::function<std::shared_ptr<const WebSigninSources>()> make)
        : make_(std::move(make)) {}

    [[nodiscard]] std::shared_ptr<const WebSigninSources> operator()() const { return make_(); }

  private:
    std::function<std::shared_ptr<const WebSigninSources>()> make_;
};

// registered_client's hub client alone: the broker requests and home-native
// operations are this registered app instance's.
[[nodiscard]] SessionResult<ActorBrokerClient>
registered_hub_client(const WebSigninSources& sources);

[[nodiscard]] WebSigninSources
installed_web_signin_sources(std::shared_ptr<const SessionSources> sources);

} // namespace corvanthel::app
