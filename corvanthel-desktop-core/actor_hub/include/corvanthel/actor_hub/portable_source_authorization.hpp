// The source device's one request to the hub in a key transfer: the per-transfer
// signer's proof of possession for one invitation goes out, and the hub's source
// authorization comes back, admitted only when it was issued for this very request and
// this installation, names the two expected roles and lies in a short window. The
// actor signature itself is verified at sealing, with the installed actor keys.
#pragma once

#include <expected>
#include <string_view>

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/key_replication/source_authorization.hpp"

namespace corvanthel {

inline constexpr std::string_view portable_source_authorizations_path =
    "/actor/desktop/lantrove/portable-source-authorizations";

// The request as the hub receives it: members sorted by name at every level.
[[nodiscard]] json::Value portable_source_authorization_body(
    const key_replication::PortableSourceAuthorizationRequest& request);

// The reply held against the request and the client's own identity at `now`.
[[nodiscard]] std::expected<void, DesktopCoreError> check_portable_source_authorization(
    const ActorAppContext& context,
    const key_replication::PortableSourceAuthorizationRequest& request,
    const key_replication::PortableSourceAuthorization& answer, rfc3339::Instant now);

// The exchange; the reply is judged against the clock when it arrives.
[[nodiscard]] std::expected<key_replication::PortableSourceAuthorization, DesktopCoreError>
authorize_portable_key_source(const ActorBrokerClient& client,
                              const key_replication::PortableSourceAuthorizationRequest& request);

} // namespace corvanthel
