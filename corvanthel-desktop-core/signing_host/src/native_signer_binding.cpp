/*
 * Binds the protected signer's key to a host in one fixed order: the hub issues an intent, the
 * user approves it, and the hub consumes the signature. The ceremony is checked before the prompt,
 * after it, and again after the host is reread, so a changed session or host stops the work before
 * anything is consumed.
 */
#include "corvanthel/signing_host/native_signer_binding.hpp"

#include "corvanthel/actor_hub/native_binding.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/signing_host/host_activation.hpp"

namespace corvanthel::signing_host {

std::expected<NativeHostState, std::string>
bind_native_signer(const ActorBrokerClient& client, const NativeHostState& host,
                   const ProtectedFirstNativeLantroveHostSigner& signer, const Ceremony& ceremony,
                   const TrustedKeysSource& trusted_keys, const CredentialStore& store) {
    const std::string key_ref = signer.key_ref();
    auto request = host_key_binding_request(host, key_ref, signer.public_key());
    auto network = binding_chain_network_id();
    if (!network) {
        return std::unexpected(std::move(network.error()));
    }
    // Set before the request is sent, because the network id becomes part of what the user signs.
    request.chain_network_id = std::move(*network);
    auto intent = client.issue_public_key_binding(request);
    if (!intent) {
        return std::unexpected(intent.error().to_string());
    }
    // The hub's answer is held against the host and key reference before the user is asked to
    // approve it.
    if (auto bound = host.validate_binding_intent(*intent, key_ref); !bound) {
        return std::unexpected(bound.error().to_string());
    }
    if (auto checked = ceremony.check(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto keys = trusted_keys();
    if (!keys) {
        return std::unexpected(std::move(keys.error()));
    }
    auto result = signer.sign_intent(*intent, client.context(), nullptr, *keys, current_instant());
    if (!result) {
        return std::unexpected(std::string(binding_signature_failed));
    }
    if (auto checked = ceremony.check(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto current = client.native_host_state();
    if (!current) {
        return std::unexpected(current.error().to_string());
    }
    if (*current != host) {
        return std::unexpected(std::string(host_changed_during_approval));
    }
    if (auto checked = ceremony.check(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // The first set of keys was read before the prompt and may be out of date, so consumption uses
    // a newly read set.
    keys = trusted_keys();
    if (!keys) {
        return std::unexpected(std::move(keys.error()));
    }
    auto consumed = client.consume_native_binding(host, *intent, *result, *keys, store);
    if (!consumed) {
        return std::unexpected(consumed.error().to_string());
    }
    if (consumed->state != "consumed" || consumed->trusted_device_id != host.device_id) {
        return std::unexpected(std::string(binding_not_confirmed));
    }
    // The host passed in still describes the time before the binding, so the caller gets a new
    // read.
    auto bound = client.native_host_state();
    if (!bound) {
        return std::unexpected(bound.error().to_string());
    }
    return std::move(*bound);
}

} // namespace corvanthel::signing_host
