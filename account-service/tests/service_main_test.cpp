// Runs the built service executable and checks each mode's exit status and line.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "installed_release.hpp"
#include "scratch_environment.hpp"
#include "signed_callers.hpp"

namespace corvanthel::account_service {
namespace {

// A status of -1 means the child did not exit normally. No case expects it, so a service killed by
// a signal fails its comparison instead of passing for a refusal.
struct Ran {
    int status = -1;
    std::string out, err;
};

// Forks, points the child's stdout and stderr at two pipes and executes the service there, while
// the parent collects both streams and then the exit status. The program path is put in front of
// `args`, so callers pass only the arguments proper.
Ran run_service(const std::vector<std::string>& args) {
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(::pipe(out_pipe), 0);
    EXPECT_EQ(::pipe(err_pipe), 0);
    const std::string program = testing::service_binary().string();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        // The argv entries borrow their characters from `program` and `args`, which both stay
        // alive until the exec. The casts are needed because execv takes pointers to non-const
        // char; nothing here writes through them.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        // execv finds the end of the list by this null entry.
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Reads until end of file, which comes only when no process holds the pipe's write end any
    // more. That is why the parent closes its own write ends first; otherwise the loop would wait
    // for ever.
    auto drain = [](int fd) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return text;
    };
    Ran ran;
    ran.out = drain(out_pipe[0]);
    ran.err = drain(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An ordinary exit yields the child's code, including the 127 it uses when execv itself fails.
    // A missing binary therefore shows up as 127 and not as the expected 0 or 1.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// Each case breaks one mode's argument rules and must give exit status 1, nothing on stdout and
// exactly the listed text on stderr.
TEST(ServiceStartup, ArgumentRulesOfEveryMode) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string failed = "corvanthel desktop account service failed: ";
    // The rows also fix which complaint wins. `--vault` alone still reports the missing
    // `--socket`, and `--diagnose-vault` is a mode when it comes first but an unsupported argument
    // after `--socket`. The last merge row has the right number of arguments, so it gets past the
    // usage check and fails on the missing input.
    const std::vector<Case> cases = {
        {{}, failed + "--socket is required\n"},
        {{"--vault", "/v"}, failed + "--socket is required\n"},
        {{"--socket", "/s", "--vault", "/v", "--signer-identity", "i", "--macos-identities", "/m",
          "--actor-trust-keys", "/a", "--lantrove-presence-trust-keys", "/k"},
         failed + "Vidudovu receipt trust is selected only by the installed authority binding\n"},
        {{"--socket"}, failed + "missing value for --socket\n"},
        {{"--socket", "/s", "--diagnose-vault", "/v"},
         failed + "unsupported account-service argument: --diagnose-vault\n"},
        {{"--validate-authority-binding", "a", "b", "c", "d", "e"},
         "authority binding validation failed: expected binding, Actor and Vidudovu public paths, "
         "each followed by its SHA-256 pin\n"},
        {{"--diagnose-vault", "/v", "/w"},
         failed +
             "--diagnose-vault requires a v3 vault path and optional --legacy-vault v2-path\n"},
        {{"--repair-vault", "/v", "--legacy", "/w"},
         failed + "--repair-vault requires a v3 vault path and optional --legacy-vault v2-path\n"},
        {{"--validate-actor-trust", "/a"},
         failed + "Actor trust validation requires an absolute path and SHA-256 pin\n"},
        {{"--validate-lantrove-presence-trust", "/a", "pin", "more"},
         failed + "receipt trust validation requires an absolute path and SHA-256 pin\n"},
        {{"--prepare-installation-continuity", "r", "p", "a=1", "b=2", "c=3"},
         "installation continuity preflight failed: --prepare-installation-continuity requires "
         "installation-record policy [application-id=previous-executable ...]\n"},
        {{"--merge-installation-continuity", "a", "b"},
         "installation continuity preflight failed: --merge-installation-continuity requires "
         "previous-policy prepared-plan replacement-policy\n"},
        {{"--merge-installation-continuity", "/nonexistent/a", "b", "c"},
         "installation continuity preflight failed: continuity input is missing\n"},
    };
    for (const auto& c : cases) {
        Ran ran = run_service(c.args);
        EXPECT_EQ(ran.status, 1) << c.err;
        EXPECT_EQ(ran.err, c.err);
        EXPECT_EQ(ran.out, "");
    }
}

using corvanthel::testing::TempDir;

// Runs the three validation modes on the files of a freshly laid out release, with right and wrong
// pins.
TEST(ServiceStartup, TrustValidationModes) {
    TempDir dir;
    // `/bin/true` only gives the release folder an executable to copy and hash. The process under
    // test is still the one `run_service` starts.
    testing::InstalledRelease release(dir.path() / "release", "/bin/true");
    const std::string binding = release.file("authority-binding.json").string();
    const std::string actor = release.file("actor-trust-keys.json").string();
    const std::string receipt = release.file("lantrove-presence-trust-keys.json").string();
    // The pins are computed from the strings the release keeps, which are the same bytes it wrote
    // to the files, so each pin matches its file until a case mixes them up.
    const std::string binding_pin = corvanthel::sha256_hex(release.binding);
    const std::string actor_pin = corvanthel::sha256_hex(release.actor_trust);
    const std::string receipt_pin = corvanthel::sha256_hex(release.receipt_trust);
    const std::string failed = "corvanthel desktop account service failed: ";
    const std::string binding_failed = "authority binding validation failed: ";

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // The two authority binding failures differ in depth. The first gives the Actor file the
    // receipt file's pin, so the hash comparison fails. The second swaps both files along with
    // their pins, so the hashes agree and the refusal comes from the content found in the Actor
    // position.
    const std::vector<Case> cases = {
        {{"--validate-authority-binding", binding, binding_pin, actor, actor_pin, receipt,
          receipt_pin},
         0,
         "authority-binding:valid\n",
         ""},
        {{"--validate-authority-binding", binding, binding_pin, actor, receipt_pin, receipt,
          receipt_pin},
         1,
         "",
         binding_failed + "public release resource does not match its installed pin\n"},
        {{"--validate-authority-binding", binding, binding_pin, receipt, receipt_pin, actor,
          actor_pin},
         1,
         "",
         binding_failed + "Actor verification keys require exact runtime/key-ID pairs\n"},
        {{"--validate-actor-trust", actor, actor_pin}, 0, "actor-trust:valid\n", ""},
        {{"--validate-actor-trust", actor, receipt_pin},
         1,
         "",
         failed + "Actor verification keys do not match the installed release\n"},
        {{"--validate-lantrove-presence-trust", receipt, receipt_pin},
         0,
         "lantrove-presence-trust:valid\n",
         ""},
        {{"--validate-lantrove-presence-trust", receipt, actor_pin},
         1,
         "",
         failed + "Vidudovu receipt trust does not match the installed release\n"},
    };
    for (const auto& c : cases) {
        Ran ran = run_service(c.args);
        EXPECT_EQ(ran.status, c.status) << c.args[0];
        EXPECT_EQ(ran.out, c.out) << c.args[0];
        EXPECT_EQ(ran.err, c.err) << c.args[0];
    }
}

} // namespace
} // namespace corvanthel::account_service
