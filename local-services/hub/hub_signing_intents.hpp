// The actor hub's signing intents, served on the local fake hub: it issues
// intents attested by its own Ed25519 actor key (public-key bindings for the
// binding request it is sent, web sign-ins with their scope, or any intent a
// test hands it), answers reads of them, and consumes one only for an approved
// result whose P-256 signature verifies over the intent's signing text. A
// consumed web sign-in is answered with an approval the hub signs; a consumed
// key binding makes its key an active signer in the trusted-devices list. Tests
// script reads, consumptions and answers, and read back what the hub saw.
#pragma once

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_state.hpp"
#include "remote_services.hpp"

namespace corvanthel::testing {

inline constexpr std::string_view hub_actor_key_id = "hub-actor-key-1";
inline constexpr std::string_view hub_actor_id = "actor-hub-local";

class HubSigningIntents {
  public:
    HubSigningIntents(LocalRemoteServices& services, ActorAppContext context);
    // Serves whichever app instance the request's proof names, as the lookup
    // knows it, as the hub `actor_hub_id` (the actor realm an installation's
    // host key is scoped to) attesting under `actor_key_id`; each principal has
    // its own trusted devices.
    HubSigningIntents(LocalRemoteServices& services, AppContextLookup contexts,
                      std::string actor_hub_id, std::string actor_key_id);
    ~HubSigningIntents();
    HubSigningIntents(const HubSigningIntents&) = delete;
    HubSigningIntents& operator=(const HubSigningIntents&) = delete;

    // The keys a client trusts for this hub's attestations.
    [[nodiscard]] TrustedActorKeys trusted_keys() const;
    [[nodiscard]] const crypto::Ed25519KeyPair& actor_key() const;
    // A fresh intent for the context: pending, created now, four minutes to live.
    [[nodiscard]] LantroveSigningIntent
    fresh_intent(std::string operation_kind, std::string key_ref, std::string payload_digest) const;
    // Signs the intent's signing text with the actor key.
    void attest(LantroveSigningIntent& intent) const;
    // Serves the intent (attested as given) for reading and consumption.
    void issue(const LantroveSigningIntent& intent);
    // Issues an attested "runtime_signin" intent of the "palavorin" family to
    // the app instance, for the key.
    LantroveSigningIntent issue_runtime_signin(const ActorAppContext& for_context,
                                               std::string key_ref);
    // The intent as the hub holds it now (consumed once consumed).
    [[nodiscard]] std::optional<LantroveSigningIntent> intent(const std::string& intent_id) const;
    // The key the app instance signs with: its ready host's, as web sign-in
    // intents name it, else that of the software signer it bound last.
    [[nodiscard]] std::optional<std::string> signing_key_ref(const ActorAppContext& context) const;
    // Issues and serves a protected profile enrollment intent for the app instance:
    // no state yet, the consent's SHA-256 as its payload hash, attested. Its
    // consumption takes the controller's signed result (a DER signature of the
    // consent text by the binding's key) once, answers a repeat of that same
    // result with the first approval, and any other later result with 409.
    [[nodiscard]] LantroveSigningIntent
    issue_protected_enrollment(const ActorAppContext& context, std::string key_ref,
                               ProtectedProfileEnrollmentIntentBinding binding);
    // The same, issued to that app instance.
    void issue_to(const LantroveSigningIntent& intent, const ActorAppContext& context);

    // --- scripting ---------------------------------------------------------------------
    // Reads of that intent are answered with the status (and no intent).
    void answer_reads(const std::string& intent_id, int status);
    // Rewrites the intent served by later reads.
    void edit_intent(const std::string& intent_id,
                     std::function<void(LantroveSigningIntent&)> edit);
    // The next `count` consumptions are answered 503 without being judged.
    void fail_next_consumes(int count);
    // The same with another status.
    void refuse_next_consumes(int count, int status);
    // Rewrites consumption answers (the whole JSON object) before they are sent.
    void edit_consumed(std::function<void(json::Value&)> edit);
    // The device the hub names as trusted when it consumes (default "device-local-1").
    void set_trusted_device(std::string device_id);
    // The device each linked app instance's session names, which the hub then
    // trusts for it (while no device was set by hand).
    void set_session_devices(SessionDevices devices);
    // Told of each intent the hub consumed, as it stands after the consumption.
    void on_consumed(std::function<void(const LantroveSigningIntent&)> consumed);
    // The same, with the app instance the intent was issued to.
    void on_consumed_for(
        std::function<void(const ActorAppContext&, const LantroveSigningIntent&)> consumed);
    // The actor key's signature over the text, "Ed25519:<key id>:<base64>", as
    // the hub signs its account records.
    [[nodiscard]] std::string actor_signature(std::string_view text) const;
    // The web sign-in scope issued with the next web sign-in intents; by
    // default each takes its scope from the body it was sent.
    void set_web_signin_scope(json::Value scope);
    // Rewrites the next web sign-in intents before they are attested.
    void edit_web_signin_intents(std::function<void(LantroveSigningIntent&)> edit);
    // The key a web sign-in intent asks for, that of the app instance's ready
    // host; none refuses the issue. By default "host-key-1".
    void set_web_signin_host_key(
        std::function<std::optional<std::string>(const ActorAppContext&)> key_ref);
    // Whether the hub gave this approval (its members without the signature)
    // when it consumed a web sign-in intent.
    [[nodiscard]] bool gave_web_signin_approval(const json::Value& approval) const;

    [[nodiscard]] std::vector<std::string> binding_bodies() const;
    [[nodiscard]] std::vector<std::string> consume_bodies() const;
    [[nodiscard]] std::size_t reads() const;
    [[nodiscard]] std::size_t consumed() const;

  private:
    void install();
    void issue_for(const LantroveSigningIntent& intent, const ActorAppContext& context);
    void route_trusted_devices(const std::string& principal_id);
    struct State;
    LocalRemoteServices& services_;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
