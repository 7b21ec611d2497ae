/*
 * Checks the sentence that refuses replica commands while the journal's last write lies ahead of
 * the clock. The function takes that write's time and the present time, both in milliseconds, and
 * reads the zone from TZ, so each case sets the zone before building the text.
 */
#include "commands/shared/replica_clock.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/foundation/rfc3339.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::app {
namespace {

// Milliseconds since the epoch, floored. The text must parse, as the result is dereferenced
// unchecked.
std::int64_t clock_millis(std::string_view text) {
    return std::chrono::floor<std::chrono::milliseconds>(rfc3339::parse(text)->instant)
        .time_since_epoch()
        .count();
}

// The time a journal's refusal clears reads as the page gives every time:
// this computer's zone, a 24-hour clock, the zone named; in UTC exactly as
// the page's own format reads it.
TEST(ReplicaJournalAheadRefusal, SaysWhenItClearsInThisComputersTime) {
    struct Case {
        std::string zone;
        std::string stamp;
        std::string said;
    };
    // A part of a second rounds up: 08:59:59.001 is given as 09:00:00, since at 08:59:59 the clock
    // would still be behind. In POSIX form the sign counts westward, so XST-2 is two hours ahead
    // of UTC and 23:30 becomes 01:30 the next day.
    const std::vector<Case> cases{
        {"UTC", "2027-03-01T09:00:00Z", "Mar 1, 2027, 09:00:00 UTC"},
        {"UTC", "2027-03-01T08:59:59.001Z", "Mar 1, 2027, 09:00:00 UTC"},
        {"UTC", "2026-12-28T23:05:07Z", "Dec 28, 2026, 23:05:07 UTC"},
        {"XST-2", "2027-03-01T09:00:00Z", "Mar 1, 2027, 11:00:00 XST"},
        {"XST-2", "2027-03-01T23:30:00Z", "Mar 2, 2027, 01:30:00 XST"},
        {"Europe/Berlin", "2027-03-01T09:00:00Z", "Mar 1, 2027, 10:00:00 CET"},
        {"Europe/Berlin", "2027-07-01T09:00:00Z", "Jul 1, 2027, 11:00:00 CEST"},
    };
    const bool zone_files = std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone + " " + c.stamp);
        // A zone named by region needs the system's zone files; XST-2 carries its own rule and
        // runs without them.
        if (c.zone.find('/') != std::string::npos && !zone_files) {
            continue;
        }
        corvanthel::testing::EnvGuard env;
        env.set("TZ", c.zone);
        const std::int64_t stamp = clock_millis(c.stamp);
        const std::string said = replica_journal_ahead_refusal(stamp, stamp - 120'000);
        EXPECT_NE(said.find("clock reads " + c.said + " (in 2 minutes)"), std::string::npos)
            << said;
    }

    corvanthel::testing::EnvGuard env;
    env.set("TZ", "UTC");
    const std::int64_t stamp = clock_millis("2027-03-01T09:00:00Z");
    // The gap of 65,500 ms is 65.5 seconds, rounded up to 66 and said as 1 minute 6 seconds in
    // both places.
    EXPECT_EQ(replica_journal_ahead_refusal(stamp, stamp - 65'500),
              "This computer's replica journal was last written 1 minute 6 seconds later than "
              "its clock reads now: the clock was set back, or set right after running ahead. "
              "Every replica command is refused until this computer's clock reads Mar 1, 2027, "
              "09:00:00 UTC (in 1 minute 6 seconds), and works again then by itself; nothing "
              "needs repairing. Keep this computer's clock right (turn on automatic date and "
              "time).");
}

} // namespace
} // namespace corvanthel::app
