/*
 * Tests installing, updating, rolling back and verifying a per-user launch agent, using real files
 * in a temporary home. The first tests cover the pure parts: version numbers, the agent file's
 * text and the lookup of HOME. The fixture then lays out an application bundle and logs
 * launch-agent calls instead of making them, so a test can compare both the files left on disk and
 * the exact order of calls. Tests that need an existing installation begin with install(), change
 * one thing, and install or verify again. The log grows until take_calls() empties it.
 */
#include "shell/broker_agent_installation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>

#include "corvanthel/account_service_client/account_service_connection.hpp"
#include "corvanthel/account_service_client/account_service_launch_agent.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;
using corvanthel::testing::EnvGuard;
using corvanthel::testing::TempDir;

// A file that cannot be opened reads as an empty string, so tests that care about absence ask
// fs::exists instead.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes a file with an exact mode. The mode is set after writing because a new file's mode
// depends on the umask and an existing file keeps its old one; the temporary stream is already
// closed by then.
void put(const fs::path& path, const std::string& bytes, fs::perms perms = fs::perms(0600)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, perms);
}

// The argument is inserted inside the top dict, so an empty one gives a valid plist without URL
// types.
std::string info_plist(const std::string& url_types) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.tessiverde.desktop.corvanthel</string>" +
           url_types + "</dict></plist>\n";
}

// One URL type per entry, each with the given scheme elements.
std::string url_types(std::initializer_list<std::string> types) {
    std::string text = "<key>CFBundleURLTypes</key><array>";
    for (const std::string& schemes : types) {
        text += "<dict><key>CFBundleURLSchemes</key><array>" + schemes + "</array></dict>";
    }
    return text + "</array>";
}

const std::string scheme_entry = "<string>corvanthel</string>";

TEST(BrokerAgentText, ReleaseSequences) {
    // Each part of the version takes 16 bits: major * 4294967296 + minor * 65536 + patch. So
    // 0.1.18 gives 65536 + 18 = 65554, and 1.2.3 gives 4294967296 + 131072 + 3 = 4295098371. A
    // part of 65536 no longer fits and is refused. A suffix after a hyphen does not change the
    // number, but "1.2.-3" has no patch before its hyphen.
    const std::pair<std::string, std::string> cases[] = {
        {"0.1.18", "65554"},
        {"1.2.3-rc", "4295098371"},
        {"+1.0.0", "4294967296"},
        {"1.2.18-beta-2", "4295098386"},
        {"0.0.0", "Corvanthel release sequence must be positive"},
        {"1.2", "Corvanthel release version is invalid"},
        {"1.2.3.4", "Corvanthel release version is invalid"},
        {"1..3", "Corvanthel release version is invalid"},
        {"1.65536.0", "Corvanthel release version is invalid"},
        {"1.2.-3", "Corvanthel release version is invalid"},
        {"1.+.3", "Corvanthel release version is invalid"},
        {"1.2.3x", "Corvanthel release version is invalid"},
        {"99999999999999999999.0.1", "Corvanthel release version is invalid"},
    };
    for (const auto& [version, expected] : cases) {
        auto sequence = release_sequence_for_version(version);
        // Success and failure are both turned into text, so one column of the table can hold
        // either.
        EXPECT_EQ(sequence ? std::to_string(*sequence) : sequence.error(), expected) << version;
    }
}

TEST(BrokerAgentText, LaunchAgentFileIsNineLinesWithTheEscapedPath) {
    // The input ends in text that is already escaped; its ampersand is escaped once more, so the
    // original string can be recovered exactly.
    EXPECT_EQ(platform::xml_escaped("a&b<c>\"d'&amp;"), "a&amp;b&lt;c&gt;&quot;d&apos;&amp;amp;");
    // The byte \xff is not valid UTF-8. It comes out as the replacement character U+FFFD, written
    // EF BF BD, which keeps the file readable as UTF-8.
    const std::string text = broker_launch_agent_text("/A&B/'x'/\xff/helper");
    // With SuccessfulExit set to false, launchd starts the agent again after a failed exit but
    // leaves it stopped after a clean one.
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\"><dict>\n"
              "<key>Label</key><string>com.tessiverde.desktop.corvanthel.lantrove-broker</string>\n"
              "<key>ProgramArguments</key><array><string>/A&amp;B/&apos;x&apos;/\xEF\xBF\xBD/"
              "helper</string><string>--serve</string></array>\n"
              "<key>RunAtLoad</key><true/>\n"
              "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
              "<key>ProcessType</key><string>Background</string>\n"
              "</dict></plist>\n");
}

TEST(BrokerAgentText, HomeFromTheEnvironment) {
    // An unset and an empty HOME count as the same error, while a relative path has its own.
    const std::pair<const char*, std::string> cases[] = {
        {nullptr, "HOME is required for the Corvanthel broker helper"},
        {"", "HOME is required for the Corvanthel broker helper"},
        {"relative/home", "HOME must be an absolute directory"},
        {"/home/someone", "/home/someone"},
    };
    for (const auto& [value, expected] : cases) {
        EnvGuard env;
        value ? env.set("HOME", value) : env.unset("HOME");
        auto home = required_directory_environment();
        EXPECT_EQ(home ? home->string() : home.error(), expected);
        auto evidence = installation_evidence_path();
        // The evidence path is built on the home lookup and passes its error on unchanged.
        EXPECT_EQ(evidence ? evidence->string() : evidence.error(),
                  home ? expected + "/" + std::string(broker_evidence_relative_path) : expected);
    }
}

// Launch agents that log each call as the launchctl command line it stands for
// and fail a bootstrap on request.
class RecordingLaunchAgents : public platform::LaunchAgents {
  public:
    platform::LaunchAgentOutcome bootstrap(const fs::path& plist) const override {
        // Logged before the outcome is decided, so a bootstrap that fails still appears in the
        // expected call order.
        calls += "bootstrap " + domain() + " " + plist.string() + "\n";
        return {bootstrap_fails ? 1 : 0, {}};
    }
    platform::LaunchAgentOutcome bootout(std::string_view label) const override {
        calls += "bootout " + domain() + "/" + std::string(label) + "\n";
        return {};
    }
    std::expected<platform::LaunchAgentState, platform::LaunchAgentOutcome>
    print(std::string_view) const override {
        // Reports the agent as not loaded, whatever was bootstrapped before.
        return std::unexpected(platform::LaunchAgentOutcome{platform::launch_agent_not_loaded, {}});
    }
    // Leaves no entry in the log; the call strings compared below consist of bootstrap and bootout
    // alone.
    platform::LaunchAgentOutcome kickstart(std::string_view, bool) const override { return {}; }

    // The launchctl domain of a user's graphical session, for example gui/501 for user id 501.
    static std::string domain() { return "gui/" + std::to_string(::geteuid()); }

    // Mutable because the interface's methods are const and yet have to append here.
    mutable std::string calls;
    bool bootstrap_fails = false;
};

// A temporary home with a laid-out bundle, recording launch agents and an
// attached account service.
class BrokerAgentInstallation : public ::testing::Test {
  public:
    // Also called by hand in the component identity test to lay the bundle out again, so it must
    // work on a removed tree as well as a fresh one.
    void SetUp() override {
        env_.set("HOME", home().string());
        macos_ = home() / "Applications/Corvanthel.app/Contents/MacOS";
        executable_ = macos_ / application_executable_name;
        agent_ = macos_ / broker_agent_executable_name;
        put(executable_, "#!/bin/sh\necho application\n", fs::perms(0755));
        put(agent_, "#!/bin/sh\necho agent\n", fs::perms(0755));
        put(macos_ / "corvanthel-protected-p256-helper", "#!/bin/sh\necho helper\n",
            fs::perms(0755));
        put(macos_.parent_path() / "Info.plist", info_plist(url_types({scheme_entry})));

        env_.set(std::string(account_service_socket_variable), (home() / "service.sock").string());
        env_.set(std::string(account_service_installation_id_variable), "installation-under-test");
        env_.set(std::string(account_service_executable_variable), "/usr/bin/true");
        env_.set(std::string(account_service_sha256_variable), std::string(64, 'a'));
        env_.set(std::string(account_service_server_nonce_variable), "nonce");
    }

    [[nodiscard]] fs::path home() const { return dir_.path() / "home"; }
    [[nodiscard]] fs::path launch_agent() const {
        return home() / broker_launch_agent_relative_path;
    }
    [[nodiscard]] fs::path evidence() const { return home() / broker_evidence_relative_path; }
    // Returns the log and leaves it empty, so the next comparison covers later calls only.
    [[nodiscard]] std::string take_calls() { return std::exchange(agents_.calls, {}); }
    void fail_bootstrap() { agents_.bootstrap_fails = true; }
    [[nodiscard]] std::string domain() const { return "gui/" + std::to_string(::geteuid()); }
    [[nodiscard]] std::string bootstrap() const {
        return "bootstrap " + domain() + " " + launch_agent().string() + "\n";
    }
    [[nodiscard]] std::string bootout() const {
        return "bootout " + domain() + "/" + std::string(broker_agent_label) + "\n";
    }
    // Installs and checks the normal call order: stop first, then load. The stop is issued on a
    // first install too, when no agent of this test is there yet. The log is empty afterwards.
    void install() {
        auto installed = ensure_runtime_installation(executable_, agents_);
        ASSERT_TRUE(installed) << installed.error();
        ASSERT_EQ(take_calls(), bootout() + bootstrap());
    }

    TempDir dir_;
    EnvGuard env_;
    RecordingLaunchAgents agents_;
    fs::path macos_;
    fs::path executable_;
    fs::path agent_;
};

TEST_F(BrokerAgentInstallation, AbsentIsInstalledThenCurrentIsLeftAlone) {
    install();
    EXPECT_EQ(slurp(launch_agent()), broker_launch_agent_text(agent_.string()));
    struct stat agent_file{};
    ASSERT_EQ(::stat(launch_agent().c_str(), &agent_file), 0);
    // The agent file must be readable and writable by its owner alone; verification refuses one
    // that its group can write.
    EXPECT_EQ(agent_file.st_mode & 0777, 0600u);
    const fs::path custody = evidence().parent_path() / "protected-custody.json";
    EXPECT_TRUE(fs::exists(custody));

    const std::string evidence_bytes = slurp(evidence());
    // The inode is noted as well as the bytes: a file replaced through a staging file and a rename
    // gets another inode even when its contents are equal.
    struct stat before{};
    ASSERT_EQ(::stat(evidence().c_str(), &before), 0);
    auto again = ensure_runtime_installation(executable_, agents_);
    ASSERT_TRUE(again) << again.error();
    struct stat after{};
    ASSERT_EQ(::stat(evidence().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(slurp(evidence()), evidence_bytes);
    // install() has emptied the log, so this shows that the second run neither stopped nor loaded
    // the agent.
    EXPECT_EQ(agents_.calls, "");
}

TEST_F(BrokerAgentInstallation, StaleInstallationsAreReplaced) {
    install();
    const std::string first_evidence = slurp(evidence());

    // Only the agent's bytes change here, not the release. That alone must make the installation
    // stale and lead to different evidence.
    put(agent_, "#!/bin/sh\necho updated agent\n", fs::perms(0755));
    install();
    const std::string second_evidence = slurp(evidence());
    EXPECT_NE(second_evidence, first_evidence);
    EXPECT_EQ(slurp(launch_agent()), broker_launch_agent_text(agent_.string()));

    // An edited launch-agent file, or one others may change, is not current.
    put(launch_agent(), slurp(launch_agent()) + "<!-- -->\n");
    install();
    // The contents stay correct this time; group write permission by itself makes the file stale.
    fs::permissions(launch_agent(), fs::perms(0620));
    install();
    EXPECT_EQ(slurp(launch_agent()), broker_launch_agent_text(agent_.string()));

    // A changed application of the same release gets a new agent installation;
    // its custody record is kept for a newer release only.
    put(executable_, "#!/bin/sh\necho rebuilt application\n", fs::perms(0755));
    auto rebuilt = ensure_runtime_installation(executable_, agents_);
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.error(), "protected custody update requires a newer exact installation");
    // One stop and one load without a second pair: the custody refusal does not roll the new agent
    // back, and the evidence on disk verifies against it.
    EXPECT_EQ(take_calls(), bootout() + bootstrap());
    EXPECT_TRUE(load_verified_installation(evidence()));
}

TEST_F(BrokerAgentInstallation, FirstInstallWhoseBootstrapFailsLeavesNothingBehind) {
    fail_bootstrap();
    auto installed = ensure_runtime_installation(executable_, agents_);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "Corvanthel broker LaunchAgent bootstrap failed");
    // Both files have to go. Were one left, the next run would find half an installation instead
    // of none.
    EXPECT_FALSE(fs::exists(launch_agent()));
    EXPECT_FALSE(fs::exists(evidence()));
    // The failed agent is stopped; with no previous file nothing is loaded again.
    EXPECT_EQ(take_calls(), bootout() + bootstrap() + bootout());
}

TEST_F(BrokerAgentInstallation, ReinstallWhoseBootstrapFailsRestoresThePreviousAgent) {
    install();
    const std::string old_agent_file = slurp(launch_agent());
    const std::string old_evidence = slurp(evidence());
    put(agent_, "#!/bin/sh\necho newer agent\n", fs::perms(0755));
    // The flag stays set, so the reload of the old agent during the rollback fails as well. The
    // old files must be back regardless.
    fail_bootstrap();
    auto installed = ensure_runtime_installation(executable_, agents_);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "Corvanthel broker LaunchAgent bootstrap failed");
    EXPECT_EQ(slurp(launch_agent()), old_agent_file);
    EXPECT_EQ(slurp(evidence()), old_evidence);
    // The first pair is the attempt, the second the rollback: stop the new agent, then load the
    // previous one from its restored file.
    EXPECT_EQ(take_calls(), bootout() + bootstrap() + bootout() + bootstrap());
}

TEST_F(BrokerAgentInstallation, SharedLaunchAgentsFolderIsRefusedAndRolledBack) {
    install();
    const std::string old_evidence = slurp(evidence());
    // A changed application makes the installation stale, which gives this run something to
    // replace and takes it as far as the folder check.
    put(executable_, "#!/bin/sh\necho updated application\n", fs::perms(0755));
    // Mode 0775 lets the group replace files in the folder, which the private mode of the agent
    // file itself could not prevent.
    fs::permissions(launch_agent().parent_path(), fs::perms(0775));
    auto installed = ensure_runtime_installation(executable_, agents_);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "Corvanthel broker installation directory identity is invalid");
    EXPECT_EQ(slurp(evidence()), old_evidence);
    // Nothing was started, so nothing is stopped; the previous agent is loaded again.
    EXPECT_EQ(take_calls(), bootstrap());
}

TEST_F(BrokerAgentInstallation, ComponentIdentityIsCheckedBeforeAnythingIsTouched) {
    const std::string unavailable =
        "Corvanthel corvanthel-lantrove-broker-helper component is unavailable";
    const std::string invalid =
        "Corvanthel corvanthel-lantrove-broker-helper component identity is invalid";
    struct Case {
        std::string name;
        // Changes the bundle and returns the path to hand to the installer, as some cases vary
        // that path and others only the files.
        std::function<fs::path(BrokerAgentInstallation&)> arrange;
        std::string error;
    };
    // Each case breaks one property. A bare file name is refused because it has no parent folders
    // that could lead to the bundle's root.
    const Case cases[] = {
        {"renamed application",
         [](auto& t) {
             // An exact copy in the same folder, so its name is the only possible ground for the
             // refusal.
             fs::copy_file(t.executable_, t.macos_ / "corvanthel");
             return t.macos_ / "corvanthel";
         },
         "Corvanthel foreground executable identity is invalid"},
        {"bare name", [](auto&) { return fs::path(application_executable_name); },
         "Corvanthel installation root is unavailable"},
        {"agent missing",
         [](auto& t) {
             fs::remove(t.agent_);
             return t.executable_;
         },
         unavailable},
        {"agent is a link",
         [](auto& t) {
             // The link leads to the genuine agent in the same folder, so it is refused for being
             // a link and not for what it runs.
             fs::rename(t.agent_, t.macos_ / "real-agent");
             fs::create_symlink(t.macos_ / "real-agent", t.agent_);
             return t.executable_;
         },
         invalid},
        {"agent is a folder",
         [](auto& t) {
             fs::remove(t.agent_);
             fs::create_directory(t.agent_);
             return t.executable_;
         },
         invalid},
        {"agent not executable",
         [](auto& t) {
             fs::permissions(t.agent_, fs::perms(0644));
             return t.executable_;
         },
         "Corvanthel corvanthel-lantrove-broker-helper component is not executable"},
    };
    for (const Case& c : cases) {
        const fs::path executable = c.arrange(*this);
        auto installed = ensure_runtime_installation(executable, agents_);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error(), c.error) << c.name;
        // The launch-agent folder lies under Library, so without that folder no agent file can
        // have been written.
        EXPECT_FALSE(fs::exists(home() / "Library")) << c.name;
        EXPECT_EQ(agents_.calls, "") << c.name;
        // Two levels up from Contents/MacOS is Corvanthel.app, so the whole bundle goes. Writing
        // over what is there would not do: put() would follow the link and could not open the
        // folder that stands in for the agent.
        fs::remove_all(macos_.parent_path().parent_path());
        SetUp();
    }
}

TEST_F(BrokerAgentInstallation, VerificationRefusesAChangedSystem) {
    install();
    const std::string agent_file = slurp(launch_agent());
    const std::string plist_path = (macos_.parent_path() / "Info.plist").string();
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;
    };
    const std::string registration = "Corvanthel URL scheme registration is unavailable";
    const std::string identity = "installed broker metadata identity is invalid";
    // The cases go from the URL scheme to the agent file's identity and then to its contents. The
    // bundle must register exactly one scheme in the exact spelling, counted over all its URL
    // types, so an additional scheme is refused just like a wrong one. For the size, one byte
    // above launch_agent_max_bytes is already too many.
    const Case cases[] = {
        {"second scheme in one type",
         [&] { put(plist_path, info_plist(url_types({scheme_entry + "<string>other</string>"}))); },
         registration},
        {"second scheme in another type",
         [&] { put(plist_path, info_plist(url_types({scheme_entry, "<string>x</string>"}))); },
         registration},
        {"capitalised scheme",
         [&] { put(plist_path, info_plist(url_types({"<string>Corvanthel</string>"}))); },
         registration},
        {"no URL types", [&] { put(plist_path, info_plist("")); },
         "Corvanthel URL scheme evidence is invalid"},
        {"no agent file", [&] { fs::remove(launch_agent()); },
         "installed broker metadata is unavailable"},
        {"empty agent file", [&] { put(launch_agent(), ""); }, identity},
        {"oversized agent file",
         [&] { put(launch_agent(), std::string(launch_agent_max_bytes + 1, 'x')); }, identity},
        {"group-writable agent file", [&] { fs::permissions(launch_agent(), fs::perms(0620)); },
         identity},
        {"agent file through a link",
         [&] {
             // The moved file keeps its bytes and mode, so the link in its place is all that
             // differs.
             fs::rename(launch_agent(), dir_.path() / "moved.plist");
             fs::create_symlink(dir_.path() / "moved.plist", launch_agent());
         },
         identity},
        {"agent file not text", [&] { put(launch_agent(), agent_file + "\xff"); },
         "installed broker metadata is unreadable"},
        // Every marker is still there, yet the agent runs something else too.
        {"extra program argument",
         [&] {
             std::string text = agent_file;
             // Inserted before the existing argument, so the original strings all remain and a
             // search for them alone would still succeed.
             text.insert(text.find("<string>--serve"), "<string>--inject</string>");
             put(launch_agent(), text);
         },
         "Corvanthel LaunchAgent supervision is unavailable or substituted"},
    };
    const std::string plist_bytes = slurp(plist_path);
    for (const Case& c : cases) {
        c.arrange();
        auto verified = load_verified_installation(evidence());
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error(), c.error) << c.name;
        // Removing comes first because of the link case: put() would otherwise write through the
        // link and leave it in place. Where the file is already gone, remove just returns false.
        fs::remove(launch_agent());
        put(launch_agent(), agent_file);
        put(plist_path, plist_bytes);
        // Verifying again shows that the case's change alone caused the refusal and that the next
        // case starts from a good installation.
        ASSERT_TRUE(load_verified_installation(evidence())) << c.name;
    }
}

TEST_F(BrokerAgentInstallation, StagingFileOfTheSameProcessIsReplaced) {
    const fs::path target = home() / "Library/LaunchAgents/x.plist";
    // The staging file sits beside its target, with the extension replaced by tmp- and the process
    // id: for process 4321, x.plist is staged as x.tmp-4321. A leftover of that name must not
    // block the write.
    const fs::path staging = home() / ("Library/LaunchAgents/x.tmp-" + std::to_string(::getpid()));
    put(staging, "left over");
    ASSERT_TRUE(write_private_atomic(target, "new"));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_FALSE(fs::exists(staging));
    // nullopt stands for "there was no file before", so restoring means deleting. A first install
    // that fails needs this to leave nothing behind.
    ASSERT_TRUE(restore_private_file(target, std::nullopt));
    EXPECT_FALSE(fs::exists(target));
    // A bare file name has no parent folder, so it is refused instead of being written to the
    // current directory.
    EXPECT_EQ(write_private_atomic("x.plist", "new").error(),
              "Corvanthel broker installation path is invalid");
}

} // namespace
} // namespace corvanthel::app
