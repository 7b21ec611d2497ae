#include "corvanthel/account_service_client/account_service_launch_agent.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "corvanthel/foundation/process.hpp"
#include "fake_service.hpp"

namespace fs = std::filesystem;

namespace {

// Started as "<this test> --fake-account-service SOCKET" by the launch-agent
// tool: binds the socket and waits to be stopped, like the service would.
[[maybe_unused]] const bool fake_service = [] {
    const std::vector<std::string> args = corvanthel::testing::own_arguments();
    if (args.size() != 3 || args[1] != "--fake-account-service")
        return false;
    corvanthel::testing::bind_and_wait(args[2]);
}();

} // namespace

namespace corvanthel {
namespace {

TEST(LaunchAgentText, ByteExact) {
    const LaunchAgentValues values{"/h/AS/corvanthel-desktop-account-service",
                                   "/h/ASS/account-service.sock",
                                   "/h/ASS/device-account-vault-v3.enc",
                                   "/h/ASS/device-account-vault-v2.enc",
                                   "corvanthel-local-installation-v1",
                                   "/h/AS/macos-identities.json",
                                   "/h/AS/actor-trust-keys.json"};
    EXPECT_EQ(
        launch_agent_property_list(values),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict>\n"
        "<key>Label</key><string>com.tessiverde.desktop.accountservice</string>\n"
        "<key>ProgramArguments</key><array>\n"
        "<string>/h/AS/corvanthel-desktop-account-service</string><string>--socket</string>"
        "<string>/h/ASS/account-service.sock</string>\n"
        "<string>--vault</string><string>/h/ASS/device-account-vault-v3.enc</string>\n"
        "<string>--legacy-vault</string><string>/h/ASS/device-account-vault-v2.enc</string>\n"
        "<string>--signer-identity</string><string>corvanthel-local-installation-v1</string>\n"
        "<string>--macos-identities</string><string>/h/AS/macos-identities.json</string>\n"
        "<string>--actor-trust-keys</string><string>/h/AS/actor-trust-keys.json</string>\n"
        "</array><key>RunAtLoad</key><true/><key>KeepAlive</key><dict><key>SuccessfulExit"
        "</key><false/></dict>\n"
        "<key>ProcessType</key><string>Interactive</string></dict></plist>");
}

TEST(LaunchAgentText, Escapes) {
    EXPECT_EQ(xml("x&y<z>\"'"), "x&amp;y&lt;z&gt;&quot;&apos;");
    EXPECT_EQ(xml("&amp;"), "&amp;amp;");
    LaunchAgentValues values{"/h&o'me/s", "/s", "/v", "/l", "i", "/p", "/a\xff"};
    const std::string text = launch_agent_property_list(values);
    EXPECT_NE(text.find("<string>/h&amp;o&apos;me/s</string>"), std::string::npos);
    EXPECT_NE(text.find("<string>/a\xEF\xBF\xBD</string>"), std::string::npos);
}

class LaunchAgentFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvanthel-agent-XXXXXX";
        root_ = ::mkdtemp(pattern);
    }
    void TearDown() override {
        ::unsetenv("CORVANTHEL_LAUNCHCTL_TOOL");
        fs::remove_all(root_);
    }
    std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
    }
    // A stand-in launch-agent tool that logs its arguments and answers from a script.
    void fake_launchctl(std::string_view body) {
        fs::path tool = root_ / "launchctl";
        std::ofstream(tool) << "#!/bin/sh\necho \"$*\" >> '" << (root_ / "calls").string() << "'\n"
                            << body << "\n";
        fs::permissions(tool, fs::perms::owner_all);
        ::setenv("CORVANTHEL_LAUNCHCTL_TOOL", tool.c_str(), 1);
    }
    fs::path root_;
    const ServiceStartTiming quick{std::chrono::milliseconds(1), 3, 3};
};

TEST_F(LaunchAgentFiles, RewrittenOnlyWhenTheTextDiffers) {
    const fs::path path = root_ / "agent.plist";
    EXPECT_EQ(write_launch_agent(path, "text").value(), true);
    EXPECT_EQ(write_launch_agent(path, "text").value(), false);
    std::ofstream(path) << "text\n";
    EXPECT_EQ(write_launch_agent(path, "text").value(), true);
    EXPECT_EQ(read(path), "text");
    std::ofstream(path) << "\xff\xfe";
    EXPECT_EQ(write_launch_agent(path, "text").value(), true);
    auto failed = write_launch_agent(root_ / "missing" / "agent.plist", "text");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().detail(), "Could not install the Account Service LaunchAgent");
}

TEST_F(LaunchAgentFiles, UnchangedWithSocketRunsNothing) {
    fake_launchctl("exit 0");
    std::ofstream(root_ / "s.sock") << "";
    EXPECT_TRUE(ensure_account_service_running(false, root_ / "a.plist", root_ / "s.sock", quick));
    EXPECT_FALSE(fs::exists(root_ / "calls"));
}

TEST_F(LaunchAgentFiles, UnchangedWithoutSocketLoadsAndKicks) {
    fake_launchctl("exit 5");
    auto result = ensure_account_service_running(false, root_ / "a.plist", root_ / "s.sock", quick);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().detail(), "The per-user Account Service did not start");
    const std::string uid = std::to_string(::geteuid());
    EXPECT_EQ(read(root_ / "calls"), "bootstrap gui/" + uid + " " + (root_ / "a.plist").string() +
                                         "\nkickstart -k gui/" + uid +
                                         "/com.tessiverde.desktop.accountservice\n");
}

TEST_F(LaunchAgentFiles, ChangedFailures) {
    struct Case {
        std::string script;
        bool regular_file_at_socket;
        std::string error;
    };
    const Case cases[] = {
        // Still loaded after every attempt.
        {"exit 0", false, "The previous Account Service did not stop before replacement"},
        {"[ \"$1\" = bootstrap ] && exit 5; exit 113", false,
         "Could not register the Account Service LaunchAgent"},
        {"exit 113", true, "The Account Service socket path is not a socket"},
        {"[ \"$1\" = print ] && exit 113; exit 0", false,
         "The per-user Account Service did not start"},
        // The old process named by "print" is still alive (this test).
        {"[ \"$1\" = print ] && [ ! -f '" + (root_ / "printed").string() + "' ] && touch '" +
             (root_ / "printed").string() + "' && echo '  pid = " + std::to_string(::getpid()) +
             "' && exit 0; exit 113",
         false, "The previous Account Service did not stop before replacement"},
    };
    for (const Case& c : cases) {
        fs::remove(root_ / "calls");
        fs::remove(root_ / "s.sock");
        fake_launchctl(c.script);
        if (c.regular_file_at_socket)
            std::ofstream(root_ / "s.sock") << "";
        auto result =
            ensure_account_service_running(true, root_ / "a.plist", root_ / "s.sock", quick);
        ASSERT_FALSE(result.has_value()) << c.script;
        EXPECT_EQ(result.error().detail(), c.error) << c.script;
    }
}

// The real launch-agent tool, as a supervised process, starting this test as a
// stand-in service.
class LaunchAgentService : public LaunchAgentFiles {
  protected:
    void SetUp() override {
        LaunchAgentFiles::SetUp();
        tool_ =
            fs::path(CORVANTHEL_BINARY_DIR) / "Corvanthel.app/Contents/MacOS/corvanthel-launchctl";
        ::setenv("CORVANTHEL_LAUNCHCTL_TOOL", tool_.c_str(), 1);
        ::setenv("CORVANTHEL_LAUNCHCTL_BACKEND", "process", 1);
        saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", root_.c_str(), 1);
    }
    void TearDown() override {
        (void)run_process({.program = tool_,
                           .args = {"bootout", "gui/" + std::to_string(::geteuid()) +
                                                   "/com.tessiverde.desktop.accountservice"}});
        ::setenv("HOME", saved_home_.c_str(), 1);
        ::unsetenv("CORVANTHEL_LAUNCHCTL_BACKEND");
        LaunchAgentFiles::TearDown();
    }
    std::string pid() {
        auto printed =
            run_process({.program = tool_,
                         .args = {"print", "gui/" + std::to_string(::geteuid()) +
                                               "/com.tessiverde.desktop.accountservice"}});
        auto at = printed->stdout_text.find("pid = ");
        return at == std::string::npos ? "" : printed->stdout_text.substr(at, 16);
    }
    fs::path tool_;
    std::string saved_home_;
};

TEST_F(LaunchAgentService, StartsKeepsAndRestarts) {
    const fs::path socket = root_ / "s.sock";
    const fs::path agent = root_ / "agent.plist";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::ofstream(agent)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>Label</key><string>com.tessiverde.desktop.accountservice</string>"
           "<key>ProgramArguments</key><array><string>"
        << self << "</string><string>--fake-account-service</string><string>" << socket.string()
        << "</string></array><key>RunAtLoad</key><true/><key>KeepAlive</key><dict>"
           "<key>SuccessfulExit</key><false/></dict></dict></plist>";
    const ServiceStartTiming timing{std::chrono::milliseconds(100), 100, 100};

    ASSERT_TRUE(ensure_account_service_running(true, agent, socket, timing));
    EXPECT_TRUE(fs::is_socket(socket));
    const std::string first = pid();
    ASSERT_FALSE(first.empty());

    ASSERT_TRUE(ensure_account_service_running(false, agent, socket, timing));
    EXPECT_EQ(pid(), first);

    ASSERT_TRUE(ensure_account_service_running(true, agent, socket, timing));
    EXPECT_TRUE(fs::is_socket(socket));
    EXPECT_NE(pid(), first);
}

} // namespace
} // namespace corvanthel
