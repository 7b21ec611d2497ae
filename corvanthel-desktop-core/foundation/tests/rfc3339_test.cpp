/*
 * Checks the reading, writing and comparing of RFC 3339 timestamps. A text is parsed to an instant
 * in UTC plus the offset it was written with, and format_utc turns an instant back into text. The
 * tables cover which texts are accepted, exact nanoseconds over years 0000 to 9999, and the edges
 * of the expiry window. The last test holds parse, parse_general and valid to the same answer, so
 * a change to one reader must be matched in the others.
 */
#include "corvanthel/foundation/rfc3339.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanthel::rfc3339 {
namespace {

using namespace std::chrono;

TEST(Rfc3339, AcceptsAndRefuses) {
    struct Case {
        std::string_view text;
        bool accepted;
    };
    // Accepted here are a lower-case t or z, a space between date and time, second 60, and more
    // than nine fraction digits. Refused are a missing offset, an offset without its colon, an
    // hour of 24, a second of 61, a point with no digits after it, and blanks around the text.
    // February 29 passes for 2024 but not for 2025.
    const Case cases[] = {
        {"2026-01-02T03:04:05Z", true},
        {"2026-01-02T03:04:05.123456789+01:00", true},
        {"2026-01-02t03:04:05z", true},
        {"2026-01-02 03:04:05-08:00", true},
        // The Unicode minus sign is not an offset sign here.
        {"2026-01-02T03:04:05\xE2\x88\x92"
         "08:00",
         false},
        {"2024-02-29T00:00:00Z", true},
        {"2026-06-30T23:59:60Z", true},
        {"2026-01-02T03:04:05.1234567891234Z", true},
        {"2026-01-02T23:59:59+23:59", true},
        {"2026-01-02T03:04:05", false},
        {"2026-01-02", false},
        {"2026-02-30T00:00:00Z", false},
        {"2025-02-29T00:00:00Z", false},
        {"2026-13-01T00:00:00Z", false},
        {"2026-01-02T03:04:05+0100", false},
        {"2026-01-02T03:04:05+24:00", false},
        {"2026-01-02T03:04:05+01:60", false},
        {"2026-01-02T03:04:05Z ", false},
        {" 2026-01-02T03:04:05Z", false},
        {"2026-01-02T24:00:00Z", false},
        {"2026-01-02T03:60:00Z", false},
        {"2026-01-02T03:04:61Z", false},
        {"2026-01-02T03:04:05.Z", false},
        {"2026-01-02T3:04:05Z", false},
        {"2026-01-02_03:04:05Z", false},
        {"2026-01-02T03:04:05\xE2\x88\x93"
         "08:00",
         false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.text).has_value(), c.accepted) << c.text;
    }
}

TEST(Rfc3339, InstantAndOffset) {
    // 03:04:05.5 less 90 minutes is 01:34:05.5 in UTC, so both texts name one instant while each
    // keeps its own offset.
    auto a = parse("2026-01-02T03:04:05.5+01:30");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->offset, minutes{90});
    auto b = parse("2026-01-02T01:34:05.500Z");
    ASSERT_TRUE(b);
    EXPECT_EQ(a->instant, b->instant);
    EXPECT_EQ(b->offset, minutes{0});

    // A minus offset is added to reach UTC: 20:00 plus 8 hours is 04:00 on the next day.
    auto minus = parse("2026-01-01T20:00:00-08:00");
    ASSERT_TRUE(minus);
    EXPECT_EQ(minus->instant, parse("2026-01-02T04:00:00Z")->instant);
    EXPECT_FALSE(parse_general("2026-01-01T20:00:00\xE2\x88\x92"
                               "08:00"));

    // Second 60 is carried into the next minute, so it equals the midnight that follows, here
    // across a month's end.
    EXPECT_EQ(parse("2026-06-30T23:59:60Z")->instant, parse("2026-07-01T00:00:00Z")->instant);
    // The tenth digit is dropped, not rounded: rounding would give 123456790.
    EXPECT_EQ(parse("1970-01-01T00:00:00.1234567899Z")->instant, Instant{nanoseconds{123456789}});
}

// An expiry counts when it is later than now and at most the window after it.
TEST(Rfc3339, ExpiryWindowIncludesItsEndButNotNow) {
    const Instant now = parse("2026-03-01T12:00:00Z")->instant;
    // With no window given the limit is 125 seconds: 12:02:05 is the last instant inside, and one
    // nanosecond more is outside. The row with +01:00 is that same last instant, which shows that
    // instants are compared and not clock readings.
    const struct {
        const char* expires;
        bool within;
    } cases[] = {
        {"2026-03-01T12:00:00Z", false},           {"2026-03-01T11:59:59Z", false},
        {"2026-03-01T12:00:00.000000001Z", true},  {"2026-03-01T12:02:05Z", true},
        {"2026-03-01T12:02:05.000000001Z", false}, {"2026-03-01T13:02:05+01:00", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expires_within(parse(c.expires)->instant, now), c.within) << c.expires;
    }
    // 60 seconds would pass under the default window, so the refusal comes from the 30 seconds
    // given.
    EXPECT_FALSE(expires_within(now + seconds(60), now, seconds(30)));
}

TEST(Rfc3339, FormatsUtc) {
    // The second argument is the number of fraction digits. Without it none are written, and only
    // with nine does this instant survive the round trip.
    auto t = parse("2026-01-02T03:04:05.123456789Z")->instant;
    EXPECT_EQ(format_utc(t), "2026-01-02T03:04:05Z");
    EXPECT_EQ(format_utc(t, 3), "2026-01-02T03:04:05.123Z");
    EXPECT_EQ(parse(format_utc(t, 9))->instant, t);
}

// Instants past either end of a 64-bit nanosecond count (1677-09-21T00:12:43.145224192Z
// and 2262-04-11T23:47:16.854775807Z) are read exactly, keep their order and
// write back unchanged.
TEST(Rfc3339, EveryFourDigitYearIsExact) {
    struct Case {
        std::string_view text;
        std::int64_t epoch_seconds; // floored
        std::int64_t nanos;
    };
    // Rows must stay in rising order of time, because the loop compares each with the one before.
    // The 2610 row lies exactly 2^64 nanoseconds after 2026-01-01T00:00:00Z, so a count that
    // wrapped at 64 bits would read it as that date.
    const Case cases[] = {
        {"0000-01-01T00:00:00.000000000Z", -62167219200, 0},
        {"0001-01-01T00:00:00.000000000Z", -62135596800, 0},
        {"1600-01-01T00:00:00.000000000Z", -11676096000, 0},
        {"1677-09-21T00:12:43.145224191Z", -9223372037, 145224191},
        {"1677-09-21T00:12:43.145224192Z", -9223372037, 145224192},
        {"1970-01-01T00:00:00.000000000Z", 0, 0},
        {"2262-04-11T23:47:16.854775807Z", 9223372036, 854775807},
        {"2262-04-11T23:47:16.854775808Z", 9223372036, 854775808},
        {"2263-01-01T00:00:00.000000000Z", 9246182400, 0},
        {"2610-07-22T23:34:33.709551616Z", 20213969673, 709551616},
        {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
    };
    std::optional<Instant> previous;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse(c.text);
        ASSERT_TRUE(parsed);
        // floor goes towards the past, so the remainder is 0 to 999999999 before 1970 as well. The
        // lower 64-bit end, -9223372036.854775808 s, is thus -9223372037 s plus 145224192 ns. A
        // cast to seconds would round towards zero and leave a negative remainder.
        const auto whole = floor<seconds>(parsed->instant);
        EXPECT_EQ(whole.time_since_epoch().count(), c.epoch_seconds);
        EXPECT_EQ(duration_cast<nanoseconds>(parsed->instant - whole).count(), c.nanos);
        EXPECT_EQ(format_utc(parsed->instant, 9), c.text);
        if (previous) {
            EXPECT_LT(*previous, parsed->instant);
        }
        previous = parsed->instant;
    }
    // An offset may carry an instant past either end of the four-digit years.
    EXPECT_EQ(parse("9999-12-31T23:59:59.999999999-23:59")->instant,
              parse("9999-12-31T23:59:59.999999999Z")->instant + minutes{1439});
    // A plus offset is taken away, which lands in the last minute before year 0000. The case above
    // goes the other way, with 23 * 60 + 59 = 1439 minutes added.
    EXPECT_EQ(parse("0000-01-01T00:00:00+00:01")->instant,
              parse("0000-01-01T00:00:00Z")->instant - minutes{1});
}

// parse reads the common shape at fixed places and leaves the rest to the
// general reader; valid answers without the instant. All three must agree on
// every text, accepted or not.
TEST(Rfc3339, ShortcutAgreesWithGeneralReader) {
    std::vector<std::string> texts = {
        "2024-02-29T00:00:00Z",
        "2023-02-29T00:00:00Z",
        "2000-02-29T00:00:00Z",
        "1900-02-29T00:00:00Z",
        "2026-04-31T00:00:00Z",
        "2026-12-31T23:59:60Z",
        "2026-12-31T23:59:60.5Z",
        "2026-01-01t00:00:00z",
        "2026-01-01 00:00:00Z",
        "0000-01-01T00:00:00Z",
        "9999-12-31T23:59:59Z",
        "2026-00-10T00:00:00Z",
        "2026-01-00T00:00:00Z",
        "2026-01-01T00:00:00.Z",
        "2026-01-01T00:00:00.1Z",
        "2026-01-01T00:00:00.12Z",
        "2026-01-01T00:00:00.123Z",
        "2026-01-01T00:00:00.1234Z",
        "2026-01-01T00:00:00.12345Z",
        "2026-01-01T00:00:00.123456Z",
        "2026-01-01T00:00:00.1234567Z",
        "2026-01-01T00:00:00.12345678Z",
        "2026-01-01T00:00:00.123456789Z",
        "2026-01-01T00:00:00.1234567891Z",
        "2026-01-01T00:00:00+00:00",
        "2026-01-01T00:00:00-00:00",
        "2026-01-01T00:00:00+23:59",
        "2026-01-01T00:00:00-23:59",
        "2026-01-01T00:00:00+24:00",
        "2026-01-01T00:00:00+01:60",
        "2026-01-01T00:00:00.25-05:30",
        "2026-01-01T00:00:00\xE2\x88\x92"
        "05:30",
        "2026-01-01T00:00:00+05:30Z",
        "2026-01-01T00:00:00ZZ",
        "2026-01-01T00:00:00+0530",
        "2026-01-01T00:00:00+05:3",
        "2026-01-01T00:00:00",
        "2026-01-01T00:00:0Z",
    };
    // Each position of two well-formed texts replaced by bytes that may fool a
    // fixed-place reader, and each of their prefixes.
    const std::string bases[] = {"2024-02-29T23:59:60.123456789Z", "1999-12-31 00:00:01+14:45"};
    // '/' and ':' sit just below '0' and just above '9' in ASCII, so they catch a digit check that
    // is off by one. '\x80' is negative where char is signed, and '\0' catches code that takes a
    // zero byte for the end of the text.
    const char junk[] = {'0', '9', '/', ':', '-', '+', '.', 'T', 'Z', ' ', '\0', '\x80'};
    for (const std::string& base : bases) {
        for (std::size_t at = 0; at < base.size(); ++at) {
            // The prefix at position 0 is the empty text. The bases have 30 and 25 characters, and
            // each position adds one prefix and 12 changed texts, 715 in all. The unchanged base
            // is among them, as some junk equals the character it replaces.
            texts.push_back(base.substr(0, at));
            for (char c : junk) {
                std::string changed = base;
                changed[at] = c;
                texts.push_back(changed);
            }
        }
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const auto general = parse_general(text);
        // Compares the whole result, not just acceptance. No expected answer is listed, so an
        // error shared by all the readers would only show in the tables above.
        EXPECT_EQ(parse(text), general);
        EXPECT_EQ(valid(text), general.has_value());
    }
}

} // namespace
} // namespace corvanthel::rfc3339
