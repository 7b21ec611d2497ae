/*
 * Covers the vault key as it is kept in the keychain: its text form, its single creation and the
 * lookup under older account names. Each test gets an empty in-memory keychain with a store over
 * it and plants raw items in the keychain to see how the store judges them. The results have three
 * outcomes that must stay apart: a key, no key, which is success with an empty optional, and an
 * item that is present but unusable, which is an error.
 */
#include "corvanthel/account_service/vault/vault_key_store.hpp"

#include <gtest/gtest.h>

namespace corvanthel::account_service {
namespace {

using Kind = VaultError::Kind;

class VaultKeyStoreTest : public ::testing::Test {
  protected:
    std::shared_ptr<platform::Keychain> keychain_ = platform::make_memory_keychain();
    // Declared after the keychain because members are initialised in that order and the store is
    // built from it.
    OsVaultCredentialStore store_ = *credential_store(keychain_);

    // Goes round the store's own checks, so malformed text can be planted and an existing item
    // replaced.
    void put(std::string_view account, std::string_view text) {
        ASSERT_TRUE(keychain_->set(vault_keychain_service, account, crypto::bytes_of(text)));
    }
};

TEST_F(VaultKeyStoreTest, KeyTextMustBeCanonical) {
    const std::string good =
        std::string(encode_vault_key(std::vector<std::uint8_t>(32, 0xAB)).view());
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding, which
    // hold 258 bits and leave two unused.
    ASSERT_EQ(good.size(), 43u);
    struct Case {
        std::string text;
        bool ok;
    };
    std::string unused_bits = good;
    // The last four bits of 0xAB are 1011; followed by two zero bits they give 44, the letter s.
    // The letter v is 47, the same four bits with both unused bits set. A lenient decoder would
    // read the same key from both texts, so only the form with zeros may pass.
    unused_bits.back() = 'v'; // 'r' plus a set unused bit
    // Padding and the characters + and / belong to the standard base64 alphabet, not the URL form
    // used here. The 31 and 33 byte entries are well encoded but have the wrong key length.
    const Case cases[] = {
        {good, true},
        {good + "=", false},
        {std::string(encode_vault_key(std::vector<std::uint8_t>(31, 1)).view()), false},
        {std::string(encode_vault_key(std::vector<std::uint8_t>(33, 1)).view()), false},
        {"+" + good.substr(1), false},
        {"/" + good.substr(1), false},
        {unused_bits, false},
        {"", false},
    };
    for (const Case& c : cases) {
        put(vault_keychain_account, c.text);
        auto key = store_.load_current_key();
        EXPECT_EQ(key.has_value(), c.ok) << c.text;
        if (!key) {
            EXPECT_EQ(key.error().kind(), Kind::CredentialUnavailable);
        }
    }
}

TEST_F(VaultKeyStoreTest, CreateOnceAndNeverReplace) {
    // An absent key is not an error: the outer result succeeds and the optional in it is empty.
    EXPECT_FALSE(*store_.load_current_key());
    auto first = store_.load_or_create_key();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 32u);
    auto again = store_.load_or_create_key();
    ASSERT_TRUE(again);
    EXPECT_TRUE(crypto::constant_time_equal(*first, *again));

    // Storing the key that is already there succeeds, so a repeated call does no harm; a different
    // key is refused and the first one stays.
    EXPECT_TRUE(store_.store_current_key(*first));
    std::vector<std::uint8_t> other(32, 7);
    EXPECT_EQ(store_.store_current_key(other).error().kind(), Kind::CredentialUnavailable);
    EXPECT_TRUE(crypto::constant_time_equal(**store_.load_current_key(), *first));
    EXPECT_EQ(store_.store_current_key(std::vector<std::uint8_t>(31, 7)).error().kind(),
              Kind::CredentialUnavailable);

    // A malformed current item is reported, never overwritten.
    put(vault_keychain_account, "not a key");
    EXPECT_EQ(store_.load_or_create_key().error().kind(), Kind::CredentialUnavailable);
    EXPECT_EQ(keychain_->get(vault_keychain_service, vault_keychain_account)->view(), "not a key");
}

TEST_F(VaultKeyStoreTest, LegacyAccounts) {
    auto bare = *OsVaultCredentialStore::create(keychain_, std::string(vault_keychain_service),
                                                std::string(vault_keychain_account));
    EXPECT_FALSE(*bare.load_legacy_key());
    // The current account cannot also be listed as a legacy one.
    EXPECT_FALSE(
        OsVaultCredentialStore::with_legacy_account(bare, std::string(vault_keychain_account)));
    auto once = *OsVaultCredentialStore::with_legacy_account(bare, "legacy-a");
    // Adding the same name again succeeds but leaves a single entry.
    auto twice = *OsVaultCredentialStore::with_legacy_account(once, "legacy-a");
    EXPECT_EQ(twice.legacy_accounts().size(), 1u);
    EXPECT_FALSE(OsVaultCredentialStore::create(keychain_, "", "x"));

    auto both = *OsVaultCredentialStore::with_legacy_account(twice, "legacy-b");
    EXPECT_FALSE(*both.load_legacy_key());
    const std::string key_b =
        std::string(encode_vault_key(std::vector<std::uint8_t>(32, 2)).view());
    put("legacy-b", key_b);
    // Nothing is stored under `legacy-a`, so the lookup moves on to `legacy-b`.
    EXPECT_EQ(std::string(encode_vault_key(**both.load_legacy_key()).view()), key_b);
    put("legacy-a", "bad");
    // An unusable item under an earlier name ends the lookup with an error, though `legacy-b`
    // still holds a good key.
    EXPECT_EQ(both.load_legacy_key().error().kind(), Kind::CredentialUnavailable);
}

} // namespace
} // namespace corvanthel::account_service
