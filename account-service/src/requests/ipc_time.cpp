/*
 * Checks the times carried in IPC messages against a clock value that the caller passes in. Text
 * that does not parse and times outside the window end in the same invalid-record error.
 */
#include "corvanthel/account_service/requests/ipc_time.hpp"

#include "corvanthel/account_service/values/service_values.hpp"

#include <chrono>
#include <optional>

namespace corvanthel::account_service {

namespace {

using namespace std::chrono_literals;

std::optional<rfc3339::Instant> bounded_instant(std::string_view text) {
    // The length is limited before parsing, so an overlong string is refused without being read.
    if (text.empty() || text.size() > 64) {
        return std::nullopt;
    }
    auto parsed = service_time(text);
    if (!parsed) {
        return std::nullopt;
    }
    return parsed->instant;
}

VaultError ipc_timestamp() {
    return VaultError::invalid_record("IPC timestamp");
}

} // namespace

rfc3339::Instant system_clock_now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::expected<void, VaultError> validate_ipc_now(std::string_view now, rfc3339::Instant clock) {
    auto instant = bounded_instant(now);
    // Both ends are included: with the clock at 12:00:00, times from 11:59:00 to 12:00:30 pass.
    if (!instant || *instant < clock - 60s || *instant > clock + 30s) {
        return std::unexpected(ipc_timestamp());
    }
    return {};
}

std::expected<void, VaultError> validate_ipc_delivery_window(const BootstrapDelivery& delivery,
                                                             rfc3339::Instant clock) {
    auto issued = bounded_instant(delivery.issued_at);
    auto expires = bounded_instant(delivery.expires_at);
    // An issue time may lead the clock by up to 30 seconds, but expiry gets no allowance: a
    // delivery that expires exactly at the clock is already refused.
    if (!issued || !expires || *issued > clock + 30s || !(*expires > clock)) {
        return std::unexpected(ipc_timestamp());
    }
    return {};
}

} // namespace corvanthel::account_service
