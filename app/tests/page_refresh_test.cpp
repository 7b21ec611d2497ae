// What one page refresh asks the account service, on a linked installation
// against the local services: each command's own requests (one connection
// each), and the refresh as the page sends it, whose parallel reads may share
// a request but never add one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/protected_enrollment/protected_enrollment_commands.hpp"
#include "commands/shared/passing_answers.hpp"
#include "page_refresh_fixture.hpp"
#include "replica_homes_fixture.hpp"

namespace corvanthel::app {
namespace {

class PageRefresh : public ::testing::Test {
  protected:
    PageRefresh() { hosts_.set(test_hosts_variable, set_.services().test_hosts()); }

    void SetUp() override {
        home_.link();
        ASSERT_TRUE(home_.session);
        auto key =
            call("portable_key_generate", {{"request", testing::walk_key_request("Refresh key")}});
        ASSERT_TRUE(key) << key.error();
    }

    CommandOutcome call(std::string name, json::Value arguments = json::Value::object()) {
        home_.enter();
        return testing::dispatch_and_wait(dispatcher_, std::move(name), std::move(arguments));
    }

    std::vector<std::string> operations() {
        std::lock_guard lock(home_.sources->service->mutex);
        return home_.sources->service->operations;
    }

    // The requests sent while `step`'s commands ran at once.
    std::vector<std::string> run(const std::vector<std::string>& step) {
        home_.enter();
        const auto before = operations().size();
        std::vector<std::future<CommandOutcome>> answers;
        for (const auto& name : step) {
            auto replied = std::make_shared<std::promise<CommandOutcome>>();
            answers.push_back(replied->get_future());
            EXPECT_TRUE(dispatcher_.dispatch(
                {name, json::Value::object(), {"main"}, [replied](const CommandOutcome& outcome) {
                     replied->set_value(outcome);
                 }}));
        }
        for (auto& answer : answers) {
            (void)answer.get();
        }
        const auto all = operations();
        return {all.begin() + static_cast<long>(before), all.end()};
    }

    corvanthel::testing::EnvGuard env_;
    corvanthel::testing::LocalServiceSet set_{
        corvanthel::testing::ServedNames{"auth-a.corvanthel.test", "hub-a.corvanthel.test"}};
    corvanthel::testing::EnvGuard hosts_;
    testing::ReplicaHome home_{set_, env_, "desktop-instance-refresh"};
    PendingState state_;
    testing::RecordingHost host_;
    Dispatcher dispatcher_{testing::refresh_bindings(home_.sources), state_, host_};
};

// One request is one connection: a command that asks more than it needs shows
// here. Each command asks for the protocol and this process's identity, and
// those that check the selected account list the accounts, once.
TEST_F(PageRefresh, EachCommandAsksTheAccountServiceOnlyWhatItNeeds) {
    const std::map<std::string, std::size_t> most{
        {"desktop_connection_status", 3},
        {"desktop_persona_presentation", 2},
        {"claim_direct_navigation", 0},
        {"claim_home_native_operation_activation", 0},
        {"pending_native_web_signin", 0},
        {"pending_private_object_review", 0},
        {"fresh_identity_status", 0},
        {"pending_approvals", 3},
        // And the pending requests, over the same negotiation.
        {"pending_device_account_bootstraps", 4},
        // The signer's session is read over the same caller.
        {"lantrove_signer_status", 3},
        {"portable_key_inventory", 3},
        {"portable_key_list_backup_files", 3},
        {"device_access_closure_operations", 2},
        {"security_dependency_inventory", 2},
        {"account_space_self_unlink_status", 2},
        {"account_space_partition_status", 2},
        {"list_account_space_partition_carriers", 0},
        {"desktop_sign_in_methods", 2},
    };
    for (const auto& step : testing::refresh_steps) {
        for (const auto& name : step) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(most.contains(name));
            const auto sent = run({name});
            EXPECT_LE(sent.size(), most.at(name)) << ::testing::PrintToString(sent);
        }
    }
}

// Within one command the protocol and this process's identity are asked for
// once, however many steps and rechecks need them (the enrollment's rechecks
// list the accounts afresh each time): none of these commands changes
// anything at the account service that would change the answers.
TEST_F(PageRefresh, ACommandAsksForTheProtocolAndTheCallerOnce) {
    CommandBindings bindings = testing::refresh_bindings(home_.sources);
    // The enrollment's host key is the test installation's, so its rechecks run.
    auto enrollment = installed_protected_enrollment_sources(home_.sources);
    enrollment.protected_signer =
        [signer = home_.install.sources()](const DesktopLinkedSession& session) {
            return signing_host::protected_signer(signer, session, false);
        };
    bind_protected_enrollment_commands(bindings, std::move(enrollment));
    Dispatcher dispatcher{bindings, state_, host_};
    const std::vector<std::string> commands{
        "desktop_connection_status",
        "pending_approvals",
        "pending_device_account_bootstraps",
        "lantrove_signer_status",
        "enable_lantrove_signer",
        "protected_profile_enrollment_workflow_status",
        "list_protected_profile_enrollments",
    };
    for (const auto& name : commands) {
        SCOPED_TRACE(name);
        home_.enter();
        const auto before = operations().size();
        (void)testing::dispatch_and_wait(dispatcher, name);
        const auto all = operations();
        const std::vector<std::string> sent(all.begin() + static_cast<long>(before), all.end());
        for (const std::string asked : {"negotiate", "describe_caller"}) {
            EXPECT_EQ(std::ranges::count(sent, asked), 1)
                << asked << " in " << ::testing::PrintToString(sent);
        }
    }
}

// The page's parallel reads, sent at once, never send more than the same reads
// sent one after another.
TEST_F(PageRefresh, TheParallelReadsSendNoMoreThanTheirCommandsAlone) {
    const auto& parallel = testing::refresh_steps.at(7);
    ASSERT_EQ(parallel.size(), 10U);
    std::size_t alone = 0;
    for (const auto& name : parallel) {
        alone += run({name}).size();
    }
    for (int refresh = 0; refresh < 5; ++refresh) {
        EXPECT_LE(run(parallel).size(), alone);
    }
}

// The panels that check the signing host and run at once ask the hub for its
// state once: one request (and one proof) answers them all. The dispatcher runs
// four commands at a time, the first four of the page's reads being four of the
// five that check the host; the fifth starts when one of them has answered. The
// hub holds its first answer until the other three have joined, so the count
// does not depend on timing.
TEST_F(PageRefresh, TheParallelReadsAskTheHubForTheHostStateOnce) {
    home_.enter();
    auto hub = client(*home_.sources);
    ASSERT_TRUE(hub) << hub.error();
    auto host = hub->native_host_state();
    ASSERT_TRUE(host) << host.error().to_string();
    auto body = json::write_compact(native_host_state_value(*host));
    ASSERT_TRUE(body);

    const auto reads = home_.sources->hub_shared;
    const auto joined_before = reads->joined();
    std::atomic<std::size_t> asked = 0;
    set_.services().hub_route(
        "GET", std::string(host_state_path), [&](const corvanthel::testing::RecordedRequest&) {
            ++asked;
            for (int wait = 0; wait < 1000 && reads->joined() < joined_before + 3; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return corvanthel::testing::TestReply{.body = *body};
        });
    (void)run(testing::refresh_steps.at(7));
    EXPECT_EQ(asked.load(), 2U);
    EXPECT_EQ(reads->joined() - joined_before, 3U);
}

// The status of a device-native installation reads its host at the hub. A
// read the hub does not answer (a refused connection, a failing server, one
// asking to wait or sending elsewhere, a 200 that is not JSON) fails the
// status with its text behind the passing lead, for the page to keep what it
// showed; the hub's definite answers stay states, a refusal carrying its text
// for the page to say; and the status is back once the hub answers.
TEST_F(PageRefresh, AHubThatDoesNotAnswerFailsTheStatusAndItsAnswersStayStates) {
    home_.enter();
    auto hub = client(*home_.sources);
    ASSERT_TRUE(hub) << hub.error();
    auto host = hub->native_host_state();
    ASSERT_TRUE(host) << host.error().to_string();
    auto ready = json::write_compact(native_host_state_value(*host));
    ASSERT_TRUE(ready);

    std::mutex replying;
    corvanthel::testing::TestReply reply;
    set_.services().hub_route("GET", std::string(host_state_path),
                              [&](const corvanthel::testing::RecordedRequest&) {
                                  std::lock_guard lock(replying);
                                  return reply;
                              });
    // Nothing listens on another loopback address: the connection is refused.
    std::string refused = set_.services().test_hosts();
    const std::string hub_mapping = set_.services().hub_server().host_mapping();
    ASSERT_TRUE(refused.ends_with(hub_mapping));
    refused.replace(refused.size() - std::string_view("127.0.0.1").size(), std::string::npos,
                    "127.0.0.2");
    const std::string refusal = ": Actor rejected the bounded native approval read";

    struct Case {
        std::string name;
        int status;
        bool reachable;
        std::string expected; // the state, or the start of the failure
        bool fails;
        std::string carried = {}; // the refusal the status carries
        std::string body = {};    // none: the ready host for a 200, "{}" otherwise
    };
    const std::vector<Case> cases = {
        {"ready host", 200, true, "connected", false},
        {"refused connection", 200, false, "actor-hub request failed: ", true},
        {"unavailable hub", 503, true, "actor-hub rejected the request (503 Service Unavailable)",
         true},
        {"failing hub", 500, true, "actor-hub rejected the request (500 Internal Server Error)",
         true},
        {"hub asking to wait", 429, true, "actor-hub rejected the request (429 Too Many Requests)",
         true},
        {"hub sending elsewhere", 302, true, "actor-hub rejected the request (302 Found)", true},
        {"a proxy's page", 200, true, "actor-hub request failed: error decoding response body: ",
         true, "", "<html><body>Sign in to the network</body></html>"},
        {"session not accepted", 401, true, "lantrove_approval_required", false,
         "actor-hub rejected the request (401 Unauthorized)" + refusal},
        {"read refused", 403, true, "lantrove_approval_required", false,
         "actor-hub rejected the request (403 Forbidden)" + refusal},
        {"no host there", 404, true, "lantrove_approval_required", false,
         "actor-hub rejected the request (404 Not Found)" + refusal},
        {"answering again", 200, true, "connected", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(replying);
            reply = {.status = c.status,
                     .body = !c.body.empty()   ? c.body
                             : c.status == 200 ? *ready
                                               : "{}"};
        }
        hosts_.set(test_hosts_variable, c.reachable ? set_.services().test_hosts() : refused);
        auto status = call("desktop_connection_status");
        if (c.fails) {
            EXPECT_FALSE(status) << status->dump();
            if (!status) {
                EXPECT_TRUE(status.error().starts_with(passing_text(c.expected))) << status.error();
            }
            continue;
        }
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ((*status)["state"], c.expected);
        if (c.carried.empty()) {
            EXPECT_FALSE(status->contains("hostReadFailure")) << status->dump();
        } else {
            EXPECT_EQ(status->value("hostReadFailure", ""), c.carried) << status->dump();
        }
    }
}

} // namespace
} // namespace corvanthel::app
