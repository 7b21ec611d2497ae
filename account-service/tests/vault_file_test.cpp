/*
 * Runs the encrypted vault file against a real temporary folder: saving, loading, keeping a
 * backup, refusing bad files, surviving crashes and holding the process lock. Saves seal text with
 * a key from an in-memory keychain, and the tests read the result back either raw, to compare
 * bytes, or decrypted, to compare content. Crash tests fork a child that ends inside a step hook,
 * while the durability tests record the same hook's steps and check their order. The hook and the
 * globals it uses belong to the whole process, so a test that sets the hook in the parent must
 * clear it before it ends.
 */
#include "corvanthel/account_service/vault/vault_file.hpp"

#include "corvanthel/account_service/requests/unix_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace corvanthel::account_service {
namespace {

namespace fs = std::filesystem;
using Kind = VaultError::Kind;

// A file that cannot be opened comes back as an empty string, not as an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Overwrites in place, so an existing file keeps its inode and mode, unlike a vault save, which
// puts a new file under the name. The stream is a temporary and closes at the end of the
// statement, so the bytes are out before the caller reads them.
void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

class VaultFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep test processes running side by side apart.
        // Removing the folder first clears what an ended run with the same id may have left.
        root_ = fs::temp_directory_path() /
                ("vault-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        // The vault's folder is not made here: some tests need the save or the lock to create it,
        // and the others create it themselves.
        vault_ = root_ / "AccountServiceState" / "device-account-vault-v3.enc";
        keychain_ = platform::make_memory_keychain();
        store_.emplace(*credential_store(keychain_));
    }
    void TearDown() override { fs::remove_all(root_); }

    // Version 3 is the one the reader accepts, and `n` tells saves apart: 2 gives
    // {"schemaVersion":3,"n":2}. One-digit values give texts of equal length.
    std::string snapshot_text(int n) {
        return R"({"schemaVersion":3,"n":)" + std::to_string(n) + "}";
    }

    // Opens a file with the current key and the version 3 header but without the JSON and schema
    // checks of a load, so it serves for backups as well. A key must already exist, since the
    // inner optional is dereferenced unchecked.
    std::string decrypt_file(const fs::path& path) {
        auto key = store_->load_current_key();
        auto bytes = read_bounded_regular(path);
        EXPECT_TRUE(bytes);
        auto plain =
            decrypt_encrypted_bytes(*bytes, **key, vault_magic_v3, vault_associated_data_v3);
        EXPECT_TRUE(plain);
        return std::string(plain->view());
    }

    // Creates the key when the keychain has none, so a test can place a sealed file before any
    // save has run. The same store then opens that file.
    std::vector<std::uint8_t> seal(std::string_view plaintext) {
        auto key = store_->load_or_create_key();
        return *encrypt_bytes(crypto::bytes_of(plaintext), *key);
    }

    fs::path root_;
    fs::path vault_;
    std::shared_ptr<platform::Keychain> keychain_;
    std::optional<OsVaultCredentialStore> store_;
};

TEST_F(VaultFileTest, SaveThenLoadAndBackupHoldsThePreviousVersion) {
    EncryptedVaultFile file(vault_);
    ASSERT_TRUE(file.save_text(snapshot_text(1), *store_));
    // The first save has no earlier vault to keep, so no backup may appear.
    EXPECT_FALSE(fs::exists(vault_.string() + ".backup"));
    ASSERT_TRUE(file.save_text(snapshot_text(2), *store_));
    EXPECT_EQ(decrypt_file(vault_.string() + ".backup"), snapshot_text(1));
    auto value = EncryptedVaultFile::load_current_value(vault_, *store_);
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["n"], 2);

    struct stat st{};
    ASSERT_EQ(::stat(vault_.c_str(), &st), 0);
    // The file must be readable and writable by its owner alone and the folder closed to others,
    // whatever the umask of the test run.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(vault_.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(vault_.string() + ".tmp"));
}

TEST_F(VaultFileTest, UnreadableContentIsVaultUnavailable) {
    fs::create_directories(vault_.parent_path());
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        Kind kind;
    };
    // Sealed correctly under the right key, then given the older format's marker at the front: a
    // current load must refuse it on the format alone.
    auto v2_magic = seal("{\"schemaVersion\":3}");
    std::copy(vault_magic_v2.begin(), vault_magic_v2.end(), v2_magic.begin());
    auto tampered = seal("{\"schemaVersion\":3}");
    // One flipped bit in the last byte is enough to make the authenticated decryption fail.
    tampered.back() ^= 1;
    // A schema version that reads as a number in range but is not 3 is reported as incompatible.
    // Text, a missing field or 65536, one more than 16 bits can hold, counts as unreadable content
    // instead, the same answer as for bytes that do not decrypt.
    const Case cases[] = {
        {"34 bytes", std::vector<std::uint8_t>(34, 0), Kind::VaultUnavailable},
        {"empty plaintext", seal(""), Kind::VaultUnavailable},
        {"not json", seal("{"), Kind::VaultUnavailable},
        {"schema as text", seal(R"({"schemaVersion":"3"})"), Kind::VaultUnavailable},
        {"schema missing", seal(R"({"x":3})"), Kind::VaultUnavailable},
        {"schema too big", seal(R"({"schemaVersion":65536})"), Kind::VaultUnavailable},
        {"schema 2", seal(R"({"schemaVersion":2})"), Kind::IncompatibleVaultVersion},
        {"v2 magic", v2_magic, Kind::VaultUnavailable},
        {"tampered tag", tampered, Kind::VaultUnavailable},
    };
    for (const Case& c : cases) {
        write_file(vault_,
                   std::string_view(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size()));
        auto r = EncryptedVaultFile::load_current_value(vault_, *store_);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    }
    // The table compares kinds only; this repeats the version 2 case to check the payload too:
    // found 2, readable 3 to 3.
    auto two = seal(R"({"schemaVersion":2})");
    write_file(vault_, std::string_view(reinterpret_cast<const char*>(two.data()), two.size()));
    EXPECT_EQ(EncryptedVaultFile::load_current_value(vault_, *store_).error(),
              VaultError::incompatible_vault_version(2, 3, 3));
}

TEST_F(VaultFileTest, SizeBoundsAndNonRegularFiles) {
    fs::create_directories(vault_.parent_path());
    // The limit is inclusive: exactly the maximum is read in full, and one byte more is refused.
    write_file(vault_, std::string(max_vault_file_bytes, 'x'));
    auto at_limit = read_bounded_regular(vault_);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->size(), max_vault_file_bytes);
    write_file(vault_, std::string(max_vault_file_bytes + 1, 'x'));
    EXPECT_EQ(read_bounded_regular(vault_).error().kind(), Kind::VaultUnavailable);

    // A folder exists but is not a regular file, so it counts as an unusable vault; a missing path
    // is an I/O error. Callers can tell the two apart by kind.
    EXPECT_EQ(read_bounded_regular(vault_.parent_path()).error().kind(), Kind::VaultUnavailable);
    EXPECT_EQ(read_bounded_regular(root_ / "missing").error().kind(), Kind::Io);
    // Writing applies the same bound but blames the record, not the vault, because nothing on disk
    // is at fault.
    EXPECT_EQ(
        write_atomic_bytes(vault_, std::vector<std::uint8_t>(max_vault_file_bytes + 1)).error(),
        VaultError::invalid_record("bounded vault snapshot"));
}

TEST_F(VaultFileTest, SymbolicLinkVaultIsRefusedOnLoadAndSave) {
    EncryptedVaultFile real(root_ / "AccountServiceState" / "real.enc");
    ASSERT_TRUE(real.save_text(snapshot_text(1), *store_));
    // The link points to a healthy vault that the key opens, so a refusal can only come from the
    // link itself.
    fs::create_symlink(real.vault_path(), vault_);
    EXPECT_EQ(EncryptedVaultFile::load_current_value(vault_, *store_).error().kind(),
              Kind::VaultUnavailable);
    std::string before = read_file(real.vault_path());
    EXPECT_EQ(EncryptedVaultFile(vault_).save_text(snapshot_text(2), *store_).error().kind(),
              Kind::VaultUnavailable);
    // The refused save must neither write through the link into the real file nor replace the link
    // with a file.
    EXPECT_EQ(read_file(real.vault_path()), before);
    EXPECT_TRUE(fs::is_symlink(vault_));
}

TEST_F(VaultFileTest, SaveUnderAnotherKeyChangesNothing) {
    EncryptedVaultFile file(vault_);
    ASSERT_TRUE(file.save_text(snapshot_text(1), *store_));
    // The second save is there to create a backup, so that the test can show both files untouched.
    ASSERT_TRUE(file.save_text(snapshot_text(2), *store_));
    std::string vault_before = read_file(vault_);
    std::string backup_before = read_file(vault_.string() + ".backup");

    // A separate, empty keychain: no key this store finds or makes can open the existing vault.
    // Were the save to go on, the vault and its backup would end up under different keys.
    auto other_keychain = platform::make_memory_keychain();
    auto other = *credential_store(other_keychain);
    auto r = file.save_text(snapshot_text(3), other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::VaultUnavailable);
    EXPECT_EQ(read_file(vault_), vault_before);
    EXPECT_EQ(read_file(vault_.string() + ".backup"), backup_before);
}

// The new bytes are written while the backup is kept; a backup that cannot be
// kept still stops the save before the vault is replaced, and its error is the save's.
TEST_F(VaultFileTest, BackupThatCannotBeKeptLeavesTheVault) {
    EncryptedVaultFile file(vault_);
    ASSERT_TRUE(file.save_text(snapshot_text(1), *store_));
    // The sealed bytes are kept raw, so they can be compared both with the vault after the failure
    // and with the backup after the later success.
    const std::string vault_before = read_file(vault_);
    // A folder in the backup's place, which no rename can replace.
    fs::create_directories(vault_.string() + ".backup/inside");
    auto r = file.save_text(snapshot_text(2), *store_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Io);
    EXPECT_EQ(read_file(vault_), vault_before);
    // The failed save has to clear both temporary names, the one for the new bytes and the one for
    // the backup.
    EXPECT_FALSE(fs::exists(vault_.string() + ".tmp"));
    EXPECT_FALSE(fs::exists(vault_.string() + ".backup.tmp"));

    // With the obstacle gone, the same object saves again. The backup then equals the version 1
    // bytes, which shows that the failed attempt left nothing behind that disturbs the next one.
    fs::remove_all(vault_.string() + ".backup");
    ASSERT_TRUE(file.save_text(snapshot_text(2), *store_));
    EXPECT_EQ(read_file(vault_.string() + ".backup"), vault_before);
    EXPECT_EQ(decrypt_file(vault_), snapshot_text(2));
}

TEST_F(VaultFileTest, LeftoverTemporaryIsReplacedAndFolderMustBePrivate) {
    fs::create_directories(vault_.parent_path());
    // Set explicitly because a created folder follows the umask, and a save refuses one that
    // others can write to.
    fs::permissions(vault_.parent_path(), fs::perms::owner_all);
    write_file(vault_.string() + ".tmp", "partial");
    EncryptedVaultFile file(vault_);
    ASSERT_TRUE(file.save_text(snapshot_text(1), *store_));
    EXPECT_FALSE(fs::exists(vault_.string() + ".tmp"));

    // Group write alone, on top of the owner's rights, is enough for the refusal.
    fs::permissions(vault_.parent_path(), fs::perms::owner_all | fs::perms::group_write);
    EXPECT_EQ(file.save_text(snapshot_text(2), *store_).error().kind(), Kind::Io);
    // The root path has no file name to which a suffix could be added, so no companion path can be
    // formed.
    EXPECT_EQ(companion_path("/", ".lock").error().kind(), Kind::Io);
}

// Ends the child process at one step of the second save's vault write.
std::string g_crash_step;
// The extension keeps steps on other files, such as the backup with its `.backup` ending, from
// stopping the child. `_exit` skips destructors and buffered output, so the save gets no chance to
// clean up. This imitates a killed process, not a power cut: what was already written stays in the
// system's cache.
void crash_at(std::string_view step, const fs::path& target) {
    if (step == g_crash_step && target.extension() == ".enc") {
        ::_exit(0);
    }
}

TEST_F(VaultFileTest, CrashAtAnyStepLeavesAReadableVault) {
    EncryptedVaultFile file(vault_);
    ASSERT_TRUE(file.save_text(snapshot_text(1), *store_));
    for (const char* step :
         {"temporary-created", "data-written", "data-synced", "renamed", "folder-synced"}) {
        // The child works on a copy of the parent's memory, so the step name and the hook set
        // there never reach the parent, whose own save at the end of the loop runs to completion.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_crash_step = step;
            set_vault_write_step_hook(&crash_at);
            (void)file.save_text(snapshot_text(2), *store_);
            ::_exit(3); // the hook did not fire
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // Exit code 0 comes from the hook and 3 from a save that went past it; without this check
        // a misspelt step name would pass unnoticed.
        EXPECT_EQ(WEXITSTATUS(status), 0) << step;
        auto value = EncryptedVaultFile::load_current_value(vault_, *store_);
        ASSERT_TRUE(value) << step << ": " << value.error().message();
        int n = (*value)["n"].get<int>();
        // Which version is found depends on whether the child got as far as putting the new file
        // in place. Either is whole; a missing or half-written vault would already have failed the
        // load.
        EXPECT_TRUE(n == 1 || n == 2) << step;
        // Put the first version back for the next step.
        ASSERT_TRUE(file.save_text(snapshot_text(1), *store_));
    }
}

// Looks at the name itself without following a link, and gives 0 when there is nothing there.
ino_t inode_of(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(VaultFileTest, BackupIsThePreviousVaultFileItself) {
    EncryptedVaultFile file(vault_);
    ASSERT_TRUE(file.save_text(snapshot_text(1), *store_));
    const std::string first = read_file(vault_);
    const ino_t first_inode = inode_of(vault_);
    ASSERT_TRUE(file.save_text(snapshot_text(2), *store_));
    EXPECT_EQ(read_file(vault_.string() + ".backup"), first);
    // The same inode shows that the old vault file was moved to the backup name, not copied; the
    // new vault is a different file.
    EXPECT_EQ(inode_of(vault_.string() + ".backup"), first_inode);
    EXPECT_NE(inode_of(vault_), first_inode);
    EXPECT_FALSE(fs::exists(vault_.string() + ".backup.tmp"));
    struct stat st{};
    ASSERT_EQ(::stat((vault_.string() + ".backup").c_str(), &st), 0);
    // One link means that neither the vault's name nor a leftover temporary still refers to the
    // backup file. A remaining second name would make this 2.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A vault changed behind this process's back after it last saved is checked in
// full again: only a file the current key opens is kept as the backup.
TEST_F(VaultFileTest, VaultChangedSinceTheLastSaveIsCheckedAgain) {
    struct Case {
        const char* name;
        // Gets the sealed bytes now on disk and returns those to put in their place.
        std::function<std::string(const std::string& current)> replace;
        // True when the current key opens the replacement, so that it may become the backup.
        bool saves;
    };
    auto other_keychain = platform::make_memory_keychain();
    auto other = *credential_store(other_keychain);
    const Case cases[] = {
        {"one ciphertext byte flipped",
         [](const std::string& current) {
             std::string bytes = current;
             // The middle of the file lies in the ciphertext, away from the header and the tag.
             bytes[bytes.size() / 2] ^= 1;
             return bytes;
         },
         false},
        {"sealed under another key",
         [&](const std::string&) {
             auto key = other.load_or_create_key();
             // The text is as long as the one saved before, so the sealed file keeps its size and
             // only its bytes differ.
             auto sealed = *encrypt_bytes(crypto::bytes_of(snapshot_text(7)), *key);
             return std::string(sealed.begin(), sealed.end());
         },
         false},
        {"another version under the same key",
         [&](const std::string&) {
             auto sealed = seal(snapshot_text(7));
             return std::string(sealed.begin(), sealed.end());
         },
         true},
    };
    EncryptedVaultFile file(vault_);
    for (const Case& c : cases) {
        ASSERT_TRUE(file.save_text(snapshot_text(1), *store_)) << c.name;
        const std::string changed = c.replace(read_file(vault_));
        // Same size and times as the file this process wrote, different bytes.
        struct stat st{};
        // The times are read before the overwrite and put back after it. With size, modification
        // time and inode unchanged, a save that judged by these would take the file for its own
        // and keep bytes it had never checked.
        ASSERT_EQ(::stat(vault_.c_str(), &st), 0);
        write_file(vault_, changed);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, vault_.c_str(), times, 0), 0);

        auto saved = file.save_text(snapshot_text(2), *store_);
        EXPECT_EQ(saved.has_value(), c.saves) << c.name;
        if (c.saves) {
            // The backup must be the file found on disk, version 7 here, and not the version 1
            // this process remembers having written.
            EXPECT_EQ(read_file(vault_.string() + ".backup"), changed) << c.name;
        } else {
            EXPECT_EQ(saved.error().kind(), Kind::VaultUnavailable) << c.name;
            // After a refusal the changed file stays as it was found, neither repaired nor
            // overwritten.
            EXPECT_EQ(read_file(vault_), changed) << c.name;
        }
        // A vault that does not open would also make the next case's first save fail, so each case
        // starts without one.
        fs::remove(vault_);
    }
}

// The file last written is compared with what is on disk piece by piece: a
// change in any piece, or at the very end, must still send the save through
// the full check, which refuses bytes that no longer open.
TEST_F(VaultFileTest, ChangeAnywhereInALargeVaultIsCheckedAgain) {
    // More than 200,000 bytes, so the file spans several stretches of 65536 bytes and the offsets
    // below fall in different ones.
    const std::string large = R"({"schemaVersion":3,"pad":")" + std::string(200000, 'p') + R"("})";
    EncryptedVaultFile file(vault_);
    // The first byte, the bytes on both sides of the 65536 boundary, one inside the third stretch
    // (2 * 65536 + 1) and the last byte. The final entry wraps round to the largest size_t, which
    // the min below cuts down to the last index.
    for (std::size_t at : {std::size_t{0}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{131073}, std::size_t{0} - 1}) {
        ASSERT_TRUE(file.save_text(large, *store_)) << at;
        std::string changed = read_file(vault_);
        changed[std::min(at, changed.size() - 1)] ^= 1;
        write_file(vault_, changed);
        auto saved = file.save_text(snapshot_text(2), *store_);
        ASSERT_FALSE(saved.has_value()) << at;
        EXPECT_EQ(saved.error().kind(), Kind::VaultUnavailable) << at;
        EXPECT_EQ(read_file(vault_), changed) << at;
        fs::remove(vault_);
    }
}

// Ends the child process at one step of the second save's backup.
void crash_at_backup(std::string_view step, const fs::path& target) {
    // The path's last extension decides, so steps on the vault itself, which ends in `.enc`, pass
    // through.
    if (step == g_crash_step && target.extension() == ".backup") {
        ::_exit(0);
    }
}

TEST_F(VaultFileTest, CrashWhileKeepingTheBackupLeavesAValidState) {
    EncryptedVaultFile file(vault_);
    ASSERT_TRUE(file.save_text(snapshot_text(1), *store_));
    ASSERT_TRUE(file.save_text(snapshot_text(2), *store_));
    // Both steps come before the vault is replaced, so unlike in the test above the vault must
    // still hold version 2 exactly.
    for (const char* step : {"backup-linked", "backup-renamed"}) {
        // Read afresh in each pass, because the save that ends a pass seals a new file.
        const std::string vault_before = read_file(vault_);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_crash_step = step;
            set_vault_write_step_hook(&crash_at_backup);
            (void)file.save_text(snapshot_text(3), *store_);
            ::_exit(3); // the hook did not fire
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << step;
        EXPECT_EQ(read_file(vault_), vault_before) << step;
        auto value = EncryptedVaultFile::load_current_value(vault_, *store_);
        ASSERT_TRUE(value) << step << ": " << value.error().message();
        EXPECT_EQ((*value)["n"], 2) << step;
        const std::string backup = decrypt_file(vault_.string() + ".backup");
        // Stopped before the rename, the backup is still the older one; after it, it is the
        // current vault's content. In the second pass both are version 2, because the first pass
        // ended by saving that text again.
        EXPECT_TRUE(backup == snapshot_text(1) || backup == snapshot_text(2)) << step;

        // The next save goes through and keeps the vault from before it as backup.
        ASSERT_TRUE(file.save_text(snapshot_text(2), *store_)) << step;
        EXPECT_EQ(read_file(vault_.string() + ".backup"), vault_before) << step;
        // The temporary link that a crash may have left must not block the next save or outlive
        // it.
        EXPECT_FALSE(fs::exists(vault_.string() + ".backup.tmp")) << step;
    }
}

std::vector<fs::path> g_synced_parents;
// The hook reports many steps; only syncs of a parent folder matter here, noted with the folder
// that was synced.
void record_parent_sync(std::string_view step, const fs::path& folder) {
    if (step == "parent-synced") {
        g_synced_parents.push_back(folder);
    }
}

// The first save creates the vault's folder; until the folder's own parent is
// synced, a crash can take the folder, and the acknowledged vault with it.
TEST_F(VaultFileTest, FirstSaveMakesTheNewFolderDurable) {
    // A global keeps its entries from one test to the next, so it is emptied before the hook is
    // set.
    g_synced_parents.clear();
    set_vault_write_step_hook(&record_parent_sync);
    auto saved = EncryptedVaultFile(vault_).save_text(snapshot_text(1), *store_);
    // Cleared before the first assertion, since a failed ASSERT leaves the function at once and
    // the hook would then stay set for later tests.
    set_vault_write_step_hook(nullptr);
    ASSERT_TRUE(saved) << saved.error().message();
    // The vault lies in `AccountServiceState`, whose parent is the root folder, so that is the
    // folder whose sync must show up.
    EXPECT_NE(std::find(g_synced_parents.begin(), g_synced_parents.end(), root_),
              g_synced_parents.end());
}

// Steps in the order they happened, so an entry's index serves as its time.
std::vector<std::pair<std::string, fs::path>> g_durable_steps;
void record_durable_step(std::string_view step, const fs::path& path) {
    g_durable_steps.emplace_back(std::string(step), path);
}

// The service makes its socket's and its vault's folders at start-up and saves
// the vault first later; every folder made on the way must be durable in its
// parent before the save is acknowledged, or a crash can take the folder and
// the saved vault with it.
TEST_F(VaultFileTest, FirstSaveFindsEveryNewFolderDurable) {
    g_durable_steps.clear();
    set_vault_write_step_hook(&record_durable_step);
    // Two new levels, `run` and `service`, so that a folder created on the way to the last one is
    // covered as well.
    const fs::path socket = root_ / "run" / "service" / "account-service.sock";
    auto socket_folder = unix_service::prepare_private_parent(socket);
    auto vault_folder = unix_service::prepare_private_parent(vault_);
    auto saved = EncryptedVaultFile(vault_).save_text(snapshot_text(1), *store_);
    set_vault_write_step_hook(nullptr);
    ASSERT_TRUE(socket_folder) << socket_folder.error();
    ASSERT_TRUE(vault_folder) << vault_folder.error();
    ASSERT_TRUE(saved) << saved.error().message();

    // Gives the index of the first matching entry, or the length of the log when there is none, so
    // "less than end" means the step was seen.
    const auto at = [](std::string_view step, const fs::path& path) {
        return std::ranges::find(g_durable_steps, std::pair(std::string(step), path)) -
               g_durable_steps.begin();
    };
    const auto end = static_cast<std::ptrdiff_t>(g_durable_steps.size());
    // The sync of the vault's own folder after the rename stands for the moment at which the save
    // counts as done.
    const std::ptrdiff_t acknowledged = at("folder-synced", vault_);
    ASSERT_LT(acknowledged, end);
    // The folders are taken from the disk, not from the log, so one made without reporting a step
    // is found too. The iterator does not return its starting folder, so the root is put in by
    // hand.
    std::vector<fs::path> folders{root_};
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        if (entry.is_directory()) {
            folders.push_back(entry.path());
        }
    }
    for (const auto& folder : folders) {
        const std::ptrdiff_t created = at("folder-created", folder);
        ASSERT_LT(created, end) << folder << " was made without the durable step";
        // The search starts at the folder's creation because an earlier sync of the same parent,
        // made for a sibling, does not cover it. For `run/service` the wanted entry is a sync of
        // `run`.
        const auto synced =
            std::find(g_durable_steps.begin() + created, g_durable_steps.end(),
                      std::pair(std::string("parent-synced"), folder.parent_path()));
        // A sync that never happened gives the index of the end, which is not below
        // `acknowledged`, so it fails here as well.
        EXPECT_LT(synced - g_durable_steps.begin(), acknowledged) << folder;
    }
}

TEST_F(VaultFileTest, LegacyPathEqualToTheVaultIsIgnored) {
    EncryptedVaultFile file(vault_);
    // A legacy path equal to the vault is dropped, so the vault can never be taken for its own
    // predecessor; any other path is kept.
    EXPECT_FALSE(file.with_legacy_v2_path(vault_).legacy_path());
    EXPECT_EQ(file.with_legacy_v2_path(root_ / "v2.enc").legacy_path(), root_ / "v2.enc");
}

TEST_F(VaultFileTest, ProcessLock) {
    auto lock = VaultProcessLock::acquire(vault_);
    ASSERT_TRUE(lock) << lock.error().message();
    struct stat st{};
    ASSERT_EQ(::stat(vault_.parent_path().c_str(), &st), 0);
    // Taking the lock creates the missing folder, and with the same private mode as a save.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    pid_t child = ::fork();
    if (child == 0) {
        // The child inherits the parent's memory, yet its own attempt must find the lock taken. It
        // reports through its exit code, because test assertions made in a child would not reach
        // the parent.
        auto second = VaultProcessLock::acquire(vault_);
        ::_exit(!second && second.error().kind() == Kind::VaultBusy ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Not re-entrant within one process either.
    EXPECT_EQ(VaultProcessLock::acquire(vault_).error().kind(), Kind::VaultBusy);
    // Assigning an error destroys the lock object held in the expected, which frees the lock; the
    // next call can then take it.
    lock = std::unexpected(VaultError(Kind::Io)); // release
    EXPECT_TRUE(VaultProcessLock::acquire(vault_));

    fs::path other = root_ / "other" / "v.enc";
    fs::create_directories(other.parent_path());
    fs::permissions(other.parent_path(), fs::perms::owner_all);
    // The link's target does not exist, so opening the lock through it would create a file
    // somewhere else. Acquiring must refuse the link instead.
    fs::create_symlink(root_ / "target", other.string() + ".lock");
    EXPECT_EQ(VaultProcessLock::acquire(other).error().kind(), Kind::Io);
}

} // namespace
} // namespace corvanthel::account_service
