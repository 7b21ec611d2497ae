// The real agent, provisioned and started with --serve in a temporary home,
// spoken to by a compiled stand-in for the application that also records the
// arguments the agent starts it with.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "corvanthel/broker_helper/broker_protocol.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/process.hpp"
#include "corvanthel/foundation/unique_fd.hpp"
#include "corvanthel/installation_integrity/broker_launch_agent.hpp"
#include "installed_broker.hpp"
#include "loader_record.hpp"

namespace corvanthel::broker_helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path agent_program = fs::path(CORVANTHEL_BINARY_DIR) /
                               "Corvanthel.app/Contents/MacOS/corvanthel-lantrove-broker-helper";
const fs::path launchctl_program =
    fs::path(CORVANTHEL_BINARY_DIR) / "Corvanthel.app/Contents/MacOS/corvanthel-launchctl";
// Installed as the application by the fixture, and copied elsewhere to act as a client the agent
// must turn away.
const fs::path stand_in =
    fs::path(CORVANTHEL_BINARY_DIR) / "test-support/broker_stand_in_application";

// A frame is a four-byte length, lowest byte first, then the body; hex lets its zero bytes pass as
// a command-line argument. A given length replaces the true one to make broken frames: 50 spaces
// with length 100 start with 64000000, though only 50 bytes follow.
std::string hex_frame(const std::string& body, std::optional<std::uint32_t> length = {}) {
    std::uint32_t n = length.value_or(static_cast<std::uint32_t>(body.size()));
    std::string bytes;
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    bytes += body;
    return encoding::hex_encode_lower(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The values are pasted in unescaped, so they must be plain text, and an extra member brings its
// own leading comma. The result is unframed; callers pass it to hex_frame.
std::string request(const std::string& delivery, const std::string& id,
                    const std::string& extra = "") {
    return R"({"contract":"corvanthel.desktop.lantrove-broker-helper.v1","protocolVersion":1,)"
           R"("operation":"activate_broker_request","deliveryId":")" +
           delivery + R"(","requestId":")" + id + "\"" + extra + "}";
}

// Answers are compared as whole hex strings, so member order and spacing count too.
std::string response(const std::string& delivery, const std::string& id, const std::string& state) {
    std::string body = R"({"contract":"corvanthel.desktop.lantrove-broker-helper.v1",)"
                       R"("protocolVersion":1,"deliveryId":")" +
                       delivery + R"(","requestId":")" + id + R"(","state":")" + state + "\"}";
    return hex_frame(body);
}

// The condition is tried at once and then about every 20 ms until it holds or a minute is over, so
// a check that fails costs that minute. A condition may act as well as look: the one in start()
// collects an ended agent.
bool eventually(const std::function<bool()>& done) {
    // Generous: a loaded machine may be slow; this is no timing check.
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        if (done()) {
            return true;
        }
    }
    return false;
}

// Children of the process that have ended and were not collected.
int zombie_children(pid_t parent) {
    int zombies = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        // Entries that are no process, and processes gone since the listing, give no line.
        if (!std::getline(in, stat)) {
            continue;
        }
        // pid (comm) state ppid ...: the command may hold spaces and parentheses.
        auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        int ppid = 0;
        // With "42 (a) b) Z 7" the scan begins after the last parenthesis and reads Z and 7, so it
        // counts for parent 7.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
            state == 'Z') {
            ++zombies;
        }
    }
    return zombies;
}

// Provisions an installation before each test; the test then starts the agent itself or lets
// launchctl load it. Only an agent begun by start() is known by pid and ended in TearDown; one
// loaded by bootstrap() has to be ended with bootout().
class BrokerComponent : public ::testing::Test {
  protected:
    BrokerComponent() : installed(stand_in, agent_program) {}

    void SetUp() override {
        tmpdir = installed.root() / "tmp";
        fs::create_directories(tmpdir);
        socket = tmpdir / "corvanthel-desktop/lantrove-broker.sock";
        record = installed.root() / "started.txt";
        // The installed agent writes the evidence about itself, because it refuses to provision
        // another executable.
        auto provisioned = run({installed.agent(), "--provision", installed.application(),
                                installed.agent(), installed.evidence_path()});
        ASSERT_TRUE(provisioned.success()) << provisioned.stderr_text;
        EXPECT_EQ(provisioned.stdout_text + provisioned.stderr_text, "");
    }
    // Runs before the members are destroyed, so the agent has ended before its installation goes.
    void TearDown() override { stop(); }

    std::vector<std::pair<std::string, std::string>> environment() const {
        return {{"HOME", installed.home().string()},
                {"TMPDIR", tmpdir.string()},
                {"CORVANTHEL_STAND_IN_RECORD", record.string()}};
    }

    // An empty env means the fixture's own, so a caller who changes one variable passes the full
    // list. argv must not be empty, as its first entry is the program. If the process cannot be
    // run, the failure is recorded and an empty result returned.
    ProcessResult run(std::vector<std::string> argv,
                      std::vector<std::pair<std::string, std::string>> env = {}) const {
        if (env.empty()) {
            env = environment();
        }
        ProcessSpec spec{.program = argv.front(),
                         .args = {argv.begin() + 1, argv.end()},
                         .timeout = 60s,
                         .environment = env};
        auto result = run_process(spec);
        EXPECT_TRUE(result) << message(result.error());
        return result ? *result : ProcessResult{};
    }

    // The child gives each failing step its own exit status: 126 for the log, 125 for the user,
    // 127 when the agent could not be executed.
    pid_t start_agent() {
        pid_t pid = ::fork();
        if (pid == 0) {
            for (const auto& [name, value] : environment()) {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
            // Opened before the change of user, and for appending, so a second start in one test
            // keeps the first agent's lines.
            std::FILE* err = std::freopen(log.c_str(), "a", stderr);
            if (err == nullptr) {
                ::_exit(126);
            }
            // The group goes first: once the user id is an ordinary one, setgid to another group
            // is no longer permitted.
            if (run_as && (::setgid(run_as->pw_gid) != 0 || ::setuid(run_as->pw_uid) != 0)) {
                ::_exit(125);
            }
            ::execl(installed.agent().c_str(), installed.agent().c_str(), "--serve", nullptr);
            ::_exit(127);
        }
        return pid;
    }

    void start() {
        log = installed.root() / "agent.log";
        agent = start_agent();
        // Ends on either outcome, so an agent that refuses to start does not use up the minute.
        ASSERT_TRUE(eventually([&] {
            int status = 0;
            if (::waitpid(agent, &status, WNOHANG) == agent) {
                // waitpid has collected the process, so its pid may be given to another; -1 keeps
                // stop() from signalling it and marks the early end for the check below.
                agent = -1;
                return true;
            }
            return accepts_connections();
        }));
        ASSERT_NE(agent, -1) << testing::read_file(log);
    }

    // The environment launchctl loads the agent's launch agent file in: a
    // private runtime folder, where the agent lays its socket.
    std::vector<std::pair<std::string, std::string>> launch_agent_environment() {
        const fs::path runtime = installed.root() / "run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        // Moves the fixture's socket as well, so this must run before accepts_connections() or
        // send(). TMPDIR in the environment still names the old folder.
        socket = runtime / "corvanthel/tmp/corvanthel-desktop/lantrove-broker.sock";
        auto env = environment();
        env.emplace_back("CORVANTHEL_LAUNCHCTL_BACKEND", "process");
        env.emplace_back("XDG_RUNTIME_DIR", runtime.string());
        return env;
    }

    // Loads the agent's launch agent file, or unloads its label, in the user's
    // session domain.
    ProcessResult bootstrap(const std::vector<std::pair<std::string, std::string>>& env) const {
        return run(
            {launchctl_program, "bootstrap", session_domain(), installed.launch_agent_path()}, env);
    }
    ProcessResult bootout(const std::vector<std::pair<std::string, std::string>>& env) const {
        return run({launchctl_program, "bootout",
                    session_domain() + "/" + std::string(broker_launch_agent_label)},
                   env);
    }
    // For user 1000 this is gui/1000. Loading names the domain and the file, while unloading adds
    // a slash and the label to the domain.
    static std::string session_domain() { return "gui/" + std::to_string(::geteuid()); }

    // A connection that gets through; a socket left by a killed agent refuses it.
    bool accepts_connections() const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        return probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address),
                                  sizeof address) == 0;
    }

    void stop() {
        // Calling stop() with no agent does nothing. Without this guard a pid of -1 would make
        // kill signal each process this user may signal.
        if (agent <= 0) {
            return;
        }
        ::kill(agent, SIGTERM);
        ::waitpid(agent, nullptr, 0);
        agent = -1;
    }

    // What came back from the agent for a frame sent by `client`, in hex.
    std::string send(const std::string& frame_hex, const fs::path& client = {}) const {
        // The agent judges a peer by its program, so the client has to be a separate process
        // started from the wanted path.
        auto result = run({(client.empty() ? installed.application() : client).string(), "--send",
                           socket.string(), frame_hex});
        // A connection closed without an answer is still success for the client, so a refusal
        // shows as empty text and not as a failure here.
        EXPECT_TRUE(result.success()) << result.stderr_text;
        return result.stdout_text;
    }

    std::vector<std::string> started() const {
        std::vector<std::string> lines;
        std::ifstream in(record);
        // One line for each start. Until the first one there is no file, the stream fails to open,
        // and the list is empty.
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    std::string agent_log() const { return testing::read_file(log); }

    testing::InstalledBroker installed;
    fs::path tmpdir, socket, record, log;
    pid_t agent = -1;
    const passwd* run_as = nullptr; // the agent's user, when not this process's
};

// Whether a process of `user` other than the agent's own reaches its memory:
// its memory file, or attaching to it.
bool memory_reachable(pid_t agent, const passwd* user) {
    // A child does the reading, since the change to an ordinary user cannot be undone in the test
    // process.
    pid_t reader = ::fork();
    if (reader == 0) {
        if (user != nullptr && (::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0)) {
            ::_exit(2);
        }
        const std::string mem = "/proc/" + std::to_string(agent) + "/mem";
        int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
        const bool attached = ::ptrace(PTRACE_ATTACH, agent, nullptr, nullptr) == 0;
        if (attached) {
            ::ptrace(PTRACE_DETACH, agent, nullptr, nullptr);
        }
        ::_exit(fd >= 0 || attached ? 1 : 0);
    }
    int status = 0;
    ::waitpid(reader, &status, 0);
    // Anything but a plain exit with 0 counts as reachable, so a failed change of user (status 2)
    // or a crash fails the test instead of passing it.
    return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

// The user id a process runs as, from its status file.
std::optional<uid_t> process_user(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        unsigned real = 0, effective = 0;
        // Both numbers are read only on the Uid line, where the real id comes before the effective
        // one; the space in the pattern also matches a tab. With "Uid: 0 65534" the result is
        // 65534.
        if (std::sscanf(line.c_str(), "Uid: %u %u", &real, &effective) == 2) {
            return effective;
        }
    }
    return std::nullopt;
}

TEST_F(BrokerComponent, ActivationStartsTheApplicationOnce) {
    start();
    EXPECT_EQ(send(hex_frame(request("delivery_12345678", "req_123"))),
              response("delivery_12345678", "req_123", "foreground_activation_requested"));
    // The answer says that the start was requested; the application may write its record later.
    ASSERT_TRUE(eventually([&] { return !started().empty(); }));
    EXPECT_EQ(started(), std::vector<std::string>{"corvanthel://lantrove/requests/req_123"});

    EXPECT_EQ(send(hex_frame(request("delivery_12345678", "req_123"))),
              response("delivery_12345678", "req_123", "already_delivered"));
    // Nothing signals that a start did not happen, so a wrong second one gets time to show up in
    // the record.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(started().size(), 1U);

    struct stat folder{}, sock{};
    ASSERT_EQ(::lstat(socket.parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::lstat(socket.c_str(), &sock), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so an added
    // one of those fails the test too.
    EXPECT_EQ(folder.st_mode & 07777, 0700U);
    EXPECT_EQ(sock.st_mode & 07777, 0600U);
}

// The agent closes its memory to the user's other processes. Root may read any
// process, so as root the agent and the reader both run as an ordinary user.
TEST_F(BrokerComponent, MemoryIsClosedToTheUsersOtherProcesses) {
    if (::geteuid() == 0) {
        run_as = ::getpwnam("nobody");
        if (run_as == nullptr) {
            GTEST_SKIP() << "no ordinary user to run the agent as";
        }
        for (const auto& entry : fs::recursive_directory_iterator(installed.root())) {
            // SetUp made these files as root, and the agent must now work with them as the
            // ordinary user. lchown changes a link itself and not its target.
            ASSERT_EQ(::lchown(entry.path().c_str(), run_as->pw_uid, run_as->pw_gid), 0);
        }
        // The iterator does not return the folder it starts from.
        ASSERT_EQ(::chown(installed.root().c_str(), run_as->pw_uid, run_as->pw_gid), 0);
    }
    start();
    // Checked first, because closed memory proves little if the agent runs as some other user.
    ASSERT_EQ(process_user(agent), run_as != nullptr ? run_as->pw_uid : ::geteuid());
    EXPECT_FALSE(memory_reachable(agent, run_as));
}

TEST_F(BrokerComponent, RefusedConnectionsCloseWithoutAnAnswer) {
    start();
    fs::path foreign = installed.root() / "elsewhere" / "stand-in";
    fs::create_directories(foreign.parent_path());
    // The same bytes at another path: the refusal rests on where the client lies, not on what it
    // holds.
    fs::copy_file(stand_in, foreign);
    struct Case {
        const char* name;
        std::string frame;
        fs::path client;
        const char* logged;
    };
    // A length of 16385 is one over the limit of 16384, and no body follows, so it is refused on
    // the length alone. The short body promises 100 bytes and ends after 50. The last two are
    // whole frames refused for their content: an added member, and an id of two characters.
    const std::vector<Case> cases = {
        {"foreign peer", hex_frame(request("delivery_12345678", "req_1")), foreign,
         "Corvanthel broker helper peer is not an installed client"},
        {"zero length", hex_frame(""), {}, "broker helper frame size is invalid"},
        {"one past the bound", hex_frame("", 16385), {}, "broker helper frame size is invalid"},
        {"short body",
         hex_frame(std::string(50, ' '), 100),
         {},
         "broker helper frame is incomplete"},
        {"secret member",
         hex_frame(request("delivery_12345678", "req_2", R"(,"password":"x")")),
         {},
         "secret-bearing data is forbidden at the desktop broker boundary"},
        {"bad request id",
         hex_frame(request("delivery_12345678", "re")),
         {},
         "activation must contain one opaque broker request id and no other data"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(c.frame, c.client), "") << c.name;
        const std::string line =
            std::string("Corvanthel broker helper rejected a local request: ") + c.logged + "\n";
        // The client can see the connection close before the agent's line is in the log.
        EXPECT_TRUE(eventually([&] { return agent_log().find(line) != std::string::npos; }))
            << c.name << ": " << agent_log();
    }
    EXPECT_TRUE(started().empty());
    // The server goes on after every refusal.
    EXPECT_EQ(send(hex_frame(request("delivery_12345678", "req_3"))),
              response("delivery_12345678", "req_3", "foreground_activation_requested"));
}

TEST_F(BrokerComponent, StartedApplicationsAreCollected) {
    start();
    for (int i = 0; i < 6; ++i) {
        // Distinct ids and deliveries make each request start the application, where a repeat
        // would be answered as already delivered. For i = 3 they are req_300 and
        // delivery_00000003.
        std::string id = "req_" + std::to_string(i) + "00";
        std::string delivery = "delivery_0000000" + std::to_string(i);
        EXPECT_EQ(send(hex_frame(request(delivery, id))),
                  response(delivery, id, "foreground_activation_requested"));
    }
    // Waits for all six first: finding no zombies before the applications have run would prove
    // nothing.
    ASSERT_TRUE(eventually([&] { return started().size() == 6; }));
    EXPECT_TRUE(eventually([&] { return zombie_children(agent) == 0; }))
        << zombie_children(agent) << " zombies";
}

TEST_F(BrokerComponent, ReplacedApplicationIsRefused) {
    start();
    // The new bytes run fine, but are not the bytes the evidence recorded.
    fs::path replacement = installed.root() / "replacement";
    testing::write_file(replacement, testing::read_file(stand_in) + "tail", 0755);
    // The rename puts a new file at the same path after the agent has started, so the digest must
    // be checked at the request and not just at start-up. The client that sends below is this
    // replaced file.
    fs::rename(replacement, installed.application());
    EXPECT_EQ(send(hex_frame(request("delivery_12345678", "req_123"))), "");
    EXPECT_TRUE(eventually([&] {
        return agent_log().find("rejected a local request: broker installed component digest "
                                "does not match") != std::string::npos;
    })) << agent_log();
    EXPECT_TRUE(started().empty());
}

TEST_F(BrokerComponent, OneAgentPerSocket) {
    start();
    auto second = run({installed.agent(), "--serve"});
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.stderr_text,
              "Corvanthel broker helper failed: Corvanthel broker helper is already running\n");
    // The refused second agent must leave the first one's socket in place.
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));

    // Killed without a word, it leaves its socket; the next run replaces it.
    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
    agent = -1;
    // A leftover socket refuses connections, so start() succeeds only once the new agent has put
    // its own there.
    start();
    EXPECT_EQ(send(hex_frame(request("delivery_12345678", "req_123"))),
              response("delivery_12345678", "req_123", "foreground_activation_requested"));
}

TEST_F(BrokerComponent, StartUpRefusals) {
    fs::create_directories(socket.parent_path());
    testing::write_file(socket, "not a socket");
    auto refused = run({installed.agent(), "--serve"});
    EXPECT_EQ(refused.stderr_text,
              "Corvanthel broker helper failed: Corvanthel broker socket identity is invalid\n");
    // With the file gone, the next refusal can come only from the launch agent text, which is well
    // formed but names another agent.
    fs::remove(socket);

    installed.write_launch_agent(broker_launch_agent_text(installed.root() / "other-agent"));
    refused = run({installed.agent(), "--serve"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.stderr_text, "Corvanthel broker helper failed: Corvanthel LaunchAgent "
                                   "supervision is unavailable or substituted\n");
}

// Loaded as a launch agent it serves from the private temporary folder the
// launch-agent layer gives it, whatever TMPDIR its loader had (an ordinary
// session has none).
TEST_F(BrokerComponent, RunsFromItsLaunchAgentFile) {
    const auto env = launch_agent_environment();
    auto loaded = bootstrap(env);
    ASSERT_TRUE(loaded.success()) << loaded.stderr_text;
    // The result is kept and checked after bootout(), since an assert here would leave the loaded
    // agent running: TearDown knows no pid for it.
    const bool serving = eventually([&] { return accepts_connections(); });
    if (serving) {
        EXPECT_EQ(send(hex_frame(request("delivery_12345678", "req_123"))),
                  response("delivery_12345678", "req_123", "foreground_activation_requested"));
    }
    auto unloaded = bootout(env);
    EXPECT_TRUE(serving);
    EXPECT_TRUE(unloaded.success()) << unloaded.stderr_text;
    EXPECT_TRUE(eventually([&] { return started().size() == 1; }));
}

// Loaded from its launch agent file, the agent binds every library at start,
// though what loaded it had LD_BIND_NOW taken away.
TEST_F(BrokerComponent, FromItsLaunchAgentFileItBindsEveryLibraryAtStart) {
    // Hides the fixture's record path within this test; environment() still uses the fixture's.
    testing::LoaderRecord record;
    auto env = launch_agent_environment();
    for (auto& variable : record.environment()) {
        env.push_back(std::move(variable));
    }
    auto loaded = bootstrap(env);
    ASSERT_TRUE(loaded.success()) << loaded.stderr_text;
    const bool serving = eventually([&] { return accepts_connections(); });
    // Comes before the assert on serving, so that a failure leaves no agent loaded.
    auto unloaded = bootout(env);
    ASSERT_TRUE(serving);
    EXPECT_TRUE(unloaded.success()) << unloaded.stderr_text;
    EXPECT_TRUE(record.bound_at_start(installed.agent().filename().string()));
}

TEST_F(BrokerComponent, CommandLines) {
    const std::string mode = "Corvanthel broker helper mode is required";
    const std::string provisioning = "Corvanthel broker provisioning arguments are invalid";
    const std::string a = installed.application(), h = installed.agent(), e = "/tmp/x.json";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        std::string error;
    };
    // With --provision in the line the provisioning error is given, even when the word stands
    // third or an argument is lacking. --serve takes nothing after it, so an extra word fails as a
    // missing mode.
    const std::vector<Case> cases = {
        {{}, {}, mode},
        {{"--serve", "extra"}, {}, mode},
        {{"--help"}, {}, mode},
        {{a, h, "--provision", e, e}, {}, provisioning},
        {{"--provision", a, h}, {}, provisioning},
        {{"--serve"}, {{"HOME", ""}}, "HOME is required for the Corvanthel broker helper"},
        {{"--serve"}, {{"HOME", "relative/home"}}, "HOME must be an absolute directory"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{installed.agent()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto env = environment();
        // Overrides replace values already in the fixture's environment; a name that is not there
        // is passed over.
        for (const auto& [name, value] : c.env) {
            for (auto& entry : env) {
                if (entry.first == name) {
                    entry.second = value;
                }
            }
        }
        auto result = run(argv, env);
        EXPECT_EQ(result.exit_status, 1) << c.error;
        EXPECT_EQ(result.stderr_text, "Corvanthel broker helper failed: " + c.error + "\n");
        EXPECT_EQ(result.stdout_text, "");
    }
}

} // namespace
} // namespace corvanthel::broker_helper
