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
    fs::path install(const std::string& body) {
        const fs::path program = dir_.path() / "approver";
        std::ofstream(program, std::ios::trunc)
            << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_.string() << "'\n"
            << body;
        fs::permissions(program, fs::perms(0700));
        return program;
    }

    testing::TempDir dir_;
    fs::path log_ = dir_.path() / "log";
};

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
    std::string expected;
    for (std::size_t i = 0; i < cases.size(); ++i)
        expected += "Reason; with $(spaces)\n";
    EXPECT_EQ(read_whole_file(log_).value_or(""), expected);
}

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

} // namespace
} // namespace corvanthel::platform
