// What the actor hub client needs to authorise one request: a proof bound to
// the request's method, path and exact body bytes, sent unchanged in the proof
// header. Implementations may be shared between threads.
#pragma once

#include "corvanthel/actor_hub/first_native_host.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvanthel {

inline constexpr std::string_view gateway_proof_header = "x-corvanthel-vidudovu-lantrove-proof";

class DesktopLantroveGatewayProofProvider {
  public:
    virtual ~DesktopLantroveGatewayProofProvider() = default;

    // `path` is exactly what is resolved against the hub's base URL, query included;
    // `body` the exact bytes sent (empty without a body).
    [[nodiscard]] virtual std::expected<std::string, DesktopCoreError>
    proof_header(std::string_view method, std::string_view path, std::string_view body) const = 0;

    // The challenge request of a first native host activation with the proof
    // authorising it, backed by the user's presence. A provider that cannot
    // obtain presence refuses the activation.
    [[nodiscard]] virtual std::expected<FirstNativeLantroveHostChallengeAuthorization,
                                        DesktopCoreError>
    first_native_lantrove_host_challenge_authorization(std::string_view actor_realm,
                                                       const ActorAppContext& context,
                                                       const FirstNativeLantroveHostKey& host_key,
                                                       rfc3339::Instant now) const {
        (void)actor_realm, (void)context, (void)host_key, (void)now;
        return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidHostActivation));
    }
};

} // namespace corvanthel
