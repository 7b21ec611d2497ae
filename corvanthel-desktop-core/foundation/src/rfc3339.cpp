#include "corvanthel/foundation/rfc3339.hpp"

#include <date/date.h>

#include <cstdint>
#include <cstdio>

namespace corvanthel::rfc3339 {

namespace {

class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    // Reads exactly `count` ASCII digits as a number.
    std::optional<int> digits(std::size_t count) {
        if (text_.size() - pos_ < count)
            return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text_[pos_ + i];
            if (c < '0' || c > '9')
                return std::nullopt;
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
    char next_digit() { return text_[pos_++]; }
    bool done() const { return pos_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

} // namespace

std::optional<DateTime> parse(std::string_view text) {
    using namespace std::chrono;
    Cursor in(text);

    auto year = in.digits(4);
    if (!year || !in.take('-'))
        return std::nullopt;
    auto month = in.digits(2);
    if (!month || !in.take('-'))
        return std::nullopt;
    auto day = in.digits(2);
    if (!day)
        return std::nullopt;
    date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                             date::day{static_cast<unsigned>(*day)}};
    if (!ymd.ok())
        return std::nullopt;

    if (!in.take('T') && !in.take('t') && !in.take(' '))
        return std::nullopt;

    auto hour = in.digits(2);
    if (!hour || *hour > 23 || !in.take(':'))
        return std::nullopt;
    auto minute = in.digits(2);
    if (!minute || *minute > 59 || !in.take(':'))
        return std::nullopt;
    auto second = in.digits(2);
    if (!second || *second > 60)
        return std::nullopt;

    std::int64_t nanos = 0;
    if (in.take('.')) {
        if (!in.next_is_digit())
            return std::nullopt;
        int read = 0;
        while (in.next_is_digit()) {
            char c = in.next_digit();
            if (read < 9) {
                nanos = nanos * 10 + (c - '0');
                ++read;
            }
        }
        for (; read < 9; ++read)
            nanos *= 10;
    }

    int sign = 0;
    int offset_minutes = 0;
    if (in.take('Z') || in.take('z')) {
        sign = 1;
    } else {
        if (in.take('+')) {
            sign = 1;
        } else if (in.take('-') || in.take("\xE2\x88\x92")) {
            sign = -1;
        } else {
            return std::nullopt;
        }
        auto off_hour = in.digits(2);
        if (!off_hour || *off_hour > 23 || !in.take(':'))
            return std::nullopt;
        auto off_minute = in.digits(2);
        if (!off_minute || *off_minute > 59)
            return std::nullopt;
        offset_minutes = sign * (*off_hour * 60 + *off_minute);
    }
    if (!in.done())
        return std::nullopt;

    // Widened before any sum in nanoseconds, which would overflow 64 bits.
    const Instant midnight{date::sys_days(ymd).time_since_epoch()};
    const Instant local = midnight + hours{*hour} + std::chrono::minutes{*minute} +
                          seconds{*second} + nanoseconds{nanos};
    return DateTime{local - std::chrono::minutes{offset_minutes},
                    std::chrono::minutes{offset_minutes}};
}

std::string format_utc(Instant instant, int precision) {
    using namespace std::chrono;
    if (precision < 0)
        precision = 0;
    if (precision > 9)
        precision = 9;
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
        std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
        out.append(fraction, static_cast<std::size_t>(precision) + 1);
    }
    out += 'Z';
    return out;
}

} // namespace corvanthel::rfc3339
