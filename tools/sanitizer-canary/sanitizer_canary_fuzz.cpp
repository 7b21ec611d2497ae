// A fuzz target that overflows a signed integer on one input. scripts/test runs
// it on that input and demands a failing exit: if undefined behaviour only
// reached the log, every fuzz run would pass with findings in it.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {
volatile int sink = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr char trigger[] = "overflow";
    if (size >= sizeof trigger - 1 && std::memcmp(data, trigger, sizeof trigger - 1) == 0) {
        volatile int largest = INT_MAX;
        sink = largest + static_cast<int>(size);
    }
    return 0;
}
