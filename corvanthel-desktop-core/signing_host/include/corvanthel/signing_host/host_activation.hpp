// The pieces of the first native host activation that sit between the
// protected host key and the hub: the signer that brackets every approval
// with a ceremony check, the host's standing as this signer sees it, the
// chain network a key binding names, and the command's one success answer.
#pragma once

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/actor_hub/first_native_host.hpp"
#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/signing_host/ceremony.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel::signing_host {

inline constexpr std::string_view default_chain_network_id = "chain-testnet";
inline constexpr std::string_view chain_network_variable = "CORVANTHEL_DESKTOP_CHAIN_NETWORK_ID";
inline constexpr std::string_view chain_network_invalid =
    "CORVANTHEL_DESKTOP_CHAIN_NETWORK_ID must be an identifier.";

// Checks the ceremony before the prompt and again after it; a signature made
// while the ceremony changed is dropped. A failed check is InvalidStoredSession.
class GuardedActivationSigner final : public FirstNativeLantroveHostSigner {
  public:
    GuardedActivationSigner(const FirstNativeLantroveHostSigner& signer, const Ceremony& ceremony)
        : signer_(signer), ceremony_(ceremony) {}

    [[nodiscard]] std::string public_key() const override { return signer_.public_key(); }
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_after_explicit_user_presence(std::string_view proof) const override;

  private:
    const FirstNativeLantroveHostSigner& signer_;
    const Ceremony& ceremony_;
};

// The host names this key, is not revoked, and names this key reference when
// it names one; anything else is InvalidSigningIntent.
[[nodiscard]] std::expected<void, DesktopCoreError>
require_host_of_signer(const NativeHostState& host, std::string_view public_key,
                       std::string_view key_ref);

// The hub's host record, accepted only for this signer's key.
[[nodiscard]] std::expected<NativeHostState, std::string>
host_activation_state(const ActorBrokerClient& client, std::string_view public_key,
                      std::string_view key_ref);

// The chain network a binding names: the variable's value, which must be an
// identifier, or the default when it is not set.
[[nodiscard]] std::expected<std::string, std::string> binding_chain_network_id();

// {"state":"active","code":"protected_host_ready"}
[[nodiscard]] std::string write_activation_status();

} // namespace corvanthel::signing_host
