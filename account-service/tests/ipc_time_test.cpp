/*
 * Checks the time limits on IPC requests against a fixed clock, so the results do not depend on
 * when the tests run. One table covers the caller's claimed current time, the other the issue and
 * expiry times of a delivery. Both limits are probed on either side of their edges.
 */
#include "corvanthel/account_service/requests/ipc_time.hpp"

#include <gtest/gtest.h>

namespace corvanthel::account_service {
namespace {

// Dereferences the parse result unchecked, so pass only valid timestamps.
rfc3339::Instant time_at(std::string_view text) {
    return rfc3339::parse(text)->instant;
}

TEST(IpcTime, NowWindow) {
    const auto clock = time_at("2030-01-01T00:01:00Z");
    struct Case {
        std::string now;
        bool ok;
    };
    // Both edges are inclusive: 60 s behind and 30 s ahead pass. The +02:00 case is 00:01:10Z, 10
    // s ahead. Differences of 2^64 ns would wrap to zero in 64-bit arithmetic and wrongly pass.
    const std::vector<Case> cases = {
        {"2030-01-01T00:01:00Z", true},
        {"2030-01-01T00:00:00Z", true},            // 60 s behind
        {"2030-01-01T00:01:30Z", true},            // 30 s ahead
        {"2029-12-31T23:59:59Z", false},           // 61 s behind
        {"2030-01-01T00:01:31Z", false},           // 31 s ahead
        {"2030-01-01T00:01:30.000000001Z", false}, // a nanosecond over
        {"2030-01-01T02:01:10+02:00", true},       // offset applied
        {"2614-07-22T23:35:33.709551616Z", false}, // 2^64 ns ahead
        {"1445-06-13T00:26:26.290448384Z", false}, // 2^64 ns behind
        {"2030-01-01T00:01:00.0000000000000000000000000000000000000000000Z", true},   // 64 bytes
        {"2030-01-01T00:01:00.00000000000000000000000000000000000000000000Z", false}, // 65 bytes
        {"", false},
        {"yesterday", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        auto result = validate_ipc_now(c.now, clock);
        EXPECT_EQ(result.has_value(), c.ok);
        // Range errors and unparsable text must give the same message.
        if (!result) {
            EXPECT_EQ(result.error().message(),
                      "invalid public Device Account Vault record: IPC timestamp");
        }
    }
}

TEST(IpcTime, DeliveryWindow) {
    const auto clock = time_at("2030-01-01T00:00:00Z");
    struct Case {
        std::string issued, expires;
        bool ok;
    };
    // Each time is compared with the clock alone: issued at +20 s is within the 30 s allowance and
    // expiry at +10 s is still ahead, so that pair passes.
    const std::vector<Case> cases = {
        {"2029-01-01T00:00:00Z", "2030-01-02T00:00:00Z", true},  // issued a year ago
        {"2030-01-01T00:00:30Z", "2030-01-01T00:05:00Z", true},  // 30 s ahead
        {"2030-01-01T00:00:31Z", "2030-01-01T00:05:00Z", false}, // 31 s ahead
        {"2029-12-31T23:59:00Z", "2030-01-01T00:00:00Z", false}, // expires now
        {"2030-01-01T00:00:20Z", "2030-01-01T00:00:10Z", true},  // order not compared
        {"", "2030-01-01T00:05:00Z", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.issued + " " + c.expires);
        BootstrapDelivery delivery;
        delivery.issued_at = c.issued;
        delivery.expires_at = c.expires;
        EXPECT_EQ(validate_ipc_delivery_window(delivery, clock).has_value(), c.ok);
    }
}

} // namespace
} // namespace corvanthel::account_service
