#include "corvanthel/foundation/secret_residue.hpp"

#include "corvanthel/foundation/crypto.hpp"

#include <algorithm>
#include <alloca.h>
#include <csignal>
#include <cstdint>
#include <optional>
#include <pthread.h>
#include <sys/auxv.h>

namespace corvanthel {

namespace {

// Left alone above the stack's low end: the guard page lies below it, and the
// wipe's own frame and a signal taken while it runs need room there.
constexpr std::size_t stack_floor_margin = 16 * 1024;
// Where this thread's stack cannot be read (the main thread's, without /proc):
// its low end is unknown, so this much is taken to lie below the frame, as it
// does on any thread that is not about to overflow its stack.
constexpr std::size_t unknown_stack_room = 4 * 1024;
// On an alternate signal stack a signal taken while the wipe runs lands right
// below the wipe's block, not at the stack's top: beyond its frame, its handler
// needs this much (the wipe's own frames come out of it too).
constexpr std::size_t nested_handler_room = 4 * 1024;

// This thread's stack, read once: [low, high).
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    bool read = false;
};

thread_local StackBounds this_thread_stack;

StackBounds read_stack_bounds() noexcept {
    StackBounds bounds;
    bounds.read = true;
    // The main thread's answer comes from its mapping and RLIMIT_STACK, which
    // the stack cannot grow past.
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return bounds;
    }
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr) {
        bounds.low = reinterpret_cast<std::uintptr_t>(low);
        bounds.high = bounds.low + size;
    }
    pthread_attr_destroy(&attr);
    return bounds;
}

// The room a signal's frame takes on this processor, as the kernel reports it.
std::size_t signal_frame_room() noexcept {
    const unsigned long reported = ::getauxval(AT_MINSIGSTKSZ);
    return std::max<std::size_t>(reported, 2048);
}

// How much of the dead alternate signal stack below `frame` can be cleared, if
// `frame` is on this thread's alternate signal stack: half of what lies below,
// so a handler taken during the wipe has as much as the wipe took, and never
// into a signal frame and a handler's room above the low end. A stack smaller
// than that gets nothing cleared. A handler that disarmed it (SS_AUTODISARM)
// is told of none, and then this cannot tell.
std::optional<std::size_t> alternate_clearable_below(std::uintptr_t frame) noexcept {
    stack_t alternate{};
    if (::sigaltstack(nullptr, &alternate) != 0 || (alternate.ss_flags & SS_ONSTACK) == 0) {
        return std::nullopt;
    }
    const auto low = reinterpret_cast<std::uintptr_t>(alternate.ss_sp);
    if (frame <= low || frame > low + alternate.ss_size) {
        return std::nullopt;
    }
    const std::size_t room = frame - low;
    const std::size_t kept = std::max(room / 2, signal_frame_room() + nested_handler_room);
    return room <= kept ? 0 : std::min(room - kept, secret_residue_stack_bytes);
}

// How much of the dead stack below `frame` can be cleared without leaving it.
std::size_t clearable_below(std::uintptr_t frame) noexcept {
    const auto on = [frame](const StackBounds& stack) {
        return frame > stack.low && frame <= stack.high;
    };
    if (!on(this_thread_stack)) {
        // A signal handler may be the caller: the alternate stack is asked
        // first, and the thread's stack is read only off it.
        if (auto alternate = alternate_clearable_below(frame)) {
            return *alternate;
        }
        if (!this_thread_stack.read) {
            this_thread_stack = read_stack_bounds();
        }
    }
    const StackBounds& stack = this_thread_stack;
    if (stack.low == 0) {
        return unknown_stack_room;
    }
    // On a stack of some other kind (one the program switched to by itself),
    // of which nothing tells how much lies below: nothing is cleared.
    if (!on(stack)) {
        return 0;
    }
    const std::size_t room = frame - stack.low;
    if (room <= stack_floor_margin) {
        return 0;
    }
    return std::min(room - stack_floor_margin, secret_residue_stack_bytes);
}

// The block is reserved right below this frame; the wipe is a call the
// compiler cannot drop, since the block escapes into it.
[[gnu::noinline]] void clear_stack_block(std::size_t size) noexcept {
    if (size == 0) {
        return;
    }
    auto* below = static_cast<unsigned char*>(alloca(size));
    crypto::wipe(below, size);
}

[[gnu::noinline]] void clear_dead_stack() noexcept {
    clear_stack_block(
        clearable_below(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))));
}

#if defined(__x86_64__)

// zmm16-31 (which the C library's string functions copy through and little
// else touches), the opmask registers k0-k7 (where its EVEX string functions
// leave their compare masks) and zmm0-15. A register-form EVEX write zeroes a
// whole zmm, kxorw the whole mask register past its 16 bits, and vzeroall ends
// with zmm0-15 zero and the upper state clean for the SSE code that follows.
[[gnu::target("avx512f"), gnu::noinline]] void clear_wide_vectors() noexcept {
    asm volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n\t"
                 "vpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                 "vpxord %%zmm18, %%zmm18, %%zmm18\n\t"
                 "vpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                 "vpxord %%zmm20, %%zmm20, %%zmm20\n\t"
                 "vpxord %%zmm21, %%zmm21, %%zmm21\n\t"
                 "vpxord %%zmm22, %%zmm22, %%zmm22\n\t"
                 "vpxord %%zmm23, %%zmm23, %%zmm23\n\t"
                 "vpxord %%zmm24, %%zmm24, %%zmm24\n\t"
                 "vpxord %%zmm25, %%zmm25, %%zmm25\n\t"
                 "vpxord %%zmm26, %%zmm26, %%zmm26\n\t"
                 "vpxord %%zmm27, %%zmm27, %%zmm27\n\t"
                 "vpxord %%zmm28, %%zmm28, %%zmm28\n\t"
                 "vpxord %%zmm29, %%zmm29, %%zmm29\n\t"
                 "vpxord %%zmm30, %%zmm30, %%zmm30\n\t"
                 "vpxord %%zmm31, %%zmm31, %%zmm31\n\t"
                 "kxorw %%k0, %%k0, %%k0\n\t"
                 "kxorw %%k1, %%k1, %%k1\n\t"
                 "kxorw %%k2, %%k2, %%k2\n\t"
                 "kxorw %%k3, %%k3, %%k3\n\t"
                 "kxorw %%k4, %%k4, %%k4\n\t"
                 "kxorw %%k5, %%k5, %%k5\n\t"
                 "kxorw %%k6, %%k6, %%k6\n\t"
                 "kxorw %%k7, %%k7, %%k7\n\t"
                 "vzeroall"
                 :
                 :
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                   "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18",
                   "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27",
                   "xmm28", "xmm29", "xmm30", "xmm31", "k0", "k1", "k2", "k3", "k4", "k5", "k6",
                   "k7");
}

// ymm0-15 whole.
[[gnu::target("avx"), gnu::noinline]] void clear_vectors() noexcept {
    __builtin_ia32_vzeroall();
}

// The checks see a feature only where the system saves its registers too
// (XCR0), so no instruction here runs where it would fault.
void clear_vector_registers() noexcept {
    if (__builtin_cpu_supports("avx512f")) {
        clear_wide_vectors();
    } else if (__builtin_cpu_supports("avx")) {
        clear_vectors();
    } else {
        clear_sse_vector_registers();
    }
}

#else

void clear_vector_registers() noexcept {}

#endif

} // namespace

#if defined(__x86_64__)

// Every x86-64 processor has SSE2, so this needs no check and no target. Not
// used where AVX is: a legacy SSE write with the upper halves in use is slow
// there, and vzeroall clears these registers too.
[[gnu::noinline]] void clear_sse_vector_registers() noexcept {
    asm volatile("pxor %%xmm0, %%xmm0\n\t"
                 "pxor %%xmm1, %%xmm1\n\t"
                 "pxor %%xmm2, %%xmm2\n\t"
                 "pxor %%xmm3, %%xmm3\n\t"
                 "pxor %%xmm4, %%xmm4\n\t"
                 "pxor %%xmm5, %%xmm5\n\t"
                 "pxor %%xmm6, %%xmm6\n\t"
                 "pxor %%xmm7, %%xmm7\n\t"
                 "pxor %%xmm8, %%xmm8\n\t"
                 "pxor %%xmm9, %%xmm9\n\t"
                 "pxor %%xmm10, %%xmm10\n\t"
                 "pxor %%xmm11, %%xmm11\n\t"
                 "pxor %%xmm12, %%xmm12\n\t"
                 "pxor %%xmm13, %%xmm13\n\t"
                 "pxor %%xmm14, %%xmm14\n\t"
                 "pxor %%xmm15, %%xmm15"
                 :
                 :
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                   "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

#else

void clear_sse_vector_registers() noexcept {}

#endif

void clear_secret_residue() noexcept {
    clear_dead_stack();
    clear_vector_registers();
}

} // namespace corvanthel
