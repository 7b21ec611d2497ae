#include "corvanthel/platform/launch_agents.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/foundation/process.hpp"
#include "corvanthel/platform/property_list.hpp"
#include "loader_record.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string launchctl_tool =
    std::string(CORVANTHEL_BINARY_DIR) + "/Corvanthel.app/Contents/MacOS/corvanthel-launchctl";

class LaunchAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() /
                ("launchd-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
        domain_ = "gui/" + std::to_string(::geteuid());
        target_ = domain_ + "/com.example.agent";
    }
    void TearDown() override {
        (void)run({"bootout", target_});
        fs::remove_all(home_);
    }

    ProcessResult run(std::vector<std::string> args) {
        return *run_process({.program = launchctl_tool,
                             .args = std::move(args),
                             .environment = {{"HOME", home_.string()},
                                             {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
                                             {"TMPDIR", "/inherited-tmp"},
                                             {"CORVANTHEL_LAUNCHCTL_BACKEND", "process"}}});
    }

    // A job running `script` under /bin/sh, restarted after a failure.
    fs::path write_script_agent(const std::string& script) {
        fs::path plist = home_ / "script.plist";
        std::string escaped;
        for (char c : script) {
            escaped += c == '&'   ? std::string("&amp;")
                       : c == '<' ? std::string("&lt;")
                                  : std::string(1, c);
        }
        std::ofstream(plist) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<plist version=\"1.0\"><dict><key>Label</key><string>"
                                "com.example.agent</string><key>ProgramArguments</key><array>"
                                "<string>/bin/sh</string><string>-c</string><string>"
                             << escaped
                             << "</string></array><key>RunAtLoad</key><true/>"
                                "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/>"
                                "</dict></dict></plist>";
        return plist;
    }

    std::string agent_log() {
        std::ifstream in(home_ / "Library" / "Application Support" / "Corvanthel" /
                         "LaunchAgentState" / "com.example.agent" / "agent.log");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // An agent that records each start and runs until stopped, or exits with
    // the code written in the control file.
    fs::path
    write_agent(std::string_view keep_alive = "<dict><key>SuccessfulExit</key><false/></dict>",
                std::string_view label = "com.example.agent") {
        fs::path plist = home_ / "agent.plist";
        std::string script = "echo $$ >> '" + (home_ / "starts").string() +
                             "'; "
                             "while [ ! -f '" +
                             (home_ / "exit").string() +
                             "' ]; do sleep 0.05; done; "
                             "code=$(cat '" +
                             (home_ / "exit").string() + "'); rm -f '" + (home_ / "exit").string() +
                             "'; exit $code";
        std::ofstream(plist)
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<plist version=\"1.0\"><dict><key>Label</key><string>"
            << label
            << "</string><key>ProgramArguments</key><array><string>/bin/sh</string>"
               "<string>-c</string><string>"
            << script << "</string></array><key>RunAtLoad</key><true/><key>KeepAlive</key>"
            << keep_alive << "</dict></plist>";
        return plist;
    }

    std::optional<pid_t> pid_from_print() {
        auto r = run({"print", target_});
        if (!r.success()) {
            return std::nullopt;
        }
        auto pos = r.stdout_text.find("pid = ");
        if (pos == std::string::npos) {
            return std::nullopt;
        }
        return static_cast<pid_t>(std::stol(r.stdout_text.substr(pos + 6)));
    }

    std::size_t starts() {
        std::ifstream in(home_ / "starts");
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            ++n;
        }
        return n;
    }

    template <class F> bool eventually(F condition) {
        for (int i = 0; i < 150; ++i) {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return condition();
    }

    void make_agent_exit(int code) { std::ofstream(home_ / "exit") << code; }

    fs::path home_;
    std::string domain_;
    std::string target_;
};

TEST_F(LaunchAgentTest, LoadRunRestartAndUnload) {
    EXPECT_EQ(run({"print", target_}).exit_status, 113);
    fs::path plist = write_agent();
    ASSERT_TRUE(run({"bootstrap", domain_, plist.string()}).success());
    ASSERT_TRUE(eventually([&] { return pid_from_print().has_value(); }));
    pid_t first = *pid_from_print();
    EXPECT_EQ(run({"bootstrap", domain_, plist.string()}).exit_status, 5); // already loaded

    ASSERT_TRUE(run({"kickstart", "-k", target_}).success());
    ASSERT_TRUE(eventually([&] {
        auto pid = pid_from_print();
        return pid && *pid != first;
    }));
    EXPECT_TRUE(eventually([&] { return ::kill(first, 0) != 0; }));

    ASSERT_TRUE(run({"bootout", target_}).success());
    EXPECT_EQ(run({"print", target_}).exit_status, 113);
    EXPECT_EQ(run({"bootout", target_}).exit_status, 3);
    EXPECT_EQ(starts(), 2u);
}

TEST_F(LaunchAgentTest, KeepAliveRestartsOnlyUnsuccessfulExits) {
    ASSERT_TRUE(run({"bootstrap", domain_, write_agent().string()}).success());
    ASSERT_TRUE(eventually([&] { return starts() == 1; }));
    make_agent_exit(7);
    ASSERT_TRUE(eventually([&] { return starts() == 2; }));
    ASSERT_TRUE(eventually([&] { return pid_from_print().has_value(); }));
    make_agent_exit(0);
    ASSERT_TRUE(eventually([&] { return !pid_from_print().has_value(); }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(starts(), 2u);
    auto still_loaded = run({"print", target_});
    EXPECT_TRUE(still_loaded.success());
    EXPECT_EQ(still_loaded.stdout_text.find("pid = "), std::string::npos);

    // A loaded job that is not running starts again on kickstart.
    ASSERT_TRUE(run({"kickstart", "-k", target_}).success());
    EXPECT_TRUE(eventually([&] { return starts() == 3; }));
}

TEST_F(LaunchAgentTest, RefusesOtherDomainsAndUnsafeLabels) {
    EXPECT_EQ(run({"bootstrap", "gui/" + std::to_string(::geteuid() + 1), write_agent().string()})
                  .exit_status,
              1);
    EXPECT_NE(run({"bootstrap", domain_, write_agent("<true/>", "../escape").string()}).exit_status,
              0);
    EXPECT_FALSE(fs::exists(home_ / "Library" / "Application Support" / "Corvanthel" / "escape"));
    EXPECT_EQ(run({"print", domain_ + "/../x"}).exit_status, 1);
    EXPECT_EQ(run({"frobnicate"}).exit_status, 1);
}

// An agent that needs TMPDIR (as the broker agent does) gets a private folder
// under the user's runtime folder instead of whatever the loader had, and a
// folder others can enter is refused rather than handed over.
TEST_F(LaunchAgentTest, AgentsGetAPrivateTemporaryFolder) {
    const fs::path runtime = home_ / "runtime";
    const fs::path expected = runtime / "corvanthel" / "tmp";
    struct Case {
        const char* name;
        bool open_folder_exists;
        bool served;
    };
    for (const Case& c :
         {Case{"fresh runtime folder", false, true}, Case{"folder open to others", true, false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(runtime);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        if (c.open_folder_exists) {
            fs::create_directories(expected);
            fs::permissions(expected, fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
        }
        fs::remove(home_ / "seen");
        std::string script = "[ -n \"$TMPDIR\" ] || exit 1; echo \"$TMPDIR $(stat -c %a "
                             "\"$TMPDIR\")\" > '" +
                             (home_ / "seen").string() + "'; exec sleep 30";
        ASSERT_TRUE(run({"bootstrap", domain_, write_script_agent(script).string()}).success());
        if (c.served) {
            ASSERT_TRUE(eventually([&] { return fs::exists(home_ / "seen"); }));
            std::this_thread::sleep_for(100ms);
            std::ifstream in(home_ / "seen");
            std::string seen;
            std::getline(in, seen);
            EXPECT_EQ(seen, expected.string() + " 700");
        } else {
            ASSERT_TRUE(
                eventually([&] { return agent_log().find("is unusable") != std::string::npos; }));
            EXPECT_NE(agent_log().find(expected.string()), std::string::npos);
            EXPECT_FALSE(fs::exists(home_ / "seen"));
        }
        ASSERT_TRUE(run({"bootout", target_}).success());
    }
}

// Every job is a program of ours, which binds its libraries at start and runs
// itself again to do so unless its start sets LD_BIND_NOW. Both starters set
// it: the supervisor, though what loaded the job had the variable taken away,
// and the user's manager, which hands a unit its own environment and not the
// caller's. The manager is a stand-in mounted over systemd-run in a mount
// namespace of the test's own: it starts the program at once with only the
// variables it was told to set and the loader record's. The job is the
// property-list tool, which ends at once without arguments.
TEST_F(LaunchAgentTest, JobsAreStartedWithEveryLibraryBound) {
    const std::string program =
        std::string(CORVANTHEL_BINARY_DIR) + "/Corvanthel.app/Contents/MacOS/corvanthel-plutil";
    const fs::path plist = home_ / "tool.plist";
    std::ofstream(plist) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<plist version=\"1.0\"><dict><key>Label</key><string>"
                            "com.example.agent</string><key>ProgramArguments</key><array><string>"
                         << program
                         << "</string></array><key>RunAtLoad</key><true/>"
                            "<key>KeepAlive</key><false/></dict></plist>";
    const fs::path manager = home_ / "systemd-run";
    std::ofstream(manager) << R"(#!/bin/bash
set=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  case "$1" in --setenv=*) set+=("${1#--setenv=}") ;; esac
  shift
done
shift
env -i LD_DEBUG="$LD_DEBUG" LD_DEBUG_OUTPUT="$LD_DEBUG_OUTPUT" "${set[@]}" "$@"
exit 0
)";
    fs::permissions(manager, fs::perms::owner_all);
    // unshare's own options: a user namespace too where the test is not root.
    std::vector<std::string> apart = {"--mount", "--propagation", "private"};
    if (::geteuid() != 0) {
        apart.insert(apart.end(), {"--user", "--map-root-user"});
    }

    for (const std::string backend : {"process", "systemd"}) {
        SCOPED_TRACE(backend);
        corvanthel::testing::LoaderRecord record;
        corvanthel::testing::EnvGuard env;
        env.set("HOME", home_.string());
        env.set("XDG_RUNTIME_DIR", (home_ / "runtime").string());
        env.set("CORVANTHEL_LAUNCHCTL_BACKEND", backend);
        record.apply();
        if (backend == "process") {
            // Loaded here, as the application loads its agents.
            auto loaded = user_launch_agents()->bootstrap(plist);
            ASSERT_TRUE(loaded.ok()) << loaded.message;
        } else {
            // The stand-in mounted alone first: where that is not allowed, the case is skipped.
            auto probe = apart;
            probe.insert(probe.end(), {"/bin/sh", "-c", R"(mount --bind "$1" /usr/bin/systemd-run)",
                                       "sh", manager.string()});
            auto mounted = run_process({.program = "/usr/bin/unshare", .args = probe});
            if (!fs::exists("/usr/bin/systemd-run") || !mounted || !mounted->success()) {
                GTEST_SKIP() << "no mount namespace of the test's own here";
            }
            auto args = apart;
            args.insert(
                args.end(),
                {"/bin/sh", "-c",
                 R"sh(mount --bind "$1" /usr/bin/systemd-run && exec "$2" bootstrap "gui/$(id -u)" "$3")sh",
                 "sh", manager.string(), launchctl_tool, plist.string()});
            auto loaded = run_process({.program = "/usr/bin/unshare", .args = args});
            ASSERT_TRUE(loaded && loaded->success())
                << (loaded ? loaded->stdout_text + loaded->stderr_text : "not run");
        }
        EXPECT_TRUE(
            eventually([&] { return bool(record.bound_at_start("corvanthel-plutil", 1)); }));
        EXPECT_TRUE(record.started_bound("corvanthel-plutil", 1));
        (void)user_launch_agents()->bootout("com.example.agent");
    }
}

// A program failing at once is not restarted every second for the whole
// session: the waits grow, and the log says what it last printed.
TEST_F(LaunchAgentTest, QuickFailuresBackOffAndSayWhy) {
    std::string script = "echo $$ >> '" + (home_ / "starts").string() +
                         "'; echo 'NEEDED_THING is required' >&2; exit 1";
    ASSERT_TRUE(run({"bootstrap", domain_, write_script_agent(script).string()}).success());
    // Starts at 0 s, 1 s and 3 s; the next waits until 7 s.
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(starts(), 3u);
    std::string log = agent_log();
    EXPECT_NE(log.find("exited with status 1"), std::string::npos) << log;
    EXPECT_NE(log.find("its last output: NEEDED_THING is required"), std::string::npos) << log;
    EXPECT_NE(log.find("failed at once 3 times in a row, next start in 4.0 s"), std::string::npos)
        << log;
    // A kickstart is someone asking now: it starts at once.
    ASSERT_TRUE(run({"kickstart", "-k", target_}).success());
    EXPECT_TRUE(eventually([&] { return starts() == 4; }));
}

// A loaded job whose home is removed (a test's scratch home, say) stops with its
// program; it does not go on restarting it and writing into a folder no one owns.
TEST_F(LaunchAgentTest, AJobWhoseRecordIsGoneStops) {
    const fs::path side = home_.string() + "-side";
    fs::create_directories(side);
    std::string script = "echo $$ >> '" + (side / "pids").string() + "'; exec sleep 30";
    ASSERT_TRUE(run({"bootstrap", domain_, write_script_agent(script).string()}).success());
    auto pids = [&] {
        std::ifstream in(side / "pids");
        std::vector<pid_t> seen;
        for (long pid = 0; in >> pid;) {
            seen.push_back(static_cast<pid_t>(pid));
        }
        return seen;
    };
    ASSERT_TRUE(eventually([&] { return pids().size() == 1; }));
    const pid_t agent = pids().front();
    // The program can run before its supervisor has recorded it; removing the
    // folder while that record is being written races the write, not the rule.
    ASSERT_TRUE(eventually([&] { return pid_from_print() == agent; }));
    fs::remove_all(home_ / "Library");
    EXPECT_TRUE(eventually([&] { return ::kill(agent, 0) != 0; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(pids().size(), 1u);
    fs::remove_all(side);
}

// What the writer writes, the reader reads back as it was: every argument
// escaped once, and each start rule.
TEST(LaunchAgentText, ReadsBackAsWritten) {
    const LaunchAgentJob jobs[] = {
        {"a.b", {"/bin/x", "--serve"}, true, false, true},
        {"a.b", {"/A&B/<'\"x\">/&amp;", "\xEF\xBF\xBD", ""}, false, true, false},
        {"a.b", {"/bin/x"}, false, false, false},
    };
    for (const LaunchAgentJob& written : jobs) {
        const std::string text = launch_agent_text(written, "Background");
        ASSERT_EQ(text.back(), '\n');
        auto plist = read_property_list(text);
        ASSERT_TRUE(plist) << text;
        EXPECT_EQ(json::member(*plist, "ProcessType")->get<std::string>(), "Background");
        auto read = parse_launch_agent(*plist);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->label, written.label);
        EXPECT_EQ(read->program_arguments, written.program_arguments);
        EXPECT_EQ(read->run_at_load, written.run_at_load) << text;
        EXPECT_EQ(read->keep_alive, written.keep_alive) << text;
        EXPECT_EQ(read->restart_unsuccessful, written.restart_unsuccessful) << text;
    }
}

TEST(LaunchAgentParse, ReadsTheKeysItUses) {
    auto job = parse_launch_agent(json::Value{{"Label", "a.b"},
                                              {"ProgramArguments", {"/bin/x", "--y"}},
                                              {"RunAtLoad", true},
                                              {"KeepAlive", {{"SuccessfulExit", false}}},
                                              {"ProcessType", "Interactive"}});
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->run_at_load);
    EXPECT_TRUE(job->restart_unsuccessful);
    EXPECT_FALSE(job->keep_alive);
    EXPECT_FALSE(
        parse_launch_agent(json::Value{{"Label", "a"}, {"ProgramArguments", {"relative"}}}));
    EXPECT_FALSE(parse_launch_agent(
        json::Value{{"Label", "a"}, {"ProgramArguments", json::Value::array()}}));
    EXPECT_FALSE(parse_launch_agent(json::Value{{"Label", "a/b"}, {"ProgramArguments", {"/x"}}}));
}

} // namespace
} // namespace corvanthel::platform
