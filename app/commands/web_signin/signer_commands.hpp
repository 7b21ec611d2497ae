// The signer commands of web sign-in approval: which signer this installation
// signs with and whether the actor hub trusts it, and enabling the software
// signer by having the hub bind its key through a signing intent. A
// device-native session signs with the protected host key; any other session
// with the software key in the keychain.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "commands/session/session_clients.hpp"
#include "commands/web_signin/web_signin_answers.hpp"
#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/actor_hub/native_binding.hpp"
#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/device_account_records/device_account.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/signing_host/lantrove_signer.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

inline constexpr std::string_view binding_intent_mismatch =
    "actor binding intent does not match this Lantrove signer";
inline constexpr std::string_view binding_not_confirmed =
    "actor did not confirm the Lantrove signer binding";
inline constexpr std::string_view device_label_variable = "CORVANTHEL_DESKTOP_DEVICE_LABEL";
inline constexpr std::string_view default_device_label = "Corvanthel desktop";

// What the signer commands read. The installed form reads the session
// clients, the keychain and the installed trust; tests hand in their own.
struct SignerSources {
    std::function<SessionResult<std::pair<ActorBrokerClient, DeviceAccountSummary>>()>
        registered_client;
    std::function<SessionResult<DesktopLinkedSession>()> linked_session;
    std::function<std::expected<signing_host::DesktopLantroveSigner, std::string>()>
        software_signer;
    // The hub's record of this installation as a protected host, checked as ours.
    std::function<SessionResult<NativeHostState>(const ActorBrokerClient&,
                                                 const DesktopLinkedSession&)>
        host_state;
    // The first native host activation, as its own command runs it.
    std::function<SessionResult<void>()> activate_native_host;
    std::function<SessionResult<TrustedActorKeys>()> trusted_actor_keys;
};

[[nodiscard]] SignerSources installed_signer_sources(std::shared_ptr<const SessionSources> sources);

// The software signer's binding request: the device label from its variable
// (unset or not UTF-8: the default) and the chain network of every binding.
[[nodiscard]] SessionResult<PublicKeyBindingRequest>
software_binding_request(const signing_host::DesktopLantroveSigner& signer,
                         std::string_view device_id);

[[nodiscard]] SessionResult<SignerStatus> lantrove_signer_status(const SignerSources& sources);
[[nodiscard]] SessionResult<SignerStatus> enable_lantrove_signer(const SignerSources& sources);

void bind_signer_commands(CommandBindings& bindings, SignerSources sources);

} // namespace corvanthel::app
