#include "commands/session/remote_enrollment_commands.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "commands/session/account_commands.hpp"
#include "corvanthel/foundation/form_urlencoded.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "following_browser.hpp"
#include "hub_account_link.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "session_fakes.hpp"
#include "shell/waiting_work.hpp"
#include "shell_test_host.hpp"
#include "vidudovu_roads.hpp"

namespace corvanthel::app {
namespace {

using json::Value;
using namespace std::chrono_literals;

// The same sentence answers a bad invitation, a second begin, a wrong digest, an empty slot and a
// cancelled link. The text alone cannot show which rule fired, so the tests also check the slot,
// the store or a later command.
constexpr std::string_view refusal =
    "the desktop browser authorization was rejected or did not return safely";
// 4 + 40 + 3 = 47 characters, ending in a hyphen and an underscore so that both are exercised in
// an identifier.
const std::string invitation_id = "den_" + std::string(40, 'K') + "a-_";
const std::string invitation = "corvanthel://device-enrollment/" + invitation_id;

// The account service is scripted; vidudovu and the hub are the local fakes.
class AccountJoining : public ::testing::Test {
  protected:
    // The body runs after the member initialisers, so the bindings and dispatcher already exist
    // here. They were given the shared sources_ object, which is why addresses and trust set now
    // still reach the commands, provided no command is dispatched earlier.
    AccountJoining() {
        env_.set("HOME", home_.path());
        sources_->binding.actor.base_url = services_.hub_server().origin();
        sources_->binding.vidudovu.base_url = services_.auth_server().origin();
        sources_->trust_ = services_.trust();
        services_.roads().invite(invitation_id);
    }
    // Joined here, before member destruction begins, so that the browser's work is over while the
    // services it talks to still exist.
    ~AccountJoining() override { browser_.join(); }

    CommandOutcome dispatch(std::string name, Value arguments = Value::object()) {
        return testing::dispatch_and_wait(dispatcher_, std::move(name), std::move(arguments));
    }

    [[nodiscard]] std::optional<DesktopLinkedSession> stored_session() const {
        const auto& caller = sources_->service->caller;
        // The lookup uses the caller's own identity, the same values the commands run under. A
        // load that fails also reads as no session.
        auto session = load_linked_session_from_store(
            sources_->store_, caller.application_id, caller.app_instance_id,
            {caller.platform, caller.application_id, caller.signer_identity});
        return session ? std::optional(*session) : std::nullopt;
    }

    // The loopback port the last enrollment request named as its redirect.
    [[nodiscard]] std::uint16_t enrollment_redirect_port() {
        // Reads the newest request, so call it right after the enrollment request and before
        // anything else reaches the authorization server. The port is nested: the JSON body holds
        // a form-encoded query, whose redirectUri holds the URL with the port.
        const auto sent = services_.auth_server().requests();
        auto body = json::parse(sent.back().body).value();
        const auto pairs = form_urldecode(body["authorizationQuery"].get<std::string>());
        return Url::parse(*first_form_value(pairs, "redirectUri")).value().port().value();
    }

    // The link, dispatched as the page does, answering later.
    std::future<CommandOutcome> start_link() {
        // A promise can only be moved, so it is held through a shared pointer: the callback stays
        // copyable and the promise outlives this function. It can be set once, so a second answer
        // to the same command would throw.
        auto linked = std::make_shared<std::promise<CommandOutcome>>();
        auto answer = linked->get_future();
        EXPECT_TRUE(
            dispatcher_.dispatch({"link_existing_actor_account",
                                  Value::object(),
                                  {"main"},
                                  [linked](const CommandOutcome& o) { linked->set_value(o); }}));
        return answer;
    }

    // The sign-in link the page is offered to copy; empty when none came.
    std::string link_to_copy() {
        // The offer appears only after the opener has failed, which happens while the link command
        // is running, so this polls. 500 tries 10 ms apart give it at least five seconds.
        for (int tries = 0; tries < 500; ++tries) {
            auto link = dispatch("browser_sign_in_link");
            if (link && link->is_string()) {
                return link->get<std::string>();
            }
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }

    // Runs a link whose browser fails through `opener_`, opens the offered
    // sign-in link by hand and checks that the link ends connected; returns
    // what the terminal got.
    std::string link_opened_by_hand() {
        ::testing::internal::CaptureStderr();
        // Capturing has to start before the link does, or an early message about the browser would
        // be missed.
        auto link = start_link();
        const std::string offered = link_to_copy();
        EXPECT_TRUE(
            offered.starts_with(services_.auth_server().origin() + "/api/desktop/authorize?"))
            << offered;
        // An opener failure must not end the link, so it has to be still unanswered after the
        // offer was made.
        EXPECT_EQ(link.wait_for(300ms), std::future_status::timeout) << "the link did not wait";
        if (!offered.empty()) {
            EXPECT_TRUE(browser_.opener()(offered, {}));
        }
        const bool ended = link.wait_for(20s) == std::future_status::ready;
        // The capture is closed before the outcome is examined, so it ends even when the link
        // timed out.
        const std::string terminal = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ended);
        // get() on a link that never answered would block the test forever, so the outcome is read
        // only once it is ready.
        if (ended) {
            auto status = link.get();
            EXPECT_TRUE(status) << status.error();
        }
        EXPECT_EQ(corvanthel::testing::status_line(browser_.join()), "HTTP/1.1 200 OK");
        EXPECT_TRUE(stored_session());
        // Once the link has ended there is nothing left to open, so the offer is withdrawn and the
        // command answers null.
        EXPECT_EQ(dispatch("browser_sign_in_link").value(), nullptr);
        EXPECT_GE(host_.event_count, 1);
        EXPECT_EQ(terminal.find("http"), std::string::npos)
            << "the link itself stays off the terminal";
        EXPECT_TRUE(waiting_work().empty());
        return terminal;
    }

    corvanthel::testing::TempDir home_;
    corvanthel::testing::EnvGuard env_;
    corvanthel::testing::LocalRemoteServices services_;
    // Declared before hub_ and bindings_, because the hub's callback reads the store through it
    // and the bindings are built from it.
    std::shared_ptr<testing::FakeSessionSources> sources_ =
        std::make_shared<testing::FakeSessionSources>();
    corvanthel::testing::HubAccountLink hub_{services_, [this] { return stored_session(); }};
    corvanthel::testing::FollowingBrowser browser_{services_.trust()};
    // The one enrollment slot. The bindings get its address, so direct calls with pending_ and
    // dispatched commands see the same request.
    DeviceEnrollmentHost pending_;
    // Read once, while the bindings are built; a test needing a shorter limit calls the link
    // function directly.
    std::chrono::milliseconds link_limit_ = 20s;
    platform::UrlOpener opener_ = browser_.opener();
    PendingState state_;
    testing::RecordingHost host_;
    CommandBindings bindings_ = [this] {
        CommandBindings bindings;
        bind_account_commands(bindings, sources_,
                              {.opener =
                                   [this](std::string_view url, platform::LateOpenFailure late) {
                                       return opener_(url, std::move(late));
                                   },
                               .link_limit = link_limit_,
                               .enrollments = &pending_});
        return bindings;
    }();
    // Declared last, so it is built from finished bindings and destroyed before the state and host
    // it uses.
    Dispatcher dispatcher_{bindings_, state_, host_};
};

TEST_F(AccountJoining, RemoteEnrollmentFinishesOnlyTheApprovedRequestTheUserReviewed) {
    auto begun = dispatch("begin_remote_device_enrollment", {{"payload", invitation}});
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ((*begun)["state"], "target_proposed");
    EXPECT_EQ((*begun)["invitationId"], invitation_id);
    const std::string digest = (*begun)["requestDigest"];
    // Begin lends the request a loopback redirect but closes its listener.
    EXPECT_FALSE(corvanthel::testing::connect_to(enrollment_redirect_port()));

    // Not approved yet, so finishing is refused, but the request stays pending: the later review
    // and finish still succeed.
    EXPECT_EQ(dispatch("finish_remote_device_enrollment", {{"requestDigest", digest}}).error(),
              refusal);
    services_.roads().approve(invitation_id);
    std::string altered = digest;
    // Changes one character to one that surely differs, so the digest keeps its length and only
    // the comparison can reject it. This refusal keeps the slot too.
    altered[5] = altered[5] == 'A' ? 'B' : 'A';
    EXPECT_EQ(dispatch("finish_remote_device_enrollment", {{"requestDigest", altered}}).error(),
              refusal);
    auto reviewed = dispatch("review_remote_device_enrollment");
    ASSERT_TRUE(reviewed) << reviewed.error();
    EXPECT_EQ((*reviewed)["state"], "approved");
    EXPECT_EQ((*reviewed)["requestDigest"], digest);
    // Review only reports the approval; nothing is stored until finish.
    EXPECT_FALSE(stored_session());

    auto status = dispatch("finish_remote_device_enrollment", {{"requestDigest", digest}});
    ASSERT_TRUE(status) << status.error();
    auto session = stored_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->device_id, stable_device_id(sources_->service->caller.app_instance_id));
    EXPECT_EQ(*status, connection_status_body(connection_status_for_session(*session)));
    ASSERT_EQ(hub_.registrations().size(), 1u);
    EXPECT_EQ(hub_.registrations()[0]["role"], "broker_client");
    EXPECT_EQ(sources_->service->count("synchronize_actor_account"), 1u);

    // A successful finish uses the request up, so there is nothing left to review.
    EXPECT_EQ(dispatch("review_remote_device_enrollment").error(), refusal);
    EXPECT_FALSE(pending_.pending());
}

TEST_F(AccountJoining, OnlyOneEnrollmentIsPendingAndBadInvitationsChangeNothing) {
    // Three near misses. The full link is 31 + 47 = 78 characters, so the first loses just its
    // last character, the second has the right length but the wrong identifier prefix, and the
    // third is one character too long.
    const std::string refused[] = {
        invitation.substr(0, 77),
        "corvanthel://device-enrollment/dex_" + invitation_id.substr(4),
        invitation + "x",
    };
    for (const auto& payload : refused) {
        EXPECT_EQ(begin_remote_device_enrollment(*sources_, pending_, payload).error(), refusal)
            << payload;
        EXPECT_FALSE(pending_.pending());
    }
    EXPECT_EQ(review_remote_device_enrollment(*sources_, pending_).error(), refusal);

    auto first = begin_remote_device_enrollment(*sources_, pending_, invitation);
    ASSERT_TRUE(first) << first.error();
    // While one request is pending, a second begin is refused whether its invitation is good or
    // bad. The unchanged digest below shows that the first request was not replaced.
    EXPECT_EQ(begin_remote_device_enrollment(*sources_, pending_, invitation).error(), refusal);
    EXPECT_EQ(begin_remote_device_enrollment(*sources_, pending_, refused[0]).error(), refusal);
    auto still = review_remote_device_enrollment(*sources_, pending_);
    ASSERT_TRUE(still) << still.error();
    EXPECT_EQ(still->request_digest, first->request_digest);

    EXPECT_EQ(dispatch("cancel_remote_device_enrollment").value(), nullptr);
    EXPECT_FALSE(pending_.pending());
    // Cancelling with an empty slot is not an error and gives the same null answer.
    EXPECT_EQ(dispatch("cancel_remote_device_enrollment").value(), nullptr);
    EXPECT_EQ(dispatch("review_remote_device_enrollment").error(), refusal);
    // A missing argument never reaches the body.
    EXPECT_FALSE(dispatch("begin_remote_device_enrollment"));
}

TEST_F(AccountJoining, AFailedResultStageEmptiesTheSlot) {
    services_.roads().invite(invitation_id, true);
    // Only the answer of the last stage is altered; the other stages pass through unchanged.
    services_.roads().edit_enrollment_answers([](std::string_view stage, Value& answer) {
        if (stage == "result") {
            answer["state"] = "pending";
        }
    });
    auto begun = begin_remote_device_enrollment(*sources_, pending_, invitation);
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ(finish_remote_device_enrollment(*sources_, pending_, begun->request_digest).error(),
              refusal);
    // Unlike a finish refused for lack of approval, a failure at this stage drops the request, so
    // a new invitation has to be begun.
    EXPECT_FALSE(pending_.pending());
    EXPECT_EQ(review_remote_device_enrollment(*sources_, pending_).error(), refusal);
    EXPECT_FALSE(stored_session());
    EXPECT_TRUE(hub_.registrations().empty());
}

TEST_F(AccountJoining, TheBrowserLinkEndsConnected) {
    auto status = dispatch("link_existing_actor_account");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(corvanthel::testing::status_line(browser_.join()), "HTTP/1.1 200 OK");
    auto session = stored_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->auth_provider, "desktop_browser_authorization");
    EXPECT_EQ(session->device_id, stable_device_id(sources_->service->caller.app_instance_id));
    EXPECT_EQ(*status, connection_status_body(connection_status_for_session(*session)));
    ASSERT_EQ(hub_.registrations().size(), 1u);
    EXPECT_EQ(hub_.registrations()[0]["appInstanceId"], session->app_instance_id);
    EXPECT_EQ(hub_.registrations()[0]["role"], "broker_client");
}

TEST_F(AccountJoining, AHubThatRefusesTheRegistrationLeavesTheNewSessionInstalled) {
    services_.hub_reply("POST", "/actor/desktop/lantrove/app-instances",
                        {503, {}, R"({"error":"unavailable"})"});
    auto status = dispatch("link_existing_actor_account");
    ASSERT_FALSE(status);
    // The hub did not answer: the page says so and reads again by itself.
    EXPECT_TRUE(status.error().starts_with(
        "Corvanthel's service did not answer: actor-hub rejected the request (503"))
        << status.error();
    auto session = stored_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->auth_provider, "desktop_browser_authorization");
    // The account synchronisation is not reached when the registration is refused, yet the session
    // stored before it is kept.
    EXPECT_EQ(sources_->service->count("synchronize_actor_account"), 0u);
}

TEST_F(AccountJoining, ABrowserThatNeverComesBackEndsAtTheDeadline) {
    std::optional<std::uint16_t> port;
    // Reports success but never visits the URL, so the link sees an opened browser and can end
    // only by its limit. The port is kept to check the listener afterwards.
    opener_ = [&port](std::string_view url,
                      platform::LateOpenFailure) -> std::expected<void, std::string> {
        const auto pairs = form_urldecode(Url::parse(url).value().query().value_or(""));
        port = Url::parse(*first_form_value(pairs, "redirectUri")).value().port();
        return {};
    };
    EXPECT_EQ(link_existing_actor_account(*sources_, opener_, 300ms).error(),
              "the desktop sign-in request expired; return to the app and choose Connect "
              "existing account again");
    ASSERT_TRUE(port);
    EXPECT_FALSE(corvanthel::testing::connect_to(*port));
    EXPECT_FALSE(stored_session());
    EXPECT_EQ(services_.roads().codes_exchanged(), 0u);
}

// Cancelling the setup ends a link whose browser never came back, at once;
// the next link is not stopped by it.
TEST_F(AccountJoining, CancellingTheSetupEndsAWaitingBrowserLink) {
    std::promise<std::uint16_t> opened;
    opener_ = [&opened](std::string_view url,
                        platform::LateOpenFailure) -> std::expected<void, std::string> {
        const auto pairs = form_urldecode(Url::parse(url).value().query().value_or(""));
        opened.set_value(*Url::parse(*first_form_value(pairs, "redirectUri")).value().port());
        return {};
    };
    std::promise<CommandOutcome> linked;
    auto link = linked.get_future();
    ASSERT_TRUE(dispatcher_.dispatch(
        {"link_existing_actor_account", Value::object(), {"main"}, [&](const CommandOutcome& o) {
             linked.set_value(o);
         }}));
    // Blocks until the opener has run, so the link is known to be waiting on its redirect before
    // anything is checked.
    const std::uint16_t port = opened.get_future().get();
    EXPECT_EQ(link.wait_for(300ms), std::future_status::timeout);
    // Closing the window now would keep the application, saying what it waits for.
    ASSERT_EQ(waiting_work().size(), 1u);
    EXPECT_TRUE(waiting_work()[0].starts_with("the browser sign-in to come back (at most until "))
        << waiting_work()[0];

    const auto cancelled_at = std::chrono::steady_clock::now();
    // No enrollment is pending here; the same command also ends a waiting browser link.
    EXPECT_EQ(dispatch("cancel_remote_device_enrollment").value(), nullptr);
    ASSERT_EQ(link.wait_for(5s), std::future_status::ready);
    // The link's own limit is 20 s, so an end within two seconds can only come from the
    // cancellation.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
    EXPECT_EQ(link.get().error(), refusal);
    EXPECT_TRUE(waiting_work().empty());
    EXPECT_FALSE(corvanthel::testing::connect_to(port));
    EXPECT_FALSE(stored_session());

    // The earlier opener cannot serve again: its promise is already set, and a second set_value
    // would throw.
    opener_ = browser_.opener();
    auto again = dispatch("link_existing_actor_account");
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(stored_session());
}

// A browser that could not be opened leaves the link for the person to open
// by hand: the link goes on waiting, the page is told and offered the sign-in
// link, and the terminal says why (the browser's reason is outside text: one
// line, no escape, no reordering; the link itself stays off the terminal).
TEST_F(AccountJoining, ALinkThatCannotBeOpenedWaitsForItToBeOpenedByHand) {
    opener_ = [](std::string_view, platform::LateOpenFailure) -> std::expected<void, std::string> {
        return std::unexpected(
            std::string("xdg-open failed with status 3\r\n\xE2\x81\xA6\x1b]0;t\x07"));
    };
    const std::string terminal = link_opened_by_hand();
    // Carriage return, line feed, the three-byte character and the escape each become one space,
    // giving the four spaces before the bracket; the closing control byte becomes the space before
    // the newline.
    EXPECT_NE(terminal.find("could not open the link in a browser: xdg-open failed with status 3 "
                            "   ]0;t \n"),
              std::string::npos)
        << terminal;
}

TEST_F(AccountJoining, ABrowserThatFailsLateLeavesTheLinkToBeOpenedByHand) {
    std::thread browser;
    opener_ = [&browser](std::string_view,
                         platform::LateOpenFailure late) -> std::expected<void, std::string> {
        browser = std::thread([late = std::move(late)] {
            // The delay lets the opener return success first, so the failure arrives through the
            // late callback and not as the opener's own result.
            std::this_thread::sleep_for(300ms);
            late("xdg-open failed with status 4\nCorvanthel command x failed: "
                 "\x1b[2J\xE2\x80\xAEok");
        });
        return {};
    };
    const std::string terminal = link_opened_by_hand();
    // A thread still joinable when destroyed would terminate the program; if the opener never ran,
    // there is nothing to join.
    if (browser.joinable()) {
        browser.join();
    }
    EXPECT_NE(terminal.find("browser failed after it was opened: xdg-open failed with status 4 "
                            "Corvanthel command x failed:  [2J ok\n"),
              std::string::npos)
        << terminal;
    // The reason carries a line break followed by text shaped like a separate message. The break
    // must become a space, so that this text cannot start a line of its own.
    EXPECT_EQ(terminal.find("\nCorvanthel command x"), std::string::npos) << terminal;
}

// Cancelling the setup ends a link whose browser could not be opened, and the
// page is offered its sign-in link no more.
TEST_F(AccountJoining, CancellingTheSetupWithdrawsTheLinkToOpenByHand) {
    opener_ = [](std::string_view, platform::LateOpenFailure) -> std::expected<void, std::string> {
        return std::unexpected(std::string("xdg-open failed with status 4"));
    };
    auto link = start_link();
    const std::string offered = link_to_copy();
    // Stops here if no offer came, since the parsing below needs a real URL.
    ASSERT_FALSE(offered.empty());
    const auto pairs = form_urldecode(Url::parse(offered).value().query().value_or(""));
    const auto port = Url::parse(*first_form_value(pairs, "redirectUri")).value().port().value();
    EXPECT_EQ(dispatch("cancel_remote_device_enrollment").value(), nullptr);
    ASSERT_EQ(link.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(link.get().error(), refusal);
    EXPECT_EQ(dispatch("browser_sign_in_link").value(), nullptr);
    EXPECT_FALSE(corvanthel::testing::connect_to(port));
    EXPECT_FALSE(stored_session());
}

} // namespace
} // namespace corvanthel::app
