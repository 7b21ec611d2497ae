// The residue clear fits the stack it runs on and leaves the vector registers
// zero on every x86-64 processor: a thread whose stack is smaller than the
// clear's full reach still finishes its secret operation with nothing left in
// its dead frames, so does a signal handler on an alternate stack, where a
// signal taken during the clear still has room for its handler, and what the
// clear leaves in the registers is read back right after it returns.
#include "corvanthel/foundation/secret_residue.hpp"

#include <algorithm>
#include <alloca.h>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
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

// A sanitizer's frames, and its handlers', need far more than the small stacks
// below hold.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool small_stacks_fit = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool small_stacks_fit = false;
#else
constexpr bool small_stacks_fit = true;
#endif
#else
constexpr bool small_stacks_fit = true;
#endif

// A stack of `size` bytes with a page no access reaches right below it, so a
// clear that runs off its low end faults at once instead of writing past it.
class GuardedStack {
  public:
    explicit GuardedStack(std::size_t size) : size_(size) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        mapped_ = page + (size + page - 1) / page * page;
        void* at =
            ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED || ::mprotect(at, page, PROT_NONE) != 0) {
            return;
        }
        base_ = static_cast<char*>(at);
        low_ = base_ + page;
    }
    ~GuardedStack() {
        if (base_ != nullptr) {
            ::munmap(base_, mapped_);
        }
    }
    GuardedStack(const GuardedStack&) = delete;
    GuardedStack& operator=(const GuardedStack&) = delete;

    [[nodiscard]] char* low() const { return low_; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::size_t copies_of(std::string_view secret) const {
        std::size_t found = 0;
        for (std::size_t at = 0; at + secret.size() <= size_; ++at) {
            found += std::memcmp(low_ + at, secret.data(), secret.size()) == 0 ? 1 : 0;
        }
        return found;
    }

  private:
    std::size_t size_;
    std::size_t mapped_ = 0;
    char* base_ = nullptr;
    char* low_ = nullptr;
};

// A secret's operation on whatever stack runs it: `held` bytes taken above it,
// copies of the key `plant_depth` deep below it, and the residue cleared.
[[gnu::noinline]] void operation_on_this_stack(std::size_t held, std::size_t plant_depth) {
    auto* taken = static_cast<volatile char*>(alloca(held + 1));
    taken[0] = 0;
    const SecretResidueGuard residue;
    if (plant_depth != 0) {
        plant_key(plant_depth);
    }
}

enum class Stack { AlternateSignal, Switched };

struct OffStackRun {
    std::size_t held = 0;
    std::size_t plant_depth = 0;
    bool signal_during_clear = false;
};
OffStackRun off_stack_run;

// A page of the dead stack below the handler, left read-only so that the
// clear's first write to it takes a signal right there, at the clear's depth.
struct NestedSignal {
    char* page = nullptr;
    std::size_t page_size = 0;
    volatile std::sig_atomic_t taken = 0;
};
NestedSignal nested_signal;

// Taken on the clear's write to the read-only page: a handler that needs 2 KiB
// of stack past its frame. It gives the page back, so the write goes on.
void nested_handler(int, siginfo_t* info, void*) {
    volatile char used[2048];
    for (std::size_t at = 0; at < sizeof used; at += 64) {
        used[at] = 1;
    }
    const auto* at = static_cast<const char*>(info->si_addr);
    if (at >= nested_signal.page && at < nested_signal.page + nested_signal.page_size &&
        ::mprotect(nested_signal.page, nested_signal.page_size, PROT_READ | PROT_WRITE) == 0) {
        nested_signal.taken = 1;
    }
}

// The first whole page more than 4 KiB below the handler's frame: below the few
// frames the clear is called through, so only the clear's own write reaches it.
bool arm_nested_signal(std::uintptr_t frame) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    nested_signal.page = reinterpret_cast<char*>(((frame - 4096) & ~(page - 1)) - page);
    nested_signal.page_size = page;
    struct sigaction action{};
    action.sa_sigaction = nested_handler;
    // Once only: a fault anywhere else ends the program as it would without it.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGSEGV, &action, nullptr) == 0 &&
           ::mprotect(nested_signal.page, page, PROT_READ) == 0;
}

void operation_in_handler(int) {
    if (off_stack_run.signal_during_clear &&
        !arm_nested_signal(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)))) {
        std::_Exit(2);
    }
    operation_on_this_stack(off_stack_run.held, off_stack_run.plant_depth);
}

void operation_in_context() {
    operation_on_this_stack(off_stack_run.held, off_stack_run.plant_depth);
}

// In a child of its own, so a clear that runs off the stack ends only it. Its
// exit status: 0 when no copy of the key is left on the stack, 1 when one is,
// 2 when the stack could not be set up, 3 when the signal meant to come during
// the clear never came.
[[noreturn]] void run_off_stack(Stack kind, std::size_t size) {
    GuardedStack stack(size);
    if (stack.low() == nullptr) {
        std::_Exit(2);
    }
    // The thread's own stack is read before the switch, as any earlier clear
    // on this thread would have.
    clear_secret_residue();
    if (kind == Stack::AlternateSignal) {
        stack_t alternate{};
        alternate.ss_sp = stack.low();
        alternate.ss_size = stack.size();
        struct sigaction action{};
        action.sa_handler = operation_in_handler;
        action.sa_flags = SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        if (::sigaltstack(&alternate, nullptr) != 0 ||
            ::sigaction(SIGUSR1, &action, nullptr) != 0 || ::raise(SIGUSR1) != 0) {
            std::_Exit(2);
        }
    } else {
        ucontext_t back{}, switched{};
        if (::getcontext(&switched) != 0) {
            std::_Exit(2);
        }
        switched.uc_stack.ss_sp = stack.low();
        switched.uc_stack.ss_size = stack.size();
        switched.uc_link = &back;
        ::makecontext(&switched, operation_in_context, 0);
        if (::swapcontext(&back, &switched) != 0) {
            std::_Exit(2);
        }
    }
    if (off_stack_run.signal_during_clear && nested_signal.taken == 0) {
        std::_Exit(3);
    }
    std::_Exit(stack.copies_of(residue_wif) == 0 ? 0 : 1);
}

TEST(SecretResidue, AClearOffTheThreadsStackStaysOnTheStackItRunsOn) {
    if (!small_stacks_fit) {
        GTEST_SKIP() << "a sanitizer's frames do not fit the small stacks this runs on";
    }
    // The least room the kernel needs for a signal's frame on this processor.
    const std::size_t signal_frame = std::max<std::size_t>(::getauxval(AT_MINSIGSTKSZ), 2048);
    struct Case {
        const char* name;
        Stack kind;
        std::size_t size;
        std::size_t held;
        std::size_t plant_depth;
        bool signal_during_clear = false;
    };
    const Case cases[] = {
        {"a signal's frame and 2 KiB of alternate stack", Stack::AlternateSignal,
         signal_frame + 2048, 0, 0},
        {"an 8 KiB alternate stack", Stack::AlternateSignal, 8 * 1024, 0, 0},
        // Room below the handler: what lies there is cleared.
        {"a 64 KiB alternate stack, planted 16 KiB deep", Stack::AlternateSignal, 64 * 1024, 0,
         16 * 1024},
        // The clear leaves room below itself for a handler to run there.
        {"a 64 KiB alternate stack, a signal taken during the clear", Stack::AlternateSignal,
         64 * 1024, 0, 0, true},
        {"a stack of its own, 3 KiB of it left", Stack::Switched, 8 * 1024, 5 * 1024, 0},
    };
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (const Case& c : cases) {
        if (c.signal_during_clear && page > 16 * 1024) {
            // The read-only page would not fit below the handler's frame.
            std::printf("skipped \"%s\": pages of %zu bytes\n", c.name, page);
            continue;
        }
        off_stack_run = {c.held, c.plant_depth, c.signal_during_clear};
        const pid_t child = ::fork();
        ASSERT_GE(child, 0) << c.name;
        if (child == 0) {
            run_off_stack(c.kind, c.size);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child) << c.name;
        if (WIFSIGNALED(status)) {
            ADD_FAILURE() << c.name << ": the clear ended the program with signal "
                          << WTERMSIG(status);
            continue;
        }
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        const int code = WEXITSTATUS(status);
        const char* why = code == 1   ? "a copy of the key is left on the stack"
                          : code == 3 ? "no signal was taken during the clear"
                                      : "the stack could not be set up";
        EXPECT_EQ(code, 0) << c.name << ": " << why;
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

[[gnu::target("avx512f"), gnu::noinline]] void zmm_low_after(Clear clear, const std::uint8_t* in,
                                                             std::uint8_t* out) {
    asm volatile(SIXTEEN(LOAD_ZMM, 64) : : "r"(in) : LOW_CLOBBERS, "memory");
    clear();
    asm volatile(SIXTEEN(STORE_ZMM, 64) "vzeroupper" : : "r"(out) : "memory");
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

// The opmask registers: all 64 bits of each with AVX512BW, else the 16 there are.
#define LOAD_K(n, at) "kmov" WIDTH " " #at "(%0), %%k" #n "\n\t"
#define STORE_K(n, at) "kmov" WIDTH " %%k" #n ", " #at "(%0)\n\t"
#define EIGHT(OP, step)                                                                            \
    OP(0, 0 * step)                                                                                \
    OP(1, 1 * step)                                                                                \
    OP(2, 2 * step) OP(3, 3 * step) OP(4, 4 * step) OP(5, 5 * step) OP(6, 6 * step) OP(7, 7 * step)
#define K_CLOBBERS "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"

#define WIDTH "q"
[[gnu::target("avx512bw"), gnu::noinline]] void k64_after(Clear clear, const std::uint8_t* in,
                                                          std::uint8_t* out) {
    asm volatile(EIGHT(LOAD_K, 8) : : "r"(in) : K_CLOBBERS, "memory");
    clear();
    asm volatile(EIGHT(STORE_K, 8) : : "r"(out) : "memory");
}
#undef WIDTH

#define WIDTH "w"
[[gnu::target("avx512f"), gnu::noinline]] void k16_after(Clear clear, const std::uint8_t* in,
                                                         std::uint8_t* out) {
    asm volatile(EIGHT(LOAD_K, 2) : : "r"(in) : K_CLOBBERS, "memory");
    clear();
    asm volatile(EIGHT(STORE_K, 2) : : "r"(out) : "memory");
}
#undef WIDTH

using Reader = void (*)(Clear, const std::uint8_t*, std::uint8_t*);

struct RegisterCase {
    const char* name;
    Clear clear;
    Reader read;
    std::size_t width; // bytes per register
    std::size_t count; // registers of the bank
};

// Fills each bank, clears and checks every register of it is zero.
void expect_cleared(std::span<const RegisterCase> cases) {
    for (const RegisterCase& c : cases) {
        const auto in = register_pattern<16 * 64>();
        std::array<std::uint8_t, 16 * 64> out{};
        out.fill(0xff);
        c.read(c.clear, in.data(), out.data());
        for (std::size_t reg = 0; reg < c.count; ++reg) {
            const std::uint8_t* bytes = out.data() + reg * c.width;
            const std::array<std::uint8_t, 64> zero{};
            EXPECT_EQ(std::memcmp(bytes, zero.data(), c.width), 0)
                << c.name << ": register " << reg << " of the bank is not zero";
        }
    }
}

TEST(SecretResidue, TheVectorRegistersAreZeroRightAfterTheClear) {
    std::vector<RegisterCase> cases = {
        // The path of a processor without AVX, taken here whatever this one has.
        {"the SSE2 clear, xmm0-15", clear_sse_vector_registers, xmm_after, 16, 16},
        {"this processor's clear, xmm0-15", clear_secret_residue, xmm_after, 16, 16},
    };
    if (__builtin_cpu_supports("avx")) {
        cases.push_back(
            {"this processor's clear, ymm0-15", clear_secret_residue, ymm_after, 32, 16});
    }
    expect_cleared(cases);
}

// Apart from the others, so a processor without AVX-512 shows this one skipped
// while the rest still pass.
TEST(SecretResidue, TheAvx512RegistersAndMasksAreZeroRightAfterTheClear) {
    if (!__builtin_cpu_supports("avx512f")) {
        GTEST_SKIP() << "this processor has no AVX-512: zmm0-31 and k0-k7 cannot be read here";
    }
    const bool bw = __builtin_cpu_supports("avx512bw") != 0;
    const RegisterCase cases[] = {
        {"this processor's clear, zmm0-15", clear_secret_residue, zmm_low_after, 64, 16},
        {"this processor's clear, zmm16-31", clear_secret_residue, zmm_high_after, 64, 16},
        {"this processor's clear, k0-k7", clear_secret_residue, bw ? k64_after : k16_after,
         bw ? 8u : 2u, 8},
    };
    expect_cleared(cases);
}

#endif

} // namespace
} // namespace corvanthel
