// The real service executable, installed in a temporary release folder beside
// its pinned trust files, started in a temporary home with a temporary vault
// and spoken to over its socket by signed and unsigned test callers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "corvanthel/account_service/requests/ipc_response.hpp"
#include "corvanthel/account_service/vault/vault_file.hpp"
#include "corvanthel/account_service_client/account_service_client.hpp"
#include "corvanthel/actor_hub/device_account_operations.hpp"
#include "corvanthel/device_account_records/actor_account_sync.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/unique_fd.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/presence_flows/enrollment_completion.hpp"
#include "corvanthel/presence_flows/presence_enrollment.hpp"
#include "installed_release.hpp"
#include "linked_app_instance.hpp"
#include "local_service_set.hpp"
#include "presence_custody.hpp"
#include "remote_services.hpp"
#include "signed_callers.hpp"
#include "simulated_tpm.hpp"
#include "vault_fixtures.hpp"
#include "vidudovu_presence_enrollment.hpp"
#include "vidudovu_presence_routes.hpp"

namespace corvanthel::account_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lowest and highest version asked for are both 3, so the answer can only be version 3 or a
// refusal.
constexpr const char* negotiate_request =
    R"({"operation":"negotiate","payload":{"minimumVersion":3,"maximumVersion":3}})";
constexpr const char* list_accounts_request = R"({"operation":"list_accounts"})";
constexpr const char* unauthorized_answer = R"({"error":"unauthorized"})";

// Builds the expected answer with the response writer of the library, so the comparison stays
// exact when the descriptor's contents change.
std::string descriptor_answer() {
    return write_ipc_response(answer::Protocol{ProtocolDescriptor::service_default()}).value();
}
std::string no_accounts_answer() {
    return write_ipc_response(answer::Accounts{}).value();
}

// Reads until the far end is closed or an error occurs. End of file comes only when each copy of
// the write end is closed, so the caller must close its own copy first.
std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// A status of -1 means the program did not end through a normal exit, for example because a signal
// killed it.
struct Exit {
    int status = -1;
    std::string out, err;
};

// A started program: its pid and the files its output goes to.
struct Child {
    pid_t pid = -1;
    fs::path out, err;
};

// Forks, sets up environment and output files in the child and replaces it with the program. It
// returns without waiting, so the caller must reap the child with `finish` or `waitpid`. A name
// paired with no value is removed from the environment, which is how a test starts a program
// without HOME.
Child spawn(const std::vector<std::string>& argv, const fs::path& log_base,
            const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {}) {
    // The file names are settled before the fork, so parent and child agree on them.
    Child child{-1, log_base.string() + ".out", log_base.string() + ".err"};
    pid_t pid = ::fork();
    if (pid == 0) {
        // Runs in the child alone, so the environment of the test process stays as it was. Later
        // entries overwrite earlier ones of the same name.
        for (const auto& [name, value] : env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // Opening with "w" empties the file, so when a log base is used again it holds the output
        // of the latest run only.
        std::FILE* out = std::freopen(child.out.c_str(), "w", stdout);
        std::FILE* err = std::freopen(child.err.c_str(), "w", stderr);
        // The child leaves through `_exit`, which skips the exit handlers and buffered output it
        // inherited from the test process. Status 126 stands for output that could not be
        // redirected and 127 for a program that could not be run.
        if (!out || !err) {
            ::_exit(126);
        }
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        // `execv` finds the end of the list by this null pointer. The other pointers refer to
        // strings in `argv`, which outlive the call.
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    child.pid = pid;
    return child;
}

// Waits first and reads the files afterwards, so the output is complete. A child can be waited for
// once only; code that has already reaped it reads the output files itself.
Exit finish(const Child& child) {
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_release_file(child.out),
            testing::read_release_file(child.err)};
}

// Gives each test a folder of its own with a home, signed callers, an installed release and the
// paths of socket and vault. `SetUp` does not start the service, so that tests can first add files
// to the release or make further callers. `service` holds a value exactly while there is a process
// for `stop` to end.
class ServiceComponent : public ::testing::Test {
  protected:
    void SetUp() override {
        // `mkdtemp` writes the chosen name over the six X characters, so it needs a string it can
        // change. The folder it makes is open to its owner only.
        std::string pattern = (fs::temp_directory_path() / "service-component-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        home = root / "home";
        fs::create_directories(home);
        // The order matters: the release needs an identity list, and that list is made from the
        // client program, which `callers` has to create first.
        callers.emplace(root / "callers");
        good = callers->make_client("corvanthel-desktop", true);
        release.emplace(root / "release", testing::service_binary(),
                        callers->identity_list_for(good));
        fs::copy_file(testing::service_binary().string() + ".codesig",
                      release->executable().string() + ".codesig");
        // Only the path is set here; the folder is not created. One test relies on this when it
        // checks the mode the service gives the folder.
        state = home / "Library/Application Support/Corvanthel/AccountServiceState";
        socket = root / "run/service.sock";
        vault = state / "device-account-vault-v3.json";
    }
    void TearDown() override {
        // The service is ended before its folder is removed, so it cannot write files there during
        // the removal.
        stop();
        fs::remove_all(root);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> service_env() const {
        // HOME must stay first: the start-up test changes entry 0 to take it away or make it
        // relative.
        return {{"HOME", home.string()},
                {"CORVANTHEL_KEYCHAIN", "file"},
                {"CORVANTHEL_TRUSTED_CODE_SIGNERS", callers->trust_file().string()}};
    }

    std::vector<std::string> server_args() const {
        // The program comes first and then pairs of flag and value. Tests count on this: entry 2
        // is the socket, entry 4 the vault, and flags stand at odd positions.
        return {release->executable().string(),
                "--socket",
                socket.string(),
                "--vault",
                vault.string(),
                "--signer-identity",
                testing::release_identity,
                "--macos-identities",
                release->file("macos-identities.json").string(),
                "--actor-trust-keys",
                release->file("actor-trust-keys.json").string()};
    }

    // Starts the service and waits until its socket answers, or until it ends.
    void start(const std::vector<std::pair<std::string, std::optional<std::string>>>& extra = {}) {
        // The extra entries go after the usual ones, so on a repeated name the extra value wins.
        auto env = service_env();
        env.insert(env.end(), extra.begin(), extra.end());
        service = spawn(server_args(), root / "service", env);
        // Generous: a loaded machine may take long to start it; this is no timing check.
        for (auto deadline = std::chrono::steady_clock::now() + 120s;
             std::chrono::steady_clock::now() < deadline;) {
            int status = 0;
            // Polls without blocking, to notice a service that has ended and report its error
            // output at once instead of waiting for the deadline.
            if (::waitpid(service->pid, &status, WNOHANG) == service->pid) {
                std::string err = testing::read_release_file(service->err);
                // The process has just been reaped, so it is forgotten here; otherwise `stop`
                // would signal a pid that no longer belongs to it.
                service.reset();
                // A fatal failure leaves only this function. Tests wrap the call in
                // ASSERT_NO_FATAL_FAILURE so that they stop as well.
                FAIL() << "service ended at start-up: " << err;
            }
            // The socket file appears before the service listens on it, and is
            // narrowed to its owner only after: until then it is not serving, and
            // a test that opens it to others would race that narrowing.
            const auto made = fs::symlink_status(socket);
            // Asks for exactly mode 0600. A socket that still has wider permissions counts as not
            // ready, and the loop goes round again.
            if (fs::is_socket(made) && (made.permissions() & fs::perms::all) ==
                                           (fs::perms::owner_read | fs::perms::owner_write)) {
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "service socket never appeared";
    }

    // Does nothing if no service is running, so a test may call it early and `TearDown` may call
    // it again. It waits for the process to end, after which the locks it held are released.
    void stop() {
        if (!service) {
            return;
        }
        ::kill(service->pid, SIGTERM);
        ::waitpid(service->pid, nullptr, 0);
        service.reset();
    }

    // `app` as the desktop application of a custody installation beside the
    // release, and the service started with every prompt answered by `approver`.
    VerifiedCaller start_with_presence_custody(const fs::path& app,
                                               const testing::PresenceApprover& approver,
                                               const fs::path& helper = {}) {
        // The identity list made in `SetUp` covers `good`, so it is replaced by one for `app`
        // before the service starts. The record is written after it, and after any trust files the
        // test has put there before calling this function.
        release->put("macos-identities.json", callers->identity_list_for(app));
        release->write_record();
        const auto custody =
            testing::install_presence_custody(home, app, testing::release_identity, helper);
        // A failed start does not end this function, which still returns a caller. That is why the
        // tests check HasFatalFailure right after the call.
        start({{"CORVANTHEL_PRESENCE_APPROVER", approver.program().string()}});
        return testing::installed_desktop_caller(custody, testing::release_identity);
    }

    // Runs the client program once per request, so the service meets a new process and a new
    // connection each time. If the client fails, the test is marked as failed, but it goes on with
    // whatever was printed.
    std::string ask(const fs::path& client, const std::string& request) {
        std::string answer;
        EXPECT_EQ(testing::run({client, socket, "send", request}, &answer), 0);
        return answer;
    }

    fs::path root, home, state, socket, vault, good;
    // Optional because they depend on the temporary folder, which is not known until `SetUp` runs.
    std::optional<testing::SignedCallers> callers;
    std::optional<testing::InstalledRelease> release;
    std::optional<Child> service;
};

TEST_F(ServiceComponent, SignedListedCallerIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(ask(good, negotiate_request), descriptor_answer());
    EXPECT_EQ(ask(good, list_accounts_request), no_accounts_answer());
    // A known caller with unreadable input gets an answer of its own, not the one for an
    // unauthorized caller, so the two causes stay apart.
    EXPECT_EQ(ask(good, "not json"), R"({"error":"invalid_request"})");

    // The service made all three itself: the socket must be readable and writable by its owner
    // alone, and the two folders closed to everyone else. The mask leaves out the bits for the
    // file type.
    struct stat info{};
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(socket.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(state.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ServiceComponent, ImpostorsAreRefused) {
    // The identity list in force was made for `good` alone, and these three are created after it.
    // They differ from one another in the signing arguments or in the extra bytes given.
    const fs::path unsigned_client = callers->make_client("unsigned", false);
    const fs::path unlisted_key = callers->make_client("unlisted-key", true, false);
    const fs::path other_bytes =
        callers->make_client("other-bytes", true, true, testing::caller_application_id, "tail");
    ASSERT_NO_FATAL_FAILURE(start());
    // All three get the same answer, so a refused caller does not learn which check it failed.
    for (const fs::path& client : {unsigned_client, unlisted_key, other_bytes}) {
        EXPECT_EQ(ask(client, negotiate_request), unauthorized_answer) << client.filename();
    }
    // Refusals are not logged (the signature tool's own complaints may be there).
    EXPECT_EQ(testing::read_release_file(service->err).find("account-service"), std::string::npos);
}

// The service remembers a caller it verified, but a rewrite of that executable
// is refused on the very next request, even one that keeps its size and puts
// its modification time back.
TEST_F(ServiceComponent, RewrittenCallerIsRefusedOnTheNextRequest) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(ask(good, negotiate_request), descriptor_answer());
    // Asked twice so that the rewrite below meets a service that has already accepted this program
    // and answered it again.
    EXPECT_EQ(ask(good, negotiate_request), descriptor_answer());
    struct stat before{};
    ASSERT_EQ(::stat(good.c_str(), &before), 0);
    {
        // The last byte lies in the section headers, which the loader never reads.
        UniqueFd file(::open(good.c_str(), O_RDWR | O_CLOEXEC));
        // Reads the last byte and writes it back with one bit flipped, which is certain to change
        // it: 0 becomes 1 and 1 becomes 0. The size stays the same.
        char last = 0;
        ASSERT_EQ(::pread(file.get(), &last, 1, before.st_size - 1), 1);
        last = static_cast<char>(last ^ 1);
        ASSERT_EQ(::pwrite(file.get(), &last, 1, before.st_size - 1), 1);
    }
    // The file was closed at the end of the block, which matters because Linux will not execute a
    // file that is still open for writing. The times are put back after the last write, as a later
    // write would move them again.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, good.c_str(), times, 0), 0);
    EXPECT_EQ(ask(good, negotiate_request), unauthorized_answer);
}

TEST_F(ServiceComponent, CallerRunningAsAnotherUserIsRefused) {
    // Changing to another user id needs root, so the test is skipped for an ordinary user.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a caller as another user";
    }
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_NO_FATAL_FAILURE(start());
    // Let the other user reach the socket and run the client; only the verifier stands in its way.
    for (fs::path p = socket.parent_path(); p != fs::temp_directory_path(); p = p.parent_path()) {
        // The folder from `mkdtemp` is open to its owner only, so each folder from the socket up
        // to the temporary directory is opened. One closed folder on the way would make the
        // connection fail before the service saw it.
        fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    }
    // Connecting to a socket file needs write permission on it. This is done after `start` has
    // returned, since `start` waits for the narrow mode.
    fs::permissions(socket, fs::perms::all);
    fs::permissions(good.parent_path(), fs::perms::others_exec | fs::perms::others_read,
                    fs::perm_options::add);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // `spawn` cannot change the user, so the test forks by itself and collects the output through
    // a pipe.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        // The group is changed first: once the process has given up root it may no longer change
        // its group.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
            ::_exit(3);
        }
        ::execl(good.c_str(), good.c_str(), socket.c_str(), "send", negotiate_request, nullptr);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent's write end was closed just before; with it open, this read would never reach the
    // end.
    std::string answer = read_all(pipe_fds[0]);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The client must have run and ended normally, so the answer below is the service's and not
    // the result of a failed start.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(answer, unauthorized_answer);
}

// A library loaded into the signed caller runs its code under the caller's
// signature; one from outside the system's own folders gets the caller refused.
// The trust file and the caller's signature record, once settled, are not read
// again while unchanged; a change to either after served requests is still
// seen on the next one, and putting it back admits the caller again.
TEST_F(ServiceComponent, ChangedTrustFileOrRecordIsSeenOnTheNextRequest) {
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path trust = callers->trust_file();
    const fs::path record = good.string() + ".codesig";
    const std::string trusted = testing::read_release_file(trust);
    const std::string signed_record = testing::read_release_file(record);
    std::string edited_record = signed_record;
    const auto identifier = edited_record.find(R"("identifier":")");
    ASSERT_NE(identifier, std::string::npos);
    // The searched text is 14 characters long, so this is the first character of the identifier's
    // value. Flipping its lowest bit turns "c" into "b", for example, and keeps the length, which
    // the rewrite in place depends on.
    edited_record[identifier + 14] ^= 1;
    // Older than any write still to come in the clock tick of the last one.
    std::this_thread::sleep_for(2100ms);
    EXPECT_EQ(ask(good, negotiate_request), descriptor_answer());
    // The second request comes after trust file and record have been read and found good, so the
    // changes below meet a service that already knows both.
    EXPECT_EQ(ask(good, negotiate_request), descriptor_answer());

    // Writes a second file and renames it over the first, so a reader sees either the old text or
    // the new one whole. The name then refers to a different file.
    auto replace = [](const fs::path& file, const std::string& text) {
        std::ofstream(file.string() + ".new", std::ios::binary) << text;
        fs::rename(file.string() + ".new", file);
    };
    // The opposite of `replace`: the same file is emptied and written again, and then its times
    // are put back. With text of equal length, neither size nor modification time shows the
    // change.
    auto rewrite_in_place = [](const fs::path& file, const std::string& text) {
        struct stat before{};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        std::ofstream(file, std::ios::binary) << text;
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    struct Change {
        const char* name;
        std::function<void()> make, undo;
    };
    const Change changes[] = {
        {"trust file replaced by one without the signer",
         [&] {
             replace(trust, R"({"contract":"corvanthel.desktop.trusted-code-signers.v1",)"
                            R"("publicKeys":[]})");
         },
         [&] { replace(trust, trusted); }},
        {"record rewritten in place, same size and times",
         [&] { rewrite_in_place(record, edited_record); },
         [&] { rewrite_in_place(record, signed_record); }},
    };
    // Each change is undone before the next, so a case starts from a state in which the caller is
    // accepted. The answer after the undo also shows that a refusal is not remembered once the
    // files are right again.
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        change.make();
        EXPECT_EQ(ask(good, negotiate_request), unauthorized_answer);
        change.undo();
        EXPECT_EQ(ask(good, negotiate_request), descriptor_answer());
    }
}

TEST_F(ServiceComponent, CallerRunningCodeFromTheUsersFoldersIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path built = testing::build_dir() / "test-support/libinjected_library_fixture.so";
    // Looked up once for all cases, but needed only when running as root.
    passwd* nobody = ::getpwnam("nobody");
    struct Case {
        const char* name;
        const char* variable;
        fs::path folder;
        bool open_folder;
    };
    // Two cases load a library from a folder of the user, by full path and through the search
    // path. The third opens the folder to everyone, which is a reason for refusal by itself and
    // needs no change of owner.
    const Case cases[] = {
        {"preloaded from the user's folder", "LD_PRELOAD", root / "injected", false},
        {"found on the user's library path", "LD_LIBRARY_PATH", root / "libraries", false},
        {"preloaded from a folder anyone may write", "LD_PRELOAD", root / "open", true},
    };
    for (const Case& c : cases) {
        fs::create_directories(c.folder);
        const fs::path library = c.folder / "libinjected_library_fixture.so";
        fs::copy_file(built, library);
        if (c.open_folder) {
            // Mode 0777, so anyone could put another library in its place, whoever owns this one.
            fs::permissions(c.folder, fs::perms::all);
        } else if (::geteuid() == 0) {
            // As root every file is the user's to write: a library of another
            // owner stands for one in the user's own folders.
            ASSERT_NE(nobody, nullptr);
            ASSERT_EQ(::chown(library.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        // The caller must really load it: through the library path only a
        // name it needs is looked up, so that one preloads it by name.
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        // With LD_PRELOAD the full path is given. With LD_LIBRARY_PATH the name is given without a
        // folder, so the loader has to find it through that path.
        if (std::string_view(c.variable) == "LD_PRELOAD") {
            env = {{"LD_PRELOAD", library.string()}};
        } else {
            env = {{"LD_LIBRARY_PATH", c.folder.string()},
                   {"LD_PRELOAD", "libinjected_library_fixture.so"}};
        }
        // Uses `spawn` and not `ask`, because the library variables must be set for the caller and
        // for nothing else.
        Exit asked = finish(spawn({good.string(), socket.string(), "send", list_accounts_request},
                                  root / "injected-caller", env));
        EXPECT_EQ(asked.status, 0) << c.name << ": " << asked.err;
        // This also proves that the library was loaded: the loader only warns about one it cannot
        // find, and the client would then have received the list of accounts.
        EXPECT_EQ(asked.out, unauthorized_answer) << c.name;
    }
    // A system library preloaded is the system's code, and the caller alone is answered.
    const fs::path system_library = "/usr/lib/x86_64-linux-gnu/libz.so.1";
    // The path fits one Linux layout only, so this part is left out where the file does not exist.
    if (fs::exists(system_library)) {
        Exit asked =
            finish(spawn({good.string(), socket.string(), "send", list_accounts_request},
                         root / "system-caller", {{"LD_PRELOAD", system_library.string()}}));
        EXPECT_EQ(asked.out, no_accounts_answer()) << asked.err;
    }
    // The same program without an added library is still served, so the refusals did not stick to
    // it.
    EXPECT_EQ(ask(good, list_accounts_request), no_accounts_answer());
}

TEST_F(ServiceComponent, SilentClientDoesNotStopTheNextOne) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Lives until the end of the test, so its connection is still open while the next caller is
    // answered.
    testing::StalledCaller staller(good, socket, 600);
    EXPECT_TRUE(staller.connected());
    // The silent caller's connection waits beside the next caller's, which is served.
    EXPECT_EQ(ask(good, negotiate_request), descriptor_answer());
}

// Sockets the process holds: its listener and the connections it keeps open.
int open_sockets(pid_t pid) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path(), link_ec).string().starts_with("socket:")) {
            ++count;
        }
    }
    return count;
}

// A signed caller that leaks idle connections: the service waits on them all
// at once, each for its own time limit, and answers another caller meanwhile.
// Served one at a time, the idle ones alone would hold it 50 time limits of 5 s.
TEST_F(ServiceComponent, IdleConnectionsDoNotKeepAnotherCallerWaiting) {
    constexpr int idle_rounds = 50;
    ASSERT_NO_FATAL_FAILURE(start());
    // Taken before any idle caller connects, so the listener and whatever else is open can be
    // subtracted later.
    const int sockets_before = open_sockets(service->pid);
    std::vector<std::unique_ptr<testing::StalledCaller>> idle;
    for (int i = 0; i < idle_rounds; ++i) {
        idle.push_back(std::make_unique<testing::StalledCaller>(good, socket, 600));
        // Connected is all that is required here. The service may take up the waiting connections
        // later, which is why the number held is measured below.
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    // Started without waiting, because the sockets have to be counted while this caller is still
    // being served.
    Child other =
        spawn({good.string(), socket.string(), "send", negotiate_request}, root / "other");
    // How many connections the service held at once while the other caller waited:
    // verification is slow under the sanitizers, so no figure of time is asserted.
    int most_held = 0;
    // This loop also reaps the process when it ends, so its output is read straight from the file
    // and `finish` is not called.
    while (::waitpid(other.pid, nullptr, WNOHANG) == 0) {
        // Keeps the highest count seen. A single low sample says little, since connections come
        // and go between two looks.
        most_held = std::max(most_held, open_sockets(service->pid) - sockets_before);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(testing::read_release_file(other.out), descriptor_answer());
    // A service that took one connection at a time would never hold more than one above the
    // starting count, so two are enough to show that they overlap.
    EXPECT_GE(most_held, 2);
}

TEST_F(ServiceComponent, EveryStartUpModeExitsWithItsLine) {
    const std::string failed = "corvanthel desktop account service failed: ";
    const std::string exe = release->executable().string();
    // Made in advance so that the folder is there whichever step a start-up mode fails at.
    fs::create_directories(state);
    std::ofstream(root / "plain-file") << "x";

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        int status;
        std::string out, err;
    };
    // Gives the usual arguments with some values replaced. Flags are at positions 1, 3, 5 and so
    // on, so a change to "--socket" rewrites position 2. A name that is not found changes nothing.
    auto server = [&](std::vector<std::pair<std::string, std::string>> changes) {
        std::vector<std::string> args = server_args();
        for (const auto& [name, value] : changes) {
            for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
                if (args[i] == name) {
                    args[i + 1] = value;
                }
            }
        }
        return args;
    };
    auto env = service_env();
    auto without_home = env;
    // Entry 0 is HOME; without a value, `spawn` removes it from the child's environment.
    without_home[0].second = std::nullopt;
    auto relative_home = env;
    relative_home[0].second = "home";

    // Each mode must give its exact status, output and error line. A failure exits with 1 and
    // prints nothing on standard output, and the one success prints nothing on the error output.
    const std::vector<Case> cases = {
        {"no arguments", {exe}, env, 1, "", failed + "--socket is required\n"},
        {"continuity usage",
         {exe, "--merge-installation-continuity", "a"},
         env,
         1,
         "",
         "installation continuity preflight failed: --merge-installation-continuity requires "
         "previous-policy prepared-plan replacement-policy\n"},
        {"authority binding usage",
         {exe, "--validate-authority-binding"},
         env,
         1,
         "",
         "authority binding validation failed: expected binding, Actor and Vidudovu public paths, "
         "each followed by its SHA-256 pin\n"},
        {"actor trust valid",
         {exe, "--validate-actor-trust", release->file("actor-trust-keys.json"),
          corvanthel::sha256_hex(release->actor_trust)},
         env,
         0,
         "actor-trust:valid\n",
         ""},
        {"bundle copy outside its release", server({}), env, 1, "",
         failed + "service trust path does not belong to this installed release\n"},
        {"other signer identity", server({{"--signer-identity", "someone-else"}}), env, 1, "",
         failed + "service installation identity, release or schema is invalid\n"},
        {"socket path is a file", server({{"--socket", (root / "plain-file").string()}}), env, 1,
         "", failed + "account-service socket path exists and is not a socket\n"},
        {"no HOME", server({}), without_home, 1, "", failed + "absolute HOME is required\n"},
        {"relative HOME", server({}), relative_home, 1, "", failed + "absolute HOME is required\n"},
    };
    // Taken by value because one case needs its program path changed, and the table is constant.
    for (auto c : cases) {
        if (c.name == "bundle copy outside its release") {
            // The program path is no flag, so `server` cannot replace it. The executable is run
            // from where it was built, while its trust files remain in the release.
            c.args[0] = testing::service_binary().string();
        }
        // All cases share one log name, which works because they run one after another and each
        // start empties the files.
        Exit ran = finish(spawn(c.args, root / "mode", c.env));
        EXPECT_EQ(ran.status, c.status) << c.name;
        EXPECT_EQ(ran.out, c.out) << c.name;
        EXPECT_EQ(ran.err, c.err) << c.name;
    }
}

TEST_F(ServiceComponent, SecondInstanceIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string failed = "corvanthel desktop account service failed: ";
    // Same vault: its lock is held.
    std::vector<std::string> args = server_args();
    // Only the socket path is new, so the vault lock is the one thing the two instances can
    // collide on.
    args[2] = (socket.parent_path() / "other.sock").string();
    Exit same_vault = finish(spawn(args, root / "second", service_env()));
    EXPECT_EQ(same_vault.status, 1);
    EXPECT_EQ(same_vault.err,
              failed + "another account-service or maintenance process holds the vault lock\n");
    // Same socket, other vault: the live socket answers.
    args = server_args();
    // Now the vault is different and the socket is shared. The arguments were built anew above, so
    // the earlier change is gone.
    args[4] = (state / "other-vault.json").string();
    Exit same_socket = finish(spawn(args, root / "third", service_env()));
    EXPECT_EQ(same_socket.status, 1);
    EXPECT_EQ(same_socket.err, failed + "another account-service instance is already running\n");
    // The first instance still serves.
    EXPECT_EQ(ask(good, negotiate_request), descriptor_answer());
}

// Load: several caller processes at once, a bounded number of requests each.
TEST_F(ServiceComponent, SeveralCallersAtOnceAreAllAnswered) {
    constexpr int caller_count = 4;
    constexpr int requests_each = 8;
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<Child> running;
    for (int i = 0; i < caller_count; ++i) {
        // Even callers negotiate and odd ones list accounts, so two kinds of request are mixed and
        // an answer sent to the wrong caller would show.
        const char* request = i % 2 == 0 ? negotiate_request : list_accounts_request;
        running.push_back(spawn(
            {good.string(), socket.string(), "repeat", std::to_string(requests_each), request},
            root / ("caller-" + std::to_string(i))));
    }
    for (int i = 0; i < caller_count; ++i) {
        // Waiting in order is fine, because the other callers go on running and write to files of
        // their own.
        Exit ran = finish(running[static_cast<std::size_t>(i)]);
        EXPECT_EQ(ran.status, 0) << i;
        // The client prints one line for each request, so eight answers in a row must match, with
        // none missing, doubled or mixed up.
        std::string expected;
        for (int r = 0; r < requests_each; ++r) {
            expected += (i % 2 == 0 ? descriptor_answer() : no_accounts_answer()) + "\n";
        }
        EXPECT_EQ(ran.out, expected) << i;
    }
    EXPECT_EQ(testing::read_release_file(service->err).find("account-service"), std::string::npos);

    // Afterwards the vault lock is free again and a new instance serves the same vault.
    stop();
    {
        // Held only inside this block. If it were kept, the new service would find the vault
        // locked and refuse to start.
        auto lock = VaultProcessLock::acquire(vault);
        ASSERT_TRUE(lock);
    }
    // `start` takes any socket file with mode 0600 as a sign that the service is ready. A file
    // left by the first instance would end the wait too soon; if there is none, this does nothing.
    fs::remove(socket);
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(ask(good, list_accounts_request), no_accounts_answer());
}

// The desktop application of a custody installation enrolls the service's
// presence key and gets a presence assertion, over the socket, with the real
// signing helper and every prompt approved.
TEST_F(ServiceComponent, PresenceKeyIsEnrolledAndAssertsPresence) {
    const fs::path app = callers->make_client("corvanthel-desktop-corvanthel", true);
    // A constant seed makes the same signing key on each run. Its public half goes into the
    // release before the service starts, so the receipt signed further down can be verified.
    auto vidudovu = *crypto::ed25519_keypair_from_seed(std::vector<std::uint8_t>(32, 21));
    release->put("lantrove-presence-trust-keys.json",
                 json::Value{{"vid-lantrove-host-enrollment-receipt",
                              encoding::base64_encode(vidudovu.public_key())}}
                     .dump());
    const testing::PresenceApprover approver(root);
    const VerifiedCaller caller = start_with_presence_custody(app, approver);
    ASSERT_FALSE(HasFatalFailure());

    // Sends a request, checks the name of the result and returns its payload. If the answer cannot
    // be parsed it returns an empty value, so the comparisons that follow fail.
    auto payload_of = [&](const std::string& request, const std::string& result) {
        auto answer = json::parse_ordered(ask(app, request));
        EXPECT_TRUE(answer && (*answer)["result"] == result) << request;
        return answer ? (*answer)["payload"] : json::OrderedValue();
    };
    // Wraps a request in the envelope that the operations below share: the operation's name, and
    // the request inside the payload.
    auto operation = [](const char* name, const json::OrderedValue& request) {
        json::OrderedValue o = json::OrderedValue::object();
        o["operation"] = name;
        o["payload"] = json::OrderedValue{{"request", request}};
        return o.dump();
    };

    // Before initialization there is no key to describe, and asking does not create one.
    EXPECT_EQ(ask(app, R"({"operation":"describe_lantrove_host_presence_enrollment"})"),
              R"({"error":"credential_unavailable"})");
    // Kept as text, because the same key must turn up again in the preparation, in the receipt's
    // digest and in the proof.
    const std::string key =
        payload_of(R"({"operation":"initialize_lantrove_host_presence_enrollment"})",
                   "lantrove_host_presence_enrollment_descriptor")["enrollment"]["publicKey"];
    const auto now =
        std::chrono::time_point_cast<rfc3339::Nanoseconds>(std::chrono::system_clock::now());
    // These members go unchanged into the prepare, commit and presence requests, and most of them
    // into the signed receipt. Keeping them in one place makes sure that all of these speak of the
    // same account.
    json::OrderedValue account = json::OrderedValue::object();
    account["actorRealm"] = "realm-1";
    account["principalId"] = "principal-1";
    account["actorRegistrationId"] = "registration-1";
    account["platform"] = caller.platform;
    account["applicationId"] = caller.application_id;
    account["appInstanceId"] = caller.app_instance_id;
    account["installationPublicKey"] = testing::p256_key_text(3);

    json::OrderedValue prepare = json::OrderedValue::object();
    prepare["contract"] =
        "corvanthel.desktop.lantrove-host-presence-enrollment-preparation-request.v1";
    prepare["challengeId"] = "phpct1.challenge-1";
    prepare["challengeRef"] = "phpc_challenge_1";
    // The 32 bytes become 43 characters in this unpadded form, where the padded one would have 44.
    prepare["challenge"] =
        encoding::base64_encode(std::vector<std::uint8_t>(32, 7), encoding::Base64Alphabet::UrlSafe,
                                encoding::Padding::Unpadded);
    // Rounded down to whole seconds, so the challenge has between 89 and 90 seconds left at this
    // point. A time of 10:00:00.7, for example, gives 10:01:30.
    prepare["expiresAt"] = rfc3339::format_utc(
        std::chrono::floor<std::chrono::seconds>(now + std::chrono::seconds(90)), 0);
    prepare.update(account);
    auto prepared = payload_of(operation("prepare_lantrove_host_presence_enrollment", prepare),
                               "lantrove_host_presence_enrollment_preparation");
    EXPECT_EQ(prepared["enrollment"]["publicKey"], key);

    // Members must be added in this order: the loop below signs their values in the order in which
    // they were inserted.
    json::OrderedValue receipt = json::OrderedValue::object();
    receipt["contractFamily"] = "vidudovu-lantrove-host-presence-key-enrollment-receipt";
    receipt["contractVersion"] = "1";
    receipt["enrollmentRef"] = "phpe_" + std::string(48, 'e');
    receipt["provider"] = "desktop_local_account_service";
    receipt["assuranceClass"] = "desktop_account_service_local_user_presence";
    // The digest covers the key's text form, prefix included, and not the raw point.
    receipt["publicKeyDigest"] = "sha256:" + encoding::hex_encode_lower(crypto::sha256(key));
    receipt["verifiedAt"] = rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(now), 0);
    receipt["state"] = "enrolled";
    receipt["idempotent"] = false;
    receipt["sessionRefreshRequired"] = true;
    // The signed text starts with a line naming its kind, followed by one value per line, each
    // ended by a line break.
    std::string signed_text =
        "corvanthel.vidudovu.lantrove-host-presence-key-enrollment-receipt.v1\n";
    // Named one by one because the order counts, and because the realm in `account` is not part of
    // the signed text.
    for (const char* member : {"principalId", "actorRegistrationId", "platform", "applicationId",
                               "appInstanceId", "installationPublicKey"}) {
        signed_text += account[member].get<std::string>() + "\n";
    }
    for (const auto& [member, value] : receipt.items()) {
        // Strings are added without quotes and booleans as "true" or "false", so `idempotent`
        // contributes the line "false".
        signed_text += (value.is_boolean() ? value.dump() : value.get<std::string>()) + "\n";
    }
    // The key id and the signature are added only after the loop, so they are not part of the text
    // that was signed.
    receipt["authorityKeyId"] = "vid-lantrove-host-enrollment-receipt";
    receipt["authoritySignature"] =
        encoding::base64_encode(crypto::ed25519_sign(vidudovu, crypto::bytes_of(signed_text)));
    json::OrderedValue commit = json::OrderedValue::object();
    commit["contract"] = "corvanthel.desktop.lantrove-host-presence-enrollment-commit-request.v1";
    commit.update(account);
    commit["receipt"] = receipt;
    EXPECT_EQ(ask(app, operation("commit_lantrove_host_presence_enrollment", commit)),
              R"({"result":"updated"})");

    json::OrderedValue presence = json::OrderedValue::object();
    presence["contract"] = "corvanthel.desktop.first-native-lantrove-host-presence-request.v1";
    presence["activationIntent"] = "activate_exact_principal_first_native_host";
    presence.update(account);
    // Seed 4 gives the host a key that differs from the installation key, which was made from seed
    // 3.
    presence["hostKey"] = json::OrderedValue{{"algorithm", "P-256"},
                                             {"custodyClass", "lantrove_vault"},
                                             {"publicKey", testing::p256_key_text(4)},
                                             {"userPresenceRequired", true}};
    auto outcome = payload_of(operation("first_native_lantrove_host_presence", presence),
                              "first_native_lantrove_host_presence");
    EXPECT_EQ(outcome["code"], "first_native_lantrove_host_presence_asserted");
    // The proof must carry the key created at the start, which shows that enrollment did not
    // replace it.
    EXPECT_EQ(outcome["assertion"]["proof"]["publicKey"], key);
    // Initialize, prepare and the assertion each asked once.
    EXPECT_EQ(approver.prompts().size(), 3u);
}

// The application's records and checks against the real service: it describes
// its presence key and prepares an enrollment for a fake vidudovu challenge, the
// application builds the completion, and vidudovu's check verifies both
// signatures. A preparation one policy-evidence character off is refused.
TEST_F(ServiceComponent, PresenceEnrollmentCompletionIsAcceptedByVidudovu) {
    const fs::path app = callers->make_client("corvanthel-desktop-corvanthel", true);
    const testing::PresenceApprover approver(root);
    const VerifiedCaller caller = start_with_presence_custody(app, approver);
    ASSERT_FALSE(HasFatalFailure());

    // The parsed value goes on to the record reader, which works without any member order.
    auto payload_of = [&](const std::string& request, const std::string& result) {
        auto answer = json::parse(ask(app, request));
        EXPECT_TRUE(answer && (*answer)["result"] == result) << request;
        return answer ? (*answer)["payload"] : json::Value();
    };
    auto descriptor = read_presence_record<corvanthel::LantroveHostPresenceEnrollmentDescriptor>(
        payload_of(R"({"operation":"initialize_lantrove_host_presence_enrollment"})",
                   "lantrove_host_presence_enrollment_descriptor"));
    ASSERT_TRUE(descriptor) << descriptor.error().message;

    // Filled from the installed caller, so the session names the same platform, application and
    // instance that the service will find for the running process.
    DesktopLinkedSession session;
    session.platform = caller.platform;
    session.application_id = caller.application_id;
    session.app_instance_id = caller.app_instance_id;
    // Held in memory, so the installation key is new for this test and nothing remains afterwards.
    auto installation = DesktopLantroveGatewayEnrollment::load_or_create_in(
        CredentialStore::in_memory(), session.application_id, session.app_instance_id);
    ASSERT_TRUE(installation);
    // The descriptor is checked against both the session and the installation's public key before
    // anything is requested with it.
    ASSERT_TRUE(
        presence_enrollment::validate_descriptor(*descriptor, session, installation->public_key()));

    corvanthel::testing::VidudovuPresenceEnrollment vidudovu;
    auto challenge = presence_enrollment::read_challenge(vidudovu.issue_challenge());
    ASSERT_TRUE(challenge);
    ASSERT_TRUE(presence_enrollment::validate_challenge(*challenge));
    // Filled by position. The four challenge values are passed on exactly as received, and the
    // last value is the installation key that the completion is checked against later.
    LantroveHostPresenceEnrollmentPreparationRequest request{
        std::string(presence_enrollment_preparation_request_contract),
        challenge->challenge_id,
        challenge->challenge_ref,
        challenge->challenge,
        challenge->expires_at,
        "realm-1",
        "principal-1",
        "registration-1",
        session.platform,
        session.application_id,
        session.app_instance_id,
        installation->public_key()};
    json::OrderedValue prepare = json::OrderedValue::object();
    prepare["operation"] = "prepare_lantrove_host_presence_enrollment";
    prepare["payload"] = json::OrderedValue{{"request", encode_json(request)}};
    auto preparation = read_presence_record<corvanthel::LantroveHostPresenceEnrollmentPreparation>(
        payload_of(prepare.dump(), "lantrove_host_presence_enrollment_preparation"));
    ASSERT_TRUE(preparation) << preparation.error().message;

    // Takes all the parts together, since it has to find them in agreement before it produces a
    // completion.
    auto completion = presence_enrollment::completion(*installation, session, *descriptor,
                                                      *challenge, *preparation);
    ASSERT_TRUE(completion) << completion.error().to_string();
    EXPECT_EQ(vidudovu.check_completion(presence_enrollment::write_completion(*completion),
                                        session.app_instance_id, installation->public_key()),
              "");

    auto off_by_one = *preparation;
    // Changes one bit in the last character and leaves the length alone, so only a comparison of
    // the whole value can notice it.
    off_by_one.policy_evidence.challenge_sha256.back() ^= 1;
    auto refused = presence_enrollment::completion(*installation, session, *descriptor, *challenge,
                                                   off_by_one);
    ASSERT_FALSE(refused);
    // The application reports one general message with a code and does not say which part of the
    // evidence differed.
    EXPECT_EQ(refused.error().to_string(), "first native Lantrove host user presence is "
                                           "unavailable: lantrove_presence_enrollment_rejected");
    // Initialize and prepare each asked once; the application asked nothing.
    EXPECT_EQ(approver.prompts().size(), 2u);
}

// The application's client speaking through a signed caller program: each
// request is one run of it, as the service must see a signed process.
class SignedCallerTransport final : public AccountServiceTransport {
  public:
    SignedCallerTransport(fs::path client, fs::path socket,
                          std::function<void(std::string_view)> seen)
        : client_(std::move(client)), socket_(std::move(socket)), seen_(std::move(seen)) {}
    // Reports the operation's name first and only then runs the program. A callback can therefore
    // change something before the request reaches the service, and the enrollment test below makes
    // use of that.
    std::expected<json::Value, std::string> exchange(json::Value request) override {
        const std::string operation = request.value("operation", std::string());
        seen_(operation);
        std::string answer;
        if (testing::run({client_, socket_, "send", request.dump()}, &answer) != 0) {
            // Means that the program itself failed. An error answer from the service is still an
            // answer and goes to the reader below.
            return std::unexpected("the caller program failed");
        }
        return read_account_service_answer(answer);
    }

  private:
    fs::path client_, socket_;
    std::function<void(std::string_view)> seen_;
};

// The whole enrollment from the application's side: the real service holds
// the presence key behind the real helper and the approver, the local auth
// host issues the challenge and checks the completion. A second run finds the
// key enrolled and commits the receipt without a new preparation. A run whose
// stored session changes while the prompt is open is stopped before vidudovu
// hears of it.
// Once on software keys and once on a simulated TPM of the test.
class ServiceComponentOnKeys
    : public ServiceComponent,
      public ::testing::WithParamInterface<corvanthel::testing::KeyOrigin> {
  protected:
    void SetUp() override {
        // Comes before anything else is set up, because it decides whether this kind of key can be
        // used on the machine and prepares the environment that child processes inherit.
        origin_.enter(GetParam(), tpm_dir_.path() / "tpm", env_);
        if (!origin_.skipped().empty()) {
            // Returns before the base class has made its folder, callers and release, so
            // `TearDown` has to make the same check.
            GTEST_SKIP() << origin_.skipped();
        }
        ServiceComponent::SetUp();
    }
    void TearDown() override {
        if (origin_.skipped().empty()) {
            ServiceComponent::TearDown();
        }
    }

    // Members are destroyed in reverse order, so the folder goes last, after the environment guard
    // and the key choice that uses a path inside it.
    corvanthel::testing::TempDir tpm_dir_;
    corvanthel::testing::EnvGuard env_;
    corvanthel::testing::KeyOriginChoice origin_;
};

TEST_P(ServiceComponentOnKeys, PresenceEnrollmentRunsEndToEnd) {
    const fs::path app = callers->make_client("corvanthel-desktop-corvanthel", true);
    corvanthel::testing::LocalRemoteServices services;
    corvanthel::testing::VidudovuPresenceRoutes routes(services);
    // The key that signs the routes' receipts must be in the release before the service starts, or
    // the commits further down could not be verified.
    release->put(
        "lantrove-presence-trust-keys.json",
        json::Value{{std::string(corvanthel::testing::receipt_key_id), routes.receipt_public_key()}}
            .dump());
    const testing::PresenceApprover approver(root);
    const VerifiedCaller caller = start_with_presence_custody(
        app, approver, corvanthel::testing::built_helper_for(GetParam()));
    ASSERT_FALSE(HasFatalFailure());

    // Uses the instance id and signer of the installed caller, so the linked session belongs to
    // the same application that talks to the service.
    corvanthel::testing::LinkedAppInstance instance(services, caller.app_instance_id,
                                                    caller.signer_identity);
    const std::string account = linked_session_account(caller.app_instance_id);
    // The session is read out of the stored credential, so the test works with the same data as
    // the enrollment code.
    const auto session = DesktopInstalledSessionCredential::decode(
                             instance.store().get(caller.application_id, account)->view())
                             ->session();
    ASSERT_EQ(session.platform, caller.platform);
    // Tells the local routes which account and installation key to expect in a completion.
    routes.set_account({session.principal_id, session.actor_registration_id, session.platform,
                        session.application_id, session.app_instance_id,
                        instance.enrollment().public_key()});
    std::vector<std::string> operations;
    // Empty at first, and tested before each call. The transport refers to it by reference, so it
    // can be set and cleared between runs.
    std::function<void()> on_prepare;
    DeviceAccountClient client(
        std::make_shared<SignedCallerTransport>(app, socket, [&](std::string_view operation) {
            operations.emplace_back(operation);
            if (operation == "prepare_lantrove_host_presence_enrollment" && on_prepare) {
                on_prepare();
            }
        }));
    // Each run starts over from the store. Nothing is handed from one run to the next except what
    // the store, the service and the remote side have kept.
    auto run = [&] {
        return presence_enrollment::enroll_from_store(
            instance.store(), {.base = services.auth_url(), .trust = services.trust()}, "realm-1",
            session, client);
    };
    auto prepares = [&] {
        return std::ranges::count(operations, "prepare_lantrove_host_presence_enrollment");
    };

    // Same meaning, other bytes while the prompt is open: the currency check
    // compares the stored text itself, and vidudovu never sees a completion.
    const std::string stored(instance.store().get(caller.application_id, account)->view());
    // Parsing and writing again gives the same content in the value form, with members sorted and
    // no extra spacing. The session would compare equal, but the stored text does not.
    on_prepare = [&] {
        (void)instance.store().set_validated(caller.application_id, account,
                                             crypto::SecureBuffer(json::parse(stored)->dump()));
    };
    auto moved = run();
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().to_string(), "first native Lantrove host user presence is "
                                         "unavailable: lantrove_presence_enrollment_rejected");
    // The run stopped on this side, so the count of completions shows that nothing was sent.
    EXPECT_EQ(routes.completions(), 0u);
    // Without this the second run would touch the stored text again in the middle of its
    // preparation.
    on_prepare = nullptr;

    auto enrolled = run();
    ASSERT_TRUE(enrolled) << enrolled.error().to_string() << " " << routes.last_refusal();
    EXPECT_EQ(routes.completions(), 1u);
    // One preparation comes from the run that was stopped and one from this run. The three prompts
    // in all are these two and a single one for creating the key, which the stopped run left in
    // place.
    EXPECT_EQ(prepares(), 2);
    // Initialize and prepare of each run.
    EXPECT_EQ(approver.prompts().size(), 3u);
    // The key is where the machine made it.
    EXPECT_NE(ask(app, R"({"operation":"describe_lantrove_host_presence_enrollment"})")
                  .find(corvanthel::testing::expected_custody(GetParam())),
              std::string::npos);

    auto again = run();
    ASSERT_TRUE(again) << again.error().to_string() << " at " << operations.back();
    // Each of the three runs asks for a challenge, even the last one, which finds the key already
    // enrolled.
    EXPECT_EQ(routes.challenge_requests(), 3u);
    EXPECT_EQ(routes.completions(), 1u);
    EXPECT_EQ(prepares(), 2);
    // The stopped run never got as far as a commit. The second and third run each made one, so
    // committing again for an enrolled key is accepted.
    EXPECT_EQ(std::ranges::count(operations, "commit_lantrove_host_presence_enrollment"), 2);
}

// Runs the test once for each origin of keys and puts the origin into the test's name, so a
// failure shows which one it was.
INSTANTIATE_TEST_SUITE_P(KeyOrigins, ServiceComponentOnKeys,
                         ::testing::Values(corvanthel::testing::KeyOrigin::Software,
                                           corvanthel::testing::KeyOrigin::SimulatedTpm),
                         corvanthel::testing::key_origin_name);

// The local services program's fakes and their release trust files: an
// installation they linked enrolls its presence key with the real service, and
// the hub's signed record of its device account is taken as the selected one.
TEST_F(ServiceComponent, LocalServiceSetIsTrustedByTheService) {
    const fs::path app = callers->make_client("corvanthel-desktop-corvanthel", true);
    corvanthel::testing::LocalServiceSet set;
    // All three files come from the same set and go in before the start, so the service and the
    // local fakes agree on their keys.
    const auto files = set.release_trust_files();
    release->put("authority-binding.json", files.binding);
    release->put("actor-trust-keys.json", files.actor_trust);
    release->put("lantrove-presence-trust-keys.json", files.presence_trust);
    const testing::PresenceApprover approver(root);
    const VerifiedCaller caller = start_with_presence_custody(app, approver);
    ASSERT_FALSE(HasFatalFailure());

    corvanthel::testing::LinkedAppInstance instance(set.services(), caller.app_instance_id,
                                                    caller.signer_identity);
    const auto session =
        DesktopInstalledSessionCredential::decode(
            instance.store()
                .get(caller.application_id, linked_session_account(caller.app_instance_id))
                ->view())
            ->session();
    // The operations are of no interest here, so the callback does nothing. It must still be
    // given, as the transport calls it on each exchange.
    DeviceAccountClient client(
        std::make_shared<SignedCallerTransport>(app, socket, [](std::string_view) {}));
    // The presence key is enrolled before any account is synchronized.
    auto enrolled = presence_enrollment::enroll_from_store(
        instance.store(), {.base = set.services().auth_url(), .trust = set.services().trust()},
        corvanthel::testing::local_actor_realm, session, client);
    ASSERT_TRUE(enrolled) << enrolled.error().to_string() << " " << set.presence().last_refusal();

    const auto hub = instance.client();
    // Adds the device account at the hub, which can then serve a signed record of it. The service
    // knows nothing of it until the record is passed on.
    ASSERT_TRUE(hub.send("POST", device_account_enrollments_path,
                         json::Value{{"deviceAccountId", "dacc_local_1"}}));
    // Two rounds, to show that a later record for an account that is already there is accepted
    // too.
    for (int round = 0; round < 2; ++round) {
        auto record = hub.send("GET", device_account_registry_path);
        ASSERT_TRUE(record) << record.error().to_string();
        auto assertion = read_actor_account_sync_assertion(*record);
        ASSERT_TRUE(assertion) << record->dump();
        // Every record the hub serves is a newer assertion the service takes.
        auto synced = client.synchronize_actor_account(*assertion);
        ASSERT_TRUE(synced) << round << ": " << synced.error().to_string();
    }
    auto accounts = client.list_accounts();
    ASSERT_TRUE(accounts) << accounts.error().to_string();
    // Still one account after two records: the second updated the entry and did not add another.
    ASSERT_EQ(accounts->size(), 1u);
    EXPECT_EQ((*accounts)[0].device_account_id, "dacc_local_1");
    EXPECT_EQ((*accounts)[0].actor_registration_id, session.actor_registration_id);
    EXPECT_TRUE((*accounts)[0].selected);
}

// The installed release's recovery route names the actor that serves a
// recovered or moved session; the service takes that actor's signed record of
// the account, and no record under the route's key id signed by another key.
TEST_F(ServiceComponent, TheRecoveryRoutesActorSynchronisesTheAccount) {
    const fs::path app = callers->make_client("corvanthel-desktop-corvanthel", true);
    corvanthel::testing::LocalServiceSet set;
    const auto files = set.release_trust_files();
    release->put("authority-binding.json", files.binding);
    release->put("actor-trust-keys.json", files.actor_trust);
    release->put("lantrove-presence-trust-keys.json", files.presence_trust);
    const testing::PresenceApprover approver(root);
    const VerifiedCaller caller = start_with_presence_custody(app, approver);
    ASSERT_FALSE(HasFatalFailure());

    corvanthel::testing::LinkedAppInstance instance(set.services(), caller.app_instance_id,
                                                    caller.signer_identity);
    const auto hub = instance.client();
    ASSERT_TRUE(hub.send("POST", device_account_enrollments_path,
                         json::Value{{"deviceAccountId", "dacc_recovered"}}));
    // Fetched once and used as a pattern. Both records below are copies of it, with another actor
    // named and a new signature.
    auto served = hub.send("GET", device_account_registry_path);
    ASSERT_TRUE(served) << served.error().to_string();
    DeviceAccountClient client(
        std::make_shared<SignedCallerTransport>(app, socket, [](std::string_view) {}));

    const std::string runtime(corvanthel::testing::local_recovery_actor_runtime);
    // Both signers use this id, so in the first case the name is right and only the key behind it
    // is wrong.
    const std::string key_id = "actor-runtime:" + runtime;
    const auto stranger = *crypto::ed25519_generate();
    // The refused signer comes first. If its record had any effect, the accepted one would follow
    // on a changed state.
    const struct {
        const char* name;
        const crypto::Ed25519KeyPair* key;
        bool taken;
    } signers[] = {
        {"another key under the route's id", &stranger, false},
        {"the route's actor", &set.recovery_actor_key(), true},
    };
    // Raised before each use, to 101 and then 102, so the second record is newer than the first
    // whether or not that one was taken.
    std::uint64_t revision = 100;
    for (const auto& signer : signers) {
        SCOPED_TRACE(signer.name);
        json::Value record = *served;
        // The signature covers the record without this member, so it must be gone before the text
        // is written.
        record.erase("actorSignature");
        record["actorRuntimeId"] = runtime;
        record["actorTrustKeyId"] = key_id;
        record["revision"] = ++revision;
        // Written after the last change to the record, as a later one would no longer match the
        // signature. The value form sorts its members, so the order in which they were set does
        // not matter.
        const std::string text = *json::write_compact(record);
        // The parts are separated by colons, and the key id contains a colon itself, so the text
        // cannot simply be split into three at each colon.
        record["actorSignature"] =
            "Ed25519:" + key_id + ":" +
            encoding::base64_encode(crypto::ed25519_sign(*signer.key, crypto::bytes_of(text)));
        auto assertion = read_actor_account_sync_assertion(record);
        // Both records must be readable, so that the difference between them is settled by the
        // service and not by the reader.
        ASSERT_TRUE(assertion) << record.dump();
        auto synced = client.synchronize_actor_account(*assertion);
        EXPECT_EQ(synced.has_value(), signer.taken);
    }
    auto accounts = client.list_accounts();
    ASSERT_TRUE(accounts) << accounts.error().to_string();
    // Only the accepted record left an account; no presence key was enrolled in this test.
    ASSERT_EQ(accounts->size(), 1u);
    EXPECT_EQ((*accounts)[0].device_account_id, "dacc_recovered");
}

} // namespace
} // namespace corvanthel::account_service
