/*
 * Exercises a vault file on disk through save and load, with each test in a scratch folder of its
 * own and an in-memory keychain. Where a test needs a file that saving a snapshot would not
 * produce, it writes the bytes itself and then opens them through the same load. The fixture's
 * store keeps one key for the whole test, so a file sealed by hand and a file saved normally open
 * alike. Tests that need a missing or different key make a second keychain.
 */
#include "corvanthel/account_service/vault/vault_store.hpp"

#include "vault_fixtures.hpp"

#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

namespace corvanthel::account_service {
namespace {

namespace fs = std::filesystem;
using Kind = VaultError::Kind;

// Holds the paths, keychain and store a test works on. GoogleTest builds a new instance for each
// test, so no key or file carries over from one test to the next.
class VaultStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart, and the test name
        // keeps the tests of one process apart.
        root_ = fs::temp_directory_path() /
                ("vault-store-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died before TearDown leaves its folder behind, and a later process can be
        // given the same id. Clearing it first keeps an old vault from being opened as this test's
        // own.
        fs::remove_all(root_);
        // These are only paths; nothing is created here, so a test starts with neither a vault nor
        // a legacy file.
        vault_ = root_ / "AccountServiceState" / "device-account-vault-v3.enc";
        legacy_ = root_ / "AccountServiceState" / "device-account-vault-v2.enc";
    }
    void TearDown() override { fs::remove_all(root_); }

    // The revision is the mark by which tests tell one saved snapshot from another; the rest is
    // the empty snapshot.
    VaultSnapshot snapshot_with_revision(std::uint64_t revision) {
        VaultSnapshot s = empty_snapshot();
        s.revision = revision;
        return s;
    }

    // Lays out a version 2 file by hand: the magic, the 12-byte nonce in the clear, then the
    // sealed text. AES-256 needs a key of 32 bytes.
    void write_legacy(crypto::Bytes key, std::string_view plaintext) {
        std::array<std::uint8_t, 12> nonce{};
        // The version 2 associated data is authenticated with the text, so an open must supply the
        // same value or decryption fails.
        auto sealed = crypto::aes256_gcm_encrypt(key, nonce, crypto::bytes_of(plaintext),
                                                 crypto::bytes_of(vault_associated_data_v2));
        std::string bytes(vault_magic_v2);
        // The length is given because the nonce and the sealed bytes may contain zeros, at which a
        // plain C string append would stop.
        bytes.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
        bytes.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
        fs::create_directories(legacy_.parent_path());
        fs::permissions(legacy_.parent_path(), fs::perms::owner_all);
        // The temporary stream closes at the end of this statement, so the bytes are flushed
        // before a test opens the file.
        std::ofstream(legacy_, std::ios::binary) << bytes;
    }

    fs::path root_, vault_, legacy_;
    // Declared before store_, because members are initialised in this order and the store is built
    // from the keychain. Tests also put keys into it directly.
    std::shared_ptr<platform::Keychain> keychain_ = platform::make_memory_keychain();
    OsVaultCredentialStore store_ = *credential_store(keychain_);
};

TEST_F(VaultStoreTest, FreshVaultCreatesTheKeyAndWritesNothing) {
    EncryptedVaultFile file(vault_);
    auto loaded = load(file, store_);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, empty_snapshot());
    EXPECT_EQ(loaded->schema_version, 3);
    // The star opens the result of the lookup; what is then tested is whether a key was found.
    EXPECT_TRUE(*store_.load_current_key());
    EXPECT_FALSE(fs::exists(vault_));
}

// A vault this process wrote and opened, then changed behind its back: the
// next open must see the change, never the snapshot it held before.
TEST_F(VaultStoreTest, OpenSeesAVaultChangedBehindItsBack) {
    auto other_keychain = platform::make_memory_keychain();
    auto other_store = *credential_store(other_keychain);
    // Saves revision 7 to a file outside the vault's folder and returns its raw bytes, ready to be
    // put in the vault's place. The store passed in decides the key.
    auto sealed_elsewhere = [&](VaultCredentialStore& store, const char* name) {
        EncryptedVaultFile elsewhere(root_ / "elsewhere" / name);
        EXPECT_TRUE(save(elsewhere, snapshot_with_revision(7), store));
        std::ifstream in(elsewhere.vault_path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    struct Case {
        const char* name;
        std::function<std::string(const std::string& current)> replace;
        std::optional<std::uint64_t> revision; // none: the open fails
    };
    const std::string same_key = sealed_elsewhere(store_, "same.enc");
    const std::string other_key = sealed_elsewhere(other_store, "other.enc");
    const Case cases[] = {
        {"another version under the same key", [&](const std::string&) { return same_key; }, 7},
        {"sealed under another key", [&](const std::string&) { return other_key; }, {}},
        {"one byte flipped",
         [](const std::string& current) {
             std::string bytes = current;
             // Flipping the lowest bit always gives a different byte and leaves the length alone.
             bytes[bytes.size() / 2] ^= 1;
             return bytes;
         },
         {}},
    };
    // One file object serves all the cases, so a snapshot it kept from an earlier save or load
    // would show up in the next open.
    EncryptedVaultFile file(vault_);
    for (const Case& c : cases) {
        ASSERT_TRUE(save(file, snapshot_with_revision(1), store_)) << c.name;
        // This open gives the object its chance to hold on to revision 1. Without it, the open
        // after the swap would prove less.
        ASSERT_EQ(load(file, store_)->revision, 1u) << c.name;
        std::ifstream in(vault_, std::ios::binary);
        const std::string current(std::istreambuf_iterator<char>(in), {});
        const std::string replaced = c.replace(current);
        // Equal sizes mean that the length alone cannot reveal the swap. Revisions 1 and 7 are
        // both one digit, so the texts match in length.
        ASSERT_EQ(replaced.size(), current.size()) << c.name;
        std::ofstream(vault_, std::ios::binary) << replaced;

        auto loaded = load(file, store_);
        if (c.revision) {
            ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
            EXPECT_EQ(loaded->revision, *c.revision) << c.name;
        } else {
            ASSERT_FALSE(loaded) << c.name;
            EXPECT_EQ(loaded.error().kind(), Kind::VaultUnavailable) << c.name;
        }
        // The next case's save then starts without a vault instead of meeting the altered bytes.
        fs::remove(vault_);
    }
}

// Pads the account with app instances and their hosts until its text is
// exactly `size` bytes.
void set_account_text_size(DeviceAccountRecord& a, std::size_t size) {
    // Measures by writing the record out each time, so punctuation, field names and escapes count
    // as they do in the real text.
    const auto text_size = [&] { return write_device_account_record(a)->size(); };
    constexpr const char* stamp = "2026-01-01T00:00:00Z";
    // Runs until the text is longer than `size`, because the loop below can only shorten it. The
    // index in front of the padding keeps the ids distinct.
    for (int i = 0; text_size() <= size; ++i) {
        const std::string id = std::to_string(i) + "-" + std::string(120, 'i');
        a.app_instances.push_back({id, testing::desktop_app, "active", stamp});
        a.enrollment_hosts.push_back(
            {std::to_string(i) + "-" + std::string(120, 'e'), id, "active", stamp});
    }
    // Only the padding of the hosts added above is taken off, from the last one.
    auto host = a.enrollment_hosts.rbegin();
    // Each character removed shortens the text by exactly one byte, so it stops on `size`. With
    // 150 bytes too many, the last host gives up its 120 and the one before it 30. Instance ids
    // are left alone because the hosts repeat them.
    while (text_size() > size && host != a.enrollment_hosts.rend()) {
        if (host->enrollment_id.back() == 'e') {
            host->enrollment_id.pop_back();
        } else {
            ++host;
        }
    }
}

// An account's text is bounded however the file spells it: an open checks the
// text the account would be written as, not the text the file holds.
TEST_F(VaultStoreTest, OpenBoundsEachAccountsWrittenText) {
    struct Case {
        const char* name;
        // The size of the account as written, before any spaces are added.
        std::size_t account_bytes;
        bool spaced; // a space after each comma between members and entries
        // Null when the open must succeed.
        const char* error;
    };
    const Case cases[] = {
        {"at the bound", max_account_text_bytes, false, nullptr},
        {"one byte over", max_account_text_bytes + 1, false,
         "invalid public Device Account Vault record: bounded account projection"},
        {"at the bound, spaced out beyond it in the file", max_account_text_bytes, true, nullptr},
        {"one byte over, spaced out", max_account_text_bytes + 1, true,
         "invalid public Device Account Vault record: bounded account projection"},
    };
    for (const Case& c : cases) {
        VaultSnapshot s = testing::populated_snapshot();
        set_account_text_size(s.accounts.at("da-1"), c.account_bytes);
        // Checks the padding itself, since a case one byte off would test the wrong side of the
        // bound.
        ASSERT_EQ(write_device_account_record(s.accounts.at("da-1"))->size(), c.account_bytes)
            << c.name;
        std::string text(write_snapshot(s)->view());
        if (c.spaced) {
            // The space goes between the comma and the next quote. The search resumes at that
            // quote, now three places on, so the same comma is not matched again.
            for (std::size_t at = text.find("\",\""); at != std::string::npos;
                 at = text.find("\",\"", at + 3)) {
                text.insert(at + 2, " ");
            }
            for (std::size_t at = text.find("},{"); at != std::string::npos;
                 at = text.find("},{", at + 3)) {
                text.insert(at + 2, " ");
            }
        }
        // Sealed by hand because save takes a snapshot and could not carry the added spaces. The
        // first case creates the key and later ones get the same key back.
        auto key = store_.load_or_create_key();
        ASSERT_TRUE(key);
        auto sealed = encrypt_bytes(crypto::bytes_of(text), *key);
        ASSERT_TRUE(sealed);
        ASSERT_TRUE(write_atomic_bytes(vault_, *sealed));

        EncryptedVaultFile file(vault_);
        auto loaded = load(file, store_);
        if (c.error == nullptr) {
            ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
            // The whole snapshot is compared, so the added spaces must leave no trace in what was
            // read.
            EXPECT_EQ(*loaded, s) << c.name;
        } else {
            ASSERT_FALSE(loaded) << c.name;
            // The full message is compared so that a record refused for some other reason does not
            // pass.
            EXPECT_EQ(loaded.error().message(), c.error) << c.name;
        }
    }
}

TEST_F(VaultStoreTest, SaveAndLoadRoundTripWithBackup) {
    EncryptedVaultFile file(vault_);
    ASSERT_TRUE(save(file, snapshot_with_revision(1), store_));
    ASSERT_TRUE(save(file, snapshot_with_revision(2), store_));
    auto loaded = load(file, store_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->revision, 2u);
    // The suffix is added to the complete file name, after ".enc". Opening that path directly
    // reads the backup itself.
    auto backup = load_current_path(vault_.string() + ".backup", store_);
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->revision, 1u);
}

TEST_F(VaultStoreTest, InvalidSnapshotIsNotWritten) {
    VaultSnapshot bad = empty_snapshot();
    bad.migration = MigrationJournal{}; // a journal without its lineage
    auto r = save(EncryptedVaultFile(vault_), bad, store_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::InvalidRecord);
    // The refusal has to come before the file is created, or a first save that failed would leave
    // a vault behind.
    EXPECT_FALSE(fs::exists(vault_));
}

TEST_F(VaultStoreTest, BackupWithoutVaultNeverStartsOver) {
    EncryptedVaultFile file(vault_);
    ASSERT_TRUE(save(file, snapshot_with_revision(1), store_));
    // The second save is what produces the backup, since the first has no earlier vault to keep.
    ASSERT_TRUE(save(file, snapshot_with_revision(2), store_));
    fs::remove(vault_);
    // An empty snapshot here would make a lost vault look like a new one.
    EXPECT_EQ(load(file, store_).error().kind(), Kind::VaultUnavailable);
    EXPECT_FALSE(fs::exists(vault_));

    // An unreadable backup gives the backup's own error.
    fs::path other = root_ / "AccountServiceState" / "other.enc";
    // save_text seals the text as given, so a version 2 text can sit under the current key. The
    // rename then replaces the good backup with it.
    ASSERT_TRUE(EncryptedVaultFile(other).save_text(R"({"schemaVersion":2})", store_));
    fs::rename(other, vault_.string() + ".backup");
    EXPECT_EQ(load(file, store_).error(), VaultError::incompatible_vault_version(2, 3, 3));
    EXPECT_FALSE(fs::exists(vault_));
}

TEST_F(VaultStoreTest, LegacyRoadMigratesUnderTheLegacyKey) {
    std::vector<std::uint8_t> legacy_key(32, 9);
    // Stored under the legacy account name only, so the migration has to find this key and adopt
    // it.
    ASSERT_TRUE(keychain_->set(vault_keychain_service, legacy_vault_keychain_account,
                               encode_vault_key(legacy_key)));
    write_legacy(legacy_key, R"({"schemaVersion":2})");
    // Filled by the callback, so the later comparison shows both that it ran and that it was given
    // the decrypted text.
    std::string seen_plaintext;
    LegacyMigration migration;
    migration.migrate = [&](crypto::Bytes plain,
                            crypto::Bytes file_bytes) -> std::expected<VaultSnapshot, VaultError> {
        seen_plaintext.assign(reinterpret_cast<const char*>(plain.data()), plain.size());
        EXPECT_GT(file_bytes.size(), min_vault_file_bytes);
        return snapshot_with_revision(7);
    };
    auto file = EncryptedVaultFile(vault_).with_legacy_v2_path(legacy_);
    auto loaded = load(file, store_, migration);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->revision, 7u);
    EXPECT_EQ(seen_plaintext, R"({"schemaVersion":2})");
    // The legacy key became the current key, and the migrated vault opens with it.
    EXPECT_TRUE(crypto::constant_time_equal(**store_.load_current_key(), legacy_key));
    // Opened without the migration, so revision 7 must come from the file on disk.
    EXPECT_EQ(load_current_path(vault_, store_)->revision, 7u);
    EXPECT_TRUE(fs::exists(legacy_));

    // Without a legacy key the legacy file cannot be opened.
    fs::remove(vault_);
    // The backup goes too, because a backup without a vault is an error of its own and would hide
    // the one expected below.
    fs::remove(vault_.string() + ".backup");
    auto bare = platform::make_memory_keychain();
    auto bare_store = *credential_store(bare);
    EXPECT_EQ(load(file, bare_store, migration).error().kind(), Kind::CredentialUnavailable);
}

TEST_F(VaultStoreTest, ReplacementIsSavedAndReturned) {
    EncryptedVaultFile file(vault_);
    ASSERT_TRUE(save(file, snapshot_with_revision(1), store_));
    LegacyMigration migration;
    // The callback sees the snapshot just opened, and returning a snapshot asks load to put it in
    // that one's place.
    migration.replacement =
        [&](const EncryptedVaultFile&, const VaultSnapshot& loaded,
            VaultCredentialStore&) -> std::expected<std::optional<VaultSnapshot>, VaultError> {
        EXPECT_EQ(loaded.revision, 1u);
        return snapshot_with_revision(5);
    };
    auto loaded = load(file, store_, migration);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->revision, 5u);
    // This load has no replacement callback, so revision 5 can only come from what the previous
    // load saved.
    EXPECT_EQ(load(file, store_)->revision, 5u);
}

} // namespace
} // namespace corvanthel::account_service
