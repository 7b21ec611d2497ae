// Signing with the protected host key inside one signing ceremony: a web
// sign-in approval (the intent a web sign-in of the shared vidudovu lane
// addressed to this host's key), or the intent of a broker request an
// installed application queued (a runtime sign-in of the palavorin family).
// The hub must see this host as ready, and nothing may change while the user
// is asked for presence; a signature made while anything changed is dropped.
// Nothing is posted or stored: the caller hands the result on.
#pragma once

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/host_presence/protected_host_signer.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/signing_host/activation_ceremony.hpp"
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
inline constexpr std::string_view runtime_signer_mismatch =
    "This approval does not match the protected runtime signer.";
inline constexpr std::string_view protected_signing_refused =
    "Protected signing was cancelled, locked, or expired.";
inline constexpr std::string_view approval_host_changed =
    "Lantrove host state changed during approval.";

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

// Fetches the request's intent once the hub reports this host ready, and signs
// it bound to that request when it is a "runtime_signin" of the "palavorin"
// family. Whatever keeps the signer from signing (the user, the device, the
// intent's scope or validity) is the one protected_signing_refused text.
[[nodiscard]] std::expected<LantroveSigningResult, std::string>
sign_request(const ActorBrokerClient& client, const BrokerRequest& request,
             const WebIntentSources& sources);

} // namespace corvanthel::signing_host
