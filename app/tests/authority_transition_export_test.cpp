/*
 * Exercises the export of retained completion evidence to a file in a folder under the user's
 * home. The fixture points HOME at a scratch directory and retains the route and then the
 * evidence, since the export reads its content from the keychain. The tests record file operations
 * to check durability, repeat the export over its own result, put other things at the target name,
 * and try the folder and size limits. Throughout, a file already in place is never replaced:
 * identical content counts as success and everything else tried there is an error.
 */
#include "commands/authority_transition/authority_transition_export.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "authority_transition_scene.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;
namespace at = authority_transition;

// Binary mode keeps the bytes as stored, so the length can be compared with the reported byte
// count. A file that cannot be opened reads as an empty string.
std::string export_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class EvidenceExportTest : public ::testing::Test {
  protected:
    // Declared first because folder_ and file_ are built from its path.
    corvanthel::testing::TempDir home_;
    corvanthel::testing::EnvGuard env_;
    std::shared_ptr<platform::Keychain> keychain_ = platform::make_memory_keychain();
    DesktopLinkedSession old_session_ = transition_old_session();
    at::AuthorityTransitionExpectation expected_ = transition_expectation();
    DesktopLinkedSession session_ =
        transition_replacement(old_session_, expected_, "2026-06-02T00:00:00Z");
    fs::path folder_ = home_.path() / "Corvanthel Recovery Evidence";
    fs::path file_ = folder_ / "corvanthel-authority-transition-transition-0001.json";

    // HOME must be redirected before any export, or the test would write into the real home
    // directory. The route goes in before the evidence, whose retention needs it.
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        ASSERT_TRUE(retain_authority_transition_route(expected_, old_session_, keychain_));
        const auto e = transition_evidence(expected_, session_);
        ASSERT_TRUE(retain_authority_transition_evidence(e, session_, keychain_));
    }
    auto run() { return export_authority_transition_completion_evidence_for(session_, keychain_); }
};

TEST_F(EvidenceExportTest, ExportsOnceAndAgainToTheSameFile) {
    // Started before the export so that the creation of the folder is recorded too.
    FileOperationLog log;
    auto first = run();
    ASSERT_TRUE(first) << first.error();
    // The folder made on first use is synced into its parent, the file put in
    // place complete, never replacing, and synced into the folder.
    const auto operations = log.operations(home_.path());
    EXPECT_EQ(durability_faults(operations), std::vector<std::string>{});
    EXPECT_TRUE(std::ranges::any_of(operations, [&](const FileOperation& op) {
        return op.kind == FileOperationKind::MakeFolder && op.path == folder_;
    }));
    EXPECT_TRUE(std::ranges::any_of(operations, [&](const FileOperation& op) {
        return op.kind == FileOperationKind::Place && op.target == file_;
    }));
    const std::string text = export_read(file_);
    // The file is indented by two spaces and ends in a newline, and that newline is part of the
    // byte count checked below.
    EXPECT_TRUE(text.starts_with("{\n  \"contract\": \"corvanthel.desktop.authority-transition-"));
    EXPECT_TRUE(text.ends_with("\n}\n"));
    EXPECT_EQ(first->byte_count, text.size());
    EXPECT_EQ(first->file_path, file_.string());
    // A match at offset 0 means the receipt begins with these members, in this order.
    EXPECT_EQ(write_export_receipt(*first).find(R"({"transitionId":"transition-0001","filePath":)"),
              0U);
    struct stat st{};
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    // The folder must be exactly 0700. For the file only the group and other bits are checked, so
    // the owner bits may vary.
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0U);

    auto second = run();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->byte_count, first->byte_count);
    // Nothing but the one file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

// An identical file may come from an export that stopped before its folder
// sync: it is answered as done only once the folder is synced.
TEST_F(EvidenceExportTest, AnIdenticalFileInPlaceIsSyncedBeforeSuccess) {
    ASSERT_TRUE(run());
    const std::string text = export_read(file_);
    fs::remove(file_);
    // The temporary stream is flushed and closed at the end of this statement. It writes without a
    // sync and before the log starts, so the syncs recorded later belong to the second export.
    std::ofstream(file_, std::ios::binary) << text;

    FileOperationLog log;
    auto again = run();
    ASSERT_TRUE(again) << again.error();
    const auto operations = log.operations(home_.path());
    EXPECT_EQ(durability_faults(operations), std::vector<std::string>{});
    // Guards the call to back(), which is undefined on an empty vector.
    ASSERT_FALSE(operations.empty());
    // The folder sync must come last, so that success is not reported ahead of it.
    EXPECT_EQ(operations.back(), (FileOperation{FileOperationKind::FolderSync, folder_, {}}));
    EXPECT_EQ(export_read(file_), text);
}

TEST_F(EvidenceExportTest, WhatAlreadyStandsAtTheNameDecides) {
    fs::create_directories(folder_);
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
        std::string_view error;
    };
    // The link points at a name that does not exist, so a check that follows links would see
    // nothing there and go on. The oversized file passes the bound by one byte and is refused as
    // unsafe instead of being compared, whereas "{}\n" is small enough to compare and is reported
    // as different.
    const Case cases[] = {
        {"another file", [&] { std::ofstream(file_) << "{}\n"; },
         "Different recovery evidence already exists for this transition."},
        {"a link", [&] { fs::create_symlink(home_.path() / "elsewhere", file_); },
         "Existing recovery evidence path is unsafe."},
        {"a folder", [&] { fs::create_directory(file_); },
         "Existing recovery evidence path is unsafe."},
        {"a file over the bound",
         [&] { std::ofstream(file_) << std::string(largest_evidence_file + 1, ' '); },
         "Existing recovery evidence path is unsafe."},
    };
    for (const Case& c : cases) {
        // Clears the previous row's entry. A link is removed itself, not its target, and a missing
        // path is no error on the first row.
        fs::remove_all(file_);
        c.arrange();
        auto result = run();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        // One entry means that the refused export left no temporary file beside what was already
        // there.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1)
            << c.name;
    }
}

TEST_F(EvidenceExportTest, FolderAndSizeRules) {
    // The link leads to a perfectly usable directory, yet the folder itself has to be a real one.
    fs::create_symlink(home_.path(), folder_);
    EXPECT_EQ(run().error(), "Recovery evidence folder could not be protected.");
    fs::remove(folder_);

    // With both variables gone there is no home to resolve; USERPROFILE alone is then enough.
    env_.unset("HOME");
    env_.unset("USERPROFILE");
    EXPECT_EQ(run().error(), "Could not resolve the recovery evidence folder.");
    env_.set("USERPROFILE", home_.path().string());
    EXPECT_TRUE(run());

    const fs::path path = home_.path() / "sized.json";
    // The limit has a lower end as well: empty content gets the same error as content one byte too
    // long, while exactly largest_evidence_file bytes are written.
    EXPECT_EQ(write_authority_transition_evidence_file(path, "").error(),
              "Authority transition completion evidence exceeds its size limit.");
    EXPECT_EQ(
        write_authority_transition_evidence_file(path, std::string(largest_evidence_file + 1, 'x'))
            .error(),
        "Authority transition completion evidence exceeds its size limit.");
    EXPECT_TRUE(
        write_authority_transition_evidence_file(path, std::string(largest_evidence_file, 'x')));
    EXPECT_EQ(fs::file_size(path), largest_evidence_file);

    // Names up to the file system's 255-byte limit are written.
    for (const std::size_t length : {233u, 234u, 255u}) {
        // The extension takes 5 bytes, so length 255 means 250 letters plus ".json". At that
        // length a temporary name made by adding a suffix to the full name would no longer fit.
        const fs::path longest = home_.path() / (std::string(length - 5, 'e') + ".json");
        EXPECT_TRUE(write_authority_transition_evidence_file(longest, "{}")) << length;
        EXPECT_EQ(export_read(longest), "{}") << length;
    }

    // An instance without a route has no evidence to export, and here that absence becomes an
    // error.
    auto other = session_;
    other.app_instance_id = "desktop-instance-0002";
    EXPECT_EQ(export_authority_transition_completion_evidence_for(other, keychain_).error(),
              "No completed authority transition evidence is available.");
}

} // namespace
} // namespace corvanthel::app
