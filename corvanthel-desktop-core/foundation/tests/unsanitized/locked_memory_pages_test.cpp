#include "corvanthel/foundation/locked_memory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

#include "corvanthel/foundation/crypto.hpp"

namespace corvanthel::crypto {
namespace {

// The address sanitizer turns mlock into a no-op that reports success, so the
// kernel's count shows nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kernel_sees_locks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kernel_sees_locks = false;
#else
constexpr bool kernel_sees_locks = true;
#endif
#else
constexpr bool kernel_sees_locks = true;
#endif

// Locked kilobytes of this process, as the kernel counts them.
long locked_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmLck:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// A buffer locked in memory keeps its bytes through growth and moves, holds its
// own pages (two locked buffers never share one, so releasing either keeps the
// other locked) and gives the pages back on release. Keys made from a scalar
// or generated come locked.
TEST(LockedMemoryPool, LockedBuffersKeepTheirPagesToThemselves) {
    const long before = locked_kib();
    ASSERT_GE(before, 0);
    SecureBuffer first(std::string_view("first key material"));
    SecureBuffer second(std::string_view("second key material"));
    if (!first.lock_in_memory()) {
        GTEST_SKIP() << "the system refuses to lock memory here";
    }
    ASSERT_TRUE(second.lock_in_memory());
    EXPECT_EQ(first.view(), "first key material");
    if (kernel_sees_locks) {
        EXPECT_GE(locked_kib(), before + 8);
    }
    first.append(std::string(10000, 'x'));
    EXPECT_TRUE(first.locked_in_memory());
    EXPECT_EQ(first.view().substr(0, 18), "first key material");
    SecureBuffer moved(std::move(second));
    EXPECT_TRUE(moved.locked_in_memory());
    EXPECT_EQ(moved.view(), "second key material");
    first.clear();
    EXPECT_FALSE(first.locked_in_memory());
    if (kernel_sees_locks) {
        EXPECT_GE(locked_kib(), before + 4); // the other buffer's page is still locked
    }
    moved.clear();
    if (kernel_sees_locks) {
        EXPECT_EQ(locked_kib(), before);
    }

    auto generated = p256_generate();
    ASSERT_TRUE(generated);
    EXPECT_TRUE(generated->scalar.locked_in_memory());
    auto restored = p256_private_key_from_scalar(generated->scalar);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->scalar.locked_in_memory());
}

} // namespace
} // namespace corvanthel::crypto
