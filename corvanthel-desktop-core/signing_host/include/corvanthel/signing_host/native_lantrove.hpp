// Signing a web sign-in approval with the protected host key. Inside one
// signing ceremony the intent must be a web sign-in of the shared vidudovu
// lane addressed to this host's key, the hub must see this host as ready, and
// nothing may change while the user is asked for presence; a signature made
// while anything changed is dropped. Nothing is fetched, posted or stored:
// the caller hands the intent in and posts the result.
#pragma once

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/host_presence/protected_host_signer.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/signing_host/ceremony.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"
#include "corvanthel/signing_intents/signing_result.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace corvanthel::signing_host {

inline constexpr std::string_view web_signin_mismatch =
    "This web sign-in does not match the protected Lantrove host.";
inline constexpr std::string_view web_signin_host_changed =
    "Lantrove host state changed during web sign-in approval.";

// What web intent signing reads besides the hub client and the intent.
struct WebIntentSources {
    CeremonySources ceremony;
    // The protected host signer of the session; the key must already exist.
    std::function<std::expected<ProtectedFirstNativeLantroveHostSigner, std::string>(
        const DesktopLinkedSession&)>
        protected_signer;
    std::function<std::expected<TrustedActorKeys, std::string>()> trusted_actor_keys;
    std::function<rfc3339::Instant()> now;
};

// The intent and the hub's view of this host fit a web sign-in approval by
// this host: a ready host, a "web_signin" intent of the "vidudovu" family's
// "shared" lane, addressed to `key_ref`. Compared byte for byte.
[[nodiscard]] bool web_intent_matches_host(const LantroveSigningIntent& intent,
                                           const NativeHostState& host, std::string_view key_ref);

// The signed result, or the message of the first step that failed.
[[nodiscard]] std::expected<LantroveSigningResult, std::string>
sign_web_intent(const ActorBrokerClient& client, const LantroveSigningIntent& intent,
                const WebIntentSources& sources);

} // namespace corvanthel::signing_host
