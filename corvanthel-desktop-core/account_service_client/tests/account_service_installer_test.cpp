/*
 * Runs the account service installer against a scratch home, runtime folder and app bundle, and
 * checks what it leaves on disk, which service process runs afterwards and which error text comes
 * back. The bundled service is a copy of this very test program, which binds the socket and waits
 * when started with the socket option. Signature checks go to a fake that can refuse chosen paths
 * and logs its calls. The usual course is to install once, alter the installed files, the record
 * or the bundle, and install again. The service outlives the installer call, so teardown has to
 * boot it out.
 */
#include "corvanthel/account_service_client/account_service_installer.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "account_service_fixture.hpp"
#include "corvanthel/account_service_client/account_service_release_transition.hpp"
#include "corvanthel/foundation/process.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "fake_service.hpp"
#include "scratch_environment.hpp"

namespace fs = std::filesystem;

namespace {

// The installed copy of this test runs as the stand-in service: launchd's
// stand-in starts it with the server options; it binds the socket and waits.
[[maybe_unused]] const bool fake_service = [] {
    // Runs while globals are initialized, before main, so the service copy does not reach the test
    // framework. In a plain test run the arguments don't match, false is returned and the tests go
    // ahead. args[0] is the program, so the socket path is args[2].
    const std::vector<std::string> args = corvanthel::testing::own_arguments();
    if (args.size() < 3 || args[1] != "--socket") {
        return false;
    }
    corvanthel::testing::bind_and_wait(args[2]);
}();

} // namespace

namespace corvanthel {
namespace {

const std::string main_app = "com.tessiverde.desktop.corvanthel";

// A file that can't be opened gives an empty string, just as an empty file does.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
}

// The mode is set after the bytes are written and the stream is closed, so a file can be left
// read-only, and the umask has no say in its final mode.
void put_with_mode(const fs::path& path, const std::string& bytes, fs::perms mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, mode);
}

// Uses lstat, so a link is reported itself and not its target. The mask drops the file type bits:
// 0100600 becomes 0600. A missing file gives 0, which is none of the modes the tests expect.
mode_t mode_of(const fs::path& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) {
        return 0;
    }
    return status.st_mode & 07777;
}

// Which file this is and when it was last written.
std::pair<ino_t, std::int64_t> identity_of(const fs::path& path) {
    // A file replaced by a rename shows up as another inode, and one written in place as another
    // time. The time is in whole nanoseconds: 2 seconds and 5 nanoseconds give 2000000005. A
    // missing file gives a pair of zeros.
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) {
        return {0, 0};
    }
    return {status.st_ino, status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec};
}

// Stands in for the signature checks: every signature verifies unless its path
// is refused, the application reads as signed with `identifier` (unsigned
// without one), and every check is logged.
struct FakeSignatures final : platform::CodeSignatures {
    using Result = std::expected<platform::CodeSignatureInfo, platform::CodeSignatureError>;
    // The call is logged before the refusal is looked up, so refused checks are in the log too.
    // Paths are compared exactly: refusing the bundle does not refuse the service inside it, which
    // lets a test fail one check and pass the other.
    Result verify(const fs::path& path) const override {
        calls.push_back("verify " + path.string());
        if (refused.contains(path)) {
            return std::unexpected(platform::CodeSignatureError::BadSignature);
        }
        return platform::CodeSignatureInfo{"signed", "", std::string(64, 'a'), {}};
    }
    // Ignores the second argument and is logged as a plain verify, so the log does not tell the
    // two kinds of check apart.
    Result verify_running(const fs::path& path, int) const override { return verify(path); }
    // Does not look at the refused paths; only an empty identifier makes it fail.
    Result read(const fs::path& path) const override {
        calls.push_back("read " + path.string());
        if (!identifier) {
            return std::unexpected(platform::CodeSignatureError::NotSigned);
        }
        return platform::CodeSignatureInfo{*identifier, "", std::string(64, 'a'), {}};
    }
    // Tests change these two fields after SetUp to choose which check fails.
    std::set<fs::path> refused;
    std::optional<std::string> identifier = main_app;
    // Mutable because the interface's methods are const and still have to log. Tests clear it
    // before the run they want to look at.
    mutable std::vector<std::string> calls;
};

// Members are public because the case tables hold functions that take an Installer& and change its
// bundle, record or options from outside the class.
class Installer : public ::testing::Test {
  public:
    void SetUp() override {
        // Short: the socket path must fit a unix socket address.
        char pattern[] = "/tmp/cvi-XXXXXX";
        // mkdtemp writes the final name into the array, which therefore can't be a string literal.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        home_ = root_ / "h";
        fs::create_directories(home_);
        // Kept so that TearDown can put HOME back; getenv gives null when it is unset, which a
        // std::string can't be built from.
        saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", home_.c_str(), 1);
        env_.set("XDG_RUNTIME_DIR", (root_ / "run").string());
        const fs::path tools = fs::path(CORVANTHEL_BINARY_DIR) / "Corvanthel.app/Contents/MacOS";
        launchctl_ = tools / "corvanthel-launchctl";
        ::setenv("CORVANTHEL_LAUNCHCTL_BACKEND", "process", 1);

        // A new fake for each SetUp, so refusals and logged calls from an earlier case don't carry
        // over.
        signatures_ = std::make_shared<FakeSignatures>();

        bundle_ = make_bundle(root_ / "Corvanthel.app", true);
        // The installer is pointed at the scratch bundle through this path. A test that moves or
        // swaps the bundle has to change it as well.
        options_.executable = bundle_ / "Contents/MacOS/corvanthel-desktop-corvanthel";
        options_.timing = ServiceStartTiming{std::chrono::milliseconds(50), 200, 200};
        options_.code_signatures = signatures_;
    }

    void TearDown() override {
        (void)run_process({.program = launchctl_,
                           .args = {"bootout", "gui/" + std::to_string(::geteuid()) +
                                                   "/com.tessiverde.desktop.accountservice"}});
        ::setenv("HOME", saved_home_.c_str(), 1);
        ::unsetenv("CORVANTHEL_LAUNCHCTL_BACKEND");
        // With an error code, a failed removal is dropped instead of throwing out of the teardown.
        // The folder goes last, after the service has been booted out, because the service's
        // socket and files are in it.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // A bundle with the application's executable and, when `with_service`, the
    // service (a copy of this test) and its three trust resources.
    fs::path make_bundle(const fs::path& bundle, bool with_service) {
        // 0755 for programs; the next constant is 0644 for plain files.
        const auto exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
        const auto readable = fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::others_read;
        // Has to come first: it creates Contents/MacOS, and copy_file below does not create
        // folders.
        put_with_mode(bundle / "Contents/MacOS/corvanthel-desktop-corvanthel",
                      "#!/bin/sh\n# the app\n", exec);
        if (!with_service) {
            return bundle;
        }
        // /proc/self/exe is the running test program. That is why the installed service reacts to
        // the socket option handled at the top.
        fs::copy_file("/proc/self/exe",
                      bundle / "Contents/MacOS/corvanthel-desktop-account-service",
                      fs::copy_options::overwrite_existing);
        fs::permissions(bundle / "Contents/MacOS/corvanthel-desktop-account-service", exec);
        put_with_mode(bundle / "Contents/MacOS/corvanthel-desktop-account-service.codesig",
                      "signed", readable);
        const auto trust = testing::make_release_trust_files();
        put_with_mode(bundle / "Contents/Resources/desktop-account-service-authority-binding.json",
                      trust.binding, readable);
        put_with_mode(bundle / "Contents/Resources/desktop-account-service-actor-trust-keys.json",
                      trust.actor_trust, readable);
        put_with_mode(bundle /
                          "Contents/Resources/desktop-account-service-presence-trust-keys.json",
                      trust.presence_trust, readable);
        return bundle;
    }

    // A different build of the service: the same program with bytes appended.
    void rebuild_bundled_service(const std::string& marker) {
        // Opened for appending, so the program's own bytes stay as they are. Bytes after the end
        // of an executable don't stop it from running, but they change its digest, which is all
        // that makes this a different build.
        std::ofstream(bundle_ / "Contents/MacOS/corvanthel-desktop-account-service",
                      std::ios::binary | std::ios::app)
            << marker;
    }

    // The paths are worked out from the current home_ and root_ on each call, so they stay right
    // when a test runs SetUp again.
    fs::path service_folder() const {
        return home_ / "Library/Application Support/Corvanthel/AccountService";
    }
    fs::path corvanthel_folder() const { return home_ / "Library/Application Support/Corvanthel"; }
    fs::path socket() const { return root_ / "run/corvanthel/account-service.sock"; }
    fs::path agent() const {
        return home_ / "Library/LaunchAgents/com.tessiverde.desktop.accountservice.plist";
    }

    // Returns the whole text "pid = 42" and not just the number, which is enough to compare two
    // runs. Without such a line the result is empty, meaning that no process is reported. If the
    // line is the last and has no newline, the length is too large and substr stops at the end.
    std::string service_pid() {
        auto printed =
            run_process({.program = launchctl_,
                         .args = {"print", "gui/" + std::to_string(::geteuid()) +
                                               "/com.tessiverde.desktop.accountservice"}});
        if (!printed) {
            // An empty result is also what a stopped service gives, so a tool that did not run is
            // recorded as a failure of its own.
            ADD_FAILURE() << "the launch-agent tool did not run: " << launchctl_;
            return "";
        }
        auto at = printed->stdout_text.find("pid = ");
        if (at == std::string::npos) {
            return "";
        }
        return printed->stdout_text.substr(at, printed->stdout_text.find('\n', at) - at);
    }

    // The file is named as a property list but holds JSON, hence the JSON reader. value() throws
    // on a record that can't be read, which fails the test.
    InstallationRecord installed_record() {
        return read_installation_record_json(slurp(service_folder() / "installation-record.plist"))
            .value();
    }
    // Rewrites the installed record as another release would have left it.
    void rewrite_record(const std::function<void(InstallationRecord&)>& change) {
        // Goes through the normal reader and writer, so only the changed members differ and the
        // layout stays the one the installer writes.
        InstallationRecord record = installed_record();
        change(record);
        put_with_mode(service_folder() / "installation-record.plist",
                      write_installation_record(record).value(),
                      fs::perms::owner_read | fs::perms::owner_write);
    }

    // Keyed by path, so an added, removed, replaced or rewritten file makes two snapshots differ.
    // The launch agent's plist and its state files lie below Library too and are compared along
    // with the service's own.
    std::map<std::string, std::pair<ino_t, std::int64_t>> snapshot_files() {
        std::map<std::string, std::pair<ino_t, std::int64_t>> out;
        for (const auto& entry : fs::recursive_directory_iterator(home_ / "Library")) {
            if (entry.is_regular_file()) {
                out[entry.path().string()] = identity_of(entry.path());
            }
        }
        return out;
    }

    // A success becomes the word "installed", so one comparison covers both outcomes and a failing
    // test prints the actual error. detail() is the text without the leading phrase that
    // to_string() adds.
    std::string error_of(const std::expected<AccountServiceConnection, DesktopCoreError>& result) {
        return result ? "installed" : result.error().detail();
    }

    fs::path root_, home_, bundle_, launchctl_;
    std::shared_ptr<FakeSignatures> signatures_;
    std::string saved_home_;
    testing::EnvGuard env_;
    AccountServiceInstallerOptions options_;
};

TEST_F(Installer, FreshInstallStartsTheServiceAndASecondRunChangesNothing) {
    auto first = install_account_service(options_);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->socket_path, socket().string());
    EXPECT_EQ(first->installation_id, "corvanthel-local-installation-v1");
    EXPECT_EQ(first->service_executable, service_folder() / "corvanthel-desktop-account-service");
    // Compared with the bundle's file and not the installed copy, so the copy is shown to be the
    // bundled build.
    EXPECT_EQ(first->service_sha256,
              file_sha256(bundle_ / "Contents/MacOS/corvanthel-desktop-account-service").value());
    EXPECT_EQ(first->server_nonce, "unix-socket-peer-authenticated");

    EXPECT_EQ(mode_of(service_folder()), 0700u);
    EXPECT_EQ(mode_of(service_folder() / "corvanthel-desktop-account-service"), 0700u);
    EXPECT_EQ(slurp(service_folder() / "corvanthel-desktop-account-service.codesig"), "signed");
    for (const char* name :
         {"actor-trust-keys.json", "lantrove-presence-trust-keys.json", "authority-binding.json",
          "macos-identities.json", "installation-record.plist"}) {
        EXPECT_EQ(mode_of(service_folder() / name), 0600u) << name;
    }
    const std::string record_text = slurp(service_folder() / "installation-record.plist");
    // Release 14 is the one this build installs; later tests write 13 into the record for an older
    // release and 15 for a newer one.
    EXPECT_NE(record_text.find("\n  \"releaseSequence\": 14,\n"), std::string::npos);
    const InstallationRecord record = installed_record();
    // The record pins the identity list by digest, so the list has to be in its final form before
    // the record is written.
    EXPECT_EQ(record.executable_identities_sha256,
              file_sha256(service_folder() / "macos-identities.json").value());
    const auto policy =
        read_mac_identities(slurp(service_folder() / "macos-identities.json")).value();
    ASSERT_EQ(policy.size(), 1u);
    EXPECT_EQ(policy[0].application_id, main_app);
    EXPECT_EQ(policy[0].executable, options_.executable->string());
    ASSERT_TRUE(policy[0].identity_anchor);
    EXPECT_TRUE(fs::is_socket(socket()));
    EXPECT_NE(slurp(agent()).find("<string>--socket</string><string>" + socket().string()),
              std::string::npos);
    const std::string pid = service_pid();
    ASSERT_FALSE(pid.empty());

    // Taken once the service is up. The log is cleared as well, so a match in it further down can
    // only come from the second run.
    const auto files = snapshot_files();
    signatures_->calls.clear();
    auto second = install_account_service(options_);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(snapshot_files(), files);
    // An unchanged pid shows that the running service was left alone, not stopped and started
    // again.
    EXPECT_EQ(service_pid(), pid);
    EXPECT_FALSE(fs::exists(corvanthel_folder() / "AccountService.rollback"));
    // The bundle was checked again all the same.
    EXPECT_NE(std::ranges::find(signatures_->calls, "verify " + bundle_.string()),
              signatures_->calls.end());
}

// Every folder and file written into the home by an installation that starts
// the service, and by the keychain's file store beside it, with its mode.
TEST_F(Installer, EverythingWrittenInTheHomeHasItsMode) {
    ASSERT_TRUE(install_account_service(options_));
    // The default folder is used, so that the keychain's files land in the scratch home and are
    // covered by the same walk.
    auto keychain = platform::make_file_keychain(platform::default_file_keychain_folder());
    const std::uint8_t value[] = {1, 2, 3};
    ASSERT_TRUE(keychain->set("service", "account", crypto::Bytes(value)));

    const std::string corvanthel = "Library/Application Support/Corvanthel";
    const std::string service = corvanthel + "/AccountService";
    const std::string state = corvanthel + "/AccountServiceState";
    const std::string agent_state =
        corvanthel + "/LaunchAgentState/com.tessiverde.desktop.accountservice";
    // The folders the system's layout shares with other programs keep the
    // usual mode, and so does the product's folder, which only holds folders;
    // everything else is the owner's alone.
    std::map<std::string, mode_t> expected = {
        {"Library", 0755},
        {"Library/Application Support", 0755},
        {corvanthel, 0755},
        {service, 0700},
        {service + "/corvanthel-desktop-account-service", 0700},
        {service + "/corvanthel-desktop-account-service.codesig", 0600},
        {service + "/actor-trust-keys.json", 0600},
        {service + "/lantrove-presence-trust-keys.json", 0600},
        {service + "/authority-binding.json", 0600},
        {service + "/macos-identities.json", 0600},
        {service + "/installation-record.plist", 0600},
        {state, 0700},
        {state + "/installation-identities", 0700},
        {corvanthel + "/LaunchAgentState", 0700},
        {agent_state, 0700},
        {agent_state + "/agent.log", 0600},
        {agent_state + "/job.json", 0600},
        {agent_state + "/pid", 0600},
        {agent_state + "/supervisor.lock", 0600},
        {agent_state + "/supervisor.pid", 0600},
        {"Library/LaunchAgents", 0755},
        {"Library/LaunchAgents/com.tessiverde.desktop.accountservice.plist", 0600},
        {"Library/Keychains", 0700},
        {"Library/Keychains/corvanthel", 0700},
    };
    // Files named by a digest: keychain items and installation identities.
    const std::string by_digest[] = {"Library/Keychains/corvanthel/",
                                     state + "/installation-identities/"};
    std::map<std::string, mode_t> found;
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
        const std::string relative = fs::relative(entry.path(), home_).string();
        // These names can't be listed in advance, so just the mode is checked. The prefixes end in
        // a slash, so the folders themselves don't match and are still looked up in the table:
        // Library/Keychains/corvanthel is listed with 0700, while a file in it must be 0600.
        if (std::ranges::any_of(by_digest, [&](const std::string& folder) {
                return relative.starts_with(folder);
            })) {
            EXPECT_EQ(mode_of(entry.path()), 0600u) << relative;
            continue;
        }
        found[relative] = mode_of(entry.path());
    }
    // The two loops go in opposite directions: this one finds entries that are not in the table or
    // have another mode, the next one finds listed entries that were not written. Both go on after
    // a failure, so one run names each difference.
    for (const auto& [path, mode] : found) {
        auto listed = expected.find(path);
        if (listed == expected.end()) {
            ADD_FAILURE() << "not in the table: " << path << " " << std::oct << mode;
        } else {
            EXPECT_EQ(mode, listed->second) << path << std::oct << " is " << mode;
        }
    }
    for (const auto& [path, mode] : expected) {
        EXPECT_TRUE(found.contains(path)) << "not written: " << path;
    }
}

TEST_F(Installer, UpgradeFromAnOlderReleaseSnapshotsItAndRestarts) {
    ASSERT_TRUE(install_account_service(options_));
    const std::string old_pid = service_pid();
    // 13 is below 14, so the next run takes the installed service for an older release and
    // upgrades it.
    rewrite_record([](InstallationRecord& r) { r.release_sequence = 13; });
    // Read before the upgrade, since the snapshot has to hold exactly these bytes.
    const std::string old_record = slurp(service_folder() / "installation-record.plist");
    const std::string old_service = slurp(service_folder() / "corvanthel-desktop-account-service");
    // A committed snapshot of an even older release is replaced.
    put_with_mode(corvanthel_folder() / "AccountService.rollback/marker", "old",
                  fs::perms::owner_read);
    // Without other bytes the old and new service would be equal, and the check of the snapshot's
    // copy could not tell which one was saved.
    rebuild_bundled_service("release 14");

    auto upgraded = install_account_service(options_);
    ASSERT_TRUE(upgraded) << upgraded.error().to_string();
    const fs::path rollback = corvanthel_folder() / "AccountService.rollback";
    EXPECT_EQ(mode_of(rollback), 0700u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(rollback)) {
        names.push_back(entry.path().filename());
    }
    // A directory is listed in no particular order. The comparison is of the full list, so it also
    // shows that the marker from the earlier snapshot is gone.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "actor-trust-keys.json", "authority-binding.json",
                         "corvanthel-desktop-account-service", "installation-record.plist",
                         "lantrove-presence-trust-keys.json", "macos-identities.json"}));
    EXPECT_EQ(slurp(rollback / "installation-record.plist"), old_record);
    EXPECT_EQ(slurp(rollback / "corvanthel-desktop-account-service"), old_service);
    EXPECT_EQ(mode_of(rollback / "corvanthel-desktop-account-service"), 0700u);
    EXPECT_EQ(mode_of(rollback / "installation-record.plist"), 0600u);
    // Neither working folder may outlive a good upgrade; a leftover staging folder makes a later
    // upgrade fail, as the interrupted snapshot case shows.
    EXPECT_FALSE(fs::exists(corvanthel_folder() / "AccountService.rollback.previous"));
    EXPECT_FALSE(fs::exists(corvanthel_folder() / "AccountService.rollback.staging"));

    EXPECT_EQ(installed_record().release_sequence, 14u);
    EXPECT_EQ(upgraded->service_sha256,
              file_sha256(bundle_ / "Contents/MacOS/corvanthel-desktop-account-service").value());
    const std::string new_pid = service_pid();
    EXPECT_FALSE(new_pid.empty());
    // The new service file takes effect only through a restart, and another pid is the sign of
    // one.
    EXPECT_NE(new_pid, old_pid);
}

// A way to spoil a good installation and the exact error the next run must give. arrange runs
// after the first install, so it may count on a record and a running service.
struct RefusedStep {
    std::string name;
    std::function<void(Installer&)> arrange;
    std::string error;
};

// One test per case: each installs and starts a service first.
std::vector<RefusedStep> refused_steps() {
    using Case = RefusedStep;
    // The texts are written out in full instead of being taken from the installer, so a changed
    // wording fails the test.
    const std::string newer = "App version mismatch: this app is older than the shared Corvanthel "
                              "Account Service installed on this computer. Update Corvanthel and "
                              "Palavorin together to a compatible release. Do not delete your "
                              "account vault or create a replacement account.";
    const std::string same = "App version mismatch: this app and the shared Corvanthel Account "
                             "Service contain different builds of the same release. Install "
                             "compatible Corvanthel and Palavorin apps from the same release. Do "
                             "not delete your account vault or create a replacement account.";
    const Case cases[] = {
        {"downgrade",
         [](Installer& t) {
             // 15 is above the 14 that this app brings, so installing would be a step back.
             t.rewrite_record([](InstallationRecord& r) { r.release_sequence = 15; });
         },
         newer},
        {"other build of the same release", [](Installer& t) { t.rebuild_bundled_service("x"); },
         same},
        {"interrupted snapshot",
         [](Installer& t) {
             // Release 13 alone would be upgraded without complaint; the staging folder is what
             // stops it.
             t.rewrite_record([](InstallationRecord& r) { r.release_sequence = 13; });
             fs::create_directory(t.corvanthel_folder() / "AccountService.rollback.staging");
             t.rebuild_bundled_service("y");
         },
         "An interrupted Account Service rollback snapshot requires repair"},
        {"installed file changed",
         [](Installer& t) {
             // One added blank leaves the JSON's meaning alone but changes the file's digest,
             // which no longer matches the record.
             std::ofstream(t.service_folder() / "actor-trust-keys.json", std::ios::app) << " ";
         },
         std::string(installation_mismatch_text)},
        {"protocol",
         [](Installer& t) {
             // By its number release 12 would be an ordinary upgrade. The protocol version has to
             // be judged as well, and 2 is refused.
             t.rewrite_record([](InstallationRecord& r) {
                 r.release_sequence = 12;
                 r.protocol_version = 2;
             });
         },
         "App version mismatch: this app cannot communicate with the installed Corvanthel Account "
         "Service version. Install compatible Corvanthel and Palavorin apps from the same release. "
         "Do not delete your account vault or create a replacement account."},
        {"no presence pin",
         [](Installer& t) {
             // Again an upgrade by number, refused only because the older record has no presence
             // key digest to compare with.
             t.rewrite_record([](InstallationRecord& r) {
                 r.release_sequence = 13;
                 r.lantrove_presence_trust_keys_sha256.reset();
             });
         },
         "The existing Vidudovu trust pin is absent"},
        {"unreadable record",
         [](Installer& t) {
             // A lone brace is not complete JSON, so the record exists but can't be read. That
             // must not be taken for a fresh installation.
             put_with_mode(t.service_folder() / "installation-record.plist", "{",
                           fs::perms::owner_read);
         },
         "The Account Service installation record is invalid"},
    };
    return {std::begin(cases), std::end(cases)};
}

// The parameter is an index and not the case itself, so the cases are built inside the running
// test and not while tests are being registered.
class RefusedReleaseStep : public Installer, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RefusedReleaseStep, ChangesNothingInstalled) {
    const RefusedStep c = refused_steps().at(GetParam());
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(install_account_service(options_));
        c.arrange(*this);
        // Read after arrange, which may itself have changed the installation; what counts is that
        // the refused run adds nothing.
        const std::string service = slurp(service_folder() / "corvanthel-desktop-account-service");
        const std::string policy = slurp(service_folder() / "macos-identities.json");
        EXPECT_EQ(error_of(install_account_service(options_)), c.error);
        EXPECT_EQ(slurp(service_folder() / "corvanthel-desktop-account-service"), service);
        EXPECT_EQ(slurp(service_folder() / "macos-identities.json"), policy);
        // A refusal has to come before the snapshot is committed, so no rollback folder may be
        // there. The staging folder that one case creates has another name.
        EXPECT_FALSE(fs::exists(corvanthel_folder() / "AccountService.rollback"));
    }
}

// The end is not included: 0 to 6 are the seven cases above. A case added to the table is not run
// until this number is raised.
INSTANTIATE_TEST_SUITE_P(Installer, RefusedReleaseStep, ::testing::Range<std::size_t>(0, 7));

TEST_F(Installer, SameReleaseIsNotBlockedByALeftoverSnapshot) {
    ASSERT_TRUE(install_account_service(options_));
    // The same kind of leftover matters when a snapshot has to be taken. Here the installed
    // release is already the app's own, so none is due.
    fs::create_directory(corvanthel_folder() / "AccountService.rollback.previous");
    EXPECT_EQ(error_of(install_account_service(options_)), "installed");
}

TEST_F(Installer, ACrashLeftStagingFileIsWrittenOver) {
    // The install runs in this process, so its staging names end in this same pid and meet the
    // files put here.
    const std::string staging =
        "corvanthel-desktop-account-service.installing-" + std::to_string(::getpid());
    // Left read-only, so for an ordinary user it can't just be opened for writing again. There is
    // no record beside it, yet a staging file is not held against the installation, unlike a
    // leftover under a final name.
    put_with_mode(service_folder() / staging, "half a service", fs::perms::owner_read);
    put_with_mode(service_folder() / ("macos-identities.installing-" + std::to_string(::getpid())),
                  "[", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(error_of(install_account_service(options_)), "installed");
    EXPECT_FALSE(fs::exists(service_folder() / staging));
    EXPECT_EQ(slurp(service_folder() / "corvanthel-desktop-account-service"),
              slurp(bundle_ / "Contents/MacOS/corvanthel-desktop-account-service"));
}

TEST_F(Installer, InterruptedRecordWriteKeepsTheWholeOldRecord) {
    ASSERT_TRUE(install_account_service(options_));
    // The same record in another layout: the next run rewrites only the record.
    const std::string compact =
        json::write_compact(
            json::parse_ordered(slurp(service_folder() / "installation-record.plist")).value())
            .value();
    put_with_mode(service_folder() / "installation-record.plist", compact,
                  fs::perms::owner_read | fs::perms::owner_write);

    // The file size limit would stay with the whole process, so it is set in a child and the test
    // program itself keeps writing normally.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Any file write past 64 bytes now fails part-way.
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // With the signal ignored, a write past the limit returns an error instead of ending the
        // process, so the installer's own error handling is what runs.
        auto result = install_account_service(options_);
        // Leaves at once, without the fixture's teardown or the framework's report, which belong
        // to the parent. The outcome travels in the exit code: 0 only for the expected error.
        std::_Exit(!result && result.error().detail() ==
                                  "Could not write the Account Service installation record"
                       ? 0
                       : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code to read, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The old record is still there byte for byte, so a new one can't be written straight over it;
    // it has to be complete before it takes the old one's place.
    EXPECT_EQ(slurp(service_folder() / "installation-record.plist"), compact);
    // No partly written file may stay behind either. The text searched for starts with a dot, so
    // the record itself does not match.
    for (const auto& entry : fs::directory_iterator(service_folder())) {
        EXPECT_EQ(entry.path().filename().string().find(".installation-record"), std::string::npos)
            << entry.path();
    }

    ASSERT_EQ(error_of(install_account_service(options_)), "installed");
    // Without the limit the rewrite goes through, which shows that the failed run left nothing in
    // its way.
    EXPECT_NE(slurp(service_folder() / "installation-record.plist"), compact);
}

TEST_F(Installer, AttachesToTheInstalledReleaseWithoutCopying) {
    ASSERT_TRUE(install_account_service(options_));
    const auto files = snapshot_files();
    // This bundle has only the application's program, so there is nothing to install from and the
    // app can only join what is already there.
    const fs::path bare = make_bundle(root_ / "Bare.app", false);
    AccountServiceInstallerOptions attach = options_;
    attach.executable = bare / "Contents/MacOS/corvanthel-desktop-corvanthel";
    signatures_->calls.clear();

    auto attached = install_account_service(attach);
    ASSERT_TRUE(attached) << attached.error().to_string();
    EXPECT_EQ(attached->service_executable,
              service_folder() / "corvanthel-desktop-account-service");
    EXPECT_EQ(snapshot_files(), files);
    // An attach asks for no signature check through this interface; the log was cleared just
    // before, so an empty one covers the whole run.
    EXPECT_TRUE(signatures_->calls.empty());

    // A complete bundle would upgrade release 13. One without a service can't, so it needs the
    // installed release to match its own.
    rewrite_record([](InstallationRecord& r) { r.release_sequence = 13; });
    EXPECT_EQ(error_of(install_account_service(attach)), installation_mismatch_text);
    // With no record there is no installation to attach to, and the user is told to get a complete
    // one.
    fs::remove(service_folder() / "installation-record.plist");
    EXPECT_EQ(error_of(install_account_service(attach)),
              "Install Corvanthel or Palavorin from a complete desktop archive");
}

TEST_F(Installer, BundleAndIdentityRefusals) {
    struct Case {
        std::string name;
        std::function<void(Installer&)> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"translocated",
         [](Installer& t) {
             // macOS runs some downloaded apps from a temporary, random path with this folder name
             // in it. An installation tied to such a path would not last, so the name alone is
             // enough to refuse.
             const fs::path moved = t.root_ / "AppTranslocation/X/Corvanthel.app";
             // rename does not create parent folders. The options have to follow the move, or the
             // installer would look at a path that is gone.
             fs::create_directories(moved.parent_path());
             fs::rename(t.bundle_, moved);
             t.options_.executable = moved / "Contents/MacOS/corvanthel-desktop-corvanthel";
         },
         "Move this app to a stable installation before enabling Account Service"},
        {"bundle signature", [](Installer& t) { t.signatures_->refused.insert(t.bundle_); },
         "The app bundle or its receipt trust resource changed"},
        {"bundled service signature",
         [](Installer& t) {
             // Only the service inside is refused, so the bundle's own check passes and the more
             // specific error is reached.
             t.signatures_->refused.insert(t.bundle_ /
                                           "Contents/MacOS/corvanthel-desktop-account-service");
         },
         "The bundled Account Service signature is invalid"},
        {"identifier with a trailing blank",
         [](Installer& t) { t.signatures_->identifier = main_app + " "; },
         "This app has an unsupported code identifier"},
        {"application not signed", [](Installer& t) { t.signatures_->identifier.reset(); },
         "This app has an unsupported code identifier"},
        {"leftover without a record",
         [](Installer& t) {
             // A file under a final name with no record beside it: nothing says which release it
             // belongs to, so it is not adopted as a fresh installation.
             put_with_mode(t.service_folder() / "actor-trust-keys.json", "left",
                           fs::perms::owner_read);
         },
         std::string(installation_mismatch_text)},
        {"no executable's folder",
         [](Installer& t) { t.options_.executable = fs::path("corvanthel-desktop-corvanthel"); },
         "The app bundle is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once, so each case first clears that or the previous
        // one away, and starts with its own folders, fake signatures and options. The last set is
        // cleared by the framework's own teardown.
        TearDown();
        SetUp();
        c.arrange(*this);
        EXPECT_EQ(error_of(install_account_service(options_)), c.error);
        // Neither the program nor the record may be there: each of these refusals has to come
        // before anything is installed.
        EXPECT_FALSE(fs::exists(service_folder() / "corvanthel-desktop-account-service"));
        EXPECT_FALSE(fs::exists(service_folder() / "installation-record.plist"));
    }
    // The leftover is not replaced.
    EXPECT_EQ(slurp(service_folder() / "actor-trust-keys.json"), "");
}

// The socket lies in the runtime folder, so a long home folder changes nothing;
// a runtime folder too deep for a unix address gives the user the usual text at
// once, not after the start-up wait, and the log names the cause.
TEST_F(Installer, SocketPathTooLongForAUnixAddressIsNamedInTheLog) {
    // The root has 15 characters, so this home has 15 + 1 + 100 = 116, already more than the 108
    // bytes Linux allows for a unix socket address. The socket path under the runtime folder has
    // 15 + 4 + 32 = 51.
    const fs::path long_home = root_ / std::string(100, 'h');
    fs::create_directories(long_home);
    ::setenv("HOME", long_home.c_str(), 1);
    auto installed = install_account_service(options_);
    ASSERT_TRUE(installed) << installed.error().to_string();
    EXPECT_EQ(installed->socket_path, socket().string());

    // 15 + 1 + 90 = 106 would just fit, but the 32 characters of /corvanthel/account-service.sock
    // bring it to 138.
    const fs::path long_runtime = root_ / std::string(90, 'r');
    env_.set("XDG_RUNTIME_DIR", long_runtime.string());
    ::testing::internal::CaptureStderr();
    auto result = install_account_service(options_);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The user sees the general text, while the cause and the folder concerned are looked for in
    // the log only.
    EXPECT_EQ(error_of(result), account_service_not_started_text);
    EXPECT_NE(log.find("socket path is too long"), std::string::npos) << log;
    EXPECT_NE(log.find(long_runtime.string()), std::string::npos) << log;
}

// The runtime folder is the service's socket folder: one open to others is
// refused before anything starts.
TEST_F(Installer, RuntimeFolderOpenToOthersIsRefused) {
    // Created ahead of the installer with full access for the group, so the installer finds a
    // folder it did not make and must judge its mode.
    fs::create_directories(root_ / "run/corvanthel");
    fs::permissions(root_ / "run/corvanthel", fs::perms::owner_all | fs::perms::group_all);
    ::testing::internal::CaptureStderr();
    auto result = install_account_service(options_);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error_of(result), account_service_not_started_text);
    EXPECT_NE(log.find("socket folder is unusable"), std::string::npos) << log;
    // The agent tool reports no process, so the refusal came before the service was started and
    // not after it failed.
    EXPECT_EQ(service_pid(), "");
}

TEST_F(Installer, HomeUnset) {
    ::unsetenv("HOME");
    // TearDown sets HOME again, so the missing variable does not reach the next test.
    EXPECT_EQ(error_of(install_account_service(options_)),
              "The user home directory is unavailable");
}

// Covers the two file helpers directly, with no bundle, signatures or service, so a bare scratch
// folder is enough.
class InstallerFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvf-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(InstallerFiles, InstallFileReplacesOnlyWhatDiffers) {
    put_with_mode(root_ / "source", "bytes", fs::perms::owner_read | fs::perms::owner_write);
    // True means that the file was written, false that it already held the same bytes.
    EXPECT_EQ(install_file(root_ / "source", root_ / "dest.json", 0600).value(), true);
    EXPECT_EQ(mode_of(root_ / "dest.json"), 0600u);
    ::chmod((root_ / "dest.json").c_str(), 0640);
    EXPECT_EQ(install_file(root_ / "source", root_ / "dest.json", 0600).value(), false);
    // The mode is applied only along with a write: equal bytes leave even a different mode as it
    // was.
    EXPECT_EQ(mode_of(root_ / "dest.json"), 0640u);
    put_with_mode(root_ / "source", "other", fs::perms::owner_read | fs::perms::owner_write);
    // "other" is as long as "bytes", so a comparison of sizes alone would miss the change. The new
    // file gets the mode of this call, 0700.
    EXPECT_EQ(install_file(root_ / "source", root_ / "dest.json", 0700).value(), true);
    EXPECT_EQ(slurp(root_ / "dest.json"), "other");
    EXPECT_EQ(mode_of(root_ / "dest.json"), 0700u);
    // The installed copy changed in place, to bytes of the same length, is put back.
    put_with_mode(root_ / "dest.json", "xxxxx", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(install_file(root_ / "source", root_ / "dest.json", 0700).value(), true);
    EXPECT_EQ(slurp(root_ / "dest.json"), "other");
    EXPECT_EQ(install_file(root_ / "missing", root_ / "dest.json", 0600).error().detail(),
              "The app does not contain a complete Account Service");
    // The target's folder is not created here, so it has to exist before a file is installed into
    // it.
    EXPECT_EQ(install_file(root_ / "source", root_ / "no/dest", 0600).error().detail(),
              "Could not stage the Account Service");
}

TEST_F(InstallerFiles, PrivateDirectory) {
    ASSERT_TRUE(private_directory(root_ / "a/b"));
    EXPECT_EQ(mode_of(root_ / "a/b"), 0700u);
    ::chmod((root_ / "a/b").c_str(), 0755);
    ASSERT_TRUE(private_directory(root_ / "a/b"));
    // An existing folder is accepted but brought back to 0700, so a looser mode does not last
    // beyond the next run.
    EXPECT_EQ(mode_of(root_ / "a/b"), 0700u);
    // The link leads to a folder that is itself acceptable, yet the link is refused, so the check
    // has to look at the path itself and not follow it.
    fs::create_directory_symlink(root_ / "a/b", root_ / "link");
    EXPECT_EQ(private_directory(root_ / "link").error().detail(),
              "Account Service storage is not a private directory");
    put_with_mode(root_ / "file", "", fs::perms::owner_read);
    EXPECT_EQ(private_directory(root_ / "file").error().detail(),
              "Could not create Account Service storage");
}

} // namespace
} // namespace corvanthel
