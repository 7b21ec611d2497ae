// RFC 3339 date-times: the one strict reader that every module uses for time
// texts, giving the instant and the offset the text carried. The text is never
// normalised; callers keep the text they were given.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel::rfc3339 {

// A 64-bit nanosecond count only spans the years 1678 to 2262, yet texts may
// carry any year 0000-9999 and are compared to the nanosecond; 128 bits keep
// every such instant, and every difference of two, exact.
using Nanoseconds = std::chrono::duration<__int128, std::nano>;
using Instant = std::chrono::sys_time<Nanoseconds>;

struct DateTime {
    Instant instant;                // the UTC instant
    std::chrono::minutes offset{0}; // the offset from UTC the text carried
    bool operator==(const DateTime&) const = default;
};

// Accepts exactly "YYYY-MM-DD" (a real calendar date), one of "T", "t" or a
// space, "hh:mm:ss" (hour 00-23, minute 00-59, second 00-60), an optional "."
// with one or more digits (digits past the ninth are ignored), and "Z", "z" or
// a sign ("+" or "-") with "hh:mm" up to 23:59, then nothing more (strict). A
// leap second ":60" is read as the first instant of the following minute plus
// the fraction. No length bound: callers apply their own.
[[nodiscard]] std::optional<DateTime> parse(std::string_view text);

// Whether parse accepts `text`, without working out the instant.
[[nodiscard]] bool valid(std::string_view text);

// parse without its shortcut for the common shape: the same answer, slower.
// Kept callable so the two can be compared.
[[nodiscard]] std::optional<DateTime> parse_general(std::string_view text);

// "YYYY-MM-DDThh:mm:ssZ", or with as many fraction digits as `precision` gives
// (0 to 9, trailing digits kept).
[[nodiscard]] std::string format_utc(Instant instant, int precision = 0);

// How far ahead a hub's or service's challenge may expire.
inline constexpr std::chrono::seconds challenge_expiry_window{125};

// Whether `expires` is later than `now` and at most `window` after it.
[[nodiscard]] constexpr bool expires_within(Instant expires, Instant now,
                                            std::chrono::seconds window = challenge_expiry_window) {
    return now < expires && expires - now <= window;
}

} // namespace corvanthel::rfc3339
