// The vault's key and its decrypted text must not outlive their use in freed
// heap memory: a save and an open of a populated vault are run under a watch
// of freed blocks.
#include "corvanthel/account_service/vault/vault_key_store.hpp"
#include "corvanthel/account_service/vault/vault_store.hpp"
#include "freed_memory_watch.hpp"
#include "vault_fixtures.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace corvanthel::account_service {
namespace {

namespace fs = std::filesystem;
using test_support::FreedMemoryWatch;

// The watch itself: a secret freed in a plain string is found, with the stack
// that freed it; the same string wiped first is not.
TEST(VaultScrub, TheWatchFindsAPlantedLeakAndNotAWipedOne) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    const std::string secret = "planted-secret-0123456789abcdef";
    for (const bool wiped : {false, true}) {
        FreedMemoryWatch watch;
        ASSERT_TRUE(watch.watch("planted", secret));
        {
            auto* copy = new std::string(secret); // NOLINT: the heap block is the point
            if (wiped) {
                crypto::wipe(*copy);
            }
            delete copy;
        }
        const auto findings = watch.stop();
        if (wiped) {
            EXPECT_TRUE(findings.empty()) << test_support::describe(findings);
        } else {
            ASSERT_EQ(findings.size(), 1U);
            EXPECT_EQ(findings[0].pattern_name, "planted");
        }
    }
}

TEST(VaultScrub, SaveAndOpenLeaveNeitherKeyNorPlaintextInFreedMemory) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    const fs::path root = fs::temp_directory_path() / ("vault-scrub-" + std::to_string(::getpid()));
    fs::remove_all(root);
    auto store = *credential_store(platform::make_file_keychain(root / "keychain"));
    const auto key = store.load_or_create_key();
    ASSERT_TRUE(key);
    const VaultSnapshot snapshot = testing::populated_snapshot();
    const auto plaintext = write_snapshot(snapshot);
    ASSERT_TRUE(plaintext);
    // A stretch of the text around a record: it exists only as decrypted vault bytes.
    const std::string_view text = plaintext->view();
    const std::size_t at = text.find("grant-1");
    ASSERT_NE(at, std::string_view::npos);
    const std::string_view fragment = text.substr(at > 40 ? at - 40 : 0, 80);
    const crypto::SecureBuffer key_text = encode_vault_key(*key);

    const EncryptedVaultFile written(root / "a" / "device-account-vault-v3.enc");
    const EncryptedVaultFile copied(root / "b" / "device-account-vault-v3.enc");
    {
        FreedMemoryWatch watch;
        ASSERT_TRUE(watch.watch("the vault key", key->view()));
        ASSERT_TRUE(watch.watch("the vault key's keychain text", key_text.view()));
        ASSERT_TRUE(watch.watch("decrypted vault text", fragment));
        ASSERT_TRUE(save(written, snapshot, store));
        // Another file of the same bytes, so the open decrypts and parses it.
        fs::create_directories(copied.vault_path().parent_path());
        fs::permissions(copied.vault_path().parent_path(), fs::perms::owner_all);
        fs::copy_file(written.vault_path(), copied.vault_path());
        {
            auto loaded = load(copied, store);
            ASSERT_TRUE(loaded) << loaded.error().message();
            EXPECT_EQ(*loaded, snapshot);
        }
        const std::size_t searched = watch.blocks_searched();
        const auto findings = watch.stop();
        EXPECT_GT(searched, 0U);
        EXPECT_TRUE(findings.empty()) << test_support::describe(findings);
    }
    fs::remove_all(root);
}

} // namespace
} // namespace corvanthel::account_service
