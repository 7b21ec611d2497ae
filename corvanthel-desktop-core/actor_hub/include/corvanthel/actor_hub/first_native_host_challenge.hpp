// What the one hub request that needs more than a proof carries: the first
// native host challenge request, bound to a user-presence assertion that the
// account service gives for the host key, and the presence request that asks
// for that assertion.
#pragma once

#include "corvanthel/account_service_wire/wire_records.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"

#include <expected>
#include <string>

namespace corvanthel {

inline constexpr std::string_view first_native_host_challenge_request_contract =
    "corvanthel.lantrove.first-native-host-challenge-request.v1";
inline constexpr std::string_view first_native_host_challenge_path =
    "/actor/desktop/lantrove/first-native-host/challenges";

// Members in record order.
[[nodiscard]] json::OrderedValue write_host_key(const FirstNativeLantroveHostKey& key);
[[nodiscard]] json::OrderedValue
write_presence_request(const FirstNativeLantroveHostPresenceRequest& request);

// Gives the user-presence assertion (a JSON object) for a presence request, or
// the reason there is none. Calls block until the user has answered.
class FirstNativeLantroveHostPresenceAssertionProvider {
  public:
    virtual ~FirstNativeLantroveHostPresenceAssertionProvider() = default;
    [[nodiscard]] virtual std::expected<json::Value, DesktopCoreError>
    assertion(const FirstNativeLantroveHostPresenceRequest& request) const = 0;
};

// The challenge request exactly as its proof covers it, and that proof.
struct FirstNativeLantroveHostChallengeAuthorization {
    std::string request_body;
    std::string proof_header;
};

} // namespace corvanthel
