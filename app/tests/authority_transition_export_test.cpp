#include "commands/authority_transition/authority_transition_export.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "linked_session_fixture.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;
namespace at = authority_transition;

std::string export_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class EvidenceExportTest : public ::testing::Test {
  protected:
    corvanthel::testing::TempDir home_;
    corvanthel::testing::EnvGuard env_;
    std::shared_ptr<platform::Keychain> keychain_ = platform::make_memory_keychain();
    DesktopLinkedSession old_session_ = [] {
        auto s = test::valid_session();
        s.actor_base_url = "https://actor.example";
        return s;
    }();
    at::AuthorityTransitionExpectation expected_{
        .transition_id = "transition-0001",
        .request_digest = "sha256:" + std::string(64, 'c'),
        .configuration_digest = "sha256:" + std::string(64, 'd'),
        .new_actor_runtime_id = "runtime-south",
        .new_actor_registration_id = "registration-south",
        .new_actor_base_url = "https://replacement.example",
    };
    DesktopLinkedSession session_ = [this] {
        auto s = old_session_;
        s.actor_base_url = expected_.new_actor_base_url;
        s.actor_registration_id = expected_.new_actor_registration_id;
        s.expires_at = "2026-06-02T00:00:00Z";
        return s;
    }();
    fs::path folder_ = home_.path() / "Corvanthel Recovery Evidence";
    fs::path file_ = folder_ / "corvanthel-authority-transition-transition-0001.json";

    void SetUp() override {
        env_.set("HOME", home_.path().string());
        ASSERT_TRUE(retain_authority_transition_route(expected_, old_session_, keychain_));
        AuthorityTransitionCompletionEvidence e;
        e.contract = std::string(at::evidence_contract);
        e.transition_id = expected_.transition_id;
        e.request_digest = expected_.request_digest;
        e.evidence_digest = "sha256:" + std::string(64, 'e');
        e.configuration_digest = expected_.configuration_digest;
        e.promotion_term = 3;
        e.committed_log_position = 42;
        e.new_actor_runtime_id = expected_.new_actor_runtime_id;
        e.source_principal_id = session_.principal_id;
        e.new_actor_registration_id = expected_.new_actor_registration_id;
        e.new_actor_base_url = expected_.new_actor_base_url;
        e.application_id = session_.application_id;
        e.app_instance_id = session_.app_instance_id;
        e.applied_at = "2026-06-01T00:00:00Z";
        e.session_expires_at = "2026-06-02T00:00:00Z";
        json::Value attestation = {
            {"version", "corvanthel-native-session-route-v1"},
            {"signature", std::string(86, 'A') + "=="},
            {"claims",
             {{"applicationId", desktop_application_id},
              {"bearerSha256", std::string(64, 'a')},
              {"expiresAt", 200},
              {"issuedAt", 100},
              {"issuerKeyId", "issuer-1"},
              {"realmId", "realm-north"}}},
        };
        e.routing_attestation = json::write_compact(attestation).value();
        ASSERT_TRUE(retain_authority_transition_evidence(e, session_, keychain_));
    }
    auto run() { return export_authority_transition_completion_evidence_for(session_, keychain_); }
};

TEST_F(EvidenceExportTest, ExportsOnceAndAgainToTheSameFile) {
    FileOperationLog log;
    auto first = run();
    ASSERT_TRUE(first) << first.error();
    // The folder made on first use is synced into its parent, the file linked
    // complete and synced into the folder.
    const auto operations = log.operations(home_.path());
    EXPECT_EQ(durability_faults(operations), std::vector<std::string>{});
    EXPECT_TRUE(std::ranges::any_of(operations, [&](const FileOperation& op) {
        return op.kind == FileOperationKind::MakeFolder && op.path == folder_;
    }));
    EXPECT_TRUE(std::ranges::any_of(operations, [&](const FileOperation& op) {
        return op.kind == FileOperationKind::Link && op.target == file_;
    }));
    const std::string text = export_read(file_);
    EXPECT_TRUE(text.starts_with("{\n  \"contract\": \"corvanthel.desktop.authority-transition-"));
    EXPECT_TRUE(text.ends_with("\n}\n"));
    EXPECT_EQ(first->byte_count, text.size());
    EXPECT_EQ(first->file_path, file_.string());
    EXPECT_EQ(write_export_receipt(*first).find(R"({"transitionId":"transition-0001","filePath":)"),
              0U);
    struct stat st{};
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0U);

    auto second = run();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->byte_count, first->byte_count);
    // Nothing but the one file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(EvidenceExportTest, WhatAlreadyStandsAtTheNameDecides) {
    fs::create_directories(folder_);
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
        std::string_view error;
    };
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
        fs::remove_all(file_);
        c.arrange();
        auto result = run();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1)
            << c.name;
    }
}

TEST_F(EvidenceExportTest, FolderAndSizeRules) {
    fs::create_symlink(home_.path(), folder_);
    EXPECT_EQ(run().error(), "Recovery evidence folder could not be protected.");
    fs::remove(folder_);

    env_.unset("HOME");
    env_.unset("USERPROFILE");
    EXPECT_EQ(run().error(), "Could not resolve the recovery evidence folder.");
    env_.set("USERPROFILE", home_.path().string());
    EXPECT_TRUE(run());

    const fs::path path = home_.path() / "sized.json";
    EXPECT_EQ(write_authority_transition_evidence_file(path, "").error(),
              "Authority transition completion evidence exceeds its size limit.");
    EXPECT_EQ(
        write_authority_transition_evidence_file(path, std::string(largest_evidence_file + 1, 'x'))
            .error(),
        "Authority transition completion evidence exceeds its size limit.");
    EXPECT_TRUE(
        write_authority_transition_evidence_file(path, std::string(largest_evidence_file, 'x')));
    EXPECT_EQ(fs::file_size(path), largest_evidence_file);

    auto other = session_;
    other.app_instance_id = "desktop-instance-0002";
    EXPECT_EQ(export_authority_transition_completion_evidence_for(other, keychain_).error(),
              "No completed authority transition evidence is available.");
}

} // namespace
} // namespace corvanthel::app
