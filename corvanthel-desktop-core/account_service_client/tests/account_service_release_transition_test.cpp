/*
 * Tests two steps around replacing an installed account service. The first test feeds a table of
 * installed releases to the transition check and compares the message that comes back, with an
 * empty string for an allowed transition. The others build a small installation in a fresh
 * temporary folder, retain it as a rollback, and inspect what appears beside that folder. The
 * files are real, so names, modes and leftover folders are checked on disk.
 */
#include "corvanthel/account_service_client/account_service_release_transition.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace corvanthel {
namespace {

// These go in as the app's own identities, the last two arguments of each call, so a row that
// repeats them describes the same build.
const std::string service_identity(64, 'a');
const std::string actor_identity(64, 'b');

TEST(ReleaseTransition, Table) {
    const std::string cannot_communicate =
        "App version mismatch: this app cannot communicate with the installed Corvanthel Account "
        "Service version. Install compatible Corvanthel and Palavorin apps from the same release. "
        "Do not delete your account vault or create a replacement account.";
    const std::string older =
        "App version mismatch: this app is older than the shared Corvanthel Account Service "
        "installed on this computer. Update Corvanthel and Palavorin together to a compatible "
        "release. Do not delete your account vault or create a replacement account.";
    const std::string different =
        "App version mismatch: this app and the shared Corvanthel Account Service contain "
        "different builds of the same release. Install compatible Corvanthel and Palavorin apps "
        "from the same release. Do not delete your account vault or create a replacement account.";
    struct Case {
        std::optional<std::uint64_t> sequence;
        std::optional<std::uint16_t> protocol;
        std::string service;
        std::optional<std::string> actor;
        std::string expected; // empty: allowed
    };
    // The rows imply an app at sequence 14 and protocol 3. With no sequence, protocol and actor
    // must be absent too; with one, both must be present and the sequence not zero. Protocol 2 is
    // refused whatever the sequence, as 12 and 15 give the same message. Then 15 is refused as
    // newer than the app, 13 passes even with other identities, and 14 passes only if both
    // identities match.
    const Case cases[] = {
        {std::nullopt, std::nullopt, service_identity, std::nullopt, ""},
        {std::nullopt, 3, service_identity, std::nullopt,
         "The legacy Account Service release identity is invalid"},
        {std::nullopt, std::nullopt, service_identity, actor_identity,
         "The legacy Account Service release identity is invalid"},
        {0, 3, service_identity, actor_identity,
         "The existing Account Service release identity is invalid"},
        {13, std::nullopt, service_identity, actor_identity,
         "The existing Account Service release identity is invalid"},
        {13, 3, service_identity, std::nullopt,
         "The existing Account Service release identity is invalid"},
        {12, 2, service_identity, actor_identity, cannot_communicate},
        {15, 2, service_identity, actor_identity, cannot_communicate},
        {15, 3, service_identity, actor_identity, older},
        {13, 3, std::string(64, 'f'), std::string(64, 'f'), ""},
        {14, 3, service_identity, actor_identity, ""},
        {14, 3, std::string(64, 'f'), actor_identity, different},
        {14, 3, service_identity, std::string(64, 'f'), different},
        // Compared byte for byte: the same digest in upper case is another build.
        {14, 3, std::string(64, 'A'), actor_identity, different},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> actor;
        if (c.actor) {
            actor = *c.actor;
        }
        auto result = validate_macos_account_service_release_transition(
            c.sequence, c.protocol, c.service, actor, service_identity, actor_identity);
        // Success becomes an empty string, so one comparison covers both outcomes; 999 in the
        // failure output means the value was absent.
        EXPECT_EQ(result ? std::string() : result.error(), c.expected)
            << c.sequence.value_or(999) << " " << c.protocol.value_or(999);
    }
}

class RollbackSnapshot : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvr-XXXXXX";
        // mkdtemp writes the chosen name into the array, so it must be a writable buffer and not a
        // literal.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        folder_ = root_ / "AccountService";
        fs::create_directories(folder_);
        // Each file holds its own name. The entry called unrelated is there so that a copy of the
        // whole folder would be noticed.
        for (const char* name : {"corvanthel-desktop-account-service", "macos-identities.json",
                                 "actor-trust-keys.json", "authority-binding.json",
                                 "installation-record.json", "unrelated"}) {
            std::ofstream(folder_ / name) << name;
        }
    }
    void TearDown() override { fs::remove_all(root_); }

    std::vector<std::string> names(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder)) {
            out.push_back(entry.path().filename());
        }
        // Directory iteration has no set order, so the names are sorted before they are compared
        // with a list.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string error(const std::expected<void, DesktopCoreError>& result) {
        return result ? "retained" : result.error().detail();
    }
    fs::path root_, folder_;
};

TEST_F(RollbackSnapshot, CopiesTheReleaseFilesAndTheRecordOnly) {
    ASSERT_EQ(error(retain_previous_installation(folder_, folder_ / "installation-record.json")),
              "retained");
    const fs::path rollback = root_ / "AccountService.rollback";
    EXPECT_EQ(names(rollback),
              (std::vector<std::string>{"actor-trust-keys.json", "authority-binding.json",
                                        "corvanthel-desktop-account-service",
                                        "installation-record.json", "macos-identities.json"}));
    struct stat status{};
    ASSERT_EQ(::stat((rollback / "corvanthel-desktop-account-service").c_str(), &status), 0);
    // The mask drops the file type and keeps the permission and special bits. The fixture's
    // streams create files without execute permission, so the owner's execute bit has to come from
    // the snapshot step.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((rollback / "installation-record.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(rollback.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST_F(RollbackSnapshot, LeftoversAndBrokenStates) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> arrange;
        std::string error;
        bool staging_left;
    };
    // The last column tells how far the call got: a leftover previous folder stops it before it
    // creates staging, while a missing file or an invalid committed snapshot leaves staging
    // behind. In the first row the folder is the one the row made itself.
    const Case cases[] = {
        {"staging left over",
         [](const fs::path& root) {
             fs::create_directory(root / "AccountService.rollback.staging");
         },
         "An interrupted Account Service rollback snapshot requires repair", true},
        {"previous left over",
         [](const fs::path& root) {
             fs::create_directory(root / "AccountService.rollback.previous");
         },
         "An interrupted Account Service rollback snapshot requires repair", false},
        {"committed snapshot is a file",
         [](const fs::path& root) { std::ofstream(root / "AccountService.rollback") << "x"; },
         "The Account Service rollback is invalid", true},
        {"service missing",
         [](const fs::path& root) {
             fs::remove(root / "AccountService/corvanthel-desktop-account-service");
         },
         "Could not retain the Account Service rollback", true},
        {"record missing",
         [](const fs::path& root) { fs::remove(root / "AccountService/installation-record.json"); },
         "Could not retain the Account Service rollback record", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is set up once for the whole test, so each row rebuilds it by hand. This
        // gives a new root, which is why arrange runs afterwards and takes the root as an
        // argument.
        TearDown();
        SetUp();
        c.arrange(root_);
        EXPECT_EQ(
            error(retain_previous_installation(folder_, folder_ / "installation-record.json")),
            c.error);
        EXPECT_EQ(fs::exists(root_ / "AccountService.rollback.staging"), c.staging_left);
    }
    // A complete staging folder stays behind the invalid snapshot.
    TearDown();
    SetUp();
    std::ofstream(root_ / "AccountService.rollback") << "x";
    (void)retain_previous_installation(folder_, folder_ / "installation-record.json");
    // Five names are the four release files and the record, so the copy was finished before the
    // plain file in the rollback's place caused the refusal.
    EXPECT_EQ(names(root_ / "AccountService.rollback.staging").size(), 5u);
}

TEST_F(RollbackSnapshot, AFormerSnapshotIsReplaced) {
    fs::create_directories(root_ / "AccountService.rollback/old");
    std::ofstream(root_ / "AccountService.rollback/old/file") << "old";
    ASSERT_EQ(error(retain_previous_installation(folder_, folder_ / "installation-record.json")),
              "retained");
    EXPECT_FALSE(fs::exists(root_ / "AccountService.rollback/old"));
    // A previous folder left here would make the next call fail as interrupted, as the table above
    // shows.
    EXPECT_FALSE(fs::exists(root_ / "AccountService.rollback.previous"));
    EXPECT_TRUE(fs::exists(root_ / "AccountService.rollback/macos-identities.json"));
}

} // namespace
} // namespace corvanthel
