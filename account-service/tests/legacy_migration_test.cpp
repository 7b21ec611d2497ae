/*
 * Exercises the move from a version 2 vault file to the version 3 vault, first as a pure
 * conversion of a parsed snapshot, then through real files and an in-memory keychain. A load
 * compares the fingerprint of the legacy file with the lineage stored in the vault. A match
 * changes nothing; a difference puts a freshly migrated snapshot in place and keeps the displaced
 * vault beside it as a .replaced file. The failure tests check that a refused migration leaves the
 * existing files as they were. The last test follows the same path through opening the service.
 */
#include "corvanthel/account_service/presence/installed_presence_authority.hpp"
#include "corvanthel/account_service/vault/legacy_migration.hpp"

#include "corvanthel/account_service/accounts/device_account_service.hpp"
#include "corvanthel/account_service/values/service_values.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "legacy_fixtures.hpp"
#include "vault_fixtures.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace corvanthel::account_service {
namespace {

using namespace testing;
using Kind = VaultError::Kind;
namespace fs = std::filesystem;

// Dereferences the write result unchecked, so the value must be JSON that can be written.
std::string text(const json::Value& value) {
    return *json::write_compact(value);
}

// A failed read is recorded as a test failure and gives a default snapshot, so the calling test
// can run on.
LegacyVaultSnapshotV2 read_legacy(const json::Value& value) {
    auto read = read_legacy_snapshot(text(value));
    EXPECT_TRUE(read);
    return read.value_or(LegacyVaultSnapshotV2{});
}

// Ids start at acct-100, so three accounts are acct-100, acct-101 and acct-102. The table below
// relies on this when it spoils acct-101.
std::vector<json::Value> accounts(std::size_t count) {
    std::vector<json::Value> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(legacy_account("acct-" + std::to_string(100 + i)));
    }
    return out;
}

// Keeps the journal's order, which the tests compare. A snapshot without a journal gives an empty
// list, just like a journal without accounts.
std::vector<std::string> hint_ids(const VaultSnapshot& snapshot) {
    std::vector<std::string> ids;
    if (snapshot.migration) {
        for (const auto& hint : snapshot.migration->pending_accounts) {
            ids.push_back(hint.device_account_id);
        }
    }
    return ids;
}

// The migration takes the file bytes apart from the parsed snapshot and uses them for the
// fingerprint, so here they need not be a sealed vault.
const crypto::Bytes file_bytes = crypto::bytes_of("legacy file bytes");

TEST(MigrateLegacySnapshot, BoundsAndRecordRules) {
    // Builds a new snapshot for the case and lets the callback alter it, so a change made for one
    // case cannot reach another.
    auto with = [](std::vector<json::Value> list, auto change) {
        json::Value v = legacy_snapshot(list);
        change(v);
        return v;
    };
    // Replaces the member with exactly count entries under distinct keys, k0 up to k(count - 1).
    // Duplicate keys would collapse and miss the intended bound.
    auto fill_object = [](json::Value& v, const char* member, std::size_t count) {
        v[member] = json::Value::object();
        for (std::size_t i = 0; i < count; ++i) {
            v[member]["k" + std::to_string(i)] = json::Value::object();
        }
    };
    struct Case {
        const char* name;
        json::Value legacy;
        bool ok;
    };
    // Accounts, audit entries and deliveries are tested as pairs, with the largest accepted count
    // beside the first refused one. One bad record is enough to refuse the whole snapshot, and a
    // record's key must match its id exactly, including case.
    const std::vector<Case> cases = {
        {"32 accounts", legacy_snapshot(accounts(32)), true},
        {"33 accounts", legacy_snapshot(accounts(33)), false},
        {"schema version 3", with({}, [](json::Value& v) { v["schemaVersion"] = 3; }), false},
        {"512 audit entries",
         with({}, [](json::Value& v) { v["audit"] = json::Value(std::vector<int>(512, 1)); }),
         true},
        {"513 audit entries",
         with({}, [](json::Value& v) { v["audit"] = json::Value(std::vector<int>(513, 1)); }),
         false},
        {"256 deliveries", with({}, [&](json::Value& v) { fill_object(v, "deliveries", 256); }),
         true},
        {"257 deliveries", with({}, [&](json::Value& v) { fill_object(v, "deliveries", 257); }),
         false},
        {"257 bootstrap requests",
         with({}, [&](json::Value& v) { fill_object(v, "bootstrapRequests", 257); }), false},
        {"257 lifecycle completions",
         with({}, [&](json::Value& v) { fill_object(v, "lifecycleCompletions", 257); }), false},
        {"33 sync revisions",
         with({},
              [](json::Value& v) {
                  for (int i = 0; i < 33; ++i) {
                      v["accountSyncRevisions"]["a" + std::to_string(i)] = i;
                  }
              }),
         false},
        {"invalid record among valid ones",
         with(accounts(3),
              [](json::Value& v) { v["accounts"]["acct-101"]["alignmentState"] = "Aligned"; }),
         false},
        {"record under another key",
         with({}, [](json::Value& v) { v["accounts"]["ACCT-1"] = legacy_account("acct-1"); }),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // read_legacy expects every case to parse, so a refusal here has to come from the
        // migration rules and not from reading the JSON.
        auto migrated = migrate_legacy_snapshot(read_legacy(c.legacy), file_bytes);
        EXPECT_EQ(migrated.has_value(), c.ok);
        if (!migrated) {
            EXPECT_EQ(migrated.error().kind(), Kind::VaultUnavailable);
        }
    }
}

TEST(MigrateLegacySnapshot, LeavesLineageAndHintsOnly) {
    // The selected account sits in the middle of the input and of the alphabet, so finding it
    // first in the hints shows that selection outranks both orders.
    json::Value selected = legacy_account("b", true);
    selected["defaultAccount"] = true;
    selected["display"]["detail"] = std::string(120, 'd');
    const auto legacy =
        read_legacy(legacy_snapshot({legacy_account("a"), selected, legacy_account("C")}, 41));
    auto migrated = migrate_legacy_snapshot(legacy, file_bytes);
    ASSERT_TRUE(migrated) << migrated.error().message();

    const std::string fingerprint = hex_digest("legacy file bytes");
    // The lineage records the source's schema version 2, its revision 41 and the digest of the
    // file bytes. The journal must repeat the same three values.
    const LegacyLineage lineage{std::string(legacy_lineage_contract), 2, 41, fingerprint};
    EXPECT_EQ(migrated->legacy_lineage, lineage);
    ASSERT_TRUE(migrated->migration);
    EXPECT_EQ(migrated->migration->contract, migration_journal_contract);
    EXPECT_EQ(migrated->migration->source_schema_version, 2);
    EXPECT_EQ(migrated->migration->source_revision, 41u);
    EXPECT_EQ(migrated->migration->source_fingerprint, fingerprint);
    EXPECT_EQ(migrated->migration->state, migration_state);
    // Selected first, then byte order: upper case before lower case.
    EXPECT_EQ(hint_ids(*migrated), (std::vector<std::string>{"b", "C", "a"}));
    const MigrationAccountHint first{
        "b", {"Account b", std::string(120, 'd')}, true, "2025-06-01T12:00:00Z"};
    EXPECT_EQ(migrated->migration->pending_accounts.front(), first);

    // Nothing else of the legacy vault survives.
    EXPECT_EQ(migrated->schema_version, 3);
    // The new vault counts its own revisions from 0; the legacy revision 41 lives on only in the
    // lineage and the journal.
    EXPECT_EQ(migrated->revision, 0u);
    EXPECT_TRUE(migrated->accounts.empty());
    EXPECT_TRUE(migrated->audit.empty());
    EXPECT_TRUE(migrated->account_sync_revisions.empty());

    // The same file migrates to the same snapshot.
    EXPECT_EQ(migrate_legacy_snapshot(legacy, file_bytes), migrated);

    // A legacy vault without accounts still leaves its lineage, so that later loads can recognise
    // the file. There is no journal, since no account is pending.
    auto empty = migrate_legacy_snapshot(read_legacy(legacy_snapshot({})), file_bytes);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->legacy_lineage);
    EXPECT_FALSE(empty->migration);
}

// Gives each test its own directory and an in-memory keychain, so neither the user's vault nor the
// system keychain is touched. The process id and test name in the path keep tests that run in
// parallel apart.
class LegacyMigrationTest : public ::testing::Test {
  protected:
    // Clears leftovers first, as a process id can come round again after a run that ended early.
    // Both directories are then limited to their owner.
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("legacy-migration-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        vault_ = root_ / "state" / "device-account-vault-v3.enc";
        legacy_ = root_ / "state" / "device-account-vault-v2.enc";
        fs::create_directories(vault_.parent_path());
        fs::permissions(root_, fs::perms::owner_all);
        fs::permissions(vault_.parent_path(), fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Both keys live under one keychain service and differ only by account name. A failed ASSERT
    // leaves just this helper, and the calling test goes on.
    void put_key(std::string_view account, crypto::Bytes key) {
        ASSERT_TRUE(keychain_->set(vault_keychain_service, account, encode_vault_key(key)));
    }
    // Returns the sealed bytes so that a test can work out the expected fingerprint. Another nonce
    // gives other bytes for the same snapshot and key, which is how tests produce a changed legacy
    // file with unchanged content.
    std::string write_legacy(const json::Value& snapshot, crypto::Bytes key,
                             std::uint8_t nonce = 0) {
        std::string bytes = seal_legacy(key, text(snapshot), nonce);
        write_file(legacy_, bytes);
        return bytes;
    }
    // Tests that plant a vault by hand use an EncryptedVaultFile without the legacy path instead,
    // which keeps that setup apart from the migration.
    EncryptedVaultFile file() const {
        return EncryptedVaultFile(vault_).with_legacy_v2_path(legacy_);
    }
    // Reads the files afresh on each call, so two calls in a row behave like two separate starts.
    std::expected<VaultSnapshot, VaultError> load_vault() {
        return load(file(), store_, legacy_v2_migration());
    }
    // Appends to the file name as text, giving for example device-account-vault-v3.enc.replaced.
    // The path operator / would add a directory level instead.
    fs::path companion(std::string_view suffix) const {
        return vault_.string() + std::string(suffix);
    }

    fs::path root_, vault_, legacy_;
    // Must stay above store_, which is built from it, because members are initialised in
    // declaration order. A test that swaps the keychain has to rebuild store_ as well, or the
    // store keeps using the old one.
    std::shared_ptr<platform::Keychain> keychain_ = platform::make_memory_keychain();
    OsVaultCredentialStore store_ = *credential_store(keychain_);
    // The two keys differ so that a test can tell which one sealed a file or ended up as the
    // current key.
    const std::vector<std::uint8_t> legacy_key_ = std::vector<std::uint8_t>(32, 0x21);
    const std::vector<std::uint8_t> current_key_ = std::vector<std::uint8_t>(32, 0x42);
    // acct-a is the selected one, so the expected hints are acct-a, then acct-b.
    const json::Value two_accounts_ =
        legacy_snapshot({legacy_account("acct-a", true), legacy_account("acct-b")});
};

TEST_F(LegacyMigrationTest, FirstMigrationAdoptsTheLegacyKeyWhenNoneIsCurrent) {
    put_key(legacy_vault_keychain_account, legacy_key_);
    const std::string legacy_bytes = write_legacy(two_accounts_, legacy_key_);
    auto loaded = load_vault();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(hint_ids(*loaded), (std::vector<std::string>{"acct-a", "acct-b"}));
    EXPECT_EQ(loaded->legacy_lineage->source_fingerprint, hex_digest(legacy_bytes));
    // The double dereference goes through the result and then the optional key inside it, since a
    // lookup can succeed and find no key.
    EXPECT_TRUE(crypto::constant_time_equal(**store_.load_current_key(), legacy_key_));
    // Reads the vault path alone, showing that the snapshot returned by the load is also the one
    // on disk.
    EXPECT_EQ(load_current_path(vault_, store_), loaded);
    EXPECT_EQ(read_file(legacy_), legacy_bytes);

    // A second load finds the same legacy file and writes nothing.
    const std::string vault_bytes = read_file(vault_);
    EXPECT_EQ(load_vault(), loaded);
    EXPECT_EQ(read_file(vault_), vault_bytes);
    // Saving over an existing vault leaves a .backup, so its absence confirms that the second load
    // did not save.
    EXPECT_FALSE(fs::exists(companion(".backup")));
    EXPECT_FALSE(fs::exists(companion(".replaced")));

    // Without the legacy file nothing changes either: the hints stay.
    fs::remove(legacy_);
    EXPECT_EQ(load_vault(), loaded);
}

// With both keys stored, the legacy key serves only to open the old file. It must not displace the
// current key, under which other data may already be sealed.
TEST_F(LegacyMigrationTest, FirstMigrationKeepsAnExistingCurrentKey) {
    put_key(vault_keychain_account, current_key_);
    put_key(legacy_vault_keychain_account, legacy_key_);
    write_legacy(two_accounts_, legacy_key_);
    ASSERT_TRUE(load_vault());
    EXPECT_TRUE(crypto::constant_time_equal(**store_.load_current_key(), current_key_));
    // The vault is sealed under the current key; the legacy file still opens with its own.
    auto vault_bytes = read_bounded_regular(vault_);
    EXPECT_TRUE(decrypt_encrypted_bytes(*vault_bytes, current_key_, vault_magic_v3,
                                        vault_associated_data_v3));
    auto legacy_bytes = read_bounded_regular(legacy_);
    EXPECT_TRUE(decrypt_encrypted_bytes(*legacy_bytes, legacy_key_, vault_magic_v2,
                                        vault_associated_data_v2));
}

TEST_F(LegacyMigrationTest, FirstMigrationFailuresWriteNothing) {
    struct Case {
        const char* name;
        bool legacy_key;
        bool current_key;
        bool sealed_with_current; // else with the legacy key
        json::Value legacy;
        Kind error;
    };
    // Makes acct-b the default account without selecting it, a combination the migration refuses
    // even though the file decrypts and parses.
    json::Value bad_record = two_accounts_;
    bad_record["accounts"]["acct-b"]["selected"] = false;
    bad_record["accounts"]["acct-b"]["defaultAccount"] = true;
    const std::vector<Case> cases = {
        {"no legacy key", false, false, false, two_accounts_, Kind::CredentialUnavailable},
        // The first migration opens only with the legacy key.
        {"only a current key", false, true, true, two_accounts_, Kind::CredentialUnavailable},
        {"legacy key does not open it", true, true, true, two_accounts_, Kind::VaultUnavailable},
        {"invalid legacy record", true, false, false, bad_record, Kind::VaultUnavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh keychain drops the keys of the previous case. The store is rebuilt with it
        // because it still refers to the old keychain.
        keychain_ = platform::make_memory_keychain();
        store_ = *credential_store(keychain_);
        if (c.legacy_key) {
            put_key(legacy_vault_keychain_account, legacy_key_);
        }
        if (c.current_key) {
            put_key(vault_keychain_account, current_key_);
        }
        // In the third case the current key would open the file, but the stored legacy key is the
        // only one tried, so the load fails.
        write_legacy(c.legacy, c.sealed_with_current ? current_key_ : legacy_key_);
        auto loaded = load_vault();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind(), c.error);
        EXPECT_FALSE(fs::exists(vault_));
        // A failed migration must not adopt the legacy key. In the invalid record case that key
        // opens the file, yet the current slot has to stay empty.
        EXPECT_EQ(store_.load_current_key()->has_value(), c.current_key);
    }
}

TEST_F(LegacyMigrationTest, ChangedLegacyFileReplacesTheVaultAndKeepsItAsReplaced) {
    put_key(legacy_vault_keychain_account, legacy_key_);
    write_legacy(two_accounts_, legacy_key_);
    ASSERT_TRUE(load_vault());
    // The vault moves on: an ordinary save with an account of its own.
    VaultSnapshot grown = *load_vault();
    // Dropping the journal and adding an account makes this an ordinary vault in use. The lineage
    // stays, so this save alone gives no cause for a replacement.
    grown.migration.reset();
    grown.accounts.emplace("da-1", account("da-1"));
    grown.revision = 9;
    ASSERT_TRUE(save(file(), grown, store_));
    const std::string before = read_file(vault_);

    // Same content, sealed again: the bytes differ, so the snapshot is replaced.
    const std::string legacy_bytes = write_legacy(two_accounts_, legacy_key_, 7);
    auto replaced = load_vault();
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_TRUE(replaced->accounts.empty());
    EXPECT_EQ(replaced->revision, 0u);
    EXPECT_EQ(hint_ids(*replaced), (std::vector<std::string>{"acct-a", "acct-b"}));
    EXPECT_EQ(replaced->legacy_lineage->source_fingerprint, hex_digest(legacy_bytes));
    EXPECT_EQ(load_current_path(vault_, store_), replaced);
    // Right after a replacement, both companions hold the displaced vault byte for byte. They part
    // ways with the next ordinary saves.
    EXPECT_EQ(read_file(companion(".backup")), before);
    EXPECT_EQ(read_file(companion(".replaced")), before);
    // The displaced copy is still sealed under the current key, so it can be opened like any vault
    // and the account da-1 recovered from it.
    EXPECT_EQ(load_current_path(companion(".replaced"), store_), grown);

    // Ordinary saves move the backup on but never touch the replaced file.
    VaultSnapshot next = *replaced;
    next.revision = 1;
    ASSERT_TRUE(save(file(), next, store_));
    ASSERT_TRUE(save(file(), next, store_));
    EXPECT_NE(read_file(companion(".backup")), before);
    EXPECT_EQ(read_file(companion(".replaced")), before);
    // The mask leaves only the read, write and execute bits, which must be exactly 0600: the copy
    // holds a whole vault and belongs to its owner alone.
    EXPECT_EQ(fs::status(companion(".replaced")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(companion(".replaced.tmp")));
}

TEST_F(LegacyMigrationTest, EachReplacementKeepsItsOwnCopyOfTheReplacedVault) {
    put_key(legacy_vault_keychain_account, legacy_key_);
    write_legacy(two_accounts_, legacy_key_);
    std::vector<std::string> displaced;
    // Starts at 1 because the first legacy file used nonce 0; repeating a nonce would give the
    // same bytes and no replacement.
    for (std::uint8_t nonce = 1; nonce <= 3; ++nonce) {
        // The first round migrates here. Later rounds get the snapshot left by the previous
        // replacement, which has no accounts, so the second displaced vault holds da-2 but not
        // da-1.
        VaultSnapshot grown = *load_vault();
        grown.migration.reset();
        grown.accounts.emplace("da-" + std::to_string(nonce),
                               account("da-" + std::to_string(nonce)));
        ASSERT_TRUE(save(file(), grown, store_));
        displaced.push_back(read_file(vault_));
        write_legacy(two_accounts_, legacy_key_, nonce);
        // This load performs the replacement and displaces the vault saved just above.
        ASSERT_TRUE(load_vault());
    }
    // The first copy has no number and later ones count from 2, so three replacements end at
    // .replaced.3 and no earlier copy is overwritten.
    EXPECT_EQ(read_file(companion(".replaced")), displaced[0]);
    EXPECT_EQ(read_file(companion(".replaced.2")), displaced[1]);
    EXPECT_EQ(read_file(companion(".replaced.3")), displaced[2]);
    EXPECT_FALSE(fs::exists(companion(".replaced.4")));
}

TEST_F(LegacyMigrationTest, VaultWithoutMatchingLineageIsReplaced) {
    struct Case {
        const char* name;
        std::optional<LegacyLineage> lineage;
    };
    // Has 6 + 58 = 64 characters, so the fingerprint differs from the file's digest by its content
    // and not by being cut short.
    const std::string upper = "ABCDEF" + std::string(58, '0');
    const std::vector<Case> cases = {
        {"no lineage", std::nullopt},
        {"upper-case fingerprint",
         LegacyLineage{std::string(legacy_lineage_contract), 2, 4, upper}},
    };
    put_key(legacy_vault_keychain_account, legacy_key_);
    const std::string legacy_bytes = write_legacy(two_accounts_, legacy_key_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a missing file is not an error, so the first round passes too. Clearing
        // .replaced lets each case find its copy under the name without a number.
        fs::remove(vault_);
        fs::remove(companion(".replaced"));
        VaultSnapshot before = populated_snapshot();
        before.legacy_lineage = c.lineage;
        // The test itself stores only the legacy key. The load that follows must read this vault,
        // so the save has to provide a current key.
        ASSERT_TRUE(save(EncryptedVaultFile(vault_), before, store_));
        auto loaded = load_vault();
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_TRUE(loaded->accounts.empty());
        EXPECT_EQ(loaded->legacy_lineage->source_fingerprint, hex_digest(legacy_bytes));
        EXPECT_EQ(load_current_path(companion(".replaced"), store_), before);
    }
}

// A replacement chooses its key differently from a first migration: when no legacy key is stored,
// the current key is tried on the legacy file. A stored legacy key still rules that out, even when
// it fails.
TEST_F(LegacyMigrationTest, ReplacementKeySelection) {
    struct Case {
        const char* name;
        bool legacy_key_stored;
        bool sealed_with_current;
        std::optional<Kind> error;
    };
    const std::vector<Case> cases = {
        {"legacy key opens it", true, false, std::nullopt},
        {"without a legacy key the current key opens it", false, true, std::nullopt},
        {"a stored legacy key is the one used", true, true, Kind::VaultUnavailable},
        {"current key does not open it", false, false, Kind::VaultUnavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keychain_ = platform::make_memory_keychain();
        store_ = *credential_store(keychain_);
        // Every case needs the current key, because the existing vault is sealed under it and has
        // to be read before any replacement.
        put_key(vault_keychain_account, current_key_);
        if (c.legacy_key_stored) {
            put_key(legacy_vault_keychain_account, legacy_key_);
        }
        fs::remove(vault_);
        fs::remove(companion(".replaced"));
        // The planted snapshot has no lineage, so any legacy file counts as changed and the
        // outcome depends on the keys alone.
        ASSERT_TRUE(save(EncryptedVaultFile(vault_), populated_snapshot(), store_));
        const std::string before = read_file(vault_);
        write_legacy(two_accounts_, c.sealed_with_current ? current_key_ : legacy_key_);
        auto loaded = load_vault();
        if (c.error) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().kind(), *c.error);
            // The legacy file must open before anything is moved, so a wrong key leaves the
            // vault's bytes unchanged and no copy behind.
            EXPECT_EQ(read_file(vault_), before);
            EXPECT_FALSE(fs::exists(companion(".replaced")));
        } else {
            ASSERT_TRUE(loaded) << loaded.error().message();
            EXPECT_EQ(hint_ids(*loaded), (std::vector<std::string>{"acct-a", "acct-b"}));
        }
    }
}

TEST_F(LegacyMigrationTest, ReplacementWithoutCurrentKeyIsRefused) {
    // A vault on disk with no current key cannot even be read; the check itself
    // refuses too when asked directly.
    put_key(legacy_vault_keychain_account, legacy_key_);
    write_legacy(two_accounts_, legacy_key_);
    // The stored legacy key would open the file and the empty snapshot has no lineage, which
    // leaves the missing current key as the reason for the refusal.
    auto r = legacy_replacement_if_changed(file(), empty_snapshot(), store_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::CredentialUnavailable);
}

TEST_F(LegacyMigrationTest, UndecryptableChangedLegacyFileBlocksEveryLoadUntilRemoved) {
    put_key(legacy_vault_keychain_account, legacy_key_);
    write_legacy(two_accounts_, legacy_key_);
    auto first = load_vault();
    ASSERT_TRUE(first);
    // No key in the keychain matches 0x77, so the new file is noticed as changed but cannot be
    // opened.
    write_legacy(two_accounts_, std::vector<std::uint8_t>(32, 0x77));
    // Loading twice shows that the first failure records nothing that would let the next load pass
    // over the file.
    for (int i = 0; i < 2; ++i) {
        auto loaded = load_vault();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind(), Kind::VaultUnavailable);
    }
    EXPECT_FALSE(fs::exists(companion(".replaced")));
    fs::remove(legacy_);
    // The vault itself was never altered, so it loads as before once the legacy file is gone.
    EXPECT_EQ(load_vault(), first);
}

TEST_F(LegacyMigrationTest, WhatStandsAtTheLegacyPath) {
    put_key(legacy_vault_keychain_account, legacy_key_);
    // Lies outside the state directory, which is deleted and rebuilt in each round.
    const std::string real = (root_ / "elsewhere.enc").string();
    write_file(real, seal_legacy(legacy_key_, text(two_accounts_)));
    struct Case {
        const char* name;
        // A plain function pointer accepts only lambdas without captures, so both paths are passed
        // as arguments.
        void (*make)(const fs::path& legacy, const fs::path& real);
        std::optional<Kind> error; // nothing: no migration, an empty vault
    };
    // A dangling link counts as no file. A link to a legacy file that would open is refused all
    // the same, as is a directory, because only a regular file is accepted at this path.
    const std::vector<Case> cases = {
        {"nothing", [](const fs::path&, const fs::path&) {}, std::nullopt},
        {"dangling link",
         [](const fs::path& l, const fs::path& r) { fs::create_symlink(r.string() + ".gone", l); },
         std::nullopt},
        {"link to a legacy file",
         [](const fs::path& l, const fs::path& r) { fs::create_symlink(r, l); },
         Kind::VaultUnavailable},
        {"directory", [](const fs::path& l, const fs::path&) { fs::create_directory(l); },
         Kind::VaultUnavailable},
    };
    for (const Case& c : cases) {
        for (const bool vault_exists : {false, true}) {
            SCOPED_TRACE(std::string(c.name) +
                         (vault_exists ? ", existing vault" : ", first load"));
            // Rebuilding the directory clears whatever the last round left at either path; a link
            // is removed without touching its target. The new directory needs its permissions set
            // again. The keychain is not reset, so a current key from an earlier round remains.
            fs::remove_all(vault_.parent_path());
            fs::create_directories(vault_.parent_path());
            fs::permissions(vault_.parent_path(), fs::perms::owner_all);
            if (vault_exists) {
                ASSERT_TRUE(save(EncryptedVaultFile(vault_), populated_snapshot(), store_));
            }
            c.make(legacy_, real);
            auto loaded = load_vault();
            if (c.error) {
                ASSERT_FALSE(loaded);
                EXPECT_EQ(loaded.error().kind(), *c.error);
            } else {
                ASSERT_TRUE(loaded) << loaded.error().message();
                // With nothing to migrate, neither the empty vault nor the existing one may gain a
                // lineage.
                EXPECT_FALSE(loaded->legacy_lineage);
            }
        }
    }
}

TEST_F(LegacyMigrationTest, FailedReplacedWriteLeavesTheVaultAlone) {
    put_key(legacy_vault_keychain_account, legacy_key_);
    write_legacy(two_accounts_, legacy_key_);
    ASSERT_TRUE(load_vault());
    // The first migration leaves no .backup, so this extra save creates one whose bytes can be
    // compared after the failure.
    VaultSnapshot grown = *load_vault();
    grown.revision = 3;
    ASSERT_TRUE(save(file(), grown, store_));
    const std::string vault_before = read_file(vault_);
    const std::string backup_before = read_file(companion(".backup"));

    // A folder where the companion's temporary file goes: the copy cannot be written.
    fs::create_directories(companion(".replaced.tmp") / "taken");
    write_legacy(two_accounts_, legacy_key_, 9);
    auto loaded = load_vault();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), Kind::Io);
    // The .replaced copy has to be written before the vault or its backup changes. If it came
    // later, a failure here could lose the old vault.
    EXPECT_EQ(read_file(vault_), vault_before);
    EXPECT_EQ(read_file(companion(".backup")), backup_before);
    EXPECT_FALSE(fs::exists(companion(".replaced")));

    fs::remove_all(companion(".replaced.tmp"));
    // The failed attempt left the old lineage in place, so the same legacy file still counts as
    // changed and the replacement now goes through.
    ASSERT_TRUE(load_vault());
    EXPECT_EQ(read_file(companion(".replaced")), vault_before);
}

// The service only holds its authority; any one will do.

TEST_F(LegacyMigrationTest, OpeningTheServiceMigrates) {
    // Only the legacy key is stored, so the first open has to migrate and adopt that key as the
    // current one.
    put_key(legacy_vault_keychain_account, legacy_key_);
    write_legacy(two_accounts_, legacy_key_);
    // The service takes ownership of its credential store, so each open builds a new one. They
    // share one keychain, and the second open therefore finds the key adopted by the first.
    auto open = [&] {
        return DeviceAccountService::open_with_actor_sync_presence_and_receipt_policy(
            file(), std::make_unique<OsVaultCredentialStore>(*credential_store(keychain_)),
            TrustedApplicationPolicy::corvanthel_desktop("macos", "TEAM.signer"), {},
            installed_presence_authority("/nonexistent/protected-custody.json", "signer"), {});
    };
    {
        // The inner scope destroys this service before the second open, which then starts from the
        // files and the keychain alone.
        auto service = open();
        ASSERT_TRUE(service) << service.error().message();
        EXPECT_EQ(hint_ids(service->working_snapshot()),
                  (std::vector<std::string>{"acct-a", "acct-b"}));
    }
    EXPECT_TRUE(fs::exists(vault_));
    // A changed legacy file that cannot be migrated keeps the service closed.
    json::Value too_many = legacy_snapshot(accounts(33));
    // The key is right and 33 accounts is one above the limit of 32, so the refusal comes from the
    // migration rules and not from decryption.
    write_legacy(too_many, legacy_key_);
    auto refused = open();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::VaultUnavailable);
}

} // namespace
} // namespace corvanthel::account_service
