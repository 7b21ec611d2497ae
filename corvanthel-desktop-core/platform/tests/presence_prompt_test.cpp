/*
 * Runs presence prompts against small shell scripts that play the approver program, and checks how
 * the way a script ends becomes an answer and what reaches the error stream. The fixture writes
 * the script and gives it a log of the reasons it was asked with. The last test goes to the real
 * polkit prompt, and only where no system bus socket is found.
 */
#include "corvanthel/platform/presence_prompt.hpp"

#include "corvanthel/foundation/private_files.hpp"
#include "scratch_environment.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace corvanthel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Approver : public ::testing::Test {
  protected:
    // Each call replaces the one script but leaves the log, so reasons add up over several
    // installs. The script logs its first argument before the body runs, whatever the body then
    // does.
    fs::path install(const std::string& body) {
        const fs::path program = dir_.path() / "approver";
        std::ofstream(program, std::ios::trunc)
            << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_.string() << "'\n"
            << body;
        // The stream above is a temporary, closed at the end of its statement; Linux refuses to
        // execute a file that is still open for writing.
        fs::permissions(program, fs::perms(0700));
        return program;
    }

    testing::TempDir dir_;
    // Built from dir_, so it has to be declared after it.
    fs::path log_ = dir_.path() / "log";
};

// A script killed by a signal has no exit status to translate and counts as unavailable.
TEST_F(Approver, ExitStatusGivesTheAnswer) {
    struct Case {
        std::string body;
        PresenceAnswer answer;
    };
    const std::vector<Case> cases = {
        {"exit 0\n", PresenceAnswer::Approved},        {"exit 1\n", PresenceAnswer::Cancelled},
        {"exit 2\n", PresenceAnswer::Locked},          {"exit 3\n", PresenceAnswer::Unavailable},
        {"kill -9 $$\n", PresenceAnswer::Unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(make_approver_prompt(install(c.body))->ask("Reason; with $(spaces)"), c.answer);
    }
    // The log must hold the reason once per case, with "$(spaces)" unexpanded and the semicolon
    // intact: it arrived as one argument that no shell had interpreted.
    std::string expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        expected += "Reason; with $(spaces)\n";
    }
    EXPECT_EQ(read_whole_file(log_).value_or(""), expected);
}

// Three failures share one answer: a script that outlasts its 200 ms limit, a path with no file,
// and a bare name, although a script of that name sits in the scratch folder.
TEST_F(Approver, UnusableProgramsAreUnavailable) {
    EXPECT_EQ(make_approver_prompt(install("sleep 5\n"), 200ms)->ask("r"),
              PresenceAnswer::Unavailable);
    EXPECT_EQ(make_approver_prompt(dir_.path() / "missing")->ask("r"), PresenceAnswer::Unavailable);
    EXPECT_EQ(make_approver_prompt("approver")->ask("r"), PresenceAnswer::Unavailable);
}

TEST_F(Approver, TheVariableChoosesTheApprover) {
    testing::EnvGuard env;
    env.set(std::string(presence_approver_variable), install("exit 2\n").string());
    EXPECT_EQ(make_default_presence_prompt()->ask("r"), PresenceAnswer::Locked);
}

// The page only shows the fixed texts, so a prompt that could not ask (no
// authentication agent, no polkit) must say why in the log, in the prompt
// program's own words; an approval says nothing.
TEST_F(Approver, AFailedAskSaysWhyOnTheErrorStream) {
    struct Case {
        std::string body;
        std::string logged; // empty: nothing
    };
    const std::vector<Case> cases = {
        {"echo 'Could not connect: No such file or directory' >&2\nexit 4\n",
         "ended with status 4: Could not connect: No such file or directory"},
        {"echo 'Authentication dismissed' >&2\nexit 1\n",
         "ended with status 1: Authentication dismissed"},
        {"echo 'never shown' >&2\nexit 0\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ::testing::internal::CaptureStderr();
        (void)make_approver_prompt(install(c.body))->ask("r");
        const std::string logged = ::testing::internal::GetCapturedStderr();
        if (c.logged.empty()) {
            // The approving script did write to its error stream, so an empty log shows that its
            // words were dropped.
            EXPECT_EQ(logged, "");
        } else {
            EXPECT_NE(logged.find("Corvanthel presence prompt: "), std::string::npos) << logged;
            EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        }
    }
}

TEST(PolkitPrompt, AnAskWithNoAuthorityToReachSaysWhy) {
    std::error_code bus_error;
    // With an error code the lookup does not throw; a failed one counts as no bus.
    if (fs::exists("/run/dbus/system_bus_socket", bus_error)) {
        GTEST_SKIP() << "a system bus runs here: asking could put a real prompt on the screen";
    }
    ::testing::internal::CaptureStderr();
    EXPECT_NE(make_polkit_prompt(5s)->ask("r"), PresenceAnswer::Approved);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("Corvanthel presence prompt: /usr/bin/pkcheck "), std::string::npos)
        << logged;
    // With polkit installed the words are pkcheck's own, so it was asked.
    std::error_code ec;
    // Both the policy file and pkcheck must be present; if either is absent, the expected words
    // are "is not installed".
    const bool installed = fs::exists("/usr/share/polkit-1/actions/" +
                                          std::string(presence_polkit_action("r")) + ".policy",
                                      ec) &&
                           fs::exists("/usr/bin/pkcheck", ec);
    EXPECT_NE(logged.find(installed ? "Could not connect" : "is not installed"), std::string::npos)
        << logged;
}

} // namespace
} // namespace corvanthel::platform
