// The freshness checks of request times against the service clock: a
// request's `now` must lie from 60 seconds before to 30 seconds after the
// clock (both ends included); a recorded delivery must be issued no later than
// 30 seconds ahead and not yet expired.
#pragma once

#include "corvanthel/account_service/bootstrap/bootstrap_records.hpp"
#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

#include <expected>
#include <functional>
#include <string_view>

namespace corvanthel::account_service {

// The service's clock, replaceable in tests.
using ServiceClock = std::function<rfc3339::Instant()>;
[[nodiscard]] rfc3339::Instant system_clock_now();

// InvalidRecord "IPC timestamp" on failure.
[[nodiscard]] std::expected<void, VaultError> validate_ipc_now(std::string_view now,
                                                               rfc3339::Instant clock);
[[nodiscard]] std::expected<void, VaultError>
validate_ipc_delivery_window(const BootstrapDelivery& delivery, rfc3339::Instant clock);

} // namespace corvanthel::account_service
