/*
 * Checks how a native account is started and its session refreshed, down to what is stored and
 * which services were called. A start lists the known accounts, reads the installation's binding,
 * then creates a session at the local servers and stores it. A refresh renews the session first,
 * then lists the accounts and, for an account that belongs to the session, turns to the hub. Both
 * commands take NATIVE_ACCOUNT_CEREMONY, so one that arrives while another runs is refused.
 */
#include "commands/session/device_native_account.hpp"

#include <chrono>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "corvanthel/linked_session/session_credential.hpp"
#include "linked_session_fixture.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "session_dispatch.hpp"
#include "session_fakes.hpp"

namespace corvanthel::app {
namespace {

using std::chrono::seconds;

// The account service and the installation are scripted; vidudovu and the hub
// are the local fakes.
class DeviceNativeAccount : public ::testing::Test {
  protected:
    DeviceNativeAccount() {
        env_.set("HOME", home_.path());
        sources_->binding.actor.base_url = services_.hub_server().origin();
        sources_->binding.vidudovu.base_url = services_.auth_server().origin();
        sources_->trust_ = services_.trust();
    }

    // Dispatches through the real guard.
    std::future<CommandOutcome> dispatch(std::string name) {
        return commands_.dispatch(std::move(name));
    }

    // The call to value throws when no session can be loaded, so use this after a start has
    // succeeded.
    [[nodiscard]] DesktopLinkedSession stored_session() const {
        return load_linked_session_from_store(sources_->store_, test::app_id, test::instance_id,
                                              test::verified_identity())
            .value();
    }

    // Lists an account that agrees with the stored session in registration, space and revision, so
    // a refresh goes on to the hub for it. Call it after the start, which needs an empty list and
    // provides the session read here.
    void own_account_listed() {
        auto session = stored_session();
        auto account =
            testing::account_summary("dacc_1", true, true, session.actor_registration_id);
        account["actorAccountSpaceId"] = session.account_space_id;
        account["actorAccountSpaceRevision"] = session.account_space_revision;
        sources_->service->accounts = json::Value::array({account});
    }

    // Members are built in this order and destroyed in reverse: commands_ needs sources_ to exist
    // first, and home_ outlives the rest.
    corvanthel::testing::TempDir home_;
    corvanthel::testing::EnvGuard env_;
    corvanthel::testing::LocalRemoteServices services_;
    std::shared_ptr<testing::FakeSessionSources> sources_ =
        std::make_shared<testing::FakeSessionSources>();
    testing::SessionDispatch commands_{sources_};
};

TEST_F(DeviceNativeAccount, StartWithAnAccountListedIsRefusedBeforeAnyNetworkCall) {
    sources_->service->accounts =
        json::Value::array({testing::account_summary("dacc_1", true, true)});
    auto status = start_device_native_account(*sources_);
    EXPECT_EQ(status.error(), existing_account_text);
    EXPECT_TRUE(services_.auth_server().requests().empty());
    EXPECT_TRUE(services_.sessions().empty());
}

TEST_F(DeviceNativeAccount, StartInstallsTheSessionAndAnswersItsStatus) {
    auto outcome = dispatch("start_device_native_account").get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(json::to_value(*outcome),
              json::Value({{"state", "lantrove_approval_required"},
                           {"accountLabel", "Unified Corvanthel account"},
                           {"accountPosture", "protected_on_this_computer"}}));
    EXPECT_EQ(services_.sessions().size(), 1u);
    EXPECT_EQ(stored_session().auth_provider, "device_native");
    EXPECT_EQ(stored_session().actor_base_url, services_.hub_server().origin());
}

TEST_F(DeviceNativeAccount, StartFailsWithTheAccountServiceOrBindingText) {
    sources_->binding_failure = "The installed authority binding is unavailable.";
    EXPECT_EQ(start_device_native_account(*sources_).error(),
              "The installed authority binding is unavailable.");
    // The binding failure is still set, yet the account service's error is returned, so the
    // accounts are listed before the binding is read.
    sources_->service->failure = "vault_locked";
    EXPECT_EQ(start_device_native_account(*sources_).error(),
              "desktop account service request failed: vault_locked");
    EXPECT_TRUE(services_.sessions().empty());
}

TEST_F(DeviceNativeAccount, TwoOverlappingStartsCreateOneAccount) {
    std::promise<void> second_answered;
    auto second_done = second_answered.get_future().share();
    // Holds the first start inside its account check until the second is answered, so the overlap
    // does not depend on timing. If the second start blocked instead of being refused, the
    // ten-second limit would fail the test rather than hang it.
    sources_->service->on_list = [second_done] {
        EXPECT_EQ(second_done.wait_for(seconds(10)), std::future_status::ready);
    };
    auto first = dispatch("start_device_native_account");
    // The first start is inside its account check before the second arrives.
    for (int i = 0; i < 1000 && sources_->service->count("list_accounts") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto second = dispatch("start_device_native_account").get();
    // Release the first start before waiting for it, or it would sit out its ten seconds and fail
    // its own check.
    second_answered.set_value();
    auto first_outcome = first.get();

    EXPECT_EQ(second.error(), ceremony_running);
    ASSERT_TRUE(first_outcome) << first_outcome.error();
    EXPECT_EQ(services_.sessions().size(), 1u);
    // A single list call shows that the second start was turned away before it reached the account
    // service.
    EXPECT_EQ(sources_->service->count("list_accounts"), 1u);
}

TEST_F(DeviceNativeAccount, AStartThatEndsAbnormallyReleasesTheCeremony) {
    // The exception reaches the caller as an error text. The start that follows would get
    // ceremony_running if the failed one had kept its hold.
    sources_->service->on_list = [] { throw std::runtime_error("worker ended"); };
    EXPECT_EQ(dispatch("start_device_native_account").get().error(),
              "Device-native account task failed.");
    sources_->service->on_list = nullptr;
    auto again = dispatch("start_device_native_account").get();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(services_.sessions().size(), 1u);
}

TEST_F(DeviceNativeAccount, ARefreshThatEndsAbnormallyReleasesTheCeremony) {
    auto session = test::valid_session();
    session.actor_base_url = sources_->binding.actor.base_url;
    sources_->refreshable = session;
    sources_->service->on_list = [] { throw std::runtime_error("worker ended"); };
    EXPECT_EQ(dispatch("refresh_device_native_session").get().error(),
              "Session refresh task failed.");
    sources_->service->on_list = nullptr;
    auto again = dispatch("refresh_device_native_session").get();
    ASSERT_TRUE(again) << again.error();
    // Two renewals mean that the failed run had renewed as well, since renewal comes before the
    // accounts are listed.
    EXPECT_EQ(sources_->renewals, 2);
}

TEST_F(DeviceNativeAccount, RefreshWhileACeremonyRunsTouchesNothing) {
    sources_->refreshable = test::valid_session();
    {
        // The test itself holds the ceremony, and waits for the answer inside the block so that
        // the command ends before the lock is released.
        std::unique_lock held(NATIVE_ACCOUNT_CEREMONY);
        EXPECT_EQ(dispatch("refresh_device_native_session").get().error(), ceremony_running);
    }
    EXPECT_EQ(sources_->renewals, 0);
    EXPECT_TRUE(sources_->service->operations.empty());
}

TEST_F(DeviceNativeAccount, RefreshOutcomesBeforeTheHub) {
    auto session = test::valid_session();
    session.actor_base_url = sources_->binding.actor.base_url;
    sources_->refreshable = session;

    sources_->renew_failure = DesktopCoreError::runtime_rejected(401, "revoked");
    EXPECT_EQ(dispatch("refresh_device_native_session").get().error(), refresh_unfinished_text);
    EXPECT_EQ(sources_->service->count("list_accounts"), 0u);

    sources_->renew_failure.reset();
    // With no account listed there is nothing to read at the hub, so the refresh succeeds with a
    // null answer after the renewal alone.
    auto outcome = dispatch("refresh_device_native_session").get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->is_null());
    EXPECT_EQ(sources_->renewed_at, services_.auth_url().href());
    EXPECT_TRUE(services_.hub_server().requests().empty());

    // Without a usable credential the refresh stops before renewing: the count stays at two, one
    // for the rejected attempt and one for the successful one.
    sources_->refreshable =
        std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidStoredSession));
    EXPECT_EQ(dispatch("refresh_device_native_session").get().error(),
              "The original native account credential is unavailable. Refresh cannot create a "
              "replacement account.");
    EXPECT_EQ(sources_->renewals, 2);
}

TEST_F(DeviceNativeAccount, RefreshWhoseRegistryReadFailsKeepsTheRenewedSession) {
    ASSERT_TRUE(dispatch("start_device_native_account").get());
    sources_->refreshable = stored_session();
    own_account_listed();
    // The hub fails after the renewal has gone through. The caller gets an error, but the renewal
    // is not undone or repeated, and the session can still be loaded.
    services_.hub_reply("GET", "/actor/desktop/device-account/registry-record",
                        {503, {}, R"({"error":"unavailable"})"});
    EXPECT_EQ(dispatch("refresh_device_native_session").get().error(),
              refresh_sync_unavailable_text);
    EXPECT_EQ(sources_->renewals, 1);
    EXPECT_EQ(stored_session().auth_provider, "device_native");
}

} // namespace
} // namespace corvanthel::app
