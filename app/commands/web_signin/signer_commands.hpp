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

#include "commands/web_signin/web_signin_answers.hpp"
#include "commands/web_signin/web_signin_sources.hpp"
#include "corvanthel/actor_hub/native_binding.hpp"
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
inline constexpr std::string_view activation_task_failed = "Protected activation task failed.";

// The software signer's binding request: the device label and the chain network
// from their variables, each as set (the empty text included) unless unset or
// not UTF-8, which gives its default.
[[nodiscard]] SessionResult<PublicKeyBindingRequest>
software_binding_request(const signing_host::DesktopLantroveSigner& signer,
                         std::string_view device_id);

[[nodiscard]] SessionResult<SignerStatus> lantrove_signer_status(const WebSigninSources& sources);
[[nodiscard]] SessionResult<SignerStatus> enable_lantrove_signer(const WebSigninSources& sources);

void bind_signer_commands(CommandBindings& bindings, WebSigninCommandSources sources);

} // namespace corvanthel::app
