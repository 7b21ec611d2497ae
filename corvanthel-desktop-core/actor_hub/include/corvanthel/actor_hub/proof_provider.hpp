// What the actor hub client needs to authorise one request: a proof bound to
// the request's method, path and exact body bytes, sent unchanged in the proof
// header. Implementations may be shared between threads.
#pragma once

#include "corvanthel/foundation/error.hpp"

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
};

} // namespace corvanthel
