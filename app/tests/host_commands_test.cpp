/*
 * Sends the command that activates the first native Lantrove host through a real dispatcher, over
 * scripted account sources and a signer whose home lookup is counted. Each test waits for the
 * outcome and then looks at the recorded account operations and the counter, so a refusal is
 * judged by its text and by how little was touched before it.
 */
#include "commands/shared/host_commands.hpp"

#include <future>

#include <gtest/gtest.h>

#include "scratch_environment.hpp"
#include "session_fakes.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

// The command through the real dispatcher and its guard; the account service
// and the installation are scripted.
class HostCommands : public ::testing::Test {
  protected:
    HostCommands() { env_.set("HOME", home_.path()); }

    std::future<CommandOutcome> dispatch() {
        // The reply callback shares ownership of the promise, which keeps it alive if the answer
        // arrives after this function has returned.
        auto replied = std::make_shared<std::promise<CommandOutcome>>();
        auto answer = replied->get_future();
        EXPECT_TRUE(dispatcher_.dispatch(
            {"activate_first_native_lantrove_host",
             json::Value::object(),
             {"main"},
             [replied](const CommandOutcome& outcome) { replied->set_value(outcome); }}));
        return answer;
    }

    corvanthel::testing::TempDir home_;
    corvanthel::testing::EnvGuard env_;
    std::shared_ptr<testing::FakeSessionSources> sources_ =
        std::make_shared<testing::FakeSessionSources>();
    int signer_reads_ = 0;
    PendingState state_;
    testing::RecordingHost host_;
    // Initialized in place, so sources_ has to be declared above it and dispatcher_, which takes
    // the finished bindings, below.
    CommandBindings bindings_ = [this] {
        CommandBindings bindings;
        auto installed = installed_host_command_sources(sources_);
        installed.signer.installation.home = [this] {
            ++signer_reads_;
            return std::expected<std::filesystem::path, std::string>(home_.path());
        };
        bind_host_commands(bindings, std::move(installed));
        return bindings;
    }();
    Dispatcher dispatcher_{bindings_, state_, host_};
};

TEST_F(HostCommands, BusyWhileAnotherCeremonyRunsAndReadsNothing) {
    {
        // The lock stays held while get() waits, so a command that waited for the ceremony instead
        // of refusing would hang here.
        std::unique_lock held(NATIVE_ACCOUNT_CEREMONY);
        EXPECT_EQ(dispatch().get().error(), ceremony_running);
    }
    EXPECT_TRUE(sources_->service->operations.empty());
    EXPECT_EQ(signer_reads_, 0);
}

TEST_F(HostCommands, WithoutALinkedSessionEndsBeforeAccountsOrSigner) {
    // Asking the session lookup directly gives the exact error the command must pass on.
    const auto expected = linked_session(*sources_);
    ASSERT_FALSE(expected);
    // Drops whatever the direct lookup recorded, so the count below covers the command alone.
    sources_->service->operations.clear();
    auto outcome = dispatch().get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), expected.error());
    EXPECT_EQ(sources_->service->count("list_accounts"), 0U);
    EXPECT_EQ(signer_reads_, 0);
}

} // namespace
} // namespace corvanthel::app
