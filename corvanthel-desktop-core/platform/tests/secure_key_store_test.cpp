#include "corvanthel/platform/secure_key_store.hpp"

#include "scratch_environment.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace corvanthel::platform {
namespace {

constexpr std::string_view tag = "com.example.key-tag";

TEST(SecureKeyStore, CreatesOnceAndSignsDigests) {
    testing::TempDir dir;
    SecureKeyStore store(make_file_keychain(dir.path() / "keychain"), dir.path() / "locks");
    auto none = store.find(tag);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(store.sign_digest(tag, crypto::sha256(std::string_view("x"))).error(),
              SecureKeyError::Unavailable);

    auto created = store.create(tag);
    ASSERT_TRUE(created);
    auto found = store.find(tag);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(**found, *created);
    // A second creation keeps the first key.
    EXPECT_EQ(store.create(tag).value(), *created);

    const auto digest = crypto::sha256(std::string_view("message"));
    auto signature = store.sign_digest(tag, digest);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(crypto::p256_verify_digest(*created, digest, *signature));
    EXPECT_FALSE(store.sign_digest(tag, crypto::Bytes(digest.data(), 31)));
}

TEST(SecureKeyStore, ConcurrentCreatorsEndWithOneKey) {
    testing::TempDir dir;
    const auto keychain_folder = dir.path() / "keychain";
    std::vector<std::optional<crypto::P256PublicKey>> results(8);
    std::vector<std::thread> creators;
    for (auto& result : results) {
        creators.emplace_back([&] {
            // Separate stores, as in separate processes, sharing the folders.
            SecureKeyStore store(make_file_keychain(keychain_folder), dir.path() / "locks");
            if (auto key = store.create(tag)) {
                result = *key;
            }
        });
    }
    for (auto& t : creators) {
        t.join();
    }
    for (const auto& result : results) {
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, *results.front());
    }
}

TEST(SecureKeyStore, WithoutALockFolderNothingIsCreated) {
    auto keychain = make_memory_keychain();
    SecureKeyStore store(keychain, {});
    EXPECT_EQ(store.create(tag).error(), SecureKeyError::Unavailable);
    EXPECT_EQ(keychain->get(secure_key_label, tag).error().code, KeychainError::Missing);
}

} // namespace
} // namespace corvanthel::platform
