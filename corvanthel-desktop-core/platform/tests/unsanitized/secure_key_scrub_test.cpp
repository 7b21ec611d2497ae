// The protected key's private scalar must not be left in freed heap memory by
// its load from the keychain and its use for signatures.
#include "corvanthel/platform/secure_key_store.hpp"

#include "freed_memory_watch.hpp"
#include "scratch_environment.hpp"

#include <gtest/gtest.h>

namespace corvanthel::platform {
namespace {

using test_support::FreedMemoryWatch;

TEST(SecureKeyScrub, LoadAndSignLeaveNoScalarInFreedMemory) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    constexpr std::string_view key_tag = "com.example.scrubbed-key";
    testing::TempDir dir;
    auto keychain = make_file_keychain(dir.path() / "keychain");
    SecureKeyStore store(keychain, dir.path() / "locks");
    ASSERT_TRUE(store.create(key_tag));
    const auto item = keychain->get(secure_key_label, key_tag);
    ASSERT_TRUE(item);
    // The scalar follows the item's one-line header.
    const std::string_view text = item->view();
    const std::string scalar(text.substr(text.find('\n') + 1, 32));

    const auto digest = crypto::sha256(std::string_view("scrubbed message"));
    FreedMemoryWatch watch;
    ASSERT_TRUE(watch.watch("the private scalar", scalar));
    ASSERT_TRUE(store.find(key_tag));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(store.sign_digest(key_tag, digest));
    }
    const auto findings = watch.stop();
    EXPECT_TRUE(findings.empty()) << test_support::describe(findings);
}

} // namespace
} // namespace corvanthel::platform
