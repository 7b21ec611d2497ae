/*
 * Checks how small account files, called carriers, are named, read, listed and written inside one
 * folder under the home directory. The fixture points HOME at a temporary directory, so the code
 * under test finds its folder there, and put() plants files without going through the writer.
 * Reads, listings and writes are then judged by their results or exact error texts, which makes
 * those texts part of the contract. The write tests that look at durability start a
 * FileOperationLog before the call and examine the recorded operations and their order afterwards.
 */
#include "commands/account_space/carrier_files.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;

class CarrierFiles : public ::testing::Test {
  protected:
    // Runs after home_ and env_ are built. USERPROFILE is cleared because it can also supply the
    // home folder, as FolderMustBeResolvableAndOurs shows, and a value from the real environment
    // would lead the tests out of home_.
    CarrierFiles() {
        env_.set("HOME", home_.path().string());
        env_.unset("USERPROFILE");
    }
    fs::path folder() const { return home_.path() / carrier_folder_name; }
    // Writes the bytes directly, so a test can plant content or sizes that the writer would
    // refuse. The folder is forced to mode 0700 because create_directories follows the umask, and
    // a group-writable folder is refused. The temporary stream closes at the end of its statement,
    // so the bytes are in the file on return.
    void put(const std::string& name, const std::string& bytes) {
        fs::create_directories(folder());
        fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(folder() / name, std::ios::binary) << bytes;
    }
    // One letter is enough for a valid name, so each planted file can be told apart by a single
    // character.
    static std::string name(char c) {
        return "corvanthel-account-partition-" + std::string(1, c) + ".json";
    }

    // Declared before env_ so that it is destroyed after it: the directory outlasts the guard on
    // the variables that point into it.
    corvanthel::testing::TempDir home_;
    corvanthel::testing::EnvGuard env_;
};

TEST(CarrierNames, RuleAndDerivation) {
    const std::string prefix = "corvanthel-account-partition-";
    struct Case {
        std::string name;
        bool ok;
    };
    // The prefix has 29 characters and ".json" has 5, so 94 letters between them make 128, the
    // longest name accepted here, and 95 make 129. Cutting the prefix to 28 loses its final
    // hyphen. The separators '_', ':' and '/' are refused, as is a name without the ending.
    const Case cases[] = {
        {prefix + "x.json", true},
        {prefix.substr(0, 28), false},
        {prefix + std::string(94, 'a') + ".json", true},
        {prefix + std::string(95, 'a') + ".json", false},
        {prefix + "a_b.json", false},
        {prefix + "a:b.json", false},
        {prefix + "a/b.json", false},
        {prefix + "abc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_carrier_file_name(c.name), c.ok) << c.name;
    }

    // SHA-256 of "consent\nop-1\nprincipal:7\n".
    const auto derived = carrier_file_name("consent", "op-1", "principal:7");
    ASSERT_TRUE(derived);
    // 29 for the prefix, 8 for "consent-", 64 hexadecimal digits of the hash and 5 for ".json"
    // make 106. "review-" is one character shorter, hence 105 below.
    EXPECT_EQ(derived->size(), 106U);
    EXPECT_TRUE(derived->starts_with(prefix + "consent-"));
    EXPECT_TRUE(is_carrier_file_name(*derived));
    EXPECT_EQ(carrier_file_name("review", "op-1", "p-1")->size(), 105U);
    // The kind is matched with its case, and the short identifier "op" is refused under a valid
    // kind. Both get the same text, so a caller can't tell which part was wrong.
    for (const auto& [kind, first] : {std::pair{"Consent", "op-1"}, std::pair{"consent", "op"}}) {
        EXPECT_EQ(carrier_file_name(kind, first, "principal:7").error(),
                  "Account Space carrier identity is invalid.");
    }
}

TEST_F(CarrierFiles, ReadsOnlyBoundedRegularFiles) {
    // Exactly at the limit, so the bound is inclusive; the next file is one byte over. Spaces will
    // do because reading checks the size and file type and doesn't parse the content.
    put(name('a'), std::string(review_carrier_limit, ' '));
    put(name('b'), std::string(review_carrier_limit + 1, ' '));
    put(name('c'), std::string(consent_carrier_limit + 1, ' '));
    put(name('d'), "");
    // Nothing ever opens this pipe for writing, so a plain blocking open for reading would hang
    // the test.
    ASSERT_EQ(::mkfifo((folder() / name('f')).c_str(), 0600), 0);
    // The target is a carrier that reads well by itself, so a refusal of 'l' can only come from
    // its being a link.
    fs::create_symlink(folder() / name('a'), folder() / name('l'));
    fs::create_directory(folder() / name('s'));

    struct Case {
        char which;
        std::size_t limit;
        std::string error; // empty: read
    };
    const std::string oversized = "Account Space carrier exceeds its bounded contract.";
    // Files that open but aren't acceptable share the oversized text, including the pipe and the
    // directory. A link, and 'm', which was not created, are reported as unavailable.
    const Case cases[] = {
        {'a', review_carrier_limit, ""},
        {'b', review_carrier_limit, oversized},
        {'c', consent_carrier_limit, oversized},
        {'d', review_carrier_limit, oversized},
        {'f', review_carrier_limit, oversized}, // a pipe: opened without waiting, refused
        {'s', review_carrier_limit, oversized},
        {'l', review_carrier_limit, "Account Space carrier is unavailable."},
        {'m', review_carrier_limit, "Account Space carrier is unavailable."},
    };
    for (const auto& c : cases) {
        const auto read = read_account_space_partition_carrier(name(c.which), c.limit);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.which;
        } else {
            // Calling error() on a successful read is undefined, so a success is turned into the
            // word "read" and shows up as a plain mismatch.
            EXPECT_EQ(read ? std::string("read") : read.error(), c.error) << c.which;
        }
    }
    // The name is checked under its own error, so a path that climbs out of the folder isn't
    // reported as a missing file.
    EXPECT_EQ(read_account_space_partition_carrier("../x.json", 10).error(),
              "Account Space carrier name is invalid.");
}

TEST_F(CarrierFiles, FolderMustBeResolvableAndOurs) {
    // The folder doesn't exist yet, and that counts as an empty listing, not as a failure.
    EXPECT_EQ(list_carrier_file_names()->names, std::vector<std::string>{});
    put(name('a'), "{}");
    // The mode becomes 0720. One extra write bit for the group is enough to make reading, listing
    // and writing all refuse the folder, each with its own text.
    fs::permissions(folder(), fs::perms::group_write, fs::perm_options::add);
    EXPECT_EQ(read_account_space_partition_carrier(name('a'), 10).error(),
              "Account Space carrier is unavailable.");
    EXPECT_EQ(list_carrier_file_names().error(), "Account Space carrier folder could not be read.");
    // Uses 'b', which isn't there yet, so the refusal can't come from an existing carrier.
    EXPECT_EQ(write_account_space_partition_carrier(name('b'), "{}").error(),
              "Account Space carrier folder could not be created.");
    fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_TRUE(list_carrier_file_names());

    // A relative home is refused instead of being resolved against the working directory.
    // USERPROFILE is still unset, so nothing else can supply a folder.
    for (const char* value : {"", "relative/home"}) {
        env_.set("HOME", value);
        EXPECT_EQ(write_account_space_partition_carrier(name('b'), "{}").error(),
                  "Could not resolve the Account Space carrier folder.")
            << value;
    }
    env_.unset("HOME");
    // With HOME gone, USERPROFILE takes its place and leads to the same folder.
    env_.set("USERPROFILE", home_.path().string());
    EXPECT_EQ(account_space_carrier_folder(), folder());
}

TEST_F(CarrierFiles, WritesOnceCompletelyAndComparesAfterwards) {
    const auto carrier = *carrier_file_name("consent", "aspartition_1", "principal-1");
    FileOperationLog log;
    const auto path = write_account_space_partition_carrier(carrier, "{\"a\":1}");
    ASSERT_TRUE(path) << path.error();
    // The folder made for it is synced into the home folder, and the carrier
    // put in place complete, never replacing, and synced into the folder.
    const auto operations = log.operations(home_.path());
    // Comparing with an empty list, not just testing for emptiness, makes a failure print the
    // faults that were found.
    EXPECT_EQ(durability_faults(operations), std::vector<std::string>{});
    ASSERT_FALSE(operations.empty());
    EXPECT_EQ(operations.front(), (FileOperation{FileOperationKind::MakeFolder, folder(), {}}));
    EXPECT_TRUE(std::ranges::any_of(operations, [&](const FileOperation& op) {
        return op.kind == FileOperationKind::Place && op.target == folder() / carrier;
    }));
    EXPECT_EQ(*path, (folder() / carrier).string());
    struct stat st{};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The mask drops the file type bits that stat also returns. The carrier must be 0600 and its
    // new folder 0700, whatever else the umask would allow.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);

    // Repeating a write with the same bytes succeeds and answers the same path, so a caller may
    // retry. Different bytes of the same length, 7, are refused as a conflict.
    EXPECT_EQ(write_account_space_partition_carrier(carrier, "{\"a\":1}"), path);
    EXPECT_EQ(write_account_space_partition_carrier(carrier, "{\"a\":2}").error(),
              "An Account Space carrier with different content already exists.");
    // This text is 2 bytes against the 7 in place, yet it gets the contract error and not the
    // different-content one.
    EXPECT_EQ(write_account_space_partition_carrier(carrier, "{}").error(),
              "Account Space carrier exceeds its bounded contract.");
    EXPECT_EQ(write_account_space_partition_carrier(carrier, "").error(),
              "Account Space carrier exceeds its bounded contract.");
    // Nothing but the carrier is left in the folder: no temporary survives.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator{}), 1);
    EXPECT_EQ(list_carrier_file_names()->names, std::vector<std::string>{carrier});

    // The link points at nothing. A writer that followed it would create the target outside the
    // folder, which the last check rules out.
    fs::create_symlink(home_.path() / "elsewhere", folder() / name('l'));
    EXPECT_EQ(write_account_space_partition_carrier(name('l'), "{}").error(),
              "Account Space carrier is unavailable.");
    EXPECT_FALSE(fs::exists(home_.path() / "elsewhere"));
}

// A carrier already in place may have been linked by a writer that stopped
// before syncing the folder: success is answered only after that sync.
TEST_F(CarrierFiles, AnIdenticalCarrierInPlaceIsSyncedBeforeSuccess) {
    const auto carrier = *carrier_file_name("consent", "aspartition_1", "principal-1");
    // Planted before the log starts, so the operations examined below belong to the write call.
    put(carrier, "{\"a\":1}");
    FileOperationLog log;
    const auto path = write_account_space_partition_carrier(carrier, "{\"a\":1}");
    ASSERT_TRUE(path) << path.error();
    const auto operations = log.operations(home_.path());
    EXPECT_EQ(durability_faults(operations), std::vector<std::string>{});
    ASSERT_FALSE(operations.empty());
    // The sync must be the last operation, since anything done after it would not be covered by
    // it.
    EXPECT_EQ(operations.back(), (FileOperation{FileOperationKind::FolderSync, folder(), {}}));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator{}), 1);
}

// The path answered is text even when the home folder's name is not UTF-8.
TEST_F(CarrierFiles, AHomeNameThatIsNotTextIsAnsweredLossily) {
    // \xe9 announces a longer UTF-8 sequence but is followed by 'm', and \xc3 is cut off by the
    // end of the name, so each becomes one U+FFFD in the answer.
    const fs::path home = home_.path() / "h\xe9me\xc3";
    fs::create_directory(home);
    env_.set("HOME", home.string());
    const auto carrier = *carrier_file_name("consent", "aspartition_1", "principal-1");
    const auto path = write_account_space_partition_carrier(carrier, "{\"a\":1}");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (home_.path() / "h\uFFFDme\uFFFD" / carrier_folder_name / carrier).string());
    // The file lies under the raw bytes, so the answered text is for display and can't be used to
    // open it.
    EXPECT_TRUE(fs::exists(home / carrier_folder_name / carrier));
    EXPECT_NO_THROW((void)json::Value(*path).dump());
}

} // namespace
} // namespace corvanthel::app
