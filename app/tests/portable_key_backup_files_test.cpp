/*
 * Tests how sealed key backups are kept as files: where their folder lies, which names a bundle
 * may get, and how files are written, read back and listed. The fixture makes a backup folder in a
 * scratch home, and the test of folder creation takes a second home of its own. Files go out
 * through write_new_encrypted_backup_file and come back through read_bounded_backup_file, so
 * contents can be compared after a write. Listing needs real envelopes, which sealed_at makes in a
 * vault with a fixed clock. Refusals are told apart by their message text.
 */
#include "commands/portable_keys/portable_key_backup_files.hpp"

#include <algorithm>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "corvanthel/portable_key_vault/portable_key_vault.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;
using portable_key_vault::DesktopPortableKeyVault;

constexpr std::string_view files_wif = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";

// A sealed backup whose bundle was made at the given second.
portable_key_vault::EncryptedBackupExport sealed_at(std::int64_t second) {
    // Each call gets its own vault over a new in-memory keychain, so the same WIF can be imported
    // again without meeting an earlier copy. The fixed clock decides the creation time that the
    // listing test sorts by.
    DesktopPortableKeyVault vault(
        platform::make_memory_keychain(),
        {.random = [](std::span<std::uint8_t> out) { return crypto::fill_random(out).has_value(); },
         .now = [second] { return std::chrono::sys_seconds(std::chrono::seconds(second)); },
         .derive_backup_key =
             [](std::string_view passphrase, crypto::Bytes salt, std::uint32_t) {
                 // The requested round count is dropped for a single round, which keeps sealing
                 // quick. Such a backup opens only where the derivation is shortened in the same
                 // way.
                 return portable_key_vault::derive_pbkdf2_backup_key(passphrase, salt, 1);
             }});
    auto key = vault.import_wif({"Key", "main", "signin", "signin", "identity"}, files_wif);
    EXPECT_TRUE(key) << key.error();
    auto exported = vault.export_encrypted_backup({key->key_ref}, false, "lantrove-host:a", false,
                                                  "a long enough passphrase");
    EXPECT_TRUE(exported) << exported.error();
    return *exported;
}

// Binary mode keeps the file's byte count equal to the text's length, which the size limit test
// relies on.
void put(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Success gives an empty string, so a check for a message fails when a call that should be refused
// succeeds.
std::string error_text(const auto& result) {
    return result ? std::string() : result.error();
}

// home_ must stay declared before folder_, whose initializer calls home_.path(). SetUp makes the
// folder with ordinary permissions before each test body, so a test of the folder's own mode
// cannot use it.
class BackupFilesTest : public ::testing::Test {
  protected:
    fs::path in_folder(std::string_view bundle_id) {
        return folder_ / backup_file_name(bundle_id).value();
    }
    corvanthel::testing::TempDir home_;
    fs::path folder_ = home_.path() / backup_folder_name;
    void SetUp() override { fs::create_directory(folder_); }
};

TEST_F(BackupFilesTest, HomeFolderComesFromHomeThenUserProfileAndMustBeAbsolute) {
    struct Case {
        std::optional<std::string> home, profile;
        std::optional<fs::path> folder;
    };
    // An empty HOME counts as unset: "" with "/profile" resolves under /profile. A relative HOME
    // with no profile to fall back on is an error, not a path below the working directory.
    const std::vector<Case> cases{
        {"/home/a", "/profile", fs::path("/home/a") / backup_folder_name},
        {std::nullopt, "/profile", fs::path("/profile") / backup_folder_name},
        {"", "/profile", fs::path("/profile") / backup_folder_name},
        {"", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {"relative/home", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        corvanthel::testing::EnvGuard env;
        // Both variables are set or unset in each round, so neither the machine's environment nor
        // the previous case can supply a folder.
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        c.profile ? env.set("USERPROFILE", *c.profile) : env.unset("USERPROFILE");
        auto folder = default_backup_directory();
        if (c.folder) {
            EXPECT_EQ(folder.value_or(""), *c.folder) << c.home.value_or("(unset)");
        } else {
            EXPECT_EQ(error_text(folder),
                      "could not resolve the user home directory for Lantrove backups")
                << c.home.value_or("(unset)");
        }
    }
}

TEST_F(BackupFilesTest, OnlySafeBundleIdsName) {
    EXPECT_EQ(backup_file_name("pkb_abc-DEF_0").value_or(""),
              "corvanthel-lantrove-backup-pkb_abc-DEF_0.json");
    // The explicit length of 6 keeps the NUL byte and the x after it in the view; made from the
    // bare literal, it would end at "pkb_" and test something else.
    for (std::string_view id :
         {std::string_view(""), std::string_view("pkb_/x"), std::string_view(".."),
          std::string_view("pkb_\0x", 6), std::string_view("pkb_a.b")}) {
        EXPECT_EQ(error_text(backup_file_name(id)),
                  "portable key bundle id is not safe for a backup file name");
    }
    corvanthel::testing::EnvGuard env;
    // With HOME resolvable, the refusal below has to come from the id and not from a missing home.
    env.set("HOME", home_.path().string());
    EXPECT_EQ(error_text(read_backup_envelope_json("../x")),
              "portable key bundle id is not safe for a backup file name");
}

TEST_F(BackupFilesTest, NewFilesArePrivateAndNeverReplaceAnything) {
    const auto path = in_folder("pkb_new0000000");
    FileOperationLog log;
    ASSERT_TRUE(write_new_encrypted_backup_file(path, "{\"a\":1}"));
    // Put complete under its name without replacing, and the name synced into the folder.
    const auto operations = log.operations(folder_);
    EXPECT_EQ(durability_faults(operations), std::vector<std::string>{});
    EXPECT_TRUE(std::ranges::any_of(operations, [&](const FileOperation& op) {
        return op.kind == FileOperationKind::Place && op.target == path;
    }));
    // A single entry means that no temporary name is left beside the finished file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_bounded_backup_file(path).value_or(""), "{\"a\":1}");

    EXPECT_TRUE(error_text(write_new_encrypted_backup_file(path, "other"))
                    .starts_with("could not create Lantrove backup file: "));
    EXPECT_EQ(read_bounded_backup_file(path).value_or(""), "{\"a\":1}");

    // The name is taken by a link that leads nowhere. Creating a file through the link would make
    // its target, so the target's absence shows that the link was not followed.
    const auto dangling = in_folder("pkb_dangling00");
    fs::create_symlink(folder_ / "nowhere", dangling);
    EXPECT_TRUE(error_text(write_new_encrypted_backup_file(dangling, "x"))
                    .starts_with("could not create Lantrove backup file: "));
    EXPECT_FALSE(fs::exists(folder_ / "nowhere"));
}

// A bundle id long enough to bring the name to the file system's 255-byte
// limit still gives a backup, through the folder's handle or by path.
TEST_F(BackupFilesTest, NamesUpToTheLongestAllowedAreWritten) {
    auto folder = open_backup_folder(folder_);
    ASSERT_TRUE(folder) << folder.error();
    // Length of the name without its id: a prefix of 27 characters and ".json" make 32, so a name
    // of 255 needs an id of 223.
    const std::size_t fixed = backup_file_name("x").value().size() - 1;
    for (const std::size_t length : {233u, 234u, 255u}) {
        for (const bool by_handle : {true, false}) {
            // The letters give the two ways of writing different names of equal length. With one
            // shared name, the second write would be refused as a replacement.
            const std::string name =
                backup_file_name(std::string(length - fixed, by_handle ? 'h' : 'p')).value();
            ASSERT_EQ(name.size(), length);
            auto written = by_handle ? write_new_encrypted_backup_file(folder->get(), name, "{}")
                                     : write_new_encrypted_backup_file(folder_ / name, "{}");
            ASSERT_TRUE(written) << length << ": " << written.error();
            EXPECT_EQ(read_bounded_backup_file(folder_ / name).value_or(""), "{}") << length;
        }
    }
}

TEST_F(BackupFilesTest, TheFolderIsMadePrivateAndALinkInItsPlaceIsNotFollowed) {
    // A separate home, because the fixture's folder already exists and making a missing one is the
    // point here.
    corvanthel::testing::TempDir home;
    const fs::path folder = home.path() / backup_folder_name;
    {
        auto opened = open_backup_folder(folder);
        ASSERT_TRUE(opened) << opened.error();
        ASSERT_TRUE(write_new_encrypted_backup_file(
            opened->get(), backup_file_name("pkb_made000000").value(), "{}"));
    }
    struct stat st{};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((folder / backup_file_name("pkb_made000000").value()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // An existing folder is used as it is.
    EXPECT_TRUE(open_backup_folder(folder));

    // A link put where the folder belongs is refused, to a folder or to nothing,
    // and nothing is written where it points.
    const fs::path elsewhere = home.path() / "elsewhere";
    fs::create_directory(elsewhere);
    for (const fs::path& target : {elsewhere, home.path() / "nowhere"}) {
        // Clears the real folder in the first round and the link in the second. remove_all deletes
        // a link without following it, so elsewhere survives for the checks below.
        fs::remove_all(folder);
        fs::create_directory_symlink(target, folder);
        auto opened = open_backup_folder(folder);
        EXPECT_TRUE(error_text(opened).starts_with("could not create Lantrove backup folder: "))
            << target;
        EXPECT_FALSE(fs::exists(home.path() / "nowhere"));
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

TEST_F(BackupFilesTest, ReadingRefusesLinksFifosFoldersAndOversizedFiles) {
    const auto real = folder_ / "real.json";
    put(real, "{}");
    const auto link = folder_ / "link.json";
    fs::create_symlink(real, link);
    const auto fifo = folder_ / "fifo.json";
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // reader that waited would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto exact = folder_ / "exact.json";
    // The limit is inclusive: this size is read in full and one byte more is refused. Spaces will
    // do, as this reader does not parse what it reads.
    put(exact, std::string(backup_file_limit, ' '));
    const auto over = folder_ / "over.json";
    put(over, std::string(backup_file_limit + 1, ' '));

    EXPECT_TRUE(error_text(read_bounded_backup_file(link))
                    .starts_with("could not open Lantrove backup file: "));
    EXPECT_EQ(error_text(read_bounded_backup_file(fifo)),
              "Lantrove backup path is not a regular file");
    EXPECT_EQ(error_text(read_bounded_backup_file(folder_)),
              "Lantrove backup path is not a regular file");
    EXPECT_EQ(read_bounded_backup_file(exact).value_or("").size(), backup_file_limit);
    EXPECT_EQ(error_text(read_bounded_backup_file(over)),
              "Lantrove backup file exceeds the size limit");
}

TEST_F(BackupFilesTest, ListingShowsAddressableBackupsNewestFirst) {
    EXPECT_TRUE(list_backup_files_in_directory(home_.path() / "missing").value().empty());

    // The newer bundle is 86400 seconds, one day, after the older. The renamed one falls between
    // them, so if it were listed it would take index 1.
    const auto older = sealed_at(1769850900);
    const auto newer = sealed_at(1769937300);
    const auto renamed = sealed_at(1769900000);
    ASSERT_TRUE(write_new_encrypted_backup_file(in_folder(older.descriptor.bundle_id),
                                                older.envelope_json));
    ASSERT_TRUE(write_new_encrypted_backup_file(in_folder(newer.descriptor.bundle_id),
                                                newer.envelope_json));
    // Under another bundle's name, as a link, a FIFO, a folder, or not an envelope: left out.
    put(in_folder("pkb_renamed0000"), renamed.envelope_json);
    fs::create_symlink(in_folder(older.descriptor.bundle_id),
                       in_folder(renamed.descriptor.bundle_id));
    ASSERT_EQ(::mkfifo(in_folder("pkb_fifo0000000").c_str(), 0600), 0);
    fs::create_directory(in_folder("pkb_folder00000"));
    put(in_folder("pkb_garbage0000"), "{\"not\":\"an envelope\"}");

    auto list = list_backup_files_in_directory(folder_);
    ASSERT_TRUE(list) << list.error();
    // Seven entries are in the folder and two are listed; the five others are skipped without
    // failing the whole listing.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].bundle_id, newer.descriptor.bundle_id);
    EXPECT_EQ((*list)[1].bundle_id, older.descriptor.bundle_id);
    EXPECT_EQ((*list)[1].file_path, in_folder(older.descriptor.bundle_id).string());
    EXPECT_EQ((*list)[1].byte_count, older.envelope_json.size());
    EXPECT_EQ((*list)[1].created_at, "2026-01-31T09:15:00.000Z");
    EXPECT_EQ((*list)[1].key_count, 1u);
    EXPECT_TRUE(write_backup_summaries(*list).starts_with(
        R"([{"bundleId":")" + newer.descriptor.bundle_id + R"(","filePath":")"));
}

} // namespace
} // namespace corvanthel::app
