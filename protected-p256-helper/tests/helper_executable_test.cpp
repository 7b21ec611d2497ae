// The real helper executable, with the presence approved by a small approver
// program that logs each prompt, and the real client against it.
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/process.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/host_presence/signing_helper_client.hpp"
#include "scratch_environment.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

namespace corvanthel::protected_p256 {
namespace {

namespace fs = std::filesystem;
namespace hp = host_presence;

const fs::path built_helper = fs::path(CORVANTHEL_BINARY_DIR) /
                              "Corvanthel.app/Contents/MacOS/corvanthel-protected-p256-helper";
const std::string scope(64, 'f');
const std::string zeros(64, '0');

class HelperExecutable : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home_);
        approver_ = dir_.path() / "approver";
        std::ofstream(approver_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_.string()
                                 << "'\nexit $(cat '" << answer_.string() << "')\n";
        fs::permissions(approver_, fs::perms(0700));
        approve_with(0);
        env_.set("HOME", home_.string());
        env_.set("CORVANTHEL_KEYCHAIN", "file");
        env_.set("CORVANTHEL_PRESENCE_APPROVER", approver_.string());
    }

    void approve_with(int status) const { std::ofstream(answer_, std::ios::trunc) << status; }

    std::vector<std::string> prompts() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    ProcessResult run(std::string_view operation, std::string_view ref,
                      std::string_view sha256 = zeros) const {
        auto result = run_process(
            {.program = built_helper,
             .args = {"--contract", std::string(hp::helper_request_contract), "--purpose",
                      "lantrove_host", "--operation", std::string(operation), "--challenge-ref",
                      std::string(ref), "--sha256", std::string(sha256), "--key-scope", scope},
             .timeout = std::chrono::seconds(30)});
        EXPECT_TRUE(result);
        return result.value_or(ProcessResult{});
    }

    hp::HelperResponse answer_of(const ProcessResult& result) const {
        EXPECT_EQ(result.exit_status, 0);
        // An answer writes nothing on the error stream but a prompt's reason
        // for not approving, which the application logs.
        std::istringstream lines(result.stderr_text);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(line.starts_with("Corvanthel presence prompt: ")) << line;
        }
        return hp::read_helper_response(result.stdout_text).value_or(hp::HelperResponse{});
    }

    testing::TempDir dir_;
    testing::EnvGuard env_;
    fs::path home_ = dir_.path() / "home";
    fs::path log_ = dir_.path() / "prompts";
    fs::path answer_ = dir_.path() / "answer";
    fs::path approver_;
};

TEST_F(HelperExecutable, InitializeDescribeAndSignWithOnePromptEach) {
    auto missing = answer_of(run("describe", "describe"));
    EXPECT_EQ(missing.state, "unavailable");

    auto created = answer_of(run("initialize", "initialize"));
    ASSERT_EQ(created.state, "ready");
    EXPECT_EQ(prompts(),
              std::vector<std::string>{"Create a protected Corvanthel approval key on this Mac"});
    auto described = answer_of(run("describe", "describe"));
    EXPECT_EQ(described, created);
    EXPECT_EQ(answer_of(run("initialize", "initialize")), created);
    EXPECT_EQ(prompts().size(), 1u);

    const auto digest = crypto::sha256(std::string_view("canonical signing text"));
    const std::string hex = encoding::hex_encode_lower(digest);
    auto signed_answer = answer_of(run("host_sign", "psi_0123456789", hex));
    ASSERT_EQ(signed_answer.state, "signed");
    EXPECT_EQ(prompts().back(), "Approve the Lantrove signing request shown in Corvanthel");
    ASSERT_EQ(signed_answer.signature.size(), 86u);
    auto key = hp::decode_public_key(described.public_key);
    auto raw = encoding::base64_decode(signed_answer.signature, encoding::Base64Alphabet::UrlSafe,
                                       encoding::Padding::Unpadded);
    ASSERT_TRUE(key && raw);
    EXPECT_TRUE(crypto::p256_verify_digest(*key, digest, *raw));

    struct Case {
        int approver_status;
        std::string state;
    };
    for (const Case& c : {Case{1, "cancelled"}, Case{2, "locked"}, Case{7, "unavailable"}}) {
        approve_with(c.approver_status);
        auto refused = answer_of(run("host_activate", "pnhc_0123456789", hex));
        EXPECT_EQ(refused.state, c.state);
        EXPECT_TRUE(refused.public_key.empty() && refused.signature.empty());
    }
    EXPECT_EQ(prompts().back(), "Activate this Mac as a Corvanthel Lantrove host");
}

TEST_F(HelperExecutable, RefusedArgumentsWriteOnlyTheFailureLine) {
    auto refused = run("describe", "initialize");
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.stderr_text, "protected_custody_request_failed\n");
    EXPECT_TRUE(refused.stdout_text.empty());
    EXPECT_TRUE(prompts().empty());
}

TEST_F(HelperExecutable, ConcurrentInitializeRunsEndWithOneKey) {
    std::vector<std::future<ProcessResult>> runs;
    for (int i = 0; i < 4; ++i) {
        runs.push_back(
            std::async(std::launch::async, [this] { return run("initialize", "initialize"); }));
    }
    std::vector<std::string> keys;
    for (auto& r : runs) {
        keys.push_back(answer_of(r.get()).public_key);
    }
    const auto described = answer_of(run("describe", "describe")).public_key;
    ASSERT_FALSE(described.empty());
    for (const auto& key : keys) {
        EXPECT_EQ(key, described);
    }
}

TEST_F(HelperExecutable, TheClientUsesTheRealHelper) {
    const fs::path bin = dir_.path() / "bin";
    fs::create_directory(bin);
    fs::permissions(bin, fs::perms(0700));
    const fs::path helper = bin / "corvanthel-protected-p256-helper";
    fs::copy_file(built_helper, helper);
    fs::permissions(helper, fs::perms(0755));
    const std::string digest = sha256_hex(read_whole_file(helper).value());

    auto signer =
        hp::InstalledProtectedP256Signer::create(helper, digest, "lantrove_host", "macos", scope);
    ASSERT_TRUE(signer);
    EXPECT_EQ(message(signer->descriptor().error()), "protected_presence_unavailable");
    approve_with(1);
    EXPECT_EQ(message(signer->initialize_after_user_approval().error()),
              "protected_presence_cancelled");
    approve_with(0);
    auto created = signer->initialize_after_user_approval();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->custody_mechanism, "macos_keychain_access_control_p256");
    EXPECT_EQ(signer->descriptor().value(), *created);

    const auto digest_bytes = crypto::sha256(std::string_view("intent"));
    auto signature = signer->sign_sha256_digest("host_sign", "psi_0123456789", digest_bytes);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(crypto::p256_verify_digest(*hp::decode_public_key(created->public_key),
                                           digest_bytes, *signature));
    approve_with(2);
    EXPECT_EQ(
        message(signer->sign_sha256_digest("host_sign", "psi_0123456789", digest_bytes).error()),
        "protected_presence_locked");
}

} // namespace
} // namespace corvanthel::protected_p256
