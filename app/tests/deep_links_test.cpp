/*
 * Checks what becomes of protocol links, and of a later launch's arguments, before the page claims
 * them. A link goes through deliver_deep_links into a record of PendingState, while RecordingHost
 * counts focus and event calls and can be told to fail. Direct and web sign-in links are stored
 * before the window is needed, broker links after it. Tests read a record with peek, which leaves
 * it in place, or with a claim function, which empties it. SecondLaunch sends whole argument lists
 * through handle_secondary_instance instead.
 */
#include "shell/deep_links.hpp"

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "corvanthel/linked_session/linked_session.hpp"
#include "scratch_environment.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

using testing::RecordingHost;

const std::string web_id = "nws_" + std::string(24, 'a');
const std::string other_web_id = "nws_" + std::string(24, 'b');

std::string web_link(const std::string& id) {
    return "corvanthel://web-signin/" + id;
}
std::string broker_link(const std::string& id) {
    return "corvanthel://lantrove/requests/" + id;
}

// Copies the value out and leaves the record as it was, so a test can look without claiming.
template <class T> std::optional<T> peek(PendingRecord<std::optional<T>>& record) {
    return record.with([](std::optional<T>& value) { return value; }).value();
}

// An exception thrown inside with leaves the record unavailable from then on, which is how the
// tests reach the error texts for unreadable state.
template <class T> void break_record(PendingRecord<T>& record) {
    EXPECT_THROW((void)record.with([](T&) { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
}

class DeepLinks : public ::testing::Test {
  protected:
    // Passes a list of one, since delivery takes exactly one link per call, and leaves the clock
    // at its default.
    std::expected<void, std::string> open(const std::string& url) {
        return deliver_deep_links({state_, host_}, {url});
    }
    std::string error_of(const std::string& url) {
        auto delivered = open(url);
        return delivered ? "delivered" : delivered.error();
    }

    PendingState state_;
    RecordingHost host_;
};

// A destination that waits is simply overwritten and signalled again: two recovery links give two
// events but one claim, and the next claim finds nothing.
TEST_F(DeepLinks, DirectDestinationsReplaceEachOtherAndAreClaimedOnce) {
    ASSERT_TRUE(open("corvanthel://recovery"));
    ASSERT_TRUE(open("corvanthel://recovery"));
    EXPECT_EQ(host_.event_count, 2);
    EXPECT_EQ(claim_direct_navigation(state_.direct_navigation).value(), "Recovery");
    EXPECT_EQ(claim_direct_navigation(state_.direct_navigation).value(), std::nullopt);

    ASSERT_TRUE(open("corvanthel://backup"));
    ASSERT_TRUE(open("corvanthel://lantrove"));
    EXPECT_EQ(claim_direct_navigation(state_.direct_navigation).value(), "Lantrove");
    EXPECT_EQ(host_.focus_count, 4);
}

// The same id again is accepted, signalled again and leaves no refusal notice. Another id is
// turned away, so a waiting request is not lost to a newer link.
TEST_F(DeepLinks, WebSigninIsReplacedOnlyByTheSameRequest) {
    ASSERT_TRUE(open(web_link(web_id)));
    ASSERT_TRUE(open(web_link(web_id)));
    EXPECT_EQ(host_.event_count, 2);
    EXPECT_EQ(claim_refused_web_signin(state_.refused_web_signin).value(), std::nullopt);
    EXPECT_EQ(error_of(web_link(other_web_id)),
              "Another native web sign-in request is already pending");
    EXPECT_EQ(peek(state_.web_signin), web_id);
}

// A request nothing was read of holds the slot until four minutes after its
// link was taken, at launch or later; opening its link again moves nothing.
TEST_F(DeepLinks, AWebSigninRequestNeverReadGivesWayFourMinutesAfterItsLink) {
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        bool at_launch;
    } cases[] = {{"a link opened", false}, {"a link given at launch", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The launch case builds its state without being given a time, so the clock is read just
        // before. One second of room on both sides of the 240-second limit absorbs the difference:
        // 239 is refused, 241 accepted.
        const rfc3339::Instant taken = current_instant();
        std::optional<PendingState> state;
        RecordingHost host;
        // Call this once state holds a value, since it dereferences the optional. The inner lambda
        // copies later because the clock is used after this call has returned.
        const auto at = [&](std::chrono::seconds later) {
            return ShellServices{*state, host, [=] { return taken + later; }};
        };
        if (c.at_launch) {
            LaunchActivations launch;
            launch.web_signin_request_id = web_id;
            state.emplace(launch);
        } else {
            state.emplace();
            ASSERT_TRUE(deliver_deep_links(at(0s), {web_link(web_id)}));
            // Reopening at 200 seconds is accepted but does not restart the count. If it did, the
            // other request at 241 seconds would come just 41 seconds later and be refused.
            ASSERT_TRUE(deliver_deep_links(at(200s), {web_link(web_id)}));
        }
        EXPECT_EQ(deliver_deep_links(at(239s), {web_link(other_web_id)}).error(),
                  "Another native web sign-in request is already pending");
        EXPECT_EQ(peek(state->web_signin), web_id);
        EXPECT_TRUE(deliver_deep_links(at(241s), {web_link(other_web_id)}));
        EXPECT_EQ(peek(state->web_signin), other_web_id);
    }
}

// A link refused because another request waits still reaches the page: the
// window comes forward, and the page learns which request to answer first.
TEST_F(DeepLinks, ARefusedWebSigninLinkTellsThePageWhichRequestWaits) {
    const std::string third_web_id = "nws_" + std::string(24, 'c');
    ASSERT_TRUE(open(web_link(web_id)));
    EXPECT_EQ(error_of(web_link(other_web_id)),
              "Another native web sign-in request is already pending");
    EXPECT_EQ(error_of(web_link(third_web_id)),
              "Another native web sign-in request is already pending");
    EXPECT_EQ(host_.focus_count, 3);
    EXPECT_EQ(host_.event_count, 3);
    EXPECT_EQ(peek(state_.web_signin), web_id);
    // Two refusals before the page reads them are one notice.
    EXPECT_EQ(claim_refused_web_signin(state_.refused_web_signin).value(), web_id);
    EXPECT_EQ(claim_refused_web_signin(state_.refused_web_signin).value(), std::nullopt);

    // With the notice record broken, the caller still gets the error about the pending request,
    // not one about the notice.
    break_record(state_.refused_web_signin);
    EXPECT_EQ(error_of(web_link(other_web_id)),
              "Another native web sign-in request is already pending");
    EXPECT_EQ(claim_refused_web_signin(state_.refused_web_signin).error(),
              "Refused web sign-in state is unavailable");
}

// The two events come from the two openings of req-1. A refused broker link emits nothing, unlike
// a refused web sign-in link.
TEST_F(DeepLinks, BrokerActivationIsReplacedOnlyByTheSameRequest) {
    ASSERT_TRUE(open(broker_link("req-1")));
    ASSERT_TRUE(open(broker_link("req-1")));
    EXPECT_EQ(error_of(broker_link("req-2")),
              "Another Lantrove broker activation is already pending");
    EXPECT_EQ(peek(state_.broker_activation)->request_id(), "req-1");
    EXPECT_EQ(host_.event_count, 2);
}

// The number of links is checked for the whole list, so two valid ones together are refused and
// neither is stored. A web sign-in link with a bad id stays quiet too, while an unknown link
// brings the window forward.
TEST_F(DeepLinks, RefusedLinksChangeNothingAndEmitNothing) {
    const struct {
        std::vector<std::string> urls;
        std::string error;
    } cases[] = {
        {{}, "Corvanthel accepts exactly one protocol activation"},
        {{"corvanthel://recovery", "corvanthel://lantrove"},
         "Corvanthel accepts exactly one protocol activation"},
        {{web_link("nws_short")}, "Native web sign-in request is invalid."},
        {{"corvanthel://web-signin/"}, "Native web sign-in request is invalid."},
    };
    for (const auto& c : cases) {
        auto delivered = deliver_deep_links({state_, host_}, c.urls);
        ASSERT_FALSE(delivered) << ::testing::PrintToString(c.urls);
        EXPECT_EQ(delivered.error(), c.error);
    }
    EXPECT_EQ(host_.focus_count + host_.event_count, 0);
    EXPECT_EQ(peek(state_.direct_navigation), std::nullopt);
    EXPECT_EQ(peek(state_.web_signin), std::nullopt);
    EXPECT_EQ(peek(state_.broker_activation), std::nullopt);
    EXPECT_EQ(claim_unknown_link(state_.unknown_link).value(), false);
    EXPECT_EQ(claim_refused_web_signin(state_.refused_web_signin).value(), std::nullopt);
}

// A link of no known kind is still refused, but the window comes forward and
// the page is told, once; nothing else is stored.
TEST_F(DeepLinks, AnUnknownLinkIsToldToThePageOnce) {
    const std::string unknown[] = {
        "corvanthel://nowhere/else",
        "corvanthel://recovery/",
        "corvanthel://elsewhere/requests/req-1",
        broker_link(std::string(129, 'a')),
    };
    for (const auto& url : unknown) {
        PendingState state;
        RecordingHost host;
        auto delivered = deliver_deep_links({state, host}, {url});
        ASSERT_FALSE(delivered) << url;
        EXPECT_EQ(delivered.error(), "Corvanthel protocol activation is invalid") << url;
        EXPECT_EQ(host.focus_count, 1) << url;
        EXPECT_EQ(host.event_count, 1) << url;
        EXPECT_EQ(claim_unknown_link(state.unknown_link).value(), true) << url;
        EXPECT_EQ(claim_unknown_link(state.unknown_link).value(), false) << url;
        EXPECT_EQ(peek(state.direct_navigation), std::nullopt) << url;
        EXPECT_EQ(peek(state.web_signin), std::nullopt) << url;
        EXPECT_EQ(peek(state.broker_activation), std::nullopt) << url;
    }
}

// The order of steps decides what survives. Direct and web sign-in links are stored first and then
// need the window, so both records are filled although the caller gets an error. A broker
// activation needs the window first, so nothing of it is kept.
TEST_F(DeepLinks, WithoutTheWindowDestinationsStayButActivationsAreNotStored) {
    host_.window_gone = true;
    EXPECT_EQ(error_of("corvanthel://recovery"), "Corvanthel main window is unavailable");
    EXPECT_EQ(error_of(web_link(web_id)), "Corvanthel main window is unavailable");
    EXPECT_EQ(error_of(broker_link("req-1")), "Corvanthel main window is unavailable");
    EXPECT_EQ(peek(state_.direct_navigation), "Recovery");
    EXPECT_EQ(peek(state_.web_signin), web_id);
    EXPECT_EQ(peek(state_.broker_activation), std::nullopt);
    EXPECT_EQ(host_.event_count, 0);

    // With the window back, the activation is stored before the event goes out, so a failed emit
    // is reported but the record keeps req-1.
    host_.window_gone = false;
    host_.emit_fails = true;
    EXPECT_EQ(error_of(broker_link("req-1")), "event channel closed");
    EXPECT_EQ(peek(state_.broker_activation)->request_id(), "req-1");
}

// A request the replay window already remembers counts as a success, AlreadyDelivered, but creates
// no event and no record, so the page is not asked to handle it twice.
TEST_F(DeepLinks, AnActivationTheReplayWindowKnowsIsFocusedButNotStoredAgain) {
    ASSERT_TRUE(state_.foreground_replay.with([](BrokerActivationReplayWindow& replay) {
        replay.remember("foreground_req-1", "req-1");
    }));
    auto outcome =
        deliver_broker_activation({state_, host_}, *BrokerActivation::parse(broker_link("req-1")));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, ActivationOutcome::AlreadyDelivered);
    EXPECT_EQ(host_.focus_count, 1);
    EXPECT_EQ(host_.event_count, 0);
    EXPECT_EQ(peek(state_.broker_activation), std::nullopt);
}

TEST_F(DeepLinks, BrokenRecordsStayUnavailable) {
    break_record(state_.direct_navigation);
    break_record(state_.web_signin);
    EXPECT_EQ(error_of("corvanthel://recovery"), "Direct navigation state is unavailable");
    EXPECT_EQ(claim_direct_navigation(state_.direct_navigation).error(),
              "Direct navigation state is unavailable");
    EXPECT_EQ(error_of(web_link(web_id)), "Native web sign-in state is unavailable");

    PendingState broker_broken;
    break_record(broker_broken.broker_activation);
    EXPECT_EQ(deliver_deep_links({broker_broken, host_}, {broker_link("req-1")}).error(),
              "Corvanthel pending activation state is unavailable");
    // Now both broker records are broken and the error changes to the replay one, so the replay
    // window is consulted before the pending record.
    break_record(broker_broken.foreground_replay);
    EXPECT_EQ(deliver_deep_links({broker_broken, host_}, {broker_link("req-1")}).error(),
              "Corvanthel activation replay state is unavailable");
    EXPECT_EQ(host_.event_count, 0);
}

class SecondLaunch : public DeepLinks {
  protected:
    // The temporary stream closes at the end of its statement, so the content is written before
    // the path is handed out.
    std::string carrier(const std::string& name, const std::string& content = "sealed") {
        const auto path = folder_.path() / name;
        std::ofstream(path) << content;
        return path.string();
    }
    void launch(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "/opt/corvanthel-desktop-corvanthel");
        handle_secondary_instance({state_, host_}, arguments);
    }

    corvanthel::testing::TempDir folder_;
};

// A later carrier replaces the one that waits. The record holds the canonical path, so the
// expected path has to be resolved in the same way.
TEST_F(SecondLaunch, TakesOneValidCarrierFile) {
    const auto first = carrier("a.corvanthel-private-object");
    const auto second = carrier("b.corvanthel-private-object");
    launch({first});
    launch({second});
    EXPECT_EQ(peek(state_.private_object_file), std::filesystem::canonical(second));
    EXPECT_EQ(host_.focus_count, 2);
    EXPECT_EQ(host_.event_count, 2);
}

// Two carriers are refused together rather than one being picked, and an empty file is not taken.
// The window comes forward in each case but the malformed link, which is refused as in
// deliver_deep_links, without focus or event.
TEST_F(SecondLaunch, AnythingElseOnlyBringsTheWindowForward) {
    const struct {
        std::string label;
        std::vector<std::string> arguments;
        int focus;
    } cases[] = {
        {"two carriers",
         {carrier("a.corvanthel-private-object"), carrier("b.corvanthel-private-object")},
         1},
        {"empty carrier", {carrier("e.corvanthel-private-object", "")}, 1},
        {"relative carrier", {"a.corvanthel-private-object"}, 1},
        {"nothing", {}, 1},
        {"malformed link", {"corvanthel://web-signin/nws_short"}, 0},
    };
    for (const auto& c : cases) {
        PendingState state;
        RecordingHost host;
        std::vector<std::string> arguments{"/opt/corvanthel-desktop-corvanthel"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        handle_secondary_instance({state, host}, arguments);
        EXPECT_EQ(host.focus_count, c.focus) << c.label;
        EXPECT_EQ(host.event_count, 0) << c.label;
        EXPECT_EQ(peek(state.private_object_file), std::nullopt) << c.label;
    }
}

// deliver_deep_links refuses a list of two, so the links of one launch have to be passed on
// singly. One event for req-7 and two for the second launch make three. The backup link is stored
// as Recovery.
TEST_F(SecondLaunch, LinksOfALaterLaunchAreDeliveredOneByOne) {
    launch({broker_link("req-7")});
    EXPECT_EQ(peek(state_.broker_activation)->request_id(), "req-7");
    launch({web_link(web_id), "corvanthel://backup"});
    EXPECT_EQ(peek(state_.web_signin), web_id);
    EXPECT_EQ(peek(state_.direct_navigation), "Recovery");
    EXPECT_EQ(host_.event_count, 3);
}

// The page and the terminal say that the link is not one the application
// opens; the terminal does not repeat the link.
TEST_F(SecondLaunch, AnUnknownLinkIsToldOnThePageAndTheTerminal) {
    ::testing::internal::CaptureStderr();
    launch({"corvanthel://nowhere/else"});
    const std::string terminal = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(claim_unknown_link(state_.unknown_link).value(), true);
    EXPECT_EQ(host_.focus_count, 1);
    EXPECT_EQ(host_.event_count, 1);
    EXPECT_EQ(terminal, "Corvanthel was given a link it does not open; nothing was done.\n");
}

// Focus and event still happen when the path cannot be stored, whereas a broken web sign-in record
// stops the event.
TEST_F(SecondLaunch, ABrokenCarrierRecordStillSignalsThePage) {
    break_record(state_.private_object_file);
    launch({carrier("a.corvanthel-private-object")});
    EXPECT_EQ(host_.focus_count, 1);
    EXPECT_EQ(host_.event_count, 1);
}

} // namespace
} // namespace corvanthel::app
