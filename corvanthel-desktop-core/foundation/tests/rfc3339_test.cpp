#include "corvanthel/foundation/rfc3339.hpp"

#include <gtest/gtest.h>

namespace corvanthel::rfc3339 {
namespace {

using namespace std::chrono;

TEST(Rfc3339, AcceptsAndRefuses) {
    struct Case {
        std::string_view text;
        bool accepted;
    };
    const Case cases[] = {
        {"2026-01-02T03:04:05Z", true},
        {"2026-01-02T03:04:05.123456789+01:00", true},
        {"2026-01-02t03:04:05z", true},
        {"2026-01-02 03:04:05-08:00", true},
        {"2026-01-02T03:04:05\xE2\x88\x92"
         "08:00",
         true},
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
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.text).has_value(), c.accepted) << c.text;
}

TEST(Rfc3339, InstantAndOffset) {
    auto a = parse("2026-01-02T03:04:05.5+01:30");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->offset, minutes{90});
    auto b = parse("2026-01-02T01:34:05.500Z");
    ASSERT_TRUE(b);
    EXPECT_EQ(a->instant, b->instant);
    EXPECT_EQ(b->offset, minutes{0});

    auto minus = parse("2026-01-01T20:00:00\xE2\x88\x92"
                       "08:00");
    ASSERT_TRUE(minus);
    EXPECT_EQ(minus->instant, parse("2026-01-02T04:00:00Z")->instant);

    EXPECT_EQ(parse("2026-06-30T23:59:60Z")->instant, parse("2026-07-01T00:00:00Z")->instant);
    EXPECT_EQ(parse("1970-01-01T00:00:00.1234567899Z")->instant.time_since_epoch(),
              nanoseconds{123456789});
}

TEST(Rfc3339, FormatsUtc) {
    auto t = parse("2026-01-02T03:04:05.123456789Z")->instant;
    EXPECT_EQ(format_utc(t), "2026-01-02T03:04:05Z");
    EXPECT_EQ(format_utc(t, 3), "2026-01-02T03:04:05.123Z");
    EXPECT_EQ(parse(format_utc(t, 9))->instant, t);
}

} // namespace
} // namespace corvanthel::rfc3339
