/*
 * Signs two kinds of intent with the protected signer: a web sign-in handed in by the caller, and
 * a runtime sign-in fetched from the hub by the id in a broker request. Both paths capture a
 * ceremony, open the signer for its session, read the host state, check the intent, and only then
 * let the signer ask the user. Afterwards the ceremony and the host state are compared again, and
 * a change discards the finished signature.
 */
#include "corvanthel/signing_host/native_lantrove.hpp"

#include "corvanthel/signing_host/host_activation.hpp"

namespace corvanthel::signing_host {

namespace {

constexpr std::string_view web_signin_operation = "web_signin";
constexpr std::string_view web_signin_family = "vidudovu";
constexpr std::string_view web_signin_lane = "shared";
constexpr std::string_view host_ready = "ready";
constexpr std::string_view runtime_signin_operation = "runtime_signin";
constexpr std::string_view runtime_signin_family = "palavorin";

std::unexpected<std::string> fail(std::string_view message) {
    return std::unexpected(std::string(message));
}

} // namespace

// All conditions must hold together. A host in state binding_required fails here even when the
// intent fits, since only ready is accepted.
bool web_intent_matches_host(const LantroveSigningIntent& intent, const NativeHostState& host,
                             std::string_view key_ref) {
    return host.state == host_ready && intent.operation_kind == web_signin_operation &&
           intent.network_context.runtime_family_id == web_signin_family &&
           intent.network_context.runtime_network_lane_id == web_signin_lane &&
           intent.requested_key_ref == key_ref;
}

std::expected<LantroveSigningResult, std::string>
sign_web_intent(const ActorBrokerClient& client, const LantroveSigningIntent& intent,
                const WebIntentSources& sources) {
    auto ceremony = Ceremony::capture(sources.ceremony);
    if (!ceremony) {
        return fail(ceremony.error());
    }
    auto signer = sources.protected_signer(ceremony->session());
    if (!signer) {
        return fail(signer.error());
    }
    const std::string key_ref = signer->key_ref();
    // This state also serves as the baseline for the comparison after signing, so it has to be
    // read before the prompt.
    auto host = host_activation_state(client, signer->public_key(), key_ref);
    if (!host) {
        return fail(host.error());
    }
    // Everything that can be refused without the user is refused before the prompt.
    if (!web_intent_matches_host(intent, *host, key_ref)) {
        return fail(web_signin_mismatch);
    }
    // The signer and the hub were asked since the capture, so the session is tested once more
    // before the user is troubled.
    if (auto checked = ceremony->check(); !checked) {
        return fail(checked.error());
    }
    auto keys = sources.trusted_actor_keys();
    if (!keys) {
        return fail(keys.error());
    }
    // A web intent has no broker request behind it, hence the null pointer; sign_request passes
    // its request in the same place.
    auto result = signer->sign_intent(intent, client.context(), nullptr, *keys, sources.now());
    if (!result) {
        return fail(result.error().to_string());
    }
    // The user may have taken a while: the signature counts only if the
    // ceremony and the hub's view of this host are still those it was made for.
    if (auto checked = ceremony->check(); !checked) {
        return fail(checked.error());
    }
    auto fresh = client.native_host_state();
    if (!fresh) {
        return fail(fresh.error().to_string());
    }
    // The comparison is with the whole earlier state, not just its state word, so a host that is
    // still ready but differs otherwise is refused too.
    if (*fresh != *host) {
        return fail(web_signin_host_changed);
    }
    return std::move(*result);
}

std::expected<LantroveSigningResult, std::string> sign_request(const ActorBrokerClient& client,
                                                               const BrokerRequest& request,
                                                               const WebIntentSources& sources) {
    auto ceremony = Ceremony::capture(sources.ceremony);
    if (!ceremony) {
        return fail(ceremony.error());
    }
    auto signer = sources.protected_signer(ceremony->session());
    if (!signer) {
        return fail(signer.error());
    }
    auto host = host_activation_state(client, signer->public_key(), signer->key_ref());
    if (!host) {
        return fail(host.error());
    }
    // Checked before the intent is fetched, so a host that is not ready costs no further call to
    // the hub.
    if (host->state != host_ready) {
        return fail(protected_signer_not_ready);
    }
    auto intent = client.signing_intent(request.intent_id);
    if (!intent) {
        return fail(intent.error().to_string());
    }
    // The key reference is the signer's own check, against its key scope.
    if (intent->operation_kind != runtime_signin_operation ||
        intent->network_context.runtime_family_id != runtime_signin_family) {
        return fail(runtime_signer_mismatch);
    }
    if (auto checked = ceremony->check(); !checked) {
        return fail(checked.error());
    }
    auto keys = sources.trusted_actor_keys();
    if (!keys) {
        return fail(keys.error());
    }
    auto result = signer->sign_intent(*intent, client.context(), &request, *keys, sources.now());
    if (!result) {
        // The signer's own error is replaced by one fixed message here, while sign_web_intent
        // passes its text on.
        return fail(protected_signing_refused);
    }
    if (auto checked = ceremony->check(); !checked) {
        return fail(checked.error());
    }
    auto fresh = client.native_host_state();
    if (!fresh) {
        return fail(fresh.error().to_string());
    }
    if (*fresh != *host) {
        return fail(approval_host_changed);
    }
    // Reading the host state takes time as well, so the session has to hold after that read too,
    // not just before it.
    if (auto checked = ceremony->check(); !checked) {
        return fail(checked.error());
    }
    return std::move(*result);
}

} // namespace corvanthel::signing_host
