/*
 * Ties a signing host to the key that signs for it. One part wraps a signer so that the ceremony
 * is tested on both sides of the user prompt; another reads the hub's host record and accepts it
 * only for the given public key and key reference. The chain network id for a binding comes from
 * the environment, with a built-in default.
 */
#include "corvanthel/signing_host/host_activation.hpp"

#include "corvanthel/foundation/validators.hpp"

#include <cstdlib>

namespace corvanthel::signing_host {
namespace {

using Kind = DesktopCoreError::Kind;

} // namespace

std::expected<std::vector<std::uint8_t>, DesktopCoreError>
GuardedActivationSigner::sign_after_explicit_user_presence(std::string_view proof) const {
    if (!ceremony_.check()) {
        return std::unexpected(DesktopCoreError(Kind::InvalidStoredSession));
    }
    auto signature = signer_.sign_after_explicit_user_presence(proof);
    if (!signature) {
        return signature;
    }
    // The prompt can stay open for a long time, so a signature made under a ceremony that no
    // longer holds is dropped here.
    if (!ceremony_.check()) {
        return std::unexpected(DesktopCoreError(Kind::InvalidStoredSession));
    }
    return signature;
}

std::expected<void, DesktopCoreError> require_host_of_signer(const NativeHostState& host,
                                                             std::string_view public_key,
                                                             std::string_view key_ref) {
    // A record that has no key reference yet passes on its public key alone; once it has one, it
    // must equal the signer's.
    if (host.public_key != public_key || host.state == "revoked" ||
        (host.key_ref && *host.key_ref != key_ref)) {
        return std::unexpected(DesktopCoreError(Kind::InvalidSigningIntent));
    }
    return {};
}

std::expected<NativeHostState, std::string> host_activation_state(const ActorBrokerClient& client,
                                                                  std::string_view public_key,
                                                                  std::string_view key_ref) {
    auto host = client.native_host_state();
    if (!host) {
        return std::unexpected(host.error().to_string());
    }
    if (auto mine = require_host_of_signer(*host, public_key, key_ref); !mine) {
        return std::unexpected(mine.error().to_string());
    }
    return std::move(*host);
}

std::expected<std::string, std::string> binding_chain_network_id() {
    const char* value = std::getenv(std::string(chain_network_variable).c_str());
    // Only an unset variable gives the default. A value that is set but is no identifier is an
    // error and does not fall back.
    if (value == nullptr) {
        return std::string(default_chain_network_id);
    }
    // Signed into the binding as given, so only an identifier is taken.
    if (!is_identifier(value)) {
        return std::unexpected(std::string(chain_network_invalid));
    }
    return std::string(value);
}

std::string write_activation_status() {
    return R"({"state":"active","code":"protected_host_ready"})";
}

} // namespace corvanthel::signing_host
