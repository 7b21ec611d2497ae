/*
 * Exercises the launch agent code at three levels: the generated property list text, the file it
 * is written to, and the sequence that gets the service running. The sequence is first driven with
 * a scripted fake that records calls and returns chosen statuses, so failure paths need no real
 * processes. The last test runs the same sequence against a process-based backend, with this test
 * binary started again in the role of the service. Both fixtures work in a fresh temporary
 * directory, and the second one also points HOME at it for the length of a test.
 */
#include "corvanthel/account_service_client/account_service_launch_agent.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "corvanthel/foundation/process.hpp"
#include "fake_service.hpp"

namespace fs = std::filesystem;

namespace {

// Started as "<this test> --fake-account-service SOCKET" by the launch-agent
// supervisor: binds the socket and waits to be stopped, like the service would.
[[maybe_unused]] const bool launch_agent_fake_service = [] {
    // Runs during static initialization, before main, so a copy started by the supervisor takes
    // the service role before GoogleTest looks at its arguments. The count of 3 is the program
    // path, the flag and the socket path.
    const std::vector<std::string> args = corvanthel::testing::own_arguments();
    if (args.size() != 3 || args[1] != "--fake-account-service") {
        return false;
    }
    corvanthel::testing::bind_and_wait(args[2]);
}();

} // namespace

namespace corvanthel {
namespace {

// Compares the whole document, so a change in whitespace, key order or argument order fails. The
// values are given by position and are all different, which means two swapped fields also show up,
// for example the v3 and v2 vault paths after --vault and --legacy-vault.
TEST(LaunchAgentText, ByteExact) {
    const LaunchAgentValues values{"/h/AS/corvanthel-desktop-account-service",
                                   "/h/ASS/account-service.sock",
                                   "/h/ASS/device-account-vault-v3.enc",
                                   "/h/ASS/device-account-vault-v2.enc",
                                   "corvanthel-local-installation-v1",
                                   "/h/AS/macos-identities.json",
                                   "/h/AS/actor-trust-keys.json"};
    EXPECT_EQ(launch_agent_property_list(values),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\"><dict>\n"
              "<key>Label</key><string>com.tessiverde.desktop.accountservice</string>\n"
              "<key>ProgramArguments</key><array>"
              "<string>/h/AS/corvanthel-desktop-account-service</string><string>--socket</string>"
              "<string>/h/ASS/account-service.sock</string>"
              "<string>--vault</string><string>/h/ASS/device-account-vault-v3.enc</string>"
              "<string>--legacy-vault</string><string>/h/ASS/device-account-vault-v2.enc</string>"
              "<string>--signer-identity</string><string>corvanthel-local-installation-v1</string>"
              "<string>--macos-identities</string><string>/h/AS/macos-identities.json</string>"
              "<string>--actor-trust-keys</string><string>/h/AS/actor-trust-keys.json</string>"
              "</array>\n"
              "<key>RunAtLoad</key><true/>\n"
              "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
              "<key>ProcessType</key><string>Interactive</string>\n"
              "</dict></plist>\n");
}

TEST(LaunchAgentText, Escapes) {
    EXPECT_EQ(platform::xml_escaped("x&y<z>\"'"), "x&amp;y&lt;z&gt;&quot;&apos;");
    // Text that already looks like an entity gets no special treatment: its ampersand is escaped
    // again, so the original characters survive an XML parse.
    EXPECT_EQ(platform::xml_escaped("&amp;"), "&amp;amp;");
    // The last value ends in the byte 0xFF, which is never valid UTF-8. It must come out as
    // U+FFFD, the bytes EF BF BD, so that the document stays well-formed.
    LaunchAgentValues values{"/h&o'me/s", "/s", "/v", "/l", "i", "/p", "/a\xff"};
    const std::string text = launch_agent_property_list(values);
    EXPECT_NE(text.find("<string>/h&amp;o&apos;me/s</string>"), std::string::npos);
    EXPECT_NE(text.find("<string>/a\xEF\xBF\xBD</string>"), std::string::npos);
}

// Launch agents that log each call and answer from a table of statuses.
class ScriptedAgents final : public platform::LaunchAgents {
  public:
    // An operation missing from the table gets the fallback status. With only "bootstrap" listed,
    // print, bootout and kickstart all answer with otherwise.
    int status_of(const std::string& operation) const {
        auto found = statuses.find(operation);
        return found == statuses.end() ? otherwise : found->second;
    }
    platform::LaunchAgentOutcome bootstrap(const fs::path& plist) const override {
        calls.push_back("bootstrap " + plist.string());
        return {status_of("bootstrap"), ""};
    }
    platform::LaunchAgentOutcome bootout(std::string_view label) const override {
        calls.push_back("bootout " + std::string(label));
        return {status_of("bootout"), ""};
    }
    std::expected<platform::LaunchAgentState, platform::LaunchAgentOutcome>
    print(std::string_view label) const override {
        calls.push_back("print " + std::string(label));
        // Reports this test's own process once, then clears the flag so that later calls answer
        // from the table. The caller therefore sees a live process first and can afterwards be
        // told that the agent is no longer loaded.
        if (print_own_pid_once) {
            print_own_pid_once = false;
            return platform::LaunchAgentState{"/service", static_cast<int>(::getpid())};
        }
        // A nonzero status becomes the error result; zero means the agent is loaded but has no
        // process id.
        if (int status = status_of("print"); status != 0) {
            return std::unexpected(platform::LaunchAgentOutcome{status, ""});
        }
        return platform::LaunchAgentState{"/service", std::nullopt};
    }
    platform::LaunchAgentOutcome kickstart(std::string_view label, bool kill_first) const override {
        calls.push_back(std::string("kickstart ") + (kill_first ? "-k " : "") + std::string(label));
        return {status_of("kickstart"), ""};
    }

    std::map<std::string, int> statuses;
    int otherwise = 0;
    // Mutable, like the call log, because the interface's methods are const and print has to clear
    // it.
    mutable bool print_own_pid_once = false;
    mutable std::vector<std::string> calls;
};

class LaunchAgentFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/corvanthel-agent-XXXXXX";
        root_ = ::mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
    }
    fs::path root_;
    // One-millisecond timing with low counts, so the cases that wait in vain end quickly.
    const ServiceStartTiming quick{std::chrono::milliseconds(1), 3, 3};
};

// The returned value tells whether the file was written: true for a new or replaced file, false
// when it was left alone. Both the content and the permissions decide this.
TEST_F(LaunchAgentFiles, RewrittenOnlyWhenTheTextDiffers) {
    const fs::path path = root_ / "agent.plist";
    EXPECT_EQ(write_launch_agent(path, "text").value(), true);
    EXPECT_EQ(write_launch_agent(path, "text").value(), false);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // The same text readable by others is written again, owner-only.
    fs::permissions(path, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    EXPECT_EQ(write_launch_agent(path, "text").value(), true);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Truncating keeps the owner-only mode, so here the extra newline alone makes the file differ.
    std::ofstream(path) << "text\n";
    EXPECT_EQ(write_launch_agent(path, "text").value(), true);
    EXPECT_EQ(read(path), "text");
    // Existing content that is not valid UTF-8 counts as different text and is replaced; it is not
    // an error.
    std::ofstream(path) << "\xff\xfe";
    EXPECT_EQ(write_launch_agent(path, "text").value(), true);
    // A missing parent directory is not created; the write reports failure.
    auto failed = write_launch_agent(root_ / "missing" / "agent.plist", "text");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().detail(), "Could not install the Account Service LaunchAgent");
}

// The first argument, false, says the property list did not change. In that case an empty regular
// file at the socket path is enough to skip every launch agent call, while the changed path in
// ChangedFailures rejects such a file.
TEST_F(LaunchAgentFiles, UnchangedWithSocketRunsNothing) {
    ScriptedAgents agents;
    std::ofstream(root_ / "s.sock") << "";
    EXPECT_TRUE(
        ensure_account_service_running(false, root_ / "a.plist", root_ / "s.sock", quick, agents));
    EXPECT_TRUE(agents.calls.empty());
}

// Being already loaded is tolerated from bootstrap when nothing changed: the sequence goes on to
// kickstart with -k. The fake never creates a socket, so the result is still the start error.
TEST_F(LaunchAgentFiles, UnchangedWithoutSocketLoadsAndKicks) {
    ScriptedAgents agents;
    agents.otherwise = platform::launch_agent_already_loaded;
    auto result =
        ensure_account_service_running(false, root_ / "a.plist", root_ / "s.sock", quick, agents);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().detail(), "The per-user Account Service did not start");
    EXPECT_EQ(agents.calls,
              (std::vector<std::string>{"bootstrap " + (root_ / "a.plist").string(),
                                        "kickstart -k com.tessiverde.desktop.accountservice"}));
}

TEST_F(LaunchAgentFiles, ChangedFailures) {
    constexpr int not_loaded = platform::launch_agent_not_loaded;
    struct Case {
        std::string name;
        std::map<std::string, int> statuses;
        int otherwise;
        bool print_own_pid_once;
        bool regular_file_at_socket;
        std::string error;
    };
    // Each row stops the changed path at a different point. With every status 0, print keeps
    // finding the agent loaded, so the stop fails. An already-loaded answer from bootstrap is an
    // error here, unlike in the unchanged path. The regular file is reported even though bootstrap
    // would also answer not_loaded, so that check comes before a bootstrap failure is reported.
    // When print says not loaded and the rest succeeds, only the absent socket is left to fail. In
    // the last row unloading is not enough: the old process must be gone too.
    const Case cases[] = {
        {"still loaded after every attempt",
         {},
         0,
         false,
         false,
         "The previous Account Service did not stop before replacement"},
        {"bootstrap refused",
         {{"bootstrap", platform::launch_agent_already_loaded}},
         not_loaded,
         false,
         false,
         "Could not register the Account Service LaunchAgent"},
        {"a file at the socket path",
         {},
         not_loaded,
         false,
         true,
         "The Account Service socket path is not a socket"},
        {"loaded but never listening",
         {{"print", not_loaded}},
         0,
         false,
         false,
         "The per-user Account Service did not start"},
        // The old process named by "print" is still alive (this test).
        {"old process still alive",
         {},
         not_loaded,
         true,
         false,
         "The previous Account Service did not stop before replacement"},
    };
    for (const Case& c : cases) {
        // The file left by the "a file at the socket path" case would otherwise make the next case
        // fail with the socket path error.
        fs::remove(root_ / "s.sock");
        ScriptedAgents agents;
        agents.statuses = c.statuses;
        agents.otherwise = c.otherwise;
        agents.print_own_pid_once = c.print_own_pid_once;
        if (c.regular_file_at_socket) {
            std::ofstream(root_ / "s.sock") << "";
        }
        auto result = ensure_account_service_running(true, root_ / "a.plist", root_ / "s.sock",
                                                     quick, agents);
        // Stops the test here because reading error() from a successful result is not allowed.
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().detail(), c.error) << c.name;
    }
}

// The user's launch agents, in-process, supervising this test as a stand-in
// service.
class LaunchAgentService : public LaunchAgentFiles {
  protected:
    void SetUp() override {
        // Must come first: it creates the directory that HOME is set to below.
        LaunchAgentFiles::SetUp();
        ::setenv("CORVANTHEL_LAUNCHCTL_BACKEND", "process", 1);
        // Copied before HOME is replaced, since setenv may invalidate the pointer from getenv.
        // That pointer is null when HOME is unset, and a std::string cannot be built from null.
        saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", root_.c_str(), 1);
    }
    // The agent is booted out while HOME and the backend variable still have their test values,
    // and the directory holding its socket is removed last.
    void TearDown() override {
        (void)agents_->bootout(account_service_launch_agent_label);
        ::setenv("HOME", saved_home_.c_str(), 1);
        ::unsetenv("CORVANTHEL_LAUNCHCTL_BACKEND");
        LaunchAgentFiles::TearDown();
    }
    // Empty both when print fails and when the agent is loaded without a running process.
    std::optional<int> pid() {
        auto state = agents_->print(account_service_launch_agent_label);
        return state ? state->pid : std::nullopt;
    }
    std::shared_ptr<const platform::LaunchAgents> agents_ = platform::user_launch_agents();
    std::string saved_home_;
};

TEST_F(LaunchAgentService, StartsKeepsAndRestarts) {
    const fs::path socket = root_ / "s.sock";
    const fs::path agent = root_ / "agent.plist";
    // The property list names this very executable, with the flag and socket path that the
    // initializer at the top of the file looks for.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::ofstream(agent)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>Label</key><string>com.tessiverde.desktop.accountservice</string>"
           "<key>ProgramArguments</key><array><string>"
        << self << "</string><string>--fake-account-service</string><string>" << socket.string()
        << "</string></array><key>RunAtLoad</key><true/><key>KeepAlive</key><dict>"
           "<key>SuccessfulExit</key><false/></dict></dict></plist>";
    // Far more generous than quick, because a real process has to start and bind its socket.
    const ServiceStartTiming timing{std::chrono::milliseconds(100), 100, 100};

    // Replacement must also succeed when there is no earlier agent to stop.
    ASSERT_TRUE(ensure_account_service_running(true, agent, socket, timing));
    EXPECT_TRUE(fs::is_socket(socket));
    const std::optional<int> first = pid();
    ASSERT_TRUE(first.has_value());
    // The supervisor detached itself: the running service is not this process's child.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD means this process has no children at all; a child still running would have made
    // waitpid return 0.
    EXPECT_EQ(errno, ECHILD);

    // Unchanged with the socket present: the same process must keep running.
    ASSERT_TRUE(ensure_account_service_running(false, agent, socket, timing));
    EXPECT_EQ(pid(), first);

    // Marked as changed, the service is replaced even though the file's text is the same, so the
    // process id differs and the socket is bound anew.
    ASSERT_TRUE(ensure_account_service_running(true, agent, socket, timing));
    EXPECT_TRUE(fs::is_socket(socket));
    EXPECT_NE(pid(), first);
}

} // namespace
} // namespace corvanthel
