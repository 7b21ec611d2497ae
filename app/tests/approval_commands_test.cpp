// The pending approvals list against the local hub's broker queue.
#include "commands/web_signin/approval_commands.hpp"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "hub_broker_requests.hpp"
#include "hub_signing_intents.hpp"
#include "linked_app_instance.hpp"
#include "page_answer.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "web_signin_fakes.hpp"

namespace corvanthel::app {
namespace {

namespace ct = corvanthel::testing;
using json::Value;

// Each test gets its own local services, linked instance and broker queue, and calls the command
// through sources registered against that hub.
class PendingApprovals : public ::testing::Test {
  public:
    void SetUp() override {
        // The environment is set before the instance is built, so whatever looks up HOME during
        // that construction finds the scratch directory.
        env_.set("HOME", dir_.path().string());
        env_.set("CORVANTHEL_KEYCHAIN", "file");
        linked_.emplace(services_, "desktop-instance-0001");
        intents_.emplace(services_, linked_->context());
        hub_.emplace(services_, linked_->context(), *intents_);
        sources_ = testing::registered_hub_sources(*linked_);
    }

    // Members are destroyed in reverse order, so the hub helpers and the linked instance go before
    // the services they were built on. Keep the services declared above them.
    ct::TempDir dir_;
    ct::EnvGuard env_;
    ct::LocalRemoteServices services_;
    std::optional<ct::LinkedAppInstance> linked_;
    std::optional<ct::HubSigningIntents> intents_;
    std::optional<ct::HubBrokerRequests> hub_;
    WebSigninSources sources_;
};

TEST_F(PendingApprovals, ListsEveryRequestInTheHubsOrder) {
    auto empty = pending_approvals(sources_);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->dump(), "[]");

    const std::string first = hub_->queue(linked_->context());
    const std::string second = hub_->queue(linked_->context());
    // A decided request and one without the optional members are listed as they come.
    hub_->edit_listing([](Value& listing) {
        listing[1]["state"] = "accepted";
        listing[1]["decidedAt"] = "2026-06-01T12:00:00Z";
    });
    auto listed = pending_approvals(sources_);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2U);
    // The intent id is read back from the hub because it differs by request; the other texts are
    // the same for both. The expected value has no decidedAt, so the time added to the second
    // request must not reach the list.
    const auto expected = [this](const std::string& id, const std::string& state) {
        return Value{{"requestId", id},
                     {"intentId", hub_->request(id)["intentId"]},
                     {"appName", "Palavorin"},
                     {"title", "Sign in to Palavorin"},
                     {"effect", "Allow the verified Palavorin app to use this Lantrove."},
                     {"risk", "medium"},
                     {"state", state}};
    };
    // Values are compared here. The order of the members is left to the next test, which compares
    // the written text.
    EXPECT_EQ(json::to_value((*listed)[0]), expected(first, "pending"));
    EXPECT_EQ(json::to_value((*listed)[1]), expected(second, "accepted"));
}

// The text the page receives, as the bridge writes it.
TEST_F(PendingApprovals, WritesTheMembersInRecordOrder) {
    const std::string id = hub_->queue(linked_->context());
    const std::string intent = hub_->request(id)["intentId"].get<std::string>();
    CommandBindings bindings;
    bind_approval_commands(bindings, std::make_shared<const WebSigninSources>(sources_));
    EXPECT_EQ(testing::page_answer(bindings, "pending_approvals"),
              R"([{"requestId":")" + id + R"(","intentId":")" + intent +
                  R"(","appName":"Palavorin","title":"Sign in to Palavorin",)"
                  R"("effect":"Allow the verified Palavorin app to use this Lantrove.",)"
                  R"("risk":"medium","state":"pending"}])");
}

// Two requests are queued so that an edit can spoil one and leave the other good; the answer must
// then be an error and not a shorter list. A missing expiresAt fails although the list does not
// show that member, so a request is checked beyond what is displayed.
TEST_F(PendingApprovals, OneBadElementFailsTheWholeList) {
    hub_->queue(linked_->context());
    hub_->queue(linked_->context());
    const struct {
        const char* name;
        std::function<void(Value&)> edit;
        std::string error;
    } cases[] = {
        {"missing expiresAt", [](Value& l) { l[1].erase("expiresAt"); },
         "actor-hub returned an invalid public contract: "},
        {"not a list", [](Value& l) { l = Value{{"requests", l}}; },
         "actor-hub returned an invalid public contract: "},
        {"secret-named member", [](Value& l) { l[0]["privateKey"] = "x"; },
         "secret-bearing data is forbidden at the desktop broker boundary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub_->edit_listing(c.edit);
        auto listed = pending_approvals(sources_);
        ASSERT_FALSE(listed);
        // Only the beginning is compared, which leaves room for details after the colon in the
        // contract errors.
        EXPECT_TRUE(listed.error().starts_with(c.error)) << listed.error();
    }
}

} // namespace
} // namespace corvanthel::app
