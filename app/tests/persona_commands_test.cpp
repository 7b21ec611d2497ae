/*
 * Drives the persona and sign-in method commands against local fakes of the auth host and its
 * account API, mostly through the dispatcher and sometimes by calling the command functions
 * directly. The fixture starts unlinked, and a test calls link() before using commands that need a
 * session. Instead of starting a browser, the opener records the URL and keeps the callback for a
 * late failure, which a test can fire itself. Request counters on the fakes show whether a refusal
 * came before or after something was sent.
 */
#include "commands/session/persona_commands.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "commands/linked_session/linked_session_group.hpp"
#include "commands/session/account_commands.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "linked_app_instance.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "session_fakes.hpp"
#include "shell_test_host.hpp"
#include "vidudovu_account_api.hpp"
#include "vidudovu_roads.hpp"

namespace corvanthel::app {
namespace {

using json::Value;

// The same text answers both refused arguments and answers from the service that break their
// contract, so tests tell the two apart by counting requests.
constexpr std::string_view contract_text =
    "runtime returned an invalid or mismatched public contract";
constexpr std::string_view browser_refusal =
    "the desktop browser authorization was rejected or did not return safely";

// The account service is scripted; the auth host and its account API are the
// local fakes, and this installation is linked to them.
class PersonaCommands : public ::testing::Test {
  protected:
    // This body runs after the bindings and dispatcher members are built. The addresses still
    // reach the commands because they are set on the shared sources object, not on a copy.
    PersonaCommands() {
        env_.set("HOME", home_.path());
        sources_->binding.actor.base_url = services_.hub_server().origin();
        // The two origins are different servers, which lets a test offer a page from the wrong
        // one.
        sources_->binding.vidudovu.base_url = services_.auth_server().origin();
        sources_->trust_ = services_.trust();
    }

    void link() {
        // The identity comes from the sources' own caller, so the linked store belongs to the same
        // installation the commands speak for.
        instance_.emplace(services_, sources_->service->caller.app_instance_id,
                          sources_->service->caller.signer_identity);
        sources_->store_ = instance_->store();
    }

    CommandOutcome dispatch(std::string name, Value arguments = Value::object()) {
        return testing::dispatch_and_wait(dispatcher_, std::move(name), std::move(arguments));
    }

    // What a browser on this computer gets for `url`: the status, and the
    // body of a page.
    std::pair<int, std::string> browse(const std::string& url) {
        // The client needs the fakes' own trust roots to accept their certificates.
        auto http = client_builder().trust_roots(services_.trust()).build();
        auto parsed = Url::parse(url);
        if (!http || !parsed) {
            return {0, "no client or URL"};
        }
        auto reply = http->send({.method = "GET", .url = *parsed});
        if (!reply) {
            // Status 0 stands for no HTTP answer at all, so it cannot be confused with a status
            // the host sent.
            return {0, "no answer"};
        }
        // Status and header are read before the reply is moved into the body reader below.
        const int status = reply->status();
        const bool page = reply->header("Content-Type").value_or("").starts_with("text/html");
        auto bytes = bounded_response_bytes(std::move(*reply), 65536);
        // An unreadable body, or one that is not HTML, still returns its status, so a check on a
        // 404 works without a page.
        if (!bytes || !page) {
            return {status, ""};
        }
        return {status, std::string(bytes->begin(), bytes->end())};
    }

    std::vector<std::string> opened() {
        // The opener appends under the same lock. Callers get a copy they can use after it is
        // released.
        std::lock_guard lock(opened_mutex_);
        return opened_;
    }

    // Members are built in this order and destroyed in reverse. The account API needs the
    // services, the bindings need the sources, and the dispatcher needs the bindings, state and
    // host, so each must come after what it uses.
    corvanthel::testing::TempDir home_;
    corvanthel::testing::EnvGuard env_;
    corvanthel::testing::LocalRemoteServices services_;
    corvanthel::testing::VidudovuAccountApi api_{services_};
    std::optional<corvanthel::testing::LinkedAppInstance> instance_;
    std::shared_ptr<testing::FakeSessionSources> sources_ =
        std::make_shared<testing::FakeSessionSources>();
    std::mutex opened_mutex_;
    std::vector<std::string> opened_;
    // While this is set, the opener fails at once with this text.
    std::optional<std::string> opener_failure_;
    // What each opened browser is told to say when it gives up late.
    std::vector<platform::LateOpenFailure> lates_;
    PendingState state_;
    testing::RecordingHost host_;
    CommandBindings bindings_ = [this] {
        CommandBindings bindings;
        bind_account_commands(
            bindings, sources_,
            {.opener = [this](std::string_view url,
                              platform::LateOpenFailure late) -> std::expected<void, std::string> {
                std::lock_guard lock(opened_mutex_);
                if (opener_failure_) {
                    // A failed opening records neither the URL nor the callback, so the two lists
                    // stay in step: lates_[1] belongs to opened_[1].
                    return std::unexpected(*opener_failure_);
                }
                opened_.emplace_back(url);
                lates_.push_back(std::move(late));
                return {};
            }});
        register_linked_session(bindings, sources_);
        return bindings;
    }();
    Dispatcher dispatcher_{bindings_, state_, host_};
};

TEST_F(PersonaCommands, EachCommandThroughTheDispatcher) {
    link();
    api_.add_persona("persona-ana", "Ana", true);
    api_.suggest("device", "Ana's computer");
    api_.add_method("email", "Email", "connected");

    auto presentation = dispatch("desktop_persona_presentation");
    ASSERT_TRUE(presentation) << presentation.error();
    EXPECT_EQ((*presentation)["state"], "ready");
    EXPECT_EQ((*presentation)["personas"][0]["personaId"], "persona-ana");
    EXPECT_EQ((*presentation)["suggestions"][0]["value"], "Ana's computer");

    auto activated = dispatch("activate_desktop_persona",
                              {{"displayName", "Bo"}, {"acceptedSuggestionSource", "manual"}});
    ASSERT_TRUE(activated) << activated.error();
    EXPECT_EQ((*activated)["contract"], "corvanthel.vidudovu.persona-activation.v1");
    EXPECT_EQ((*activated)["created"], true);

    // The selection names a persona that already exists, so the answer says it was not created and
    // carries no accepted suggestion.
    auto selected = dispatch("select_desktop_persona", {{"personaId", "persona-ana"}});
    ASSERT_TRUE(selected) << selected.error();
    // The whole object is compared, so an extra or missing member fails as well as a wrong value.
    EXPECT_EQ(json::to_value(*selected),
              Value({{"contract", "corvanthel.vidudovu.persona-selection.v1"},
                     {"personaId", "persona-ana"},
                     {"displayName", "Ana"},
                     {"acceptedSuggestionSource", nullptr},
                     {"created", false}}));
    // The fake keeps what was activated and selected.
    EXPECT_EQ((*dispatch("desktop_persona_presentation"))["state"], "choose");

    auto methods = dispatch("desktop_sign_in_methods");
    ASSERT_TRUE(methods) << methods.error();
    EXPECT_EQ((*methods)["methods"][0]["id"], "email");
    EXPECT_EQ((*methods)["deviceAccess"]["label"], "This device");

    // Commands with nothing to return answer with JSON null.
    EXPECT_EQ(dispatch("open_desktop_sign_in_method_management").value(), nullptr);
    EXPECT_EQ(dispatch("open_phone_enrollment").value(), nullptr);
    EXPECT_EQ(dispatch("cancel_desktop_sign_in_method_removal").value(), nullptr);

    // Two pages for three commands: cancelling a removal opens none.
    const auto pages = opened();
    ASSERT_EQ(pages.size(), 2u);
    const std::string handoff_prefix =
        services_.auth_server().origin() + "/api/account/sign-in-methods/installed-handoff/";
    EXPECT_TRUE(pages[0].starts_with(handoff_prefix)) << pages[0];
    EXPECT_TRUE(pages[1].starts_with(handoff_prefix)) << pages[1];
    EXPECT_TRUE(pages[1].ends_with("?destination=device-enrollment")) << pages[1];

    // A missing argument never reaches the body.
    EXPECT_FALSE(dispatch("activate_desktop_persona", {{"displayName", "Bo"}}));
    EXPECT_FALSE(dispatch("select_desktop_persona", {{"personaId", 7}}));
    // Seven requests: two presentations, one activation, one selection, one method listing and two
    // hand-offs. The cancel and the two refused dispatches add nothing.
    EXPECT_EQ(api_.requests(), 7u);
}

TEST_F(PersonaCommands, WithoutALinkedSessionTheClientTextWinsOverBadArguments) {
    const std::string unlinked =
        "this desktop application must be linked to a Corvanthel actor account";
    // The empty name and the source "x" are bad arguments, yet the expected text is the one about
    // linking, so the session must be checked before the arguments.
    const struct {
        const char* name;
        Value arguments;
    } cases[] = {
        {"desktop_persona_presentation", Value::object()},
        {"activate_desktop_persona", {{"displayName", ""}, {"acceptedSuggestionSource", "x"}}},
        {"select_desktop_persona", {{"personaId", "p"}}},
        {"desktop_sign_in_methods", Value::object()},
        {"open_desktop_sign_in_method_management", Value::object()},
        {"open_phone_enrollment", Value::object()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dispatch(c.name, c.arguments).error(), unlinked) << c.name;
    }
    // Cancelling needs no session and succeeds when nothing is under way.
    EXPECT_EQ(dispatch("cancel_desktop_sign_in_method_removal").value(), nullptr);
    EXPECT_EQ(api_.requests(), 0u);
    EXPECT_TRUE(opened().empty());
}

TEST_F(PersonaCommands, MethodRemovalAnswersWithItsFixedTexts) {
    const std::string unlinked =
        "this desktop application must be linked to a Corvanthel actor account";
    const std::string not_prepared =
        "Removal could not be prepared. No sign-in method was changed.";
    const std::string not_confirmed = "Removal was not confirmed. Refresh methods before "
                                      "retrying; a lost response may have completed.";
    // Unlinked: the session step's own text, and nothing reaches the auth host.
    EXPECT_EQ(dispatch("review_desktop_sign_in_method_removal", {{"method", "email"}}).error(),
              unlinked);
    // Confirming gives this one text for every failure here, whether the installation is unlinked
    // or no removal was prepared. Reviewing lets the session's own text through instead.
    EXPECT_EQ(dispatch("confirm_desktop_sign_in_method_removal", {{"method", "email"}}).error(),
              not_confirmed);
    EXPECT_EQ(services_.roads().removal_requests(), 0u);

    link();
    // A method the flow does not remove is refused before any request.
    EXPECT_EQ(dispatch("review_desktop_sign_in_method_removal", {{"method", "password"}}).error(),
              not_prepared);
    // The refusal below carries the same text, so this count is what shows that no request was
    // made for "password".
    EXPECT_EQ(services_.roads().removal_requests(), 0u);
    // The auth host does not know this installation's token for removals: the
    // challenge is asked for and refused, and nothing is left to confirm.
    EXPECT_EQ(dispatch("review_desktop_sign_in_method_removal", {{"method", "email"}}).error(),
              not_prepared);
    EXPECT_EQ(services_.roads().removal_requests(), 1u);
    EXPECT_EQ(dispatch("confirm_desktop_sign_in_method_removal", {{"method", "email"}}).error(),
              not_confirmed);
    // Still one: without a prepared removal, confirming stops before the auth host is asked.
    EXPECT_EQ(services_.roads().removal_requests(), 1u);
}

TEST_F(PersonaCommands, ActivationSendsTheTrimmedNameAndRefusedInputSendsNothing) {
    link();
    auto activated = activate_desktop_persona(*sources_, "  Zoë Marín \t", "provider");
    ASSERT_TRUE(activated) << activated.error();
    EXPECT_EQ(activated->display_name, "Zoë Marín");
    // The body that was sent is checked as well as the answer. The leading spaces and the trailing
    // space and tab are gone, while the inner space and the accented letters stay.
    ASSERT_EQ(api_.bodies().size(), 1u);
    EXPECT_EQ(api_.bodies()[0],
              R"({"acceptedSuggestionSource":"provider","displayName":"Zoë Marín"})");

    // White space is trimmed only at the ends; a control inside is refused.
    EXPECT_EQ(activate_desktop_persona(*sources_, "An\u0085a", "manual").error(), contract_text);
    EXPECT_EQ(select_desktop_persona(*sources_, "pa").error(), contract_text);
    // Still the one request from the first activation, so both refusals came before sending.
    EXPECT_EQ(api_.requests(), 1u);
}

TEST_F(PersonaCommands, AnswersThatBreakTheirRecordAreRefused) {
    link();
    // The fakes hold a valid persona and method, so without the edit each answer would be in order
    // and the edit is the sole cause of the refusal.
    api_.add_persona("persona-ana", "Ana");
    api_.add_method("email", "Email", "connected");
    // Each case rewrites one answer; the command reading it must refuse.
    const struct {
        const char* route;
        std::function<void(Value&)> edit;
        // Each run turns its own result type into a string so that the cases fit one table; only
        // the error is examined.
        std::function<SessionResult<std::string>()> run;
        std::string error;
    } cases[] = {
        {"PUT /api/account/persona", [](Value& a) { a["personaId"] = "persona-bo"; },
         [this]() -> SessionResult<std::string> {
             // The answer is well formed but names persona-bo where persona-ana was asked for, so
             // it has to be compared with the request.
             auto r = select_desktop_persona(*sources_, "persona-ana");
             if (!r) {
                 return std::unexpected(r.error());
             }
             return r->persona_id;
         },
         std::string(contract_text)},
        {"GET /api/account/persona", [](Value& a) { a["state"] = "waiting"; },
         [this]() -> SessionResult<std::string> {
             // A state the contract does not know is refused rather than passed on to the page.
             auto r = desktop_persona_presentation(*sources_);
             if (!r) {
                 return std::unexpected(r.error());
             }
             return r->state;
         },
         std::string(contract_text)},
        {"GET /api/account/sign-in-methods/installed-handoff",
         [](Value& a) { a["methods"].push_back(a["methods"][0]); },
         [this]() -> SessionResult<std::string> {
             // The edit repeats the first method, so the list must be checked for duplicates and
             // not just entry by entry.
             auto r = desktop_sign_in_methods(*sources_);
             if (!r) {
                 return std::unexpected(r.error());
             }
             return r->contract;
         },
         std::string(contract_text)},
        {"POST /api/account/sign-in-methods/installed-handoff",
         [this](Value& a) { a["url"] = services_.hub_server().origin() + "/elsewhere"; },
         [this]() -> SessionResult<std::string> {
             // The hand-off URL points at the hub server, not the auth host. It must be refused
             // before the opener sees it, which the empty list of opened pages confirms at the
             // end.
             auto r = open_phone_enrollment(*sources_);
             if (!r) {
                 return std::unexpected(r.error());
             }
             return std::string();
         },
         std::string(contract_text)},
    };
    for (const auto& c : cases) {
        api_.edit_answers([&c](std::string_view route, Value& answer) {
            // Answers on other routes pass unchanged, so a command reaches the answer under test
            // with everything else in order.
            if (route == c.route) {
                c.edit(answer);
            }
        });
        EXPECT_EQ(c.run().error(), c.error) << c.route;
    }
    // The last callback refers to an entry of the local table, while the API fake outlives this
    // test body, so it is taken out here.
    api_.edit_answers(nullptr);
    EXPECT_TRUE(opened().empty());
}

TEST_F(PersonaCommands, ABrowserThatCannotStartIsTheAuthorizationRefusal) {
    link();
    opener_failure_ = "no opener";
    // The opener's own text is not passed on; the caller sees the general refusal.
    EXPECT_EQ(dispatch("open_desktop_sign_in_method_management").error(), browser_refusal);
    EXPECT_EQ(dispatch("open_phone_enrollment").error(), browser_refusal);
}

// A management page whose browser could not be opened, at once or late, is
// offered to the page to open by hand; only the last press's page is.
TEST_F(PersonaCommands, AManagementPageThatNoBrowserOpenedIsLeftToCopy) {
    link();
    const std::string handoff_prefix =
        services_.auth_server().origin() + "/api/account/sign-in-methods/installed-handoff/";
    const auto to_copy = [this] { return dispatch("browser_sign_in_link").value(); };
    // Null means there is no page to offer.
    EXPECT_EQ(to_copy(), nullptr);

    opener_failure_ = "xdg-open failed with status 3";
    // The command still reports the failure; the page is kept separately and fetched with its own
    // command.
    EXPECT_EQ(dispatch("open_desktop_sign_in_method_management").error(), browser_refusal);
    const Value first = to_copy();
    ASSERT_TRUE(first.is_string());
    EXPECT_TRUE(first.get<std::string>().starts_with(handoff_prefix)) << first.get<std::string>();

    // The device setup press leaves its own page, which leads to the enrollment.
    EXPECT_EQ(dispatch("open_phone_enrollment").error(), browser_refusal);
    const Value setup = to_copy();
    ASSERT_TRUE(setup.is_string());
    EXPECT_TRUE(setup.get<std::string>().starts_with(handoff_prefix)) << setup.get<std::string>();
    EXPECT_NE(setup.get<std::string>().find("destination=device-enrollment"), std::string::npos)
        << setup.get<std::string>();
    // This press leaves a page behind again, so that the successful press below has something to
    // take away.
    EXPECT_EQ(dispatch("open_desktop_sign_in_method_management").error(), browser_refusal);

    // A press whose browser opens takes the earlier page away.
    opener_failure_.reset();
    EXPECT_EQ(dispatch("open_desktop_sign_in_method_management").value(), nullptr);
    EXPECT_EQ(to_copy(), nullptr);
    EXPECT_EQ(dispatch("open_desktop_sign_in_method_management").value(), nullptr);
    const auto pages = opened();
    // Only the two presses that opened are recorded; the three failed ones left no entry and no
    // callback.
    ASSERT_EQ(pages.size(), 2u);
    ASSERT_EQ(lates_.size(), 2u);

    // The first browser giving up after a second press leaves nothing; the
    // last one's does, with the event.
    const int events = host_.event_count;
    // The test plays the browser here: the second press has replaced the first, so its late
    // failure must neither offer its page nor disturb the shell with an event.
    lates_[0]("xdg-open failed with status 4");
    EXPECT_EQ(to_copy(), nullptr);
    EXPECT_EQ(host_.event_count, events);
    lates_[1]("xdg-open failed with status 4");
    // The offered link is exactly the URL the second browser was given, not a newly requested one.
    EXPECT_EQ(to_copy(), Value(pages[1]));
    EXPECT_EQ(host_.event_count, events + 1);
}

// The hand-off pages of the shell's presses are pages of the auth host's own,
// each showing the account's ways to sign in: the one offered to open by hand
// when no browser opened, and the one a browser was handed. One the auth host
// never handed out is not there.
TEST_F(PersonaCommands, AHandOffPageOpenedInABrowserIsThere) {
    link();
    // The angle brackets in the name show that the page escapes it: the check below looks for
    // &lt;work&gt;.
    api_.add_method("email", "Email <work>", "connected");
    const struct {
        const char* name;
        std::function<std::string()> page;
        const char* heading;
    } cases[] = {
        {"the sign-in methods link offered to copy",
         [this] {
             // The opener fails for this one press and is reset straight away, because the next
             // case needs a browser that opens.
             opener_failure_ = "xdg-open failed with status 3";
             EXPECT_EQ(dispatch("open_desktop_sign_in_method_management").error(), browser_refusal);
             opener_failure_.reset();
             const Value offered = dispatch("browser_sign_in_link").value();
             // Without an offered link the empty string makes browse() return status 0, so the
             // case fails under its own name instead of throwing.
             return offered.is_string() ? offered.get<std::string>() : std::string();
         },
         "<h1>Ways to sign in</h1>"},
        {"the device enrollment page a browser opened",
         [this] {
             EXPECT_EQ(dispatch("open_phone_enrollment").value(), nullptr);
             // The last opened page is the one from this press; the case before it recorded none.
             return opened().empty() ? std::string() : opened().back();
         },
         "<h1>Add another device</h1>"},
    };
    for (const auto& c : cases) {
        // Calling page() performs the press, and the page is fetched directly afterwards.
        const auto [status, page] = browse(c.page());
        EXPECT_EQ(status, 200) << c.name;
        EXPECT_NE(page.find(c.heading), std::string::npos) << c.name << ": " << page;
        EXPECT_NE(page.find("<li>Email &lt;work&gt;: connected</li>"), std::string::npos)
            << c.name << ": " << page;
    }
    // An id that was not handed out gives 404, which shows that the pages above were found by
    // their ids and are not served for just any path.
    const std::string elsewhere = services_.auth_server().origin() +
                                  "/api/account/sign-in-methods/installed-handoff/" +
                                  std::string(32, '0');
    EXPECT_EQ(browse(elsewhere).first, 404);
}

TEST(PhoneEnrollmentUrl, ThePairGoesAfterAnyQuery) {
    // Without a query the pair follows "?", after a bare "?" no "&" is added, and after an
    // existing query it follows "&" with the escapes left as they were. A fragment stays last,
    // since browsers do not send it to the host and a pair placed behind "#" would not arrive.
    const struct {
        const char* handoff;
        const char* opened;
    } cases[] = {
        {"https://v.example/h/1", "https://v.example/h/1?destination=device-enrollment"},
        {"https://v.example/h/1?", "https://v.example/h/1?destination=device-enrollment"},
        {"https://v.example/h/1?t=a%20b&u=2",
         "https://v.example/h/1?t=a%20b&u=2&destination=device-enrollment"},
        {"https://v.example/h/1?t=1#top",
         "https://v.example/h/1?t=1&destination=device-enrollment#top"},
    };
    for (const auto& c : cases) {
        auto url = phone_enrollment_url(Url::parse(c.handoff).value());
        ASSERT_TRUE(url) << c.handoff;
        // The full text is compared, so a changed escape such as "%20" turned into "+" would fail
        // too.
        EXPECT_EQ(url->href(), c.opened);
    }
}

} // namespace
} // namespace corvanthel::app
