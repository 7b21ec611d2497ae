// The residue clear fits the stack it runs on and leaves the vector registers
// zero on every x86-64 processor: a thread whose stack is smaller than the
// clear's full reach still finishes its secret operation with nothing left in
// its dead frames, and what the clear leaves in the registers is read back
// right after it returns.
#include "corvanthel/foundation/secret_residue.hpp"

#include <alloca.h>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/foundation/json.hpp"
#include "freed_memory_watch.hpp"

namespace corvanthel {
namespace {

using test_support::FreedMemoryWatch;

constexpr std::string_view residue_wif = "L4rK1yDtCWekvXuE6oXD9jCYfFNV2cWRpVuPLBcCU2z8TrisoyY1";

// Copies of the key every 512 bytes of a frame `size` bytes deep, which stays
// behind on the stack once this returns.
[[gnu::noinline]] void plant_key(std::size_t size) {
    auto* frame = static_cast<volatile char*>(alloca(size));
    for (std::size_t at = 0; at + residue_wif.size() <= size; at += 512) {
        for (std::size_t i = 0; i < residue_wif.size(); ++i) {
            frame[at + i] = residue_wif[i];
        }
    }
}

// A secret's operation as the code does it: its residue is cleared as it ends.
[[gnu::noinline]] bool read_key_document(std::string_view text, std::size_t plant_depth) {
    const SecretResidueGuard residue;
    plant_key(plant_depth);
    return json::parse_secret(text).has_value();
}

struct SmallStackRun {
    std::string_view text;
    std::size_t plant_depth = 0;
    FreedMemoryWatch* watch = nullptr;
    bool parsed = false;
    std::vector<FreedMemoryWatch::Finding> findings;
};

void* run_on_small_stack(void* argument) {
    auto& run = *static_cast<SmallStackRun*>(argument);
    run.parsed = read_key_document(run.text, run.plant_depth);
    run.findings = run.watch->live_findings();
    return nullptr;
}

TEST(SecretResidue, AThreadWithASmallStackEndsItsSecretOperationWithNothingLeft) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    struct Case {
        const char* name;
        std::size_t stack_size;
        std::size_t plant_depth;
    };
    const Case cases[] = {
        {"a 64 KiB stack", 64 * 1024, 8 * 1024},
        {"a 72 KiB stack", 72 * 1024, 8 * 1024},
        // Room for the whole reach: a copy far down is cleared too.
        {"a 1 MiB stack, planted deep", 1024 * 1024, 48 * 1024},
    };
    // Made before the watch: the test's own copy is not the operation's.
    const std::string text = R"({"privateKeyWif":")" + std::string(residue_wif) + "\"}";
    for (const Case& c : cases) {
        FreedMemoryWatch watch;
        ASSERT_TRUE(watch.watch_secret("the key", residue_wif)) << c.name;
        SmallStackRun run;
        run.text = text;
        run.plant_depth = c.plant_depth;
        run.watch = &watch;
        pthread_attr_t attr;
        ASSERT_EQ(pthread_attr_init(&attr), 0);
        ASSERT_EQ(pthread_attr_setstacksize(&attr, c.stack_size), 0) << c.name;
        pthread_t thread{};
        ASSERT_EQ(pthread_create(&thread, &attr, run_on_small_stack, &run), 0) << c.name;
        pthread_attr_destroy(&attr);
        ASSERT_EQ(pthread_join(thread, nullptr), 0) << c.name;
        const auto freed = watch.stop();
        EXPECT_TRUE(run.parsed) << c.name;
        EXPECT_TRUE(run.findings.empty()) << c.name << ":\n"
                                          << test_support::describe(run.findings);
        EXPECT_TRUE(freed.empty()) << c.name << ":\n" << test_support::describe(freed);
    }
}

#if defined(__x86_64__)

using Clear = void (*)() noexcept;

// Every byte of every register filled, none of them zero.
template <std::size_t N> std::array<std::uint8_t, N> register_pattern() {
    std::array<std::uint8_t, N> pattern{};
    for (std::size_t i = 0; i < N; ++i) {
        pattern[i] = static_cast<std::uint8_t>(0x41 + i % 151);
    }
    return pattern;
}

#define LOAD_XMM(n, at) "movdqu " #at "(%0), %%xmm" #n "\n\t"
#define STORE_XMM(n, at) "movdqu %%xmm" #n ", " #at "(%0)\n\t"
#define LOAD_YMM(n, at) "vmovdqu " #at "(%0), %%ymm" #n "\n\t"
#define STORE_YMM(n, at) "vmovdqu %%ymm" #n ", " #at "(%0)\n\t"
#define LOAD_ZMM(n, at) "vmovdqu64 " #at "(%0), %%zmm" #n "\n\t"
#define STORE_ZMM(n, at) "vmovdqu64 %%zmm" #n ", " #at "(%0)\n\t"
// clang-format off
#define SIXTEEN(OP, step)                                                                          \
    OP(0, 0 * step) OP(1, 1 * step) OP(2, 2 * step) OP(3, 3 * step)                                \
    OP(4, 4 * step) OP(5, 5 * step) OP(6, 6 * step) OP(7, 7 * step)                                \
    OP(8, 8 * step) OP(9, 9 * step) OP(10, 10 * step) OP(11, 11 * step)                            \
    OP(12, 12 * step) OP(13, 13 * step) OP(14, 14 * step) OP(15, 15 * step)
#define HIGH_SIXTEEN(OP, step)                                                                     \
    OP(16, 0 * step) OP(17, 1 * step) OP(18, 2 * step) OP(19, 3 * step)                            \
    OP(20, 4 * step) OP(21, 5 * step) OP(22, 6 * step) OP(23, 7 * step)                            \
    OP(24, 8 * step) OP(25, 9 * step) OP(26, 10 * step) OP(27, 11 * step)                          \
    OP(28, 12 * step) OP(29, 13 * step) OP(30, 14 * step) OP(31, 15 * step)
// clang-format on
#define LOW_CLOBBERS                                                                               \
    "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",       \
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"

// Each fills the registers from `in`, runs `clear` and stores them into `out`
// in the first instructions after it returns. Both buffers are the caller's, so
// nothing here touches a vector register between the clear and the store.
[[gnu::noinline]] void xmm_after(Clear clear, const std::uint8_t* in, std::uint8_t* out) {
    asm volatile(SIXTEEN(LOAD_XMM, 16) : : "r"(in) : LOW_CLOBBERS, "memory");
    clear();
    asm volatile(SIXTEEN(STORE_XMM, 16) : : "r"(out) : "memory");
}

[[gnu::noinline]] void ymm_after(Clear clear, const std::uint8_t* in, std::uint8_t* out) {
    asm volatile(SIXTEEN(LOAD_YMM, 32) : : "r"(in) : LOW_CLOBBERS, "memory");
    clear();
    asm volatile(SIXTEEN(STORE_YMM, 32) "vzeroupper" : : "r"(out) : "memory");
}

[[gnu::target("avx512f"), gnu::noinline]] void zmm_high_after(Clear clear, const std::uint8_t* in,
                                                              std::uint8_t* out) {
    asm volatile(HIGH_SIXTEEN(LOAD_ZMM, 64)
                 :
                 : "r"(in)
                 : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
                   "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31", "memory");
    clear();
    asm volatile(HIGH_SIXTEEN(STORE_ZMM, 64) : : "r"(out) : "memory");
}

using Reader = void (*)(Clear, const std::uint8_t*, std::uint8_t*);

TEST(SecretResidue, TheVectorRegistersAreZeroRightAfterTheClear) {
    struct Case {
        const char* name;
        Clear clear;
        Reader read;
        std::size_t width; // bytes per register
        bool runs;
    };
    const bool avx = __builtin_cpu_supports("avx") != 0;
    const bool avx512 = __builtin_cpu_supports("avx512f") != 0;
    const Case cases[] = {
        // The path of a processor without AVX, taken here whatever this one has.
        {"the SSE2 clear, xmm0-15", clear_sse_vector_registers, xmm_after, 16, true},
        {"this processor's clear, xmm0-15", clear_secret_residue, xmm_after, 16, true},
        {"this processor's clear, ymm0-15", clear_secret_residue, ymm_after, 32, avx},
        {"this processor's clear, zmm16-31", clear_secret_residue, zmm_high_after, 64, avx512},
    };
    for (const Case& c : cases) {
        if (!c.runs) {
            std::printf("skipped, this processor lacks it: %s\n", c.name);
            continue;
        }
        const auto in = register_pattern<16 * 64>();
        std::array<std::uint8_t, 16 * 64> out{};
        out.fill(0xff);
        c.read(c.clear, in.data(), out.data());
        for (std::size_t reg = 0; reg < 16; ++reg) {
            const std::uint8_t* bytes = out.data() + reg * c.width;
            const std::array<std::uint8_t, 64> zero{};
            EXPECT_EQ(std::memcmp(bytes, zero.data(), c.width), 0)
                << c.name << ": register " << reg << " of the bank is not zero";
        }
    }
}

#endif

} // namespace
} // namespace corvanthel
