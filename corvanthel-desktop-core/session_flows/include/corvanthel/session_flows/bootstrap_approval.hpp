// The approval, on this computer, of another app instance's bootstrap request:
// the hub records the request, approves it, and its grant becomes the delivery
// the account service carries to that app instance. Every request goes through
// the client's checked, proven `send`; nothing is stored here.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "corvanthel/account_service_wire/wire_records.hpp"
#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/error.hpp"

namespace corvanthel {

inline constexpr std::string_view device_account_bootstrap_requests_path =
    "/actor/desktop/device-account/bootstrap-requests";

// "abr_desktop_" + 36 hex digits, the same for every approval of one local request.
[[nodiscard]] std::string hub_bootstrap_request_id(std::string_view local_request_id);

// Every mismatch between the local request, the context and the hub's
// answers is InvalidAlignmentBootstrap.
[[nodiscard]] std::expected<AccountBootstrapDelivery, DesktopCoreError>
approve_device_account_bootstrap(const ActorBrokerClient& client,
                                 const LocalBootstrapRequest& request);

} // namespace corvanthel
