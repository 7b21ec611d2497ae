// The web sign-in commands behind the real dispatcher, against the local auth
// host's sign-in requests and the local hub, signing with the real signing
// helper whose presence prompts an approver program answers (and logs, so a
// refusal can be shown never to have reached a prompt). The account service
// is the scripted one of the session command tests.
#include "commands/web_signin/web_signin_commands.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "commands/shared/passing_answers.hpp"
#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/helper_wire/helper_wire.hpp"
#include "corvanthel/host_presence/protected_host_signer.hpp"
#include "corvanthel/host_presence/signing_helper_client.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/signing_host/native_lantrove.hpp"
#include "hub_signing_intents.hpp"
#include "linked_app_instance.hpp"
#include "protected_host_fixture.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "session_fakes.hpp"
#include "shell/deep_links.hpp"
#include "shell_test_host.hpp"
#include "vidudovu_web_signin.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;
namespace ct = corvanthel::testing;
using json::Value;
using namespace std::chrono_literals;

// Expected where the hub's intent does not fit the request sent to it. The case of an intent
// naming another key expects the signing host's own text instead.
const std::string signin_mismatch = "actor-hub signing intent is invalid, expired, or mismatched";

// The error text, or a word that no expected text matches.
std::string error_of(const CommandOutcome& outcome) {
    return outcome ? "(succeeded)" : outcome.error();
}

// Joins one linked app instance, the scripted hub and vidudovu, and a dispatcher holding the web
// sign-in commands. A test opens a request, changes an answer or the clock, sends a command by
// name, and then checks three things that must agree: the command's outcome, the id left in the
// pending slot and the number of new prompts. The slot holds at most one id, so a test that opens
// several requests has to empty it in between.
class WebSigninCommands : public ::testing::Test {
  public:
    void SetUp() override {
        // The environment is set before the linked instance, the signer and the dispatcher are
        // made, so that whatever they read from it is already this test's own.
        fs::create_directories(home_);
        env_.set("HOME", home_.string());
        env_.set("CORVANTHEL_KEYCHAIN", "file");
        env_.set("CORVANTHEL_PRESENCE_APPROVER", approver_.program.string());

        // The order matters from here on: the linked instance gives the context, the hub is built
        // from that context, and the web sign-in service is built on the hub.
        linked_.emplace(services_, "desktop-instance-0001");
        const ActorAppContext context = linked_->context();
        // The session is decoded from the entry the linked instance stored, so the fixture's copy
        // and the one the commands load from the same store agree.
        session_ = DesktopInstalledSessionCredential::decode(
                       *linked_->entry(linked_session_account(context.app_instance_id)))
                       ->session();
        hub_.emplace(services_, context);
        web_.emplace(services_, *hub_, "realm-a");

        // A fatal assertion inside a helper leaves just that helper. The wrapper ends the setup as
        // well, so no signer is asked of a key that was not created.
        ASSERT_NO_FATAL_FAILURE(host_key_.create(dir_.path(), context));
        auto signer = host_key_.signer();
        ASSERT_TRUE(signer) << signer.error();
        const std::string key_ref = signer->key_ref();
        // The scripted hub names the real host key in its intents. An intent naming another key is
        // refused as a mismatch, as a later test shows by changing this one value.
        hub_->set_web_signin_host_key(
            [key_ref](const ActorAppContext&) { return std::optional<std::string>(key_ref); });
        // The host state the hub reports must describe the same key and the same instance as the
        // context above; its public key and key reference therefore come from the signer itself
        // and are not written out.
        services_.hub_reply("GET", std::string(host_state_path),
                            {.body = Value{{"contract", "corvanthel.lantrove.native-host-state.v1"},
                                           {"principalId", context.principal_id},
                                           {"actorRegistrationId", context.actor_registration_id},
                                           {"appInstanceId", context.app_instance_id},
                                           {"deviceId", "device-0001"},
                                           {"publicKey", signer->public_key()},
                                           {"keyRef", key_ref},
                                           {"state", "ready"}}
                                         .dump()});

        // The installation: this instance's keychain, the local services as
        // the installed authority.
        sources_->binding.actor.base_url = session_.actor_base_url;
        sources_->binding.actor.realm_id = "realm-a";
        sources_->binding.vidudovu.base_url = services_.auth_url().href();
        // The caller is described with the session's own platform, application and signer identity
        // and the context's instance id, so that it matches the session kept in the store set
        // below.
        sources_->service->caller = {session_.platform, session_.application_id,
                                     context.app_instance_id, session_.signer_identity};
        sources_->store_ = linked_->store();
        sources_->trust_ = services_.trust();
        // The dispatcher comes last because its bindings read the hub, the session and the host
        // key, which must all be in place by then.
        dispatcher_.emplace(bindings(), state_, host_);
        // Taken at the end of the setup, so that the count of new prompts covers the test body
        // alone.
        prompts_before_ = approver_.prompts();
    }

    // Each command's own sources, as the installed group makes them.
    CommandBindings bindings() {
        // The keys and signing sources are made once and copied into the factory below. The fake
        // session sources and the clock offset are captured as shared pointers, so what a test
        // changes in them later is seen by commands that are already bound.
        const TrustedActorKeys keys = hub_->trusted_keys();
        const auto signing = testing::web_intent_sources(session_, keys, host_key_);
        CommandBindings bound;
        bind_web_signin_commands(
            bound, WebSigninCommandSources([sessions = sources_, keys, signing, ahead = ahead_] {
                WebSigninSources sources =
                    installed_web_signin_sources(one_command_sources(sessions));
                // The installed trust is the local hub's.
                sources.sign_web_intent = [signing](const ActorBrokerClient& hub,
                                                    const LantroveSigningIntent& i) {
                    return signing_host::sign_web_intent(hub, i, signing);
                };
                sources.trusted_actor_keys = [keys]() -> SessionResult<TrustedActorKeys> {
                    return keys;
                };
                // The offset is read at each call and not when the sources are made, so moving it
                // takes effect at once. It is atomic because commands run while the test's own
                // thread goes on.
                sources.now = [ahead] { return current_instant() + ahead->load(); };
                return std::make_shared<const WebSigninSources>(std::move(sources));
            }));
        return bound;
    }
    // The shell takes links by the commands' clock.
    ShellServices shell() {
        return {state_, host_, [ahead = ahead_] { return current_instant() + ahead->load(); }};
    }

    // The link arrives as the shell routes it.
    std::string opened(std::string origin = "https://shop.example") {
        // Opens a request at the website and delivers its link, expecting the link to be taken.
        // That holds when the slot is empty or the request in it has passed its end; otherwise the
        // link is refused and the expectation fails here.
        const std::string id = web_->open(std::move(origin));
        EXPECT_TRUE(deliver_deep_links(shell(), {ct::VidudovuWebSignin::link(id)}));
        return id;
    }
    // Each envelope vidudovu answers from now on, rewritten.
    void edit_envelopes(std::function<void(Value&)> edit) {
        // Just the answers to GET are rewritten; deliveries and cancellations pass unchanged. The
        // edit replaces the one set before and stays until another is set or a null one clears it,
        // so loops over cases have to clear it themselves.
        web_->edit_answers([edit](std::string_view method, Value& answer) {
            if (method == "GET") {
                edit(answer);
            }
        });
    }
    void forget_pending() {
        // Empties the slot locally and sends nothing to vidudovu, so the request dropped here
        // keeps whatever state it has there.
        state_.web_signin.with([](std::optional<std::string>& id) { id.reset(); }).value();
    }
    // Whether the next link is taken, or refused for the one pending.
    bool next_link_taken() {
        // The probe changes what it measures: a link that is taken puts its new request in the
        // slot. It therefore comes last in a case, and the slot is emptied before the next one.
        return deliver_deep_links(shell(), {ct::VidudovuWebSignin::link(web_->open())}).has_value();
    }
    // The request the page is told holds the slot: its id, "null", or the failure.
    std::string held() {
        // An empty slot is answered with JSON null, which dumps as the word null, while an id is
        // returned without its JSON quotes. The three outcomes can so be compared as plain
        // strings.
        auto outcome = call("held_native_web_signin");
        if (!outcome) {
            return outcome.error();
        }
        return outcome->is_string() ? outcome->get<std::string>() : outcome->dump();
    }
    std::optional<std::string> pending_id() {
        return state_.web_signin.with([](std::optional<std::string>& id) { return id; }).value();
    }

    std::future<CommandOutcome> start(std::string name, Value arguments = Value::object()) {
        // The promise is shared with the reply callback because this method returns before the
        // command has answered. A second reply to the same command would make set_value throw, so
        // a command has to answer exactly once.
        auto replied = std::make_shared<std::promise<CommandOutcome>>();
        auto answer = replied->get_future();
        EXPECT_TRUE(dispatcher_->dispatch(
            {std::move(name), std::move(arguments), {"main"}, [replied](const CommandOutcome& o) {
                 replied->set_value(o);
             }}));
        return answer;
    }
    CommandOutcome call(std::string name, Value arguments = Value::object()) {
        // Waits for the reply without a time limit, so a command that never answers hangs the
        // test. Use start where something must happen while the command is still running.
        return start(std::move(name), std::move(arguments)).get();
    }
    CommandOutcome approve(const std::string& id) {
        return call("approve_native_web_signin", {{"requestId", id}});
    }
    std::size_t new_prompts() const { return approver_.prompts() - prompts_before_; }

    // Keep this above the home path and the approver: members are initialised in the order they
    // are declared, and both of those are built from this directory's path.
    ct::TempDir dir_;
    ct::EnvGuard env_;
    fs::path home_ = dir_.path() / "home";
    testing::PresenceApprover approver_{dir_.path()};
    ct::LocalRemoteServices services_;
    std::optional<ct::LinkedAppInstance> linked_;
    DesktopLinkedSession session_;
    std::optional<ct::HubSigningIntents> hub_;
    std::optional<ct::VidudovuWebSignin> web_;
    testing::ProtectedHostKey host_key_;
    std::shared_ptr<testing::FakeSessionSources> sources_ =
        std::make_shared<testing::FakeSessionSources>();
    // The state and the host are declared before the dispatcher that is given them, so the
    // dispatcher is destroyed first.
    PendingState state_;
    testing::RecordingHost host_;
    std::optional<Dispatcher> dispatcher_;
    std::size_t prompts_before_ = 0;
    // How far the commands' clock runs ahead of the real one.
    std::shared_ptr<std::atomic<std::chrono::seconds>> ahead_ =
        std::make_shared<std::atomic<std::chrono::seconds>>(std::chrono::seconds(0));
};

TEST_F(WebSigninCommands, ALinkIsReviewedThenApprovedWithOnePrompt) {
    // Nothing pending is a success with a null value, not an error.
    EXPECT_EQ(call("pending_native_web_signin").value(), nullptr);
    const std::string id = opened();
    const Value request = web_->request(id);
    auto shown = call("pending_native_web_signin");
    ASSERT_TRUE(shown) << shown.error();
    // As the page receives it: the members in the presentation's order.
    EXPECT_EQ(answer_text("pending_native_web_signin", shown).value(),
              R"({"requestId":")" + id + R"(","targetOrigin":")" +
                  request["targetOrigin"].get<std::string>() + R"(","displayCode":")" +
                  request["displayCode"].get<std::string>() + R"(","expiresAt":")" +
                  request["expiresAt"].get<std::string>() + R"("})");

    // Counted after the review, so the differences below belong to the approval alone.
    const auto negotiated = sources_->service->count("negotiate");
    const auto described = sources_->service->count("describe_caller");
    auto approved = approve(id);
    ASSERT_TRUE(approved) << approved.error();
    EXPECT_EQ(*approved, (Value{{"requestId", id}, {"state", "approved"}}));
    EXPECT_EQ(new_prompts(), 1u);
    // The fetch, the hub client and the delivery share one caller.
    EXPECT_EQ(sources_->service->count("negotiate") - negotiated, 1u);
    EXPECT_EQ(sources_->service->count("describe_caller") - described, 1u);
    EXPECT_EQ(web_->state(id), "approved");
    EXPECT_EQ(pending_id(), std::nullopt);
    ASSERT_EQ(web_->approval_bodies().size(), 1u);
    auto body = json::parse(web_->approval_bodies()[0]).value();
    // The delivered body has one member, the approval itself. It repeats the id and digest of the
    // request that was shown, and has no member named signature.
    ASSERT_EQ(body.size(), 1u);
    EXPECT_FALSE(body["webSigninApproval"].contains("signature"));
    EXPECT_EQ(body["webSigninApproval"]["requestId"], id);
    EXPECT_EQ(body["webSigninApproval"]["requestDigest"], request["requestDigest"]);
    // Nothing pending any more: nothing is asked.
    const std::size_t asked = web_->requests();
    EXPECT_EQ(call("pending_native_web_signin").value(), nullptr);
    EXPECT_EQ(error_of(approve(id)), web_signin_approval_not_pending);
    EXPECT_EQ(web_->requests(), asked);
}

// The hub's intent must cover exactly the request shown; a mismatch is refused
// before any prompt, and the request, itself sound, stays for a retry.
TEST_F(WebSigninCommands, EachMismatchIsRefusedBeforeAnyPrompt) {
    // The change is applied after the link is taken and before the approval, so the request in the
    // slot is sound and the mismatch arises in what the approval itself fetches or is given.
    struct Case {
        const char* name;
        std::function<void(WebSigninCommands&)> change;
        std::string error;
    };
    const std::vector<Case> cases{
        // The forwarded body and so the hub's scope name another code than the one shown.
        {"another code forwarded",
         [](WebSigninCommands& t) {
             t.edit_envelopes([](Value& e) { e["actorIntent"]["displayCode"] = "99999999"; });
         },
         signin_mismatch},
        {"another request forwarded",
         [](WebSigninCommands& t) {
             t.edit_envelopes(
                 [](Value& e) { e["actorIntent"]["requestId"] = "nws_" + std::string(24, 'z'); });
         },
         signin_mismatch},
        {"an intent of the sha256 lane",
         [](WebSigninCommands& t) {
             // Here the envelope is left alone and the hub's intent is altered, so the refusal has
             // to come from checking the intent and not from checking vidudovu's answer.
             t.hub_->edit_web_signin_intents([](LantroveSigningIntent& i) {
                 i.network_context.runtime_network_lane_id = "sha256";
             });
         },
         signin_mismatch},
        {"an intent for another key",
         [](WebSigninCommands& t) {
             t.hub_->edit_web_signin_intents(
                 [](LantroveSigningIntent& i) { i.requested_key_ref = "pk_desktop_other"; });
         },
         std::string(signing_host::web_signin_mismatch)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Edits outlive the case that set them. Both are cleared before the next link is opened,
        // or a case would fail for the reason of the one before it.
        web_->edit_answers(nullptr);
        hub_->edit_web_signin_intents(nullptr);
        // A refused approval leaves its request in the slot, which would keep the next link out,
        // so the slot is emptied by hand.
        state_.web_signin.with([](std::optional<std::string>& id) { id.reset(); }).value();
        const std::string id = opened();
        c.change(*this);
        EXPECT_EQ(error_of(approve(id)), c.error);
        // The count runs over all the cases, so a prompt in any earlier one would show here too.
        EXPECT_EQ(new_prompts(), 0u);
        EXPECT_EQ(pending_id(), id);
        EXPECT_EQ(web_->state(id), "pending");
    }

    // A request vidudovu does not know is forgotten as it is reported.
    web_->edit_answers(nullptr);
    hub_->edit_web_signin_intents(nullptr);
    const std::string unknown = "nws_" + std::string(30, 'u');
    // The id is put straight into the slot, without a link. No envelope was ever read for it, so
    // the expected message has an empty origin and names the request by its id.
    state_.web_signin.with([&](std::optional<std::string>& id) { id = unknown; }).value();
    const std::string gone = web_signin_ended("", unknown, web_signin_unavailable);
    EXPECT_EQ(error_of(call("pending_native_web_signin")), gone);
    EXPECT_EQ(pending_id(), std::nullopt);
    // The review has just forgotten the id, so it is put back for the approval to meet the same
    // unknown request.
    state_.web_signin.with([&](std::optional<std::string>& id) { id = unknown; }).value();
    EXPECT_EQ(error_of(approve(unknown)), gone);
    EXPECT_EQ(pending_id(), std::nullopt);
    EXPECT_EQ(new_prompts(), 0u);
}

// A request that can never be approved (vidudovu does not have it, or its
// envelope fails a check) no longer keeps the next link out once the page has
// been told, whether it was being reviewed or approved.
TEST_F(WebSigninCommands, ARequestThatCanNeverBeApprovedMakesWayForTheNextLink) {
    using Dead = std::function<std::string(WebSigninCommands&)>;
    const Dead unknown_request = [](WebSigninCommands& t) {
        const std::string unknown = "nws_" + std::string(30, 'u');
        EXPECT_TRUE(
            deliver_deep_links({t.state_, t.host_}, {ct::VidudovuWebSignin::link(unknown)}));
        return unknown;
    };
    const auto edited = [](std::function<void(Value&)> edit) -> Dead {
        return [edit](WebSigninCommands& t) {
            // The link is taken first and the envelope edited afterwards, so the fault is met when
            // a command reads the request.
            const std::string id = t.opened();
            t.edit_envelopes(edit);
            return id;
        };
    };
    const auto of_origin = [](std::string origin) -> Dead {
        return [origin](WebSigninCommands& t) { return t.opened(origin); };
    };
    // Vidudovu answered, but with nothing the request can be shown from.
    const auto answered_with = [](int status, std::string body) -> Dead {
        return [status, body](WebSigninCommands& t) {
            const std::string id = t.opened();
            // The reply is set for the path of this one id, so the request has to be opened first,
            // and the link that follows in the same case is read normally.
            t.services_.auth_server().reply("GET", std::string(ct::web_signin_requests_path) + id,
                                            {.status = status, .body = body});
            return id;
        };
    };
    const std::string presentation(web_signin_presentation_invalid);
    const std::string origin(web_signin_origin_invalid);
    const std::string shop = "https://shop.example";
    // Each is said with the origin its envelope gave, where one was read that
    // reads as it is; else with its id.
    const struct {
        const char* name;
        Dead dead;
        std::string error;
        // The origin expected in the message. Empty means that none could be shown, as for an
        // unreadable envelope or an origin holding a direction mark. An origin refused for its
        // path or its plain http is still named as given.
        std::string named;
    } cases[] = {
        {"unknown", unknown_request, std::string(web_signin_unavailable), ""},
        {"gone",
         [](WebSigninCommands& t) {
             const std::string id = t.opened();
             t.web_->refuse_next("GET", 410);
             return id;
         },
         std::string(web_signin_unavailable), ""},
        {"expired", edited([](Value& e) { e["request"]["expiresAt"] = "2020-01-01T00:00:00Z"; }),
         std::string(web_signin_expired), shop},
        {"cancelled at the website",
         [](WebSigninCommands& t) {
             const std::string id = t.opened();
             t.web_->cancel_at_website(id);
             return id;
         },
         presentation, shop},
        {"another realm", edited([](Value& e) { e["request"]["actorRealm"] = "realm-b"; }),
         presentation, shop},
        {"another digest",
         edited([](Value& e) { e["request"]["requestDigest"] = std::string(64, 'e'); }),
         std::string(web_signin_digest_invalid), shop},
        {"an unreadable envelope", edited([](Value& e) { e.erase("actorIntent"); }), presentation,
         ""},
        {"a member given twice",
         [](WebSigninCommands& t) {
             const std::string id = t.opened();
             // A JSON value cannot hold one member twice, so the duplicate is spliced into the
             // text: the closing brace is cut off and a second state is added. The result reads
             // {...,"state":"consumed",...,"state":"pending"}, and must be refused whichever of
             // the two a parser would keep.
             Value envelope = t.web_->envelope(id);
             envelope["state"] = "consumed";
             const std::string text = envelope.dump();
             t.services_.auth_server().reply(
                 "GET", std::string(ct::web_signin_requests_path) + id,
                 {.body = text.substr(0, text.size() - 1) + R"(,"state":"pending"})"});
             return id;
         },
         presentation, ""},
        {"an origin with a path", of_origin("https://shop.example/checkout"), origin,
         "https://shop.example/checkout"},
        {"a plain http origin", of_origin("http://shop.example"), origin, "http://shop.example"},
        {"a punycode host", of_origin("https://xn--80ak6aa92e.com"), origin,
         "https://xn--80ak6aa92e.com"},
        {"an origin holding U+202E", of_origin("https://shop\u202e.example"), origin, ""},
        {"a callback elsewhere",
         edited([](Value& e) { e["request"]["callbackUrl"] = "https://other.example/cb"; }),
         std::string(web_signin_callback_invalid), shop},
        {"a 200 that is not JSON", answered_with(200, "<html>checkout</html>"),
         std::string(web_signin_answer_invalid), ""},
        {"a 404 page from a proxy", answered_with(404, "<html>Not Found</html>"),
         std::string(web_signin_answer_invalid), ""},
        {"a 200 over the bound", answered_with(200, std::string(web_signin_answer_limit + 1, ' ')),
         std::string(web_signin_answer_too_large), ""},
    };
    for (const auto& c : cases) {
        // Review and approval read the same envelope, so each must give the same message and empty
        // the slot in the same way.
        for (const std::string command :
             {"pending_native_web_signin", "approve_native_web_signin"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + command);
            // The last case's edit goes before a new request is made, because the next case may
            // set none of its own.
            web_->edit_answers(nullptr);
            forget_pending();
            const std::string dead = c.dead(*this);
            // Fatal, because the checks below would mean nothing if the dead request were not the
            // one holding the slot.
            ASSERT_EQ(pending_id(), dead);
            const Value arguments = command == "approve_native_web_signin"
                                        ? Value{{"requestId", dead}}
                                        : Value::object();
            EXPECT_EQ(error_of(call(command, arguments)), web_signin_ended(c.named, dead, c.error));
            EXPECT_EQ(pending_id(), std::nullopt);

            // The edit has to go before the next request is read, or that one would be dead for
            // the same reason.
            web_->edit_answers(nullptr);
            const std::string next = opened();
            EXPECT_EQ(pending_id(), next);
            // No refused link is on record: the new one was taken outright and not turned away
            // first.
            EXPECT_EQ(claim_refused_web_signin(state_.refused_web_signin).value(), std::nullopt);
            auto shown = call("pending_native_web_signin");
            EXPECT_TRUE(shown && (*shown)["requestId"] == next) << error_of(shown);
        }
    }
    EXPECT_EQ(new_prompts(), 0u);
}

// An answer that says nothing of the request (none at all, a failing server,
// one asking to wait or sending elsewhere, one broken off) and vidudovu's
// refusal of this computer's own session leave the request pending: the next
// link is still refused for it, and the same press answers once vidudovu does.
TEST_F(WebSigninCommands, ARequestVidudovuDidNotAnswerAboutStaysForARetry) {
    const auto answered = [](std::uint16_t status) {
        return passing_text("Installed Vidudovu authority answered " + http_status_display(status) +
                            ".");
    };
    // Sets up a refusal of the next call of that method. The id is not needed, since the refusal
    // goes by method.
    const auto refusing = [](std::string method, int status) {
        return [method, status](WebSigninCommands& t, const std::string&) {
            t.web_->refuse_next(method, status);
        };
    };
    const struct {
        const char* name;
        std::string command;
        std::function<void(WebSigninCommands&, const std::string&)> trouble;
        std::string error;
        // Prompts expected from the failing call alone, not from the retry. It is 1 just where the
        // failure comes after signing.
        std::size_t prompts;
    } cases[] = {
        {"503 on review", "pending_native_web_signin", refusing("GET", 503), answered(503), 0},
        {"429 on review", "pending_native_web_signin", refusing("GET", 429), answered(429), 0},
        {"408 on review", "pending_native_web_signin", refusing("GET", 408), answered(408), 0},
        {"a redirect on review", "pending_native_web_signin", refusing("GET", 307), answered(307),
         0},
        {"401 on review", "pending_native_web_signin", refusing("GET", 401),
         web_signin_session_refused(401), 0},
        {"503 on approval's fetch", "approve_native_web_signin", refusing("GET", 503),
         answered(503), 0},
        {"429 on approval's fetch", "approve_native_web_signin", refusing("GET", 429),
         answered(429), 0},
        {"403 on approval's fetch", "approve_native_web_signin", refusing("GET", 403),
         web_signin_session_refused(403), 0},
        // Signed, but not delivered: the retry signs again.
        {"502 on the approval's delivery", "approve_native_web_signin", refusing("POST", 502),
         answered(502), 1},
    };
    // A moving baseline, needed because a retried approval prompts as well. In the 502 case the
    // failed call adds one prompt and the retry another, so the baseline set at the end of that
    // round is two higher than at its start.
    std::size_t prompts = new_prompts();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        web_->edit_answers(nullptr);
        state_.web_signin.with([](std::optional<std::string>& id) { id.reset(); }).value();
        const std::string id = opened();
        // The trouble is set once the link has been taken, so it meets the command and not the
        // opening of the request.
        c.trouble(*this, id);
        const Value arguments =
            c.command == "approve_native_web_signin" ? Value{{"requestId", id}} : Value::object();
        EXPECT_EQ(error_of(call(c.command, arguments)), c.error);
        EXPECT_EQ(new_prompts() - prompts, c.prompts);
        EXPECT_EQ(pending_id(), id);
        EXPECT_EQ(web_->state(id), "pending");
        // The slot is still held, so another link must be turned away.
        EXPECT_FALSE(
            deliver_deep_links({state_, host_}, {ct::VidudovuWebSignin::link(web_->open())}));
        // The record left by a refused link names the request that kept it out, not the one it
        // carried.
        EXPECT_EQ(claim_refused_web_signin(state_.refused_web_signin).value(), id);

        // Vidudovu answers again.
        auto again = call(c.command, arguments);
        ASSERT_TRUE(again) << again.error();
        // A successful approval empties the slot, while a successful review leaves the request
        // there to be decided on.
        if (c.command == "approve_native_web_signin") {
            EXPECT_EQ(*again, (Value{{"requestId", id}, {"state", "approved"}}));
            EXPECT_EQ(web_->state(id), "approved");
            EXPECT_EQ(pending_id(), std::nullopt);
        } else {
            EXPECT_EQ((*again)["requestId"], id);
            EXPECT_EQ(pending_id(), id);
        }
        prompts = new_prompts();
    }

    // An answer that breaks off is no answer either.
    state_.web_signin.with([](std::optional<std::string>& id) { id.reset(); }).value();
    const std::string kept = opened();
    // Ten bytes are declared and one is sent, so the body ends early. The reply stays in place for
    // both commands, and both must report it as incomplete and keep the request.
    services_.auth_server().shaped("GET", std::string(ct::web_signin_requests_path) + kept,
                                   {.declared_length = 10, .pieces = {"{"}});
    EXPECT_EQ(error_of(call("pending_native_web_signin")),
              passing_text(web_signin_answer_incomplete));
    EXPECT_EQ(error_of(approve(kept)), passing_text(web_signin_answer_incomplete));
    EXPECT_EQ(pending_id(), kept);
    EXPECT_FALSE(deliver_deep_links({state_, host_}, {ct::VidudovuWebSignin::link(web_->open())}));
    EXPECT_EQ(claim_refused_web_signin(state_.refused_web_signin).value(), kept);
}

TEST_F(WebSigninCommands, ASecondApprovalWhileTheFirstSignsIsBusy) {
    const std::string id = opened();
    // The approver holds its prompt while this file exists. It is made before the approval starts,
    // so the prompt cannot be answered too early.
    std::ofstream(approver_.hold) << "";
    auto first = start("approve_native_web_signin", {{"requestId", id}});
    // Waits until the first approval is at its prompt; without this the second one might arrive
    // first and be the one that signs.
    ASSERT_TRUE(approver_.prompt_held());
    // This call waits for its reply while the hold file is still there, so the second approval has
    // to be turned away at once. If it queued behind the first, the test would hang here.
    EXPECT_EQ(error_of(approve(id)), ceremony_running);
    fs::remove(approver_.hold);
    auto outcome = first.get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(new_prompts(), 1u);
    EXPECT_EQ(web_->state(id), "approved");
}

// The slot is read again after the delivery. Vidudovu has accepted the approval by then, so the
// command reports the change as an error although the request is approved there.
TEST_F(WebSigninCommands, ARecordClearedDuringApprovalIsReportedAfterVidudovuAccepted) {
    const std::string id = opened();
    std::ofstream(approver_.hold) << "";
    auto approval = start("approve_native_web_signin", {{"requestId", id}});
    ASSERT_TRUE(approver_.prompt_held());
    // A parallel review sees the request settled elsewhere and forgets it.
    web_->edit_answers([](std::string_view method, Value& answer) {
        if (method == "GET") {
            answer["state"] = "approved";
        }
    });
    EXPECT_EQ(call("pending_native_web_signin").value(), nullptr);
    // The edit is dropped before the prompt is released, so the rest of the approval runs on
    // vidudovu's own answers.
    web_->edit_answers(nullptr);
    fs::remove(approver_.hold);
    EXPECT_EQ(error_of(approval.get()), web_signin_changed_during_approval);
    EXPECT_EQ(web_->state(id), "approved");
}

TEST_F(WebSigninCommands, ARejectionCancelsOnlyTheExactPendingRequest) {
    const std::string id = opened();
    const std::size_t asked = web_->requests();
    // The same id with its first four characters in capitals, nws_abc becoming NWS_abc. Ids are
    // compared exactly, and one that differs in case alone is refused before anything is sent.
    const std::string other = "NWS_" + id.substr(4);
    EXPECT_EQ(error_of(call("reject_native_web_signin", {{"requestId", other}})),
              web_signin_rejection_not_pending);
    EXPECT_EQ(error_of(approve(other)), web_signin_approval_not_pending);
    EXPECT_EQ(web_->requests(), asked);

    web_->edit_answers([](std::string_view method, Value& answer) {
        if (method == "DELETE") {
            // One letter short of the expected word cancelled. An answer with another spelling
            // does not confirm the cancellation, so the command reports a refusal and the request
            // stays in the slot.
            answer["state"] = "canceled";
        }
    });
    EXPECT_EQ(error_of(call("reject_native_web_signin", {{"requestId", id}})),
              web_signin_cancellation_refused);
    EXPECT_EQ(pending_id(), id);

    const std::string next = web_->open();
    web_->edit_answers(nullptr);
    // The first request still holds the slot and would keep a link out, so the second is put in
    // its place directly.
    state_.web_signin.with([&](std::optional<std::string>& pending) { pending = next; }).value();
    auto rejected = call("reject_native_web_signin", {{"requestId", next}});
    ASSERT_TRUE(rejected) << rejected.error();
    EXPECT_EQ(*rejected, (Value{{"requestId", next}, {"state", "cancelled"}}));
    EXPECT_EQ(web_->state(next), "cancelled");
    EXPECT_EQ(pending_id(), std::nullopt);
    EXPECT_EQ(new_prompts(), 0u);
}

TEST_F(WebSigninCommands, ASettledRequestIsForgottenAndApprovedWithoutTheHub) {
    const std::string id = opened();
    // The answer says the request is already consumed. The approval takes that as done: it answers
    // approved and empties the slot without asking the hub for an intent or the user for a prompt.
    web_->edit_answers([](std::string_view, Value& answer) { answer["state"] = "consumed"; });
    const std::size_t hub_requests = services_.hub_server().requests().size();
    auto approved = approve(id);
    ASSERT_TRUE(approved) << approved.error();
    EXPECT_EQ(*approved, (Value{{"requestId", id}, {"state", "approved"}}));
    EXPECT_EQ(services_.hub_server().requests().size(), hub_requests);
    EXPECT_EQ(new_prompts(), 0u);
    EXPECT_EQ(pending_id(), std::nullopt);
}

} // namespace
} // namespace corvanthel::app

namespace corvanthel::app {
namespace {

TEST_F(WebSigninCommands, AnApprovalVidudovuDidNotAcknowledgeLeavesTheRequestPending) {
    const std::string id = opened();
    web_->edit_answers([](std::string_view method, Value& answer) {
        if (method == "POST") {
            // The delivery is answered with success but for another request's id. That does not
            // acknowledge this approval, so the request is kept, although the prompt has already
            // been spent.
            answer["requestId"] = "nws_" + std::string(24, 'o');
        }
    });
    EXPECT_EQ(error_of(approve(id)), web_signin_approval_refused);
    EXPECT_EQ(new_prompts(), 1u);
    EXPECT_EQ(pending_id(), id);
}

// Review, approval and cancellation judge vidudovu's answer to their own call
// by one rule: a definite answer with nothing to read of the request ends it
// (the next link is taken), one that says nothing of it, or is vidudovu's or a
// proxy's refusal of this computer, keeps it (the next link is refused).
TEST_F(WebSigninCommands, EveryCommandEndsOrKeepsTheRequestByOneRule) {
    const auto answered = [](std::uint16_t status) {
        return passing_text("Installed Vidudovu authority answered " + http_status_display(status) +
                            ".");
    };
    const auto page = [](int status) {
        return ct::TestReply{.status = status,
                             .body = "<html><body>Sign in to the network</body></html>",
                             .content_type = "text/html"};
    };
    const std::string unavailable(web_signin_unavailable);
    const std::string invalid(web_signin_answer_invalid);
    // Each answer is paired below with each call. Where the outcome does not depend on the call,
    // the reason and the ending are given here.
    const struct {
        const char* name;
        ct::TestReply reply;
        std::string why; // empty: each call reads its own 200 record, below
        bool ended;
    } answers[] = {
        {"404 with JSON", {.status = 404, .body = R"({"error":"not_found"})"}, unavailable, true},
        {"410 with JSON", {.status = 410, .body = R"({"error":"gone"})"}, unavailable, true},
        {"404, a proxy's page", page(404), invalid, true},
        {"200, a proxy's page", page(200), invalid, true},
        {"200 over the bound",
         {.body = std::string(web_signin_answer_limit + 1, ' ')},
         std::string(web_signin_answer_too_large),
         true},
        {"200 with JSON of nothing asked", {.body = "{}"}, "", false},
        {"401 with JSON",
         {.status = 401, .body = R"({"error":"unauthorized"})"},
         web_signin_session_refused(401),
         false},
        {"401, a proxy's page", page(401), web_signin_session_refused(401), false},
        {"403, a firewall's page", page(403), web_signin_session_refused(403), false},
        {"407, a proxy's page", page(407), std::string(web_signin_proxy_refused), false},
        {"503, a proxy's page", page(503), answered(503), false},
        {"503 with JSON", {.status = 503, .body = R"({"error":"down"})"}, answered(503), false},
        {"429 with JSON", {.status = 429, .body = R"({"error":"slow"})"}, answered(429), false},
        {"302, empty",
         {.status = 302, .headers = {{"Location", "https://elsewhere.example/"}}, .body = ""},
         answered(302),
         false},
    };
    // The method picks which exchange gets the scripted answer. Approval appears twice because it
    // first fetches with GET and then delivers with POST, and the two treat an unread record
    // differently.
    const struct {
        const char* name;
        std::string command;
        std::string method;
        // What a 200 JSON answer that is not the record asked for does.
        std::string unread_record;
        bool unread_ends;
    } calls[] = {
        {"review", "pending_native_web_signin", "GET", std::string(web_signin_presentation_invalid),
         true},
        {"approval's fetch", "approve_native_web_signin", "GET",
         std::string(web_signin_presentation_invalid), true},
        {"approval's delivery", "approve_native_web_signin", "POST",
         std::string(web_signin_approval_refused), false},
        {"cancellation", "reject_native_web_signin", "DELETE",
         std::string(web_signin_cancellation_refused), false},
    };
    for (const auto& c : calls) {
        for (const auto& a : answers) {
            SCOPED_TRACE(std::string(c.name) + ", " + a.name);
            // The case before leaves something in the slot either way: its own request if that was
            // kept, or the probing link's request if it ended.
            forget_pending();
            const std::string id = opened();
            // Reviewed once, as the page shows it.
            ASSERT_TRUE(call("pending_native_web_signin"));
            // Set after the review, which needs the real envelope, and for this id's path alone,
            // so the request opened by the probe at the end is not affected.
            services_.auth_server().reply(c.method, std::string(ct::web_signin_requests_path) + id,
                                          a.reply);
            // An empty reason hands the choice to the call. For the body {} a review gives the
            // invalid presentation text and ends the request, while a delivery gives the refused
            // approval text and keeps it.
            const std::string why = a.why.empty() ? c.unread_record : a.why;
            const bool ended = a.why.empty() ? c.unread_ends : a.ended;
            const Value arguments = c.command == "pending_native_web_signin"
                                        ? Value::object()
                                        : Value{{"requestId", id}};
            // An ending wraps the reason in a message naming the request; a request that is kept
            // reports the bare reason.
            EXPECT_EQ(error_of(call(c.command, arguments)),
                      ended ? web_signin_ended("https://shop.example", id, why) : why);
            EXPECT_EQ(pending_id(), ended ? std::nullopt : std::optional(id));
            // Comes after the check of the slot, since a link that is taken fills it again.
            EXPECT_EQ(next_link_taken(), ended);
        }
    }
}

// Once the envelope last read for the request has expired, it ends whatever
// vidudovu answers then, or fails to: it can no longer be approved. Where no
// envelope was ever read, its end is four minutes after its link was taken,
// and it is named by its id.
TEST_F(WebSigninCommands, AnExpiredRequestEndsWhateverVidudovuAnswers) {
    const struct {
        const char* name;
        std::string command;
        std::string method;
        int status;
        // Whether an envelope is read before the trouble starts. It decides both which expiry
        // applies and whether the later message can name the origin.
        bool read_first;
    } cases[] = {
        {"review refused for good", "pending_native_web_signin", "GET", 401, true},
        {"review unanswered for good", "pending_native_web_signin", "GET", 503, true},
        {"approval refused for good", "approve_native_web_signin", "GET", 401, true},
        {"approval unanswered for good", "approve_native_web_signin", "GET", 503, true},
        {"cancellation refused for good", "reject_native_web_signin", "DELETE", 401, true},
        {"cancellation behind a proxy", "reject_native_web_signin", "DELETE", 407, true},
        {"cancellation unanswered for good", "reject_native_web_signin", "DELETE", 503, true},
        {"review refused from before its first read", "pending_native_web_signin", "GET", 401,
         false},
        {"review behind a proxy from before its first read", "pending_native_web_signin", "GET",
         407, false},
        {"approval refused from before its first read", "approve_native_web_signin", "GET", 403,
         false},
        {"cancellation refused from before its first read", "reject_native_web_signin", "DELETE",
         401, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock goes back before the link is opened, because the case before left it four
        // minutes ahead and a request's end is counted from the time its link was taken.
        ahead_->store(0s);
        forget_pending();
        const std::string id = opened();
        if (c.read_first) {
            ASSERT_TRUE(call("pending_native_web_signin"));
        }
        // The refusal has to last over both calls of the command, before and after the expiry, so
        // it is set for far more calls than a case makes and is taken back at the end.
        web_->refuse_next(c.method, c.status, 100);
        const Value arguments =
            c.command == "pending_native_web_signin" ? Value::object() : Value{{"requestId", id}};
        // Before its expiry it is kept, holds the slot and is named as the one held.
        EXPECT_FALSE(call(c.command, arguments));
        EXPECT_EQ(pending_id(), id);
        EXPECT_FALSE(next_link_taken());
        EXPECT_EQ(held(), id);

        // The commands' clock now reads real time plus 240 seconds. A link taken at time t has its
        // end at t + 240, and the real clock has not gone back since, so the end has been reached
        // even with no time spent in between.
        ahead_->store(std::chrono::duration_cast<std::chrono::seconds>(4min));
        // The reason is now the expiry and no longer the refusal, although vidudovu still answers
        // with the same status.
        EXPECT_EQ(
            error_of(call(c.command, arguments)),
            web_signin_ended(c.read_first ? "https://shop.example" : "", id, web_signin_expired));
        EXPECT_EQ(pending_id(), std::nullopt);
        EXPECT_EQ(held(), "null");
        EXPECT_TRUE(next_link_taken());
        // A count of zero takes the refusal back, so the next case can do its first review.
        web_->refuse_next(c.method, c.status, 0);
    }
    EXPECT_EQ(new_prompts(), 0u);
}

// A link that comes once the held request has passed its end is taken without
// waiting for that request to be read again, and the request it replaces ends
// four minutes after its own link.
TEST_F(WebSigninCommands, ALinkAfterTheHeldRequestsEndIsTaken) {
    const struct {
        const char* name;
        bool read_first;
    } cases[] = {
        {"never read", false},
        {"read, then refused for good", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ahead_->store(0s);
        forget_pending();
        // The local name hides the fixture's method of the same name, which cannot be called
        // plainly in this loop.
        const std::string held = opened();
        if (c.read_first) {
            ASSERT_TRUE(call("pending_native_web_signin"));
        }
        web_->refuse_next("GET", 401, 100);
        // The request has not reached its end, so a refusal of this computer's session keeps it
        // and the next link is turned away.
        EXPECT_EQ(error_of(call("pending_native_web_signin")), web_signin_session_refused(401));
        EXPECT_FALSE(next_link_taken());
        EXPECT_EQ(claim_refused_web_signin(state_.refused_web_signin).value(), held);

        ahead_->store(std::chrono::duration_cast<std::chrono::seconds>(4min));
        // No command runs between moving the clock and this link, so the expiry has to be judged
        // as the link arrives. The helper itself expects the link to be taken.
        const std::string next = opened();
        EXPECT_EQ(pending_id(), next);
        EXPECT_EQ(claim_refused_web_signin(state_.refused_web_signin).value(), std::nullopt);
        // Still refused, the new request is kept: its end is its own link's.
        EXPECT_EQ(error_of(call("pending_native_web_signin")), web_signin_session_refused(401));
        EXPECT_EQ(pending_id(), next);
        EXPECT_FALSE(next_link_taken());
        // Taken back so that the next case, which reads its request first, is not refused.
        web_->refuse_next("GET", 401, 0);
    }
}

// An exception thrown while the slot is in use leaves it unusable from then on. Each of the three
// commands must then report the state as unavailable, rather than treat the slot as empty and say
// that nothing is pending.
TEST_F(WebSigninCommands, ABrokenPendingRecordIsUnavailableToEveryCommand) {
    const std::string id = opened();
    EXPECT_THROW(state_.web_signin.with([](std::optional<std::string>&) -> int {
        throw std::runtime_error("holder failed");
    }),
                 std::runtime_error);
    // Counted after the slot is broken and compared at the end: with no readable slot, none of the
    // commands may ask vidudovu anything, even when given the right id.
    const std::size_t asked = web_->requests();
    const std::string unavailable(web_signin_state_unavailable);
    EXPECT_EQ(error_of(call("pending_native_web_signin")), unavailable);
    EXPECT_EQ(error_of(approve(id)), unavailable);
    EXPECT_EQ(error_of(call("reject_native_web_signin", {{"requestId", id}})), unavailable);
    EXPECT_EQ(web_->requests(), asked);
}

} // namespace
} // namespace corvanthel::app
