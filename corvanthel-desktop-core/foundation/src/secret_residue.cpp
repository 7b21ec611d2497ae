#include "corvanthel/foundation/secret_residue.hpp"

#include "corvanthel/foundation/crypto.hpp"

#include <algorithm>
#include <alloca.h>
#include <cstdint>
#include <pthread.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvanthel {

namespace {

// Left alone above the stack's low end: the guard page lies below it, and the
// wipe's own frame and a signal taken while it runs need room there.
constexpr std::size_t stack_floor_margin = 16 * 1024;
// Where this thread's stack cannot be read, or the caller runs on a stack of
// its own: small enough to fit below any frame.
constexpr std::size_t unknown_stack_room = 4 * 1024;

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

// How much of the dead stack below `frame` can be cleared without leaving it.
std::size_t clearable_below(std::uintptr_t frame) noexcept {
    if (!this_thread_stack.read) {
        this_thread_stack = read_stack_bounds();
    }
    const StackBounds& stack = this_thread_stack;
    if (frame <= stack.low || frame > stack.high) {
        return unknown_stack_room;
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

// Zero, and never written: what the vector registers are loaded with.
alignas(64) const volatile __m512i zero_vectors[32] = {};

// All 32 loads are volatile, so they happen before the first store and their
// values are live at once: the compiler holds them in all 32 registers
// (zmm16-31 among them, which the C library's string functions copy through and
// little else touches).
[[gnu::target("avx512f"), gnu::noinline]] void clear_wide_vectors() noexcept {
    __m512i v0 = zero_vectors[0], v1 = zero_vectors[1], v2 = zero_vectors[2], v3 = zero_vectors[3],
            v4 = zero_vectors[4], v5 = zero_vectors[5], v6 = zero_vectors[6], v7 = zero_vectors[7],
            v8 = zero_vectors[8], v9 = zero_vectors[9], v10 = zero_vectors[10],
            v11 = zero_vectors[11], v12 = zero_vectors[12], v13 = zero_vectors[13],
            v14 = zero_vectors[14], v15 = zero_vectors[15], v16 = zero_vectors[16],
            v17 = zero_vectors[17], v18 = zero_vectors[18], v19 = zero_vectors[19],
            v20 = zero_vectors[20], v21 = zero_vectors[21], v22 = zero_vectors[22],
            v23 = zero_vectors[23], v24 = zero_vectors[24], v25 = zero_vectors[25],
            v26 = zero_vectors[26], v27 = zero_vectors[27], v28 = zero_vectors[28],
            v29 = zero_vectors[29], v30 = zero_vectors[30], v31 = zero_vectors[31];
    [[maybe_unused]] volatile __m512i kept[32];
    kept[0] = v0;
    kept[1] = v1;
    kept[2] = v2;
    kept[3] = v3;
    kept[4] = v4;
    kept[5] = v5;
    kept[6] = v6;
    kept[7] = v7;
    kept[8] = v8;
    kept[9] = v9;
    kept[10] = v10;
    kept[11] = v11;
    kept[12] = v12;
    kept[13] = v13;
    kept[14] = v14;
    kept[15] = v15;
    kept[16] = v16;
    kept[17] = v17;
    kept[18] = v18;
    kept[19] = v19;
    kept[20] = v20;
    kept[21] = v21;
    kept[22] = v22;
    kept[23] = v23;
    kept[24] = v24;
    kept[25] = v25;
    kept[26] = v26;
    kept[27] = v27;
    kept[28] = v28;
    kept[29] = v29;
    kept[30] = v30;
    kept[31] = v31;
}

// ymm0-15 whole.
[[gnu::target("avx"), gnu::noinline]] void clear_vectors() noexcept {
    __builtin_ia32_vzeroall();
}

void clear_vector_registers() noexcept {
    if (__builtin_cpu_supports("avx512f")) {
        clear_wide_vectors();
    }
    if (__builtin_cpu_supports("avx")) {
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
