#include "corvanthel/foundation/locked_memory.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/process.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::crypto {
namespace {

// The pool's size travels through the environment only for the moment the
// library reads it: programs started afterwards see the variable as it was, and
// secrets are still sealed and opened.
TEST(LockedMemoryPool, LeavesTheEnvironmentAsItWas) {
    testing::EnvGuard env;
    env.set("BOTAN_MLOCK_POOL_SIZE", "64");
    size_locked_memory_pool(8);
    ASSERT_NE(std::getenv("BOTAN_MLOCK_POOL_SIZE"), nullptr);
    EXPECT_EQ(std::string(std::getenv("BOTAN_MLOCK_POOL_SIZE")), "64");
    auto child = run_process({.program = "/usr/bin/env"});
    ASSERT_TRUE(child && child->success());
    EXPECT_NE(child->stdout_text.find("BOTAN_MLOCK_POOL_SIZE=64\n"), std::string::npos);

    const std::array<std::uint8_t, 32> key{7};
    const std::array<std::uint8_t, aes256_gcm_nonce_size> nonce{};
    auto sealed = aes256_gcm_encrypt(key, nonce, bytes_of(std::string_view("secret")));
    ASSERT_TRUE(sealed);
    auto opened = aes256_gcm_decrypt(key, nonce, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), "secret");
}

} // namespace
} // namespace corvanthel::crypto
