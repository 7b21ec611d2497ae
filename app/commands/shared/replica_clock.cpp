#include "commands/shared/replica_clock.hpp"

#include <time.h>

namespace corvanthel::app {

namespace {

constexpr std::string_view file_ahead_lead = "This pairing file was made ";
constexpr std::string_view journal_ahead_lead = "This computer's replica journal was last written ";

std::string counted(std::int64_t count, std::string_view unit) {
    return std::to_string(count) + " " + std::string(unit) + (count == 1 ? "" : "s");
}

// "1 minute 5 seconds": the two largest units, seconds at the finest.
std::string duration_text(std::int64_t seconds) {
    struct Unit {
        std::string_view name;
        std::int64_t seconds;
    };
    constexpr Unit units[] = {{"day", 86'400}, {"hour", 3'600}, {"minute", 60}, {"second", 1}};
    for (std::size_t i = 0; i + 1 < std::size(units); ++i) {
        if (seconds >= units[i].seconds) {
            const std::int64_t rest = (seconds % units[i].seconds) / units[i + 1].seconds;
            std::string text = counted(seconds / units[i].seconds, units[i].name);
            return rest == 0 ? text : text + " " + counted(rest, units[i + 1].name);
        }
    }
    return counted(seconds, "second");
}

std::string two_digits(int value) {
    return (value < 10 ? "0" : "") + std::to_string(value);
}

// An instant as the page gives every time: this computer's zone, on a 24-hour
// clock, with the zone named ("Mar 1, 2027, 09:00:00 UTC").
std::string local_instant_text(std::int64_t unix_seconds) {
    constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The zone as the process sees it now, not as it was first read.
    ::tzset();
    const time_t at = unix_seconds;
    struct tm local{};
    std::string zone = "UTC";
    if (::localtime_r(&at, &local) != nullptr && local.tm_zone != nullptr) {
        zone = local.tm_zone;
    } else {
        // A zone that cannot be read: the time in UTC, named so.
        ::gmtime_r(&at, &local);
    }
    return std::string(months[local.tm_mon]) + " " + std::to_string(local.tm_mday) + ", " +
           std::to_string(static_cast<std::int64_t>(local.tm_year) + 1900) + ", " +
           two_digits(local.tm_hour) + ":" + two_digits(local.tm_min) + ":" +
           two_digits(local.tm_sec) + " " + zone;
}

} // namespace

std::string replica_file_ahead_refusal(std::int64_t made_at, std::int64_t now) {
    return std::string(file_ahead_lead) + duration_text(made_at - now) +
           " later than this computer's clock reads, so the two computers' clocks disagree "
           "and it cannot be taken. Set the clocks of both computers right (turn on automatic "
           "date and time on each), then start the pairing again.";
}

std::string replica_journal_ahead_refusal(std::int64_t stamped_at, std::int64_t now_ms) {
    // Whole seconds, rounded up: the refusal has cleared at the time said.
    const std::int64_t ahead = (stamped_at - now_ms + 999) / 1000;
    const std::int64_t clears = (stamped_at + 999) / 1000;
    return std::string(journal_ahead_lead) + duration_text(ahead) +
           " later than its clock reads now: the clock was set back, or set right after "
           "running ahead. Every replica command is refused until this computer's clock reads " +
           local_instant_text(clears) + " (in " + duration_text(ahead) +
           "), and works again then by itself; nothing needs repairing. Keep this computer's "
           "clock right (turn on automatic date and time).";
}

bool replica_clock_refusal_said(std::string_view failure) {
    return failure.starts_with(file_ahead_lead) || failure.starts_with(journal_ahead_lead);
}

} // namespace corvanthel::app
