// The watch must catch any 16-byte piece of a watched secret, in each of its
// three forms, both in a block freed while it is armed and in a block the flow
// left allocated; and it must not report pieces too short to count, blocks that
// were allocated before it was armed, or blocks the test exempted.
#include "freed_memory_watch.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace corvanthel::test_support {
namespace {

// 40 bytes whose hex and base64 are known.
constexpr std::string_view planted_secret = "KxQ7wYbd2fMz9rLcVp3nHuTg5eJa8sWoRkB4iNqX";

// A heap block holding `piece` between unrelated bytes, as a growing buffer
// leaves one behind.
char* plant(std::string_view piece) {
    constexpr std::size_t pad = 13;
    auto* block = static_cast<char*>(std::malloc(piece.size() + 2 * pad));
    std::memset(block, '.', piece.size() + 2 * pad);
    std::memcpy(block + pad, piece.data(), piece.size());
    return block;
}

struct PlantCase {
    const char* name;
    std::string_view piece;
    bool found;
};

std::string hex_of(std::string_view bytes) {
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4U];
        out += digits[static_cast<unsigned char>(c) & 15U];
    }
    return out;
}

const std::string planted_hex = hex_of(planted_secret);
// The secret's base64, worked out by hand from its bytes.
const std::string planted_base64 = "S3hRN3dZYmQyZk16OXJMY1ZwM25IdVRnNWVKYThzV29Sa0I0aU5xWA==";

class FreedMemoryWatchPlanted : public testing::TestWithParam<PlantCase> {};

TEST_P(FreedMemoryWatchPlanted, FindsAPieceFreedOrLeftAllocated) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    const PlantCase& c = GetParam();
    FreedMemoryWatch watch;
    ASSERT_TRUE(watch.watch_secret("the planted secret", planted_secret));

    char* kept = plant(c.piece);
    std::free(plant(c.piece));
    const auto live = watch.live_findings();
    std::free(kept);
    const auto freed = watch.stop();

    EXPECT_EQ(!live.empty(), c.found) << describe(live);
    EXPECT_EQ(!freed.empty(), c.found) << describe(freed);
    if (c.found && !live.empty() && !freed.empty()) {
        EXPECT_NE(live.front().pattern_name.find("the planted secret"), std::string::npos);
        EXPECT_TRUE(live.front().live);
        EXPECT_FALSE(freed.front().live);
        EXPECT_NE(freed.front().freed_from, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, FreedMemoryWatchPlanted,
    testing::Values(PlantCase{"whole_text", planted_secret, true},
                    PlantCase{"text_prefix", planted_secret.substr(0, 16), true},
                    PlantCase{"text_middle", planted_secret.substr(11, 16), true},
                    PlantCase{"text_suffix", planted_secret.substr(24), true},
                    PlantCase{"text_too_short", planted_secret.substr(11, 15), false},
                    PlantCase{"hex_middle", std::string_view(planted_hex).substr(31, 16), true},
                    PlantCase{"base64_prefix", std::string_view(planted_base64).substr(0, 20),
                              true},
                    PlantCase{"base64_tail", std::string_view(planted_base64).substr(40), true},
                    PlantCase{"unrelated", "0123456789abcdefghijklmnopqrstuv", false}),
    [](const testing::TestParamInfo<PlantCase>& info) { return std::string(info.param.name); });

TEST(FreedMemoryWatch, LiveSearchSkipsOlderExemptedAndFreedBlocks) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    char* older = plant(planted_secret);
    FreedMemoryWatch watch;
    ASSERT_TRUE(watch.watch_secret("the planted secret", planted_secret));
    char* exempted = plant(planted_secret);
    watch.exempt(exempted);
    char* reallocated = plant(planted_secret.substr(0, 20));
    // Moved: the old block is freed (and found), the new one is live.
    reallocated = static_cast<char*>(std::realloc(reallocated, 4096));
    // Where a locked buffer's pages come from.
    auto* aligned = static_cast<char*>(std::aligned_alloc(4096, 4096));
    std::memcpy(aligned, planted_secret.data(), planted_secret.size());

    const auto live = watch.live_findings();
    ASSERT_EQ(live.size(), 1U) << describe(live);
    std::memset(reallocated, 0, 4096);
    EXPECT_TRUE(watch.live_findings().empty());
    std::free(reallocated);
    EXPECT_EQ(watch.stop().size(), 1U) << "the block realloc moved away from";

    std::memset(aligned, 0, 4096);
    std::free(aligned);
    std::free(exempted);
    std::free(older);
}

TEST(FreedMemoryWatch, WholePatternsAndSecretsAreWatchedTogether) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    FreedMemoryWatch watch;
    ASSERT_TRUE(watch.watch("a short word", "word1234"));
    ASSERT_TRUE(watch.watch_secret("the planted secret", planted_secret));
    EXPECT_FALSE(watch.watch_secret("too short", "1234567"));
    EXPECT_FALSE(watch.watch("too long", std::string(FreedMemoryWatch::max_pattern_size + 1, 'x')));
    std::free(plant("word1234"));
    std::free(plant(planted_secret.substr(3, 17)));
    const auto findings = watch.stop();
    ASSERT_EQ(findings.size(), 2U) << describe(findings);
    EXPECT_EQ(findings[0].pattern_name, "a short word");
    EXPECT_NE(findings[1].pattern_name.find("the planted secret (text"), std::string::npos);
}

// A buffer on the stack that its function leaves as it returns: the secret
// sits about 4 KiB below the caller's frame, as in a text writer's chunk.
[[gnu::noinline]] void leave_on_stack(std::string_view secret, bool wiped) {
    std::array<char, 4096> buffer;
    std::memcpy(buffer.data(), secret.data(), secret.size());
    // The copy is made whatever the optimiser thinks of it.
    asm volatile("" : : "r"(buffer.data()) : "memory");
    if (wiped) {
        ::explicit_bzero(buffer.data(), buffer.size());
    }
}

TEST(FreedMemoryWatch, FindsWhatAReturnedCallLeftOnTheStackOnce) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    const struct {
        const char* name;
        bool before_arming;
        bool wiped;
        bool found;
    } cases[] = {
        {"left by the flow", false, false, true},
        {"wiped by the flow", false, true, false},
        {"left before the watch was armed", true, false, false},
    };
    for (const auto& c : cases) {
        if (c.before_arming) {
            leave_on_stack(planted_secret, c.wiped);
        }
        FreedMemoryWatch watch;
        ASSERT_TRUE(watch.watch_secret("the planted secret", planted_secret));
        if (!c.before_arming) {
            leave_on_stack(planted_secret, c.wiped);
        }
        const auto live = watch.live_findings();
        const auto freed = watch.stop();
        ASSERT_EQ(live.size(), c.found ? 1U : 0U) << c.name << ": " << describe(live);
        EXPECT_TRUE(freed.empty()) << c.name << ": searched once: " << describe(freed);
        if (c.found) {
            EXPECT_TRUE(live.front().stack_depth.has_value()) << c.name;
            EXPECT_NE(describe(live).find(" on the stack, "), std::string::npos) << describe(live);
        }
    }
}

} // namespace
} // namespace corvanthel::test_support
