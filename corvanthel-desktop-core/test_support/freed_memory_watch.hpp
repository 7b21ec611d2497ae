#pragma once

// Catches secrets left behind in freed heap memory. While a watch is armed,
// every block the process frees is searched for the watched byte patterns
// before it goes back to the allocator, and then scrubbed, so a later reuse of
// the block cannot be blamed for an earlier leak. Linking this file replaces
// the process's `free` (and `realloc`, which frees the old block through it);
// a sanitizer build keeps its own allocator and the watch reports that it is
// unavailable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel::test_support {

class FreedMemoryWatch {
  public:
    // Patterns shorter than 8 bytes would match by chance.
    static constexpr std::size_t max_patterns = 8;
    static constexpr std::size_t max_pattern_size = 512;

    struct Finding {
        std::string pattern_name;
        std::size_t block_size = 0;
        std::string freed_from; // the call stack at the free, one frame per line
    };

    // Which frees are searched: every thread's, or only the arming thread's (a
    // test whose fake server runs on another thread of the same process keeps
    // its own copies of what it was sent).
    enum class Threads : std::uint8_t { All, ThisOne };

    // Only one watch is armed at a time; a second waits for the first to end.
    explicit FreedMemoryWatch(Threads threads = Threads::All);
    ~FreedMemoryWatch();
    FreedMemoryWatch(const FreedMemoryWatch&) = delete;
    FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

    [[nodiscard]] static bool available();

    // Watches `bytes` under `name` from now until the watch ends; false (and
    // nothing watched) for a pattern outside 8..512 bytes or past the eighth.
    [[nodiscard]] bool watch(std::string name, std::string_view bytes);
    // Stops watching and gives what was found, the first few with their stacks.
    [[nodiscard]] std::vector<Finding> stop();
    // Blocks searched since arming, to show the watch saw the flow at all.
    [[nodiscard]] std::size_t blocks_searched() const;

  private:
    std::vector<std::string> names_;
    bool stopped_ = false;
};

// Findings as text for a failure message.
[[nodiscard]] std::string describe(const std::vector<FreedMemoryWatch::Finding>& findings);

} // namespace corvanthel::test_support
