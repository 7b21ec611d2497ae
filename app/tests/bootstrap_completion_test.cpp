/*
 * Checks the second half of a device-account bootstrap, where a delivery either becomes a stored
 * session or is refused with nothing stored. delivered() runs the first half, a begin on the
 * target and an approval by the source, and returns the delivery as JSON so that a test can alter
 * it. The test places that value in the fake account service and dispatches the completion
 * command. Results are then read from the command's outcome, the target's credential store and the
 * hub's record of consumed grants.
 */
#include "commands/session/device_account_bootstrap.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "corvanthel/actor_hub/device_account_operations.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/session_flows/bootstrap_approval.hpp"
#include "hub_device_account.hpp"
#include "linked_app_instance.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "session_dispatch.hpp"
#include "session_fakes.hpp"

namespace corvanthel::app {
namespace {

using json::Value;

// Several different mismatches share this one message, so the table of refusals below tells them
// apart by case name and not by text.
constexpr std::string_view mismatched =
    "desktop Lantrove alignment bootstrap is invalid or mismatched";

// Two instances of the application against the local services: the source is
// linked and approves at the hub; the target begins, and then completes
// through the dispatcher with the delivery its account service hands over.
class BootstrapCompletion : public ::testing::Test {
  protected:
    // The target is pointed at the same hub and auth server that the source is linked to, because
    // the grant approved through the source is consumed at the target's configured actor.
    BootstrapCompletion() {
        env_.set("HOME", home_.path());
        target_->binding.actor.base_url = services_.hub_server().origin();
        target_->binding.vidudovu.base_url = services_.auth_server().origin();
        target_->trust_ = services_.trust();
        // Instances of one application share its signer.
        target_->service->caller.signer_identity = source_.context().signer_identity;
        // The account has to be both selected and aligned, or the begin in delivered() is refused
        // before a request is recorded.
        target_->service->accounts =
            Value::array({testing::account_summary("dacc_0001", true, true)});
    }

    // Begin on the target, accept on the source: the delivery the account
    // service keeps for the target.
    Value delivered() {
        auto begun = begin_device_account_bootstrap(*target_);
        EXPECT_TRUE(begun) << begun.error();
        // A test may begin several times, so the last recorded request is the one that belongs to
        // this begin.
        const Value& sent = target_->service->begun.back();
        const auto& caller = target_->service->caller;
        // The key, challenge and times are those the target sent, which ties the approval to this
        // one begin. The account, enrollment and source ids are filled in here, as the fake's
        // record is not the source for them.
        const LocalBootstrapRequest request{
            .contract = "corvanthel.desktop.local-app-bootstrap-request.v1",
            .request_id = begun->request_id,
            .device_account_id = "dacc_0001",
            .enrollment_id = "denr_0001",
            .source_app_instance_id = "source-instance-0001",
            .target_product_id = "corvanthel",
            .target_platform = caller.platform,
            .target_application_id = caller.application_id,
            .target_app_instance_id = caller.app_instance_id,
            .target_signer_identity = caller.signer_identity,
            .target_public_key = sent["targetPublicKey"].get<std::string>(),
            .challenge_hash = sent["challengeHash"].get<std::string>(),
            .runtime_families = {"home"},
            .state = "pending",
            .created_at = sent["now"].get<std::string>(),
            .expires_at = sent["expiresAt"].get<std::string>()};
        auto delivery = approve_device_account_bootstrap(source_.client(), request);
        EXPECT_TRUE(delivery) << delivery.error().to_string();
        // The hand-over is played here in place of the account service. Without the new state
        // completion refuses the delivery, as the "ready" case in RefusalsInstallNothing shows.
        delivery->state = "delivered";
        delivery->delivered_at = rfc3339::format_utc(current_instant(), 3);
        return json::to_value(write_account_bootstrap_delivery(*delivery));
    }

    CommandOutcome complete() {
        return commands_.dispatch("complete_device_account_bootstrap").get();
    }

    // Looks the session up under the caller's present identity in the target's own store. A failed
    // load and an absent session both come back as nullopt.
    [[nodiscard]] std::optional<DesktopLinkedSession> installed() const {
        auto session = load_linked_session_from_store(
            target_->store_, desktop_application_id, target_->service->caller.app_instance_id,
            {target_->service->caller.platform, target_->service->caller.application_id,
             target_->service->caller.signer_identity});
        return session ? std::optional(*session) : std::nullopt;
    }

    corvanthel::testing::TempDir home_;
    corvanthel::testing::EnvGuard env_;
    // Declaration order matters from here on: source_ and hub_ are built from services_, and the
    // hub's lookup reads source_.
    corvanthel::testing::LocalRemoteServices services_;
    corvanthel::testing::LinkedAppInstance source_{services_, "source-instance-0001"};
    // The hub takes the source from the proof of the request it is filed with.
    corvanthel::testing::HubDeviceAccount hub_{services_, [this](std::string_view instance) {
                                                   return instance ==
                                                                  source_.context().app_instance_id
                                                              ? std::optional(source_.context())
                                                              : std::nullopt;
                                               }};
    std::shared_ptr<testing::FakeSessionSources> target_ =
        std::make_shared<testing::FakeSessionSources>();
    // Shares target_ with the tests, so a delivery or caller set on the fake later is what the
    // next command sees. It must be declared after target_, which its initializer copies.
    testing::SessionDispatch commands_{target_};
};

TEST_F(BootstrapCompletion, AnAcceptedRequestGivesTheTargetItsOwnSession) {
    target_->service->delivery = delivered();
    auto outcome = complete();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, Value({{"requestId", "lbr_1"}, {"state", "session_ready"}}));

    auto session = installed();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->auth_provider, "device_account_bootstrap");
    // The principal and registration are inherited from the source, while the provider name above
    // marks the session as gained through a bootstrap.
    EXPECT_EQ(session->principal_id, source_.context().principal_id);
    EXPECT_EQ(session->actor_registration_id, source_.context().actor_registration_id);
    EXPECT_EQ(session->actor_base_url, services_.hub_server().origin());
    EXPECT_EQ(hub_.grants_consumed(), 1U);
    // The delivery was asked for with a millisecond UTC time.
    ASSERT_EQ(target_->service->delivery_times.size(), 1U);
    EXPECT_EQ(target_->service->delivery_times[0].get<std::string>().size(), 24U);
}

TEST_F(BootstrapCompletion, TheGrantIsConsumedAtTheHubOriginsOwnPath) {
    // The actor address has a path and a trailing slash. Consumption must go to /actor/public/ at
    // the origin's root and not below /dir/, while the stored session keeps /dir without the
    // slash.
    target_->discovered_actor = services_.hub_server().origin() + "/dir/";
    target_->service->delivery = delivered();
    auto outcome = complete();
    ASSERT_TRUE(outcome) << outcome.error();
    const auto targets = hub_.consume_targets();
    ASSERT_EQ(targets.size(), 1U);
    EXPECT_TRUE(targets[0].starts_with("/actor/public/device-account/bootstrap-grants/"))
        << targets[0];
    EXPECT_EQ(installed()->actor_base_url, services_.hub_server().origin() + "/dir");
}

TEST_F(BootstrapCompletion, RefusalsInstallNothing) {
    const struct {
        std::string name;
        // Takes the optional by reference, so a case can drop the delivery altogether as well as
        // edit one member.
        std::function<void(std::optional<Value>& delivery)> script;
        std::string error;
        // Whether the grant reached the hub: a bad delivery or caller has to be refused before
        // that, a bad hub answer can be noticed only afterwards.
        bool consumed;
    } cases[] = {
        {"no delivery ready", [](std::optional<Value>& d) { d.reset(); },
         "desktop account service request failed: grant_unavailable", false},
        {"a delivery for another installation",
         [](std::optional<Value>& d) { (*d)["audienceAppInstanceId"] = "desktop-instance-0002"; },
         std::string(mismatched), false},
        {"a delivery not yet handed over", [](std::optional<Value>& d) { (*d)["state"] = "ready"; },
         std::string(mismatched), false},
        {"another grant's reference",
         [](std::optional<Value>& d) {
             (*d)["actorGrantRef"] = "actor:device-account-bootstrap:dabg_other";
         },
         std::string(mismatched), false},
        {"a caller that is not this application",
         [&](std::optional<Value>&) {
             target_->service->caller.application_id = "com.tessiverde.desktop.palavorin";
         },
         "The OS-verified application is not Corvanthel.", false},
        {"a hub answer over the body bound",
         [&](std::optional<Value>&) {
             // The padding alone is as long as the limit, so the JSON around it pushes the body
             // over.
             hub_.edit_consume_answers(
                 [](Value& a) { a["padding"] = std::string(generous_reply_limit, 'a'); });
         },
         "runtime returned an invalid or mismatched public contract", true},
        {"a secret-named member in the hub's answer",
         [&](std::optional<Value>&) {
             // The member's name is enough for the refusal; its value is a plain letter.
             hub_.edit_consume_answers([](Value& a) { a["privateKey"] = "x"; });
         },
         "secret-bearing data is forbidden at the desktop broker boundary", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case's changes. This has to come before delivered(), whose begin
        // would be refused for a caller with another application id.
        target_->service->caller.application_id = std::string(desktop_application_id);
        hub_.edit_consume_answers({});
        std::optional<Value> delivery = delivered();
        c.script(delivery);
        target_->service->delivery = delivery;
        // The hub's list grows over the whole loop, so each case compares with the count taken
        // just before its own completion.
        const auto consumed_before = hub_.consume_targets().size();
        auto outcome = complete();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_EQ(hub_.consume_targets().size() > consumed_before, c.consumed);
        EXPECT_FALSE(installed());
    }
    // Even the cases that consumed a grant stop before the exchange that would follow.
    EXPECT_TRUE(hub_.exchange_bodies().empty());
}

TEST_F(BootstrapCompletion, AGrantIsSpentOnce) {
    target_->service->delivery = delivered();
    ASSERT_TRUE(complete());
    // The fake still holds the same delivery, so this attempt passes the local checks and it is
    // the hub that turns the spent grant down.
    auto again = complete();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "actor-hub rejected the request (409 Conflict): Actor rejected the "
                             "pre-session target proof");
}

} // namespace
} // namespace corvanthel::app
