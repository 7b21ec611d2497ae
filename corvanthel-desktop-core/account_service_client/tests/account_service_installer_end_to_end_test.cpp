// The installer with the real account service: a bundle laid out and signed
// like the built one, a fresh home folder, and the application (a signed copy of
// this test) installing the service and then talking to it.
#include "corvanthel/account_service_client/account_service_installer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "account_service_fixture.hpp"
#include "corvanthel/account_service_client/account_service_client.hpp"
#include "corvanthel/account_service_client/account_service_transport.hpp"
#include "corvanthel/foundation/process.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "fake_service.hpp"
#include "loader_record.hpp"

namespace fs = std::filesystem;

namespace {

// Run as the application: install, then negotiate, describe the caller and
// list the accounts, one line each.
[[maybe_unused]] const bool as_application = [] {
    const std::vector<std::string> args = corvanthel::testing::own_arguments();
    if (args.size() != 2 || args[1] != "--as-installing-application") {
        return false;
    }
    using namespace corvanthel;
    auto connection = resolve_account_service_connection();
    if (!connection) {
        std::printf("install: %s\n", connection.error().to_string().c_str());
        std::_Exit(1);
    }
    DeviceAccountClient client(std::make_shared<UnixAccountServiceTransport>(*connection));
    auto protocol = client.negotiate();
    std::printf("negotiate: %s\n",
                protocol ? protocol->contract.c_str() : protocol.error().to_string().c_str());
    auto caller = client.describe_caller();
    std::printf("caller: %s\n",
                caller ? (caller->application_id + " " + caller->signer_identity).c_str()
                       : caller.error().to_string().c_str());
    auto accounts = client.list_accounts();
    std::printf("accounts: %s\n", accounts ? std::to_string(accounts->size()).c_str()
                                           : accounts.error().to_string().c_str());
    std::fflush(stdout);
    std::_Exit(protocol && caller && accounts ? 0 : 1);
}();

// Run as the application: install, then prepare the slot's candidate twice,
// each a vault save, the second over the vault the first wrote (the first
// candidate has expired by then, so the second takes its place).
[[maybe_unused]] const bool as_saving_application = [] {
    const std::vector<std::string> args = corvanthel::testing::own_arguments();
    if (args.size() != 2 || args[1] != "--as-saving-application") {
        return false;
    }
    using namespace corvanthel;
    using namespace std::chrono_literals;
    auto connection = resolve_account_service_connection();
    if (!connection) {
        std::printf("install: %s\n", connection.error().to_string().c_str());
        std::_Exit(1);
    }
    DeviceAccountClient client(std::make_shared<UnixAccountServiceTransport>(*connection));
    const auto clock =
        std::chrono::time_point_cast<rfc3339::Nanoseconds>(std::chrono::system_clock::now());
    const std::string earlier = rfc3339::format_utc(clock - 50s);
    auto slot = client.describe_fresh_identity_credential_slot(earlier);
    if (!slot) {
        std::printf("slot: %s\n", slot.error().to_string().c_str());
        std::_Exit(1);
    }
    bool saved = true;
    const struct {
        const char* candidate;
        std::string now;
        std::string expires_at;
    } saves[] = {
        {"candidate-expired", earlier, rfc3339::format_utc(clock - 49s)},
        {"candidate-current", rfc3339::format_utc(clock), rfc3339::format_utc(clock + 60s)},
    };
    for (const auto& save : saves) {
        auto prepared = client.prepare_fresh_identity_credential_slot(
            slot->active_app_instance_id, save.candidate, save.now, save.expires_at);
        std::printf("prepared: %s\n", prepared ? prepared->pending_candidate_app_instance_id.c_str()
                                               : prepared.error().to_string().c_str());
        saved = saved && prepared;
    }
    std::fflush(stdout);
    std::_Exit(saved ? 0 : 1);
}();

} // namespace

namespace corvanthel {
namespace {

const fs::path built_contents = fs::path(CORVANTHEL_BINARY_DIR) / "Corvanthel.app/Contents";

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
}

class InstallerWithService : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/cve-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        home_ = root_ / "h";
        fs::create_directories(home_);
        bundle_ = root_ / "Corvanthel.app";
        const fs::path macos = bundle_ / "Contents/MacOS";
        fs::create_directories(macos);
        app_ = macos / "corvanthel-desktop-corvanthel";
        fs::copy_file("/proc/self/exe", app_);
        for (const char* name :
             {"corvanthel-desktop-account-service", "corvanthel-desktop-account-service.codesig"}) {
            fs::copy_file(built_contents / "MacOS" / name, macos / name);
        }
        const auto trust = testing::make_release_trust_files();
        put(bundle_ / "Contents/Resources/desktop-account-service-authority-binding.json",
            trust.binding);
        put(bundle_ / "Contents/Resources/desktop-account-service-actor-trust-keys.json",
            trust.actor_trust);
        put(bundle_ / "Contents/Resources/desktop-account-service-presence-trust-keys.json",
            trust.presence_trust);
        fs::copy_file(built_contents / "Resources/trusted-code-signers.json",
                      bundle_ / "Contents/Resources/trusted-code-signers.json");
        sign(app_);
        sign(bundle_);
    }
    void TearDown() override {
        (void)run_process({.program = built_contents / "MacOS/corvanthel-launchctl",
                           .args = {"bootout", "gui/" + std::to_string(::geteuid()) +
                                                   "/com.tessiverde.desktop.accountservice"},
                           .environment = environment()});
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    void sign(const fs::path& path) {
        auto signed_ = run_process(
            {.program = built_contents / "MacOS/corvanthel-codesign",
             .args = {"--sign", "--identifier", "com.tessiverde.desktop.corvanthel", "--key",
                      (fs::path(CORVANTHEL_BINARY_DIR) / "signing/code-signer.key").string(),
                      path.string()}});
        ASSERT_TRUE(signed_ && signed_->success()) << (signed_ ? signed_->stderr_text : "");
    }

    std::vector<std::pair<std::string, std::string>> environment() const {
        std::vector<std::pair<std::string, std::string>> values = {
            {"HOME", home_.string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"CORVANTHEL_LAUNCHCTL_BACKEND", "process"}};
        if (name_signers_) {
            values.emplace_back("CORVANTHEL_TRUSTED_CODE_SIGNERS",
                                (built_contents / "Resources/trusted-code-signers.json").string());
        }
        return values;
    }

    ProcessResult run_application(std::string mode = "--as-installing-application") {
        return run_process({.program = app_,
                            .args = {std::move(mode)},
                            .timeout = std::chrono::seconds(120),
                            .environment = environment()})
            .value();
    }

    fs::path root_, home_, bundle_, app_;
    // Off: as installed, every program finds its signers from where it runs.
    bool name_signers_ = true;
};

TEST_F(InstallerWithService, FreshInstallServesTheApplication) {
    const ProcessResult first = run_application();
    EXPECT_EQ(first.stdout_text,
              "negotiate: corvanthel.desktop.account-service.ipc.v3\n"
              "caller: com.tessiverde.desktop.corvanthel corvanthel-local-installation-v1\n"
              "accounts: 0\n")
        << first.stderr_text;
    EXPECT_TRUE(first.success());

    // A second start of the application finds everything in place.
    const ProcessResult second = run_application();
    EXPECT_EQ(second.stdout_text, first.stdout_text) << second.stderr_text;
}

// The installed service writes its vault, and writes it again over the first.
TEST_F(InstallerWithService, TheInstalledServiceSavesItsVault) {
    const ProcessResult run = run_application("--as-saving-application");
    EXPECT_EQ(run.stdout_text, "prepared: candidate-expired\nprepared: candidate-current\n")
        << run.stderr_text;
    EXPECT_TRUE(run.success());
}

// The socket lies in the runtime folder, not below the home folder, so a home
// far too deep for a unix socket address below it still gets its service.
TEST_F(InstallerWithService, LongHomeFolderIsServed) {
    home_ = root_ / std::string(100 - root_.native().size() - 1, 'h');
    ASSERT_EQ(home_.native().size(), 100u);
    fs::create_directories(home_);
    const ProcessResult run = run_application();
    EXPECT_EQ(run.stdout_text,
              "negotiate: corvanthel.desktop.account-service.ipc.v3\n"
              "caller: com.tessiverde.desktop.corvanthel corvanthel-local-installation-v1\n"
              "accounts: 0\n")
        << run.stderr_text;
    EXPECT_TRUE(run.success());
    EXPECT_TRUE(fs::is_socket(root_ / "run/corvanthel/account-service.sock"));
}

// The installed service runs outside the bundle, yet must still check the
// application's signature against the signers the bundle trusts.
TEST_F(InstallerWithService, InstalledServiceFindsTheSignersWithoutBeingTold) {
    name_signers_ = false;
    const ProcessResult run = run_application();
    EXPECT_EQ(run.stdout_text,
              "negotiate: corvanthel.desktop.account-service.ipc.v3\n"
              "caller: com.tessiverde.desktop.corvanthel corvanthel-local-installation-v1\n"
              "accounts: 0\n")
        << run.stderr_text;
    EXPECT_TRUE(run.success());
}

// The service its launch agent starts binds every library at start, though
// the application that installed it had LD_BIND_NOW taken away.
TEST_F(InstallerWithService, TheInstalledServiceBindsEveryLibraryAtStart) {
    testing::LoaderRecord record;
    auto environment = this->environment();
    for (auto& variable : record.environment()) {
        environment.push_back(std::move(variable));
    }
    const auto run = run_process({.program = app_,
                                  .args = {"--as-installing-application"},
                                  .timeout = std::chrono::seconds(120),
                                  .environment = environment});
    ASSERT_TRUE(run && run->success()) << (run ? run->stdout_text + run->stderr_text : "");
    EXPECT_TRUE(record.bound_at_start("corvanthel-desktop-account-service"));
}

} // namespace
} // namespace corvanthel
