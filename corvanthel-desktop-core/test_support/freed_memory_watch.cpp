/*
 * Finds secrets left behind in heap memory by replacing the process's free and realloc and
 * searching each block for registered byte patterns just before it is released. Creating a watch
 * resets the shared static state and arms the hooks; watch() adds patterns, and stop() disarms the
 * hooks and turns the raw hits into readable findings. The hooks record only numbers and
 * addresses, because they run inside free, so names and stack text are left to stop(). A mutex
 * held for the life of a watch allows one at a time.
 */
#include "freed_memory_watch.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers bring their own allocator, so the replacement functions below are left out of
// such builds.
#define CORVANTHEL_FREED_MEMORY_WATCH 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define CORVANTHEL_FREED_MEMORY_WATCH 0
#endif
#endif
#ifndef CORVANTHEL_FREED_MEMORY_WATCH
#define CORVANTHEL_FREED_MEMORY_WATCH 1
#endif

namespace corvanthel::test_support {
namespace {

// Everything the free path touches is fixed-size and static: it must never
// allocate, and it runs on whichever thread frees.
struct WatchedPattern {
    std::array<unsigned char, FreedMemoryWatch::max_pattern_size> bytes{};
    std::size_t size = 0;
};

// Only the first 12 hits keep their details; later ones are just counted.
constexpr std::size_t kept_findings = 12;
constexpr int frame_limit = 24;

struct RawFinding {
    std::size_t pattern = 0;
    std::size_t block_size = 0;
    std::array<void*, frame_limit> frames{};
    int frame_count = 0;
};

std::atomic<bool> g_armed{false};
std::atomic<bool> g_one_thread{false};
std::atomic<pthread_t> g_thread{};
std::array<WatchedPattern, FreedMemoryWatch::max_patterns> g_patterns;
// Raised only after a pattern's bytes are in place, so a thread that reads the count with acquire
// sees complete patterns below it.
std::atomic<std::size_t> g_pattern_count{0};
std::atomic<std::size_t> g_found{0};
std::atomic<std::size_t> g_searched{0};
std::array<RawFinding, kept_findings> g_findings;
std::mutex g_watch_mutex;
// Set while this thread is searching, so a free made from within the search, for instance by
// backtrace, does not start another one.
thread_local bool t_inside = false;

[[maybe_unused]] void search_block(void* block) {
    if (t_inside) {
        return;
    }
    if (g_one_thread.load(std::memory_order_acquire) &&
        pthread_equal(pthread_self(), g_thread.load(std::memory_order_acquire)) == 0) {
        return;
    }
    t_inside = true;
    // The usable size can exceed what the caller asked for, so the slack at the end of the block
    // is searched as well.
    const std::size_t size = malloc_usable_size(block);
    const std::size_t count = g_pattern_count.load(std::memory_order_acquire);
    g_searched.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < count; ++i) {
        const WatchedPattern& pattern = g_patterns[i];
        if (pattern.size == 0 || pattern.size > size) {
            continue;
        }
        if (memmem(block, size, pattern.bytes.data(), pattern.size) == nullptr) {
            continue;
        }
        // Taking the slot number atomically gives each thread its own entry. Hits 1 to 12 fill
        // slots 0 to 11, and the 13th only raises the count.
        const std::size_t slot = g_found.fetch_add(1, std::memory_order_acq_rel);
        if (slot < kept_findings) {
            RawFinding& finding = g_findings[slot];
            finding.pattern = i;
            finding.block_size = size;
            finding.frame_count = backtrace(finding.frames.data(), frame_limit);
        }
    }
    // Clears the block so that old bytes are not reported again when the memory is reused and
    // freed without being overwritten.
    std::memset(block, 0, size);
    t_inside = false;
}

} // namespace

FreedMemoryWatch::FreedMemoryWatch(Threads threads) {
    g_watch_mutex.lock();
    // backtrace loads its unwinder on first use, which allocates: do it now.
    std::array<void*, 2> warm{};
    (void)backtrace(warm.data(), 2);
    g_pattern_count.store(0, std::memory_order_release);
    g_found.store(0, std::memory_order_release);
    g_searched.store(0, std::memory_order_release);
    g_thread.store(pthread_self(), std::memory_order_release);
    g_one_thread.store(threads == Threads::ThisOne, std::memory_order_release);
    // Must come last: once armed, a free on another thread may read the state set above.
    g_armed.store(available(), std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() {
    if (!stopped_) {
        (void)stop();
    }
    // The mutex must be unlocked by the thread that locked it, so a watch has to end on the thread
    // that created it.
    g_watch_mutex.unlock();
}

bool FreedMemoryWatch::available() {
    return CORVANTHEL_FREED_MEMORY_WATCH != 0;
}

bool FreedMemoryWatch::watch(std::string name, std::string_view bytes) {
    const std::size_t index = g_pattern_count.load(std::memory_order_acquire);
    // Patterns under 8 bytes are refused, since short ones would turn up by chance. The caller
    // must check the result, because a refused pattern is not searched for.
    if (index >= max_patterns || bytes.size() < 8 || bytes.size() > max_pattern_size) {
        return false;
    }
    std::memcpy(g_patterns[index].bytes.data(), bytes.data(), bytes.size());
    g_patterns[index].size = bytes.size();
    // Names and patterns share an index, which is how stop() finds the name of a hit.
    names_.push_back(std::move(name));
    g_pattern_count.store(index + 1, std::memory_order_release);
    return true;
}

std::vector<FreedMemoryWatch::Finding> FreedMemoryWatch::stop() {
    // Disarms first, so the strings and streams used below are not searched when they are freed.
    g_armed.store(false, std::memory_order_release);
    stopped_ = true;
    std::vector<Finding> findings;
    const std::size_t found = g_found.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < found && i < kept_findings; ++i) {
        const RawFinding& raw = g_findings[i];
        Finding finding;
        finding.pattern_name = raw.pattern < names_.size() ? names_[raw.pattern] : "?";
        finding.block_size = raw.block_size;
        std::ostringstream stack;
        for (int frame = 0; frame < raw.frame_count; ++frame) {
            Dl_info info{};
            // Symbols where the module exports them, else module and offset
            // for addr2line.
            if (dladdr(raw.frames[frame], &info) != 0 && info.dli_sname != nullptr) {
                stack << "  " << info.dli_sname << "\n";
            } else if (info.dli_fname != nullptr) {
                // The offset is the address minus the module's load base: 0x5000a234 in a module
                // loaded at 0x50000000 prints as +0xa234.
                stack << "  " << info.dli_fname << "+0x" << std::hex
                      << (static_cast<char*>(raw.frames[frame]) -
                          static_cast<char*>(info.dli_fbase))
                      << std::dec << "\n";
            } else {
                stack << "  " << raw.frames[frame] << "\n";
            }
        }
        finding.freed_from = stack.str();
        findings.push_back(std::move(finding));
    }
    // With 15 hits, the list holds 12 full findings and a last entry named "3 more".
    if (found > kept_findings) {
        findings.push_back(Finding{std::to_string(found - kept_findings) + " more", 0, {}});
    }
    // Erases the watched bytes from static memory and leaves no pattern for the next watch.
    for (auto& pattern : g_patterns) {
        std::memset(pattern.bytes.data(), 0, pattern.bytes.size());
        pattern.size = 0;
    }
    g_pattern_count.store(0, std::memory_order_release);
    return findings;
}

// Lets a test tell "nothing found" from "nothing searched", as when the hooks are not built in.
std::size_t FreedMemoryWatch::blocks_searched() const {
    return g_searched.load(std::memory_order_acquire);
}

std::string describe(const std::vector<FreedMemoryWatch::Finding>& findings) {
    std::ostringstream out;
    for (const auto& finding : findings) {
        out << finding.pattern_name << " in a freed block of " << finding.block_size
            << " bytes, freed from:\n"
            << finding.freed_from;
    }
    return out.str();
}

} // namespace corvanthel::test_support

#if CORVANTHEL_FREED_MEMORY_WATCH
// The process's own free and realloc, replacing the C library's for every
// caller (operator delete ends here too).
extern "C" {
// The C library's own entry points. The functions below need them because calling free or malloc
// by name could lead back into the replacements.
void __libc_free(void* block);            // NOLINT(bugprone-reserved-identifier)
void* __libc_malloc(std::size_t);         // NOLINT(bugprone-reserved-identifier)
void* __libc_realloc(void*, std::size_t); // NOLINT(bugprone-reserved-identifier)

void free(void* block) {
    // The search has to run before the release, while the block still belongs to the caller.
    if (block != nullptr && corvanthel::test_support::g_armed.load(std::memory_order_acquire)) {
        corvanthel::test_support::search_block(block);
    }
    __libc_free(block);
}

void* realloc(void* block, std::size_t size) {
    if (block == nullptr || size == 0 ||
        !corvanthel::test_support::g_armed.load(std::memory_order_acquire)) {
        // The C library may move the block and free the old one internally, without passing
        // through the free above, so this path is not used for a real resize while armed.
        return __libc_realloc(block, size);
    }
    // Armed: move the bytes ourselves so the old block is searched as it is freed.
    void* moved = __libc_malloc(size);
    // As realloc requires, a failure leaves the old block untouched and still owned by the caller.
    if (moved == nullptr) {
        return nullptr;
    }
    const std::size_t old_size = malloc_usable_size(block);
    // Copies the smaller of the two sizes: growing from 24 usable bytes to 100 copies 24, and
    // shrinking from 100 to 40 copies 40.
    std::memcpy(moved, block, old_size < size ? old_size : size);
    free(block);
    return moved;
}
}
#endif
