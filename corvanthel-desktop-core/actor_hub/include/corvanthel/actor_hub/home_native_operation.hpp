// The hub's two exchanges for a home-native operation: the claim, which names
// the operation behind an activation's request ref, and the completion, which
// tells the hub the claimed operation was opened. A ref goes into a path only
// once it passed the home request ref rule.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/signing_intents/home_native_request.hpp"

namespace corvanthel {

inline constexpr std::string_view home_native_claim_contract =
    "corvanthel.lantrove.home-native-claim.v1";

// The broker queue path + "/" + ref + "/home-native-claim" or "/home-native-completion";
// InvalidBrokerActivation for a ref outside the home request ref rule.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
home_native_claim_path(std::string_view request_id);
[[nodiscard]] std::expected<std::string, DesktopCoreError>
home_native_completion_path(std::string_view request_id);

// The bodies sent: {"contract"} and {"contract","operation","outcome":"opened"}.
[[nodiscard]] json::Value home_native_claim_body();
[[nodiscard]] json::Value home_native_completion_body(HomeNativeLantroveOperation operation);

} // namespace corvanthel
