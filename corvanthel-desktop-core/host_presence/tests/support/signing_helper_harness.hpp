// The real signing helper in a temporary home, its prompts answered by an
// approver program that logs each one (and can be made slow), so a test can
// show that a refusal never reached a prompt.
#pragma once

#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/host_presence/protected_host_signer.hpp"
#include "scratch_environment.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace corvanthel::test {

// The path is fixed when the tests are compiled, so the application bundle must have been built in
// that directory before a harness is constructed.
inline const std::filesystem::path built_signing_helper =
    std::filesystem::path(CORVANTHEL_BINARY_DIR) /
    "Corvanthel.app/Contents/MacOS/corvanthel-protected-p256-helper";

// The approver and the test communicate through two files: the test writes the delay, the approver
// appends to the log. Construct the harness first, then call signer, and only then count new
// prompts.
class SigningHelperHarness {
  public:
    SigningHelperHarness() {
        namespace fs = std::filesystem;
        fs::create_directories(home_);
        fs::create_directories(bin_);
        helper_ = bin_ / "corvanthel-protected-p256-helper";
        fs::copy_file(built_signing_helper, helper_);
        fs::permissions(helper_, fs::perms(0700));
        // The prompt is logged before the sleep, so it counts even if the caller gives up while
        // the approver is still waiting.
        std::ofstream(approver_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_.string()
                                 << "'\nsleep $(cat '" << delay_.string() << "')\nexit 0\n";
        fs::permissions(approver_, fs::perms(0700));
        // The delay file must exist before the first prompt, because the approver passes its
        // content to sleep.
        delay(0);
        env_.set("HOME", home_.string());
        env_.set("CORVANTHEL_KEYCHAIN", "file");
        env_.set("CORVANTHEL_PRESENCE_APPROVER", approver_.string());
        std::ifstream in(helper_, std::ios::binary);
        // Taken from the copy that will be started, not from the built file.
        digest_ = sha256_hex(
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }

    // The host signer of the scope, its key created first; prompts are counted
    // from here on.
    [[nodiscard]] std::optional<ProtectedFirstNativeLantroveHostSigner>
    signer(const std::string& scope) {
        namespace hp = host_presence;
        auto client = hp::InstalledProtectedP256Signer::create(
            helper_, digest_, std::string(hp::purpose_lantrove_host), "macos", scope);
        // Creating the key may itself prompt, so it happens before the baseline is taken. A
        // failure here or below gives an empty result.
        if (!client || !client->initialize_after_user_approval()) {
            return std::nullopt;
        }
        auto signer =
            ProtectedFirstNativeLantroveHostSigner::create(helper_, digest_, "macos", scope);
        if (!signer) {
            return std::nullopt;
        }
        // If the log holds 2 lines now and 3 later, new_prompts returns 1. Another call to signer
        // moves this baseline.
        prompts_before_ = prompts().size();
        return std::move(*signer);
    }

    // Takes effect at the next prompt, since the approver reads the file each time.
    void delay(int seconds) const { std::ofstream(delay_, std::ios::trunc) << seconds; }
    // With no prompt so far the log does not exist, and the result is empty.
    [[nodiscard]] std::vector<std::string> prompts() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    [[nodiscard]] std::size_t new_prompts() const { return prompts().size() - prompts_before_; }

  private:
    // Must stay ahead of the paths below, which are initialized from it in order of declaration.
    testing::TempDir dir_;
    testing::EnvGuard env_;
    std::filesystem::path home_ = dir_.path() / "home";
    std::filesystem::path bin_ = dir_.path() / "bin";
    std::filesystem::path log_ = dir_.path() / "prompts";
    std::filesystem::path delay_ = dir_.path() / "delay";
    std::filesystem::path approver_ = dir_.path() / "approver";
    std::filesystem::path helper_;
    std::string digest_;
    std::size_t prompts_before_ = 0;
};

} // namespace corvanthel::test
