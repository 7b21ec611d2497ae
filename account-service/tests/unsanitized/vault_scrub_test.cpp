// The vault's key and its decrypted text must not outlive their use in freed
// heap memory: a save and an open of a populated vault are run under a watch
// of freed blocks, and an open that the tree reader takes on under a watch of
// every piece of what it holds, freed or still allocated.
#include "corvanthel/account_service/vault/vault_key_store.hpp"
#include "corvanthel/account_service/vault/vault_store.hpp"
#include "freed_memory_watch.hpp"
#include "scratch_environment.hpp"
#include "vault_fixtures.hpp"

#include <unistd.h>

#include <filesystem>
#include <functional>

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

// A text the pull reader hands over (here: one behind a byte order mark) is
// read through the tree, which must leave no piece of the vault's content
// behind; the snapshot the service keeps is the one copy left allocated.
TEST(VaultScrub, TheTreeReadersOpenLeavesNoPieceBehind) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    corvanthel::testing::TempDir dir;
    auto store = *credential_store(platform::make_file_keychain(dir.path() / "keychain"));
    const auto key = store.load_or_create_key();
    ASSERT_TRUE(key);
    VaultSnapshot snapshot = testing::populated_snapshot();
    const std::string attestation = "vaultGrantAttestation0Zq8yLw3Rv5Nx1Kp7Hd2Jf6Tb9Mc4Gs0Xe";
    snapshot.deliveries.at("grant-1").actor_grant["grantAttestation"] = attestation;
    const auto plaintext = write_snapshot(snapshot);
    ASSERT_TRUE(plaintext);
    crypto::SecureBuffer marked(std::string_view("\xEF\xBB\xBF"));
    marked.append(plaintext->view());
    ASSERT_FALSE(pull_snapshot(marked.view()));
    const EncryptedVaultFile file(dir.path() / "vault" / "device-account-vault-v3.enc");
    fs::create_directories(file.vault_path().parent_path());
    fs::permissions(file.vault_path().parent_path(), fs::perms::owner_all);
    ASSERT_TRUE(file.save_text(marked.view(), store));

    FreedMemoryWatch watch;
    ASSERT_TRUE(watch.watch_secret("the delivered grant's attestation", attestation));
    ASSERT_TRUE(watch.watch_secret("the vault key", key->view()));
    {
        auto loaded = load_current_shared(file.vault_path(), store);
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_EQ(**loaded, snapshot);
        watch.exempt((*loaded)
                         ->deliveries.at("grant-1")
                         .actor_grant.at("grantAttestation")
                         .get_ref<const std::string&>()
                         .data());
        const auto live = watch.live_findings();
        EXPECT_TRUE(live.empty()) << test_support::describe(live);
    }
    const auto freed = watch.stop();
    EXPECT_TRUE(freed.empty()) << test_support::describe(freed);
}

// The snapshot the service keeps for its file holds each delivered grant from
// the hub; once a newer file replaces it, by a save or by opening another
// file, no piece of the grant may stay behind, freed or still allocated.
TEST(VaultScrub, AReplacedKeptSnapshotLeavesNoPieceOfItsGrants) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    corvanthel::testing::TempDir dir;
    auto store = *credential_store(platform::make_file_keychain(dir.path() / "keychain"));
    ASSERT_TRUE(store.load_or_create_key());
    const std::string attestation = "keptGrantAttestation0Zq8yLw3Rv5Nx1Kp7Hd2Jf6Tb9Mc4Gs0Xe";
    VaultSnapshot granted = testing::populated_snapshot();
    granted.deliveries.at("grant-1").actor_grant["grantAttestation"] = attestation;
    VaultSnapshot replacement = testing::populated_snapshot();
    ++replacement.revision;
    const EncryptedVaultFile kept(dir.path() / "kept" / "device-account-vault-v3.enc");
    const EncryptedVaultFile other(dir.path() / "other" / "device-account-vault-v3.enc");
    for (const auto* file : {&kept, &other}) {
        fs::create_directories(file->vault_path().parent_path());
        fs::permissions(file->vault_path().parent_path(), fs::perms::owner_all);
    }
    ASSERT_TRUE(save(other, replacement, store));

    const struct {
        const char* name;
        std::function<void()> replace;
    } cases[] = {
        {"a save of a newer snapshot", [&] { ASSERT_TRUE(save(kept, replacement, store)); }},
        {"an open of another file",
         [&] {
             auto opened = load_current_shared(other.vault_path(), store);
             ASSERT_TRUE(opened) << opened.error().message();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept as the file's snapshot before the watch, so only its release is watched.
        ASSERT_TRUE(save(kept, granted, store));
        FreedMemoryWatch watch;
        ASSERT_TRUE(watch.watch_secret("the kept grant's attestation", attestation));
        c.replace();
        const auto live = watch.live_findings();
        const auto freed = watch.stop();
        EXPECT_TRUE(live.empty()) << test_support::describe(live);
        EXPECT_TRUE(freed.empty()) << test_support::describe(freed);
    }
}

} // namespace
} // namespace corvanthel::account_service
