/*
 * Reads RFC 3339 timestamps into a UTC instant plus the offset that was written, and prints
 * instants back as UTC text. Parsing tries a fast reader that looks at fixed positions, and
 * whatever it declines goes to a cursor-based reader that gives the final verdict. Both fill the
 * same set of fields, which one function turns into an instant, so a change to what one reader
 * accepts or computes has to be matched in the other. Validation runs the same two readers but
 * skips the conversion.
 */
#include "corvanthel/foundation/rfc3339.hpp"

#include <date/date.h>

#include <cstdint>
#include <cstdio>

namespace corvanthel::rfc3339 {

namespace {

// Walks a text from left to right. A failed read leaves the position where it was, so callers can
// try alternatives in turn. The text is viewed, not owned, and must outlive the cursor.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    // Reads exactly `count` ASCII digits as a number.
    std::optional<int> digits(std::size_t count) {
        // The position never passes the end, so this unsigned subtraction cannot wrap.
        if (text_.size() - pos_ < count) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text_[pos_ + i];
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return value;
    }

    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool take(std::string_view s) {
        if (text_.substr(pos_).starts_with(s)) {
            pos_ += s.size();
            return true;
        }
        return false;
    }

    bool next_is_digit() const {
        return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9';
    }
    // Does no bounds check, so next_is_digit must have returned true just before.
    char next_digit() { return text_[pos_++]; }
    bool done() const { return pos_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// The fields a text names, before they are turned into an instant.
struct Fields {
    date::year_month_day ymd;
    int hour = 0;
    int minute = 0;
    // Ranges from 0 to 60, since a leap second is accepted.
    int second = 0;
    std::int64_t nanos = 0;
    // Signed and east-positive: -05:30 is stored as -330.
    int offset_minutes = 0;
};

DateTime to_date_time(const Fields& f) {
    using namespace std::chrono;
    // Widened before any sum in nanoseconds, which would overflow 64 bits.
    const Instant midnight{date::sys_days(f.ymd).time_since_epoch()};
    // Plain addition lets second 60 roll over, so 23:59:60 becomes 00:00:00 of the next day.
    const Instant local = midnight + hours{f.hour} + std::chrono::minutes{f.minute} +
                          seconds{f.second} + nanoseconds{f.nanos};
    // Local time minus the offset gives UTC: 2024-01-01T01:00:00+02:00 becomes 2023-12-31T23:00:00
    // UTC, with 120 minutes kept beside it.
    return DateTime{local - std::chrono::minutes{f.offset_minutes},
                    std::chrono::minutes{f.offset_minutes}};
}

// Reads the parts in order and gives up at the first that does not fit.
std::optional<Fields> general_fields(std::string_view text) {
    Cursor in(text);

    auto year = in.digits(4);
    if (!year || !in.take('-')) {
        return std::nullopt;
    }
    auto month = in.digits(2);
    if (!month || !in.take('-')) {
        return std::nullopt;
    }
    auto day = in.digits(2);
    if (!day) {
        return std::nullopt;
    }
    date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                             date::day{static_cast<unsigned>(*day)}};
    // Rejects dates that do not exist, such as month 13 or 30 February.
    if (!ymd.ok()) {
        return std::nullopt;
    }

    if (!in.take('T') && !in.take('t') && !in.take(' ')) {
        return std::nullopt;
    }

    auto hour = in.digits(2);
    if (!hour || *hour > 23 || !in.take(':')) {
        return std::nullopt;
    }
    auto minute = in.digits(2);
    if (!minute || *minute > 59 || !in.take(':')) {
        return std::nullopt;
    }
    auto second = in.digits(2);
    // Second 60 is allowed in any minute; it is not checked against real leap seconds.
    if (!second || *second > 60) {
        return std::nullopt;
    }

    std::int64_t nanos = 0;
    if (in.take('.')) {
        if (!in.next_is_digit()) {
            return std::nullopt;
        }
        int read = 0;
        while (in.next_is_digit()) {
            char c = in.next_digit();
            // Digits after the ninth are consumed but dropped, so longer fractions are cut, not
            // rounded.
            if (read < 9) {
                nanos = nanos * 10 + (c - '0');
                ++read;
            }
        }
        // Scales short fractions to nanoseconds: .25 reads as 25 and seven more tens make
        // 250000000.
        for (; read < 9; ++read) {
            nanos *= 10;
        }
    }

    int sign = 0;
    int offset_minutes = 0;
    if (in.take('Z') || in.take('z')) {
        sign = 1;
    } else {
        if (in.take('+')) {
            sign = 1;
        } else if (in.take('-')) {
            sign = -1;
        } else {
            return std::nullopt;
        }
        auto off_hour = in.digits(2);
        if (!off_hour || *off_hour > 23 || !in.take(':')) {
            return std::nullopt;
        }
        auto off_minute = in.digits(2);
        if (!off_minute || *off_minute > 59) {
            return std::nullopt;
        }
        // The sign covers hours and minutes together, so -05:30 gives -(5 * 60 + 30) = -330.
        offset_minutes = sign * (*off_hour * 60 + *off_minute);
    }
    // Text left over after the offset makes the whole timestamp invalid.
    if (!in.done()) {
        return std::nullopt;
    }
    return Fields{ymd, *hour, *minute, *second, nanos, offset_minutes};
}

// Two ASCII digits as a number, else -1.
int two_digits(const char* at) {
    // A character below '0' wraps to a huge unsigned value, so the single test against 10 rejects
    // characters on both sides of the digits.
    const unsigned tens = static_cast<unsigned char>(at[0]) - unsigned{'0'};
    const unsigned ones = static_cast<unsigned char>(at[1]) - unsigned{'0'};
    return tens < 10 && ones < 10 ? static_cast<int>(tens * 10 + ones) : -1;
}

// 2024 and 2000 are leap years, 1900 is not.
bool leap_year(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The common shape, "YYYY-MM-DDThh:mm:ss", an optional fraction, then "Z" or
// "+hh:mm"/"-hh:mm", read at fixed places: the texts a vault holds by the
// thousand. Nothing means "not this shape", never "refused": the general
// reader then has the answer, so both always agree.
std::optional<Fields> common_fields(std::string_view text) {
    const std::size_t size = text.size();
    // Nineteen characters of date and time plus a Z is the shortest valid text. This check also
    // keeps the fixed-position reads below in bounds.
    if (size < 20) {
        return std::nullopt;
    }
    const char* t = text.data();
    if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
        t[13] != ':' || t[16] != ':') {
        return std::nullopt;
    }
    const int century = two_digits(t);
    const int year_in = two_digits(t + 2);
    const int month = two_digits(t + 5);
    const int day = two_digits(t + 8);
    const int hour = two_digits(t + 11);
    const int minute = two_digits(t + 14);
    const int second = two_digits(t + 17);
    // The month must be checked before it indexes month_days, and both year halves before they are
    // combined, because -1 marks a pair that is not two digits.
    if (century < 0 || year_in < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60) {
        return std::nullopt;
    }
    const int year = century * 100 + year_in;
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int last_day = month == 2 && leap_year(year) ? 29 : month_days[month - 1];
    if (day > last_day) {
        return std::nullopt;
    }

    // The first position after the seconds; the size check above guarantees that a character is
    // there.
    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (t[at] == '.') {
        const std::size_t first = ++at;
        while (at < size && static_cast<unsigned char>(t[at]) - unsigned{'0'} < 10) {
            // Nine digits fill the nanoseconds; further ones are skipped, just as in
            // general_fields.
            if (at - first < 9) {
                nanos = nanos * 10 + (t[at] - '0');
            }
            ++at;
        }
        if (at == first) {
            return std::nullopt;
        }
        // Pads as the general reader does: .5 has one digit, so eight multiplications give
        // 500000000.
        for (std::size_t read = at - first; read < 9; ++read) {
            nanos *= 10;
        }
    }
    int offset_minutes = 0;
    // Comparing the length first ensures that the zone is the last thing in the text and that
    // t[at] exists, since a fraction may have run up to the end.
    if (at + 1 == size && (t[at] == 'Z' || t[at] == 'z')) {
        // UTC
    } else if (at + 6 == size && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
        const int off_hour = two_digits(t + at + 1);
        const int off_minute = two_digits(t + at + 4);
        if (off_hour < 0 || off_hour > 23 || off_minute < 0 || off_minute > 59) {
            return std::nullopt;
        }
        // Both zone forms arrive here already measured: for +05:30 the hours sit at at + 1 and the
        // minutes at at + 4, giving 330.
        offset_minutes = (t[at] == '-' ? -1 : 1) * (off_hour * 60 + off_minute);
    } else {
        return std::nullopt;
    }
    return Fields{date::year_month_day{date::year{year}, date::month{static_cast<unsigned>(month)},
                                       date::day{static_cast<unsigned>(day)}},
                  hour,
                  minute,
                  second,
                  nanos,
                  offset_minutes};
}

} // namespace

// An empty result from the fast reader decides nothing; an invalid text is therefore examined
// twice before it is refused.
std::optional<DateTime> parse(std::string_view text) {
    if (auto common = common_fields(text)) {
        return to_date_time(*common);
    }
    return parse_general(text);
}

std::optional<DateTime> parse_general(std::string_view text) {
    auto fields = general_fields(text);
    if (!fields) {
        return std::nullopt;
    }
    return to_date_time(*fields);
}

// Accepts exactly what parse accepts, because it asks the same readers in the same order.
bool valid(std::string_view text) {
    return common_fields(text).has_value() || general_fields(text).has_value();
}

// Precision is the number of fraction digits, clamped to 0 through 9; at 0 the point is left out
// as well.
std::string format_utc(Instant instant, int precision) {
    using namespace std::chrono;
    if (precision < 0) {
        precision = 0;
    }
    if (precision > 9) {
        precision = 9;
    }
    // Floor rounds towards the past, so the time within the day stays non-negative before 1970:
    // one second before the epoch gives 1969-12-31 and 23:59:59.
    auto days = floor<date::days>(instant);
    date::year_month_day ymd{days};
    auto in_day = instant - days;
    auto secs = duration_cast<seconds>(in_day);
    auto nanos = duration_cast<nanoseconds>(in_day - secs).count();
    date::hh_mm_ss<seconds> hms{secs};
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d",
                          static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                          static_cast<int>(hms.minutes().count()),
                          static_cast<int>(hms.seconds().count()));
    std::string out(buffer, static_cast<std::size_t>(n));
    if (precision > 0) {
        char fraction[16];
        // All nine digits are printed with leading zeros and then cut to length, the extra one
        // being the point. With 5000000 ns and precision 3, .005000000 becomes .005; nothing is
        // rounded up.
        std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
        out.append(fraction, static_cast<std::size_t>(precision) + 1);
    }
    out += 'Z';
    return out;
}

} // namespace corvanthel::rfc3339
