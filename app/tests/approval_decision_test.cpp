// Deciding a broker request through the real dispatcher against the local
// hub's broker queue and signing intents: rejections, acceptances signed with
// the software key, and acceptances signed with the real signing helper's
// protected host key, whose presence prompts an approver program answers (and
// logs, so a refusal can be shown never to have reached a prompt).
#include "commands/web_signin/approval_commands.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/device_account_records/device_account.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/host_presence/protected_host_signer.hpp"
#include "corvanthel/host_presence/signing_helper_client.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/signing_host/native_lantrove.hpp"
#include "corvanthel/signing_intents/consumed_intent.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"
#include "hub_broker_requests.hpp"
#include "hub_signing_intents.hpp"
#include "linked_app_instance.hpp"
#include "protected_host_fixture.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "shell_test_host.hpp"
#include "web_signin_fakes.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;
namespace ct = corvanthel::testing;
using json::Value;
using namespace std::chrono_literals;

// Expected both when the host view names another request and when its intent hash does not fit the
// intent.
const std::string decision_mismatch = "actor-hub signing intent is invalid, expired, or mismatched";
const std::string id_refused =
    "invalid args `requestId` for command `decide_approval`: not an identifier";

// A success becomes a text that matches no expected error, so a decision that should have failed
// shows up as a plain mismatch instead of an access to an absent error.
std::string outcome_error(const CommandOutcome& outcome) {
    return outcome ? "(succeeded)" : outcome.error();
}

// Puts the decision command behind a real dispatcher and lets a test choose the signing road.
// SetUp leaves the session on the software signer; make_protected moves it to the host key.
// Counters on the sources show which road was taken, and the hub helpers show what was posted and
// consumed.
class ApprovalDecision : public ::testing::Test {
  public:
    void SetUp() override {
        fs::create_directories(home_);
        env_.set("HOME", home_.string());
        env_.set("CORVANTHEL_KEYCHAIN", "file");
        env_.set("CORVANTHEL_PRESENCE_APPROVER", approver_.program.string());

        linked_.emplace(services_, "desktop-instance-0001");
        context_ = linked_->context();
        // The session comes from the credential the linked instance has stored, so its identifiers
        // agree with the context used to queue requests. Only the provider is changed afterwards.
        session_ = DesktopInstalledSessionCredential::decode(
                       *linked_->entry(linked_session_account(context_.app_instance_id)))
                       ->session();
        // The software signer's road unless a test makes this host protected.
        session_.auth_provider = "lantrove_alignment_bootstrap";
        intents_.emplace(services_, context_);
        hub_.emplace(services_, context_, *intents_);
        services_.hub_route(
            "GET", std::string(host_state_path), [this](const ct::RecordedRequest&) {
                // Answers are served in order and the last one stays. With two queued, the first
                // read gets the first and removes it, and each later read gets the second. The
                // list must therefore hold at least one answer, since at(0) throws on an empty
                // one.
                std::lock_guard lock(host_mutex_);
                const Value answer =
                    host_answers_.size() > 1 ? host_answers_.front() : host_answers_.at(0);
                if (host_answers_.size() > 1) {
                    host_answers_.erase(host_answers_.begin());
                }
                return ct::TestReply{.body = answer.dump()};
            });
        // Built last, because bindings() uses the intents' trusted keys, the session and the
        // linked instance prepared above.
        dispatcher_.emplace(bindings(), state_, host_);
    }

    // The session becomes device-native and this host a protected one whose
    // key the hub reports in `state`.
    void make_protected(const std::string& state = "ready") {
        session_.auth_provider = "device_native";
        ASSERT_NO_FATAL_FAILURE(host_key_.create(dir_.path(), context_));
        auto signer = host_key_.signer();
        ASSERT_TRUE(signer) << signer.error();
        protected_key_ref_ = signer->key_ref();
        // A single answer is set, so the host reports the same key and state however often it is
        // asked.
        std::lock_guard lock(host_mutex_);
        host_answers_ = {host_state(signer->public_key(), protected_key_ref_, state)};
        // Taken once the key exists, so new_prompts() leaves out any prompt that creating it may
        // have caused.
        prompts_before_ = approver_.prompts();
    }

    // A host waiting for its binding names no key reference yet.
    Value host_state(const std::string& public_key, const std::string& key_ref,
                     const std::string& state) const {
        Value host{{"contract", "corvanthel.lantrove.native-host-state.v1"},
                   {"principalId", context_.principal_id},
                   {"actorRegistrationId", context_.actor_registration_id},
                   {"appInstanceId", context_.app_instance_id},
                   {"deviceId", "device-0001"},
                   {"publicKey", public_key},
                   {"keyRef", key_ref},
                   {"state", state}};
        if (state != "ready") {
            host.erase("keyRef");
        }
        return host;
    }

    std::string software_key_ref() const {
        // This loads from the same store as the command, so a request queued for the returned
        // reference names the key the command will sign with. It bypasses the counted source and
        // leaves software_loads_ alone, but it does create the key if the store has none.
        return signing_host::DesktopLantroveSigner::load_or_create(store_)->key_ref();
    }

    CommandBindings bindings() {
        const TrustedActorKeys keys = intents_->trusted_keys();
        const auto signing = testing::web_intent_sources(session_, keys, host_key_);
        auto sources = testing::registered_hub_sources(*linked_);
        // The session is read at each call and not captured by value, so a make_protected() after
        // the dispatcher was built still takes effect.
        sources.linked_session = [this]() -> SessionResult<DesktopLinkedSession> {
            ++session_reads_;
            return session_;
        };
        sources.software_signer = [this] {
            ++software_loads_;
            return signing_host::DesktopLantroveSigner::load_or_create(store_);
        };
        sources.trusted_actor_keys = [keys]() -> SessionResult<TrustedActorKeys> { return keys; };
        // Wraps the real signing call so that a test can make it throw. The flag is looked up at
        // each call, which lets one test switch the fault on and off with the same dispatcher.
        sources.sign_request = [this, signing](const ActorBrokerClient& hub,
                                               const BrokerRequest& request) {
            if (task_fault_) {
                throw std::runtime_error("protected task fault");
            }
            return signing_host::sign_request(hub, request, signing);
        };
        CommandBindings bound;
        bind_approval_commands(bound, std::make_shared<const WebSigninSources>(std::move(sources)));
        return bound;
    }

    std::future<CommandOutcome> start(const std::string& id, const std::string& decision) {
        // The promise is shared because the reply may arrive after this method has returned. It
        // can be set once only, so a second reply to the same call would throw.
        auto replied = std::make_shared<std::promise<CommandOutcome>>();
        auto answer = replied->get_future();
        EXPECT_TRUE(
            dispatcher_->dispatch({"decide_approval",
                                   Value{{"requestId", id}, {"decision", decision}},
                                   {"main"},
                                   [replied](const CommandOutcome& o) { replied->set_value(o); }}));
        return answer;
    }
    CommandOutcome decide(const std::string& id, const std::string& decision) {
        // Blocks until the command has replied. A test that must act while a signature is still
        // waiting uses start() and keeps the future.
        return start(id, decision).get();
    }

    // The request's intent as later reads serve it, `edit` applied and attested
    // again, with the host view's hash and kind following it.
    void retarget(const std::string& id, std::function<void(LantroveSigningIntent&)> edit,
                  bool attest = true) {
        const std::string intent_id = hub_->request(id)["intentId"];
        auto served = *intents_->intent(intent_id);
        edit(served);
        // Without a fresh attestation the changed intent still carries the one made for its old
        // content, which is how a test gets an intent the hub did not attest.
        if (attest) {
            intents_->attest(served);
        }
        intents_->edit_intent(intent_id, [served](LantroveSigningIntent& i) { i = served; });
        // The view has to follow the edit. With the old hash the decision would end as a mismatch
        // before reaching the signer check that the edit is meant to provoke.
        hub_->edit_host_views([served](Value& view) {
            view["intentHash"] = intent_hash(served);
            view["operationKind"] = served.operation_kind;
        });
    }

    std::size_t new_prompts() const { return approver_.prompts() - prompts_before_; }
    std::string state_of(const std::string& id) const { return hub_->request(id)["state"]; }

    // The home path and the approver are initialised from this directory, so it has to stay
    // declared before them. The dispatcher stands after the state its handlers use and is
    // therefore destroyed before it.
    ct::TempDir dir_;
    ct::EnvGuard env_;
    fs::path home_ = dir_.path() / "home";
    testing::PresenceApprover approver_{dir_.path()};
    ct::LocalRemoteServices services_;
    std::optional<ct::LinkedAppInstance> linked_;
    ActorAppContext context_;
    DesktopLinkedSession session_;
    std::optional<ct::HubSigningIntents> intents_;
    std::optional<ct::HubBrokerRequests> hub_;
    // Guards host_answers_, which the hub route reads and shortens while a test may be replacing
    // it.
    std::mutex host_mutex_;
    std::vector<Value> host_answers_{Value{{"state", "none"}}};
    CredentialStore store_ = CredentialStore::in_memory();
    testing::ProtectedHostKey host_key_;
    std::string protected_key_ref_;
    std::atomic<int> session_reads_ = 0;
    std::atomic<int> software_loads_ = 0;
    std::atomic<bool> task_fault_ = false;
    PendingState state_;
    testing::RecordingHost host_;
    std::optional<Dispatcher> dispatcher_;
    std::size_t prompts_before_ = 0;
};

TEST_F(ApprovalDecision, ARejectionPostsTheExactBodyAndNeedsNoSignerOrLock) {
    const std::string id = hub_->queue(context_);
    const std::string intent_id = hub_->request(id)["intentId"];
    // Rejections take no lock: one held elsewhere does not matter.
    std::unique_lock held(NATIVE_ACCOUNT_CEREMONY);
    auto rejected = decide(id, "rejected");
    held.unlock();
    ASSERT_TRUE(rejected) << rejected.error();
    // Success carries no data: the page receives a JSON null.
    EXPECT_EQ(*rejected, nullptr);
    // The body is compared as text, so the order of its members counts, and a rejection must not
    // name a signed result.
    EXPECT_EQ(hub_->decision_bodies(), std::vector<std::string>{R"({"intentId":")" + intent_id +
                                                                R"(","state":"rejected"})"});
    EXPECT_EQ(state_of(id), "rejected");
    EXPECT_EQ(session_reads_, 0);
    EXPECT_EQ(software_loads_, 0);
    // Loading the signer would have created its key in this store, so an empty entry confirms what
    // the counter says.
    EXPECT_FALSE(store_.get(credential_service, signing_host::software_signer_account));
    // Decided: the hub lists it no more and refuses a second decision.
    EXPECT_TRUE(
        outcome_error(decide(id, "rejected")).starts_with("actor-hub rejected the request (409"));
}

TEST_F(ApprovalDecision, AnyOtherDecisionIsRefusedAfterTheHubViewAndPostsNothing) {
    const std::string id = hub_->queue(context_);
    for (const std::string decision : {"Accepted", "accept", "", "rejected "}) {
        SCOPED_TRACE(decision);
        // Exactly one more request is expected for each word: the host view is fetched, and then
        // the decision is refused without a post. "rejected " shows that the word is not trimmed.
        const std::size_t before = hub_->requests_below();
        EXPECT_EQ(outcome_error(decide(id, decision)), approval_decision_invalid);
        EXPECT_EQ(hub_->requests_below(), before + 1);
    }
    EXPECT_TRUE(hub_->decision_bodies().empty());
    EXPECT_EQ(session_reads_, 0);
    EXPECT_EQ(state_of(id), "pending");
}

TEST_F(ApprovalDecision, IdsThatWouldLeaveTheirPathAreRefusedBeforeAnyRequest) {
    const std::size_t before = services_.hub_server().requests().size();
    // The ids fail by their characters or by their length: "ab" is too short and 129 characters
    // are one too many, while the 128 tried below reach the hub and get its 404. Both decisions
    // are tried for each id, so sixteen calls must leave the request count unchanged.
    for (const std::string& id : std::vector<std::string>{
             "a/b", "a?b", "a#b", "", "ab", std::string(129, 'a'), "../decision", "a%2Fb"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(outcome_error(decide(id, "rejected")), id_refused);
        EXPECT_EQ(outcome_error(decide(id, "accepted")), id_refused);
    }
    EXPECT_EQ(services_.hub_server().requests().size(), before);
    // The longest identifier is a request id like any other.
    EXPECT_EQ(
        outcome_error(decide(std::string(128, 'a'), "rejected")),
        R"(actor-hub rejected the request (404 Not Found): {"error":"unknown_broker_request"})");
}

TEST_F(ApprovalDecision, AHostViewOfAnotherRequestGetsNoDecision) {
    const std::string id = hub_->queue(context_);
    const std::string other = hub_->queue(context_);
    // The view is served under the first id but names the second request. Acting on it would
    // decide something the user did not choose, so both requests must stay pending.
    hub_->edit_host_views([other](Value& view) { view["requestId"] = other; });
    EXPECT_EQ(outcome_error(decide(id, "rejected")), decision_mismatch);
    EXPECT_EQ(outcome_error(decide(id, "accepted")), decision_mismatch);
    EXPECT_TRUE(hub_->decision_bodies().empty());
    EXPECT_EQ(state_of(id), "pending");
    EXPECT_EQ(state_of(other), "pending");
    EXPECT_EQ(intents_->consumed(), 0u);
    // A view that is not a broker request.
    hub_->edit_host_views([](Value& view) { view.erase("expiresAt"); });
    // Without expiresAt the view cannot be read as a broker request, so the contract error comes
    // before any comparison of ids.
    EXPECT_TRUE(outcome_error(decide(id, "rejected"))
                    .starts_with("actor-hub returned an invalid public contract: "));
    EXPECT_TRUE(hub_->decision_bodies().empty());
}

TEST_F(ApprovalDecision, TheSoftwareSignerAcceptsOnlyOnceTheHubConsumedTheIntent) {
    const std::string id = hub_->queue(context_, software_key_ref());
    const std::string intent_id = hub_->request(id)["intentId"];
    // The hub takes no acceptance of an intent it has not consumed.
    auto early = linked_->client().accept_consumed_intent(*read_broker_request(hub_->request(id)));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().status(), 409);
    // The hub helper also records the body of the refused attempt, so the comparison below starts
    // after the bodies counted here.
    const std::size_t refused = hub_->decision_bodies().size();
    auto accepted = decide(id, "accepted");
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(*accepted, nullptr);
    EXPECT_EQ(intents_->intent(intent_id)->state, "consumed");
    const auto bodies = hub_->decision_bodies();
    EXPECT_EQ(std::vector<std::string>(bodies.begin() + static_cast<std::ptrdiff_t>(refused),
                                       bodies.end()),
              std::vector<std::string>{R"({"intentId":")" + intent_id +
                                       R"(","signedResultRef":"actor:lantrove-signing-result:)" +
                                       intent_id + R"(","state":"accepted"})"});
    EXPECT_EQ(state_of(id), "accepted");
    // One read of the session serves the whole acceptance.
    EXPECT_EQ(session_reads_, 1);
}

TEST_F(ApprovalDecision, TheSoftwareSignerRefusesWhatIsNotItsRuntimeSignin) {
    struct Case {
        const char* name;
        std::function<void(ApprovalDecision&, const std::string&)> change;
        std::string error;
        // How many intents the hub consumes in the case. It is 0 where the refusal comes before
        // the signature is handed in, and 1 where the hub consumed the intent but its reply does
        // not confirm it. Even then no decision may be posted.
        std::size_t consumed;
    };
    const auto intent_edit = [](std::function<void(LantroveSigningIntent&)> edit,
                                bool attest = true) {
        // The edit is captured by copy because the returned function runs later from the table,
        // after the arguments of this call are gone.
        return [edit, attest](ApprovalDecision& t, const std::string& id) {
            t.retarget(id, edit, attest);
        };
    };
    const std::vector<Case> cases{
        {"another operation", intent_edit([](auto& i) { i.operation_kind = "runtime_signout"; }),
         std::string(approval_signer_mismatch), 0},
        {"another key", intent_edit([](auto& i) { i.requested_key_ref = "pk_desktop_other"; }),
         std::string(approval_signer_mismatch), 0},
        {"another runtime family",
         intent_edit([](auto& i) { i.network_context.runtime_family_id = "Palavorin"; }),
         std::string(approval_signer_mismatch), 0},
        {"an intent the hub did not attest",
         intent_edit([](auto& i) { i.human_summary.risk = "low"; }, false),
         "actor-hub signing intent attestation is not trusted", 0},
        {"an intent of another request",
         [](ApprovalDecision& t, const std::string&) {
             t.hub_->edit_host_views(
                 [](Value& view) { view["intentHash"] = std::string(64, 'c'); });
         },
         decision_mismatch, 0},
        {"a consumption of another intent",
         [](ApprovalDecision& t, const std::string&) {
             t.intents_->edit_consumed([](Value& reply) {
                 reply["signedResultRef"] = "actor:lantrove-signing-result:psi_other";
             });
         },
         std::string(approval_consumption_unconfirmed), 1},
        {"a consumption still pending",
         [](ApprovalDecision& t, const std::string&) {
             t.intents_->edit_consumed([](Value& reply) { reply["state"] = "pending"; });
         },
         std::string(approval_consumption_unconfirmed), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Edits to the views and to the consumption replies outlast a case, so both are cleared
        // before the next one.
        hub_->edit_host_views(nullptr);
        intents_->edit_consumed(nullptr);
        // The counter runs on through all cases, so each one compares the difference and not the
        // total.
        const std::size_t consumed = intents_->consumed();
        // Every case queues a request of its own, so an intent consumed in one case cannot affect
        // the next. The change follows because it may need the new id.
        const std::string id = hub_->queue(context_, software_key_ref());
        c.change(*this, id);
        EXPECT_EQ(outcome_error(decide(id, "accepted")), c.error);
        EXPECT_EQ(intents_->consumed() - consumed, c.consumed);
        EXPECT_TRUE(hub_->decision_bodies().empty());
        EXPECT_EQ(state_of(id), "pending");
    }
}

TEST_F(ApprovalDecision, AProtectedHostAcceptsWithOnePromptAndNoSoftwareKey) {
    make_protected();
    const std::string id = hub_->queue(context_, protected_key_ref_);
    const std::string intent_id = hub_->request(id)["intentId"];
    auto accepted = decide(id, "accepted");
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(*accepted, nullptr);
    EXPECT_EQ(new_prompts(), 1u);
    EXPECT_EQ(state_of(id), "accepted");
    EXPECT_EQ(intents_->intent(intent_id)->state, "consumed");
    EXPECT_EQ(software_loads_, 0);
    EXPECT_FALSE(store_.get(credential_service, signing_host::software_signer_account));
    // The lock was let go: a rejection of the next request goes through as well.
    const std::string next = hub_->queue(context_, protected_key_ref_);
    // A rejection takes no lock, so this shows that the dispatcher still serves the next request
    // after a protected acceptance.
    ASSERT_TRUE(decide(next, "rejected"));
    EXPECT_EQ(state_of(next), "rejected");
}

TEST_F(ApprovalDecision, AProtectedAcceptanceStopsWhereTheTaskFindsAFault) {
    make_protected();
    struct Case {
        const char* name;
        std::function<void(ApprovalDecision&, const std::string&)> change;
        std::string error;
        // Prompts and consumptions are counted apart to show how far a case got: 0 and 0 stops
        // before the user is asked, 1 and 0 after the prompt but before the hub consumes, 1 and 1
        // at the hub's reply.
        std::size_t prompts;
        std::size_t consumed;
    };
    const std::vector<Case> cases{
        {"a host not ready",
         [](ApprovalDecision& t, const std::string&) {
             auto signer = t.host_key_.signer();
             t.host_answers_ = {
                 t.host_state(signer->public_key(), t.protected_key_ref_, "binding_required")};
         },
         "The protected signer is not ready.", 0, 0},
        {"an intent of another runtime family",
         [](ApprovalDecision& t, const std::string& id) {
             t.retarget(id, [](auto& i) { i.network_context.runtime_family_id = "Palavorin"; });
         },
         std::string(signing_host::runtime_signer_mismatch), 0, 0},
        {"the user cancels",
         [](ApprovalDecision& t, const std::string&) { std::ofstream(t.approver_.answer) << "1"; },
         std::string(signing_host::protected_signing_refused), 1, 0},
        {"another key seen after the signature",
         [](ApprovalDecision& t, const std::string&) {
             // The first read is the one the signature is made for.
             auto signer = t.host_key_.signer();
             // The signature is made for the first answer and the check after it sees the second.
             // The key reference has changed by then, so the signature is dropped although the
             // user approved it, and nothing is consumed.
             t.host_answers_ = {t.host_state(signer->public_key(), t.protected_key_ref_, "ready"),
                                t.host_state(signer->public_key(), "pk_desktop_moved", "ready")};
         },
         std::string(signing_host::approval_host_changed), 1, 0},
        {"a consumption of another intent",
         [](ApprovalDecision& t, const std::string&) {
             t.intents_->edit_consumed([](Value& reply) {
                 reply["signedResultRef"] = "actor:lantrove-signing-result:psi_other";
             });
         },
         std::string(protected_consumption_unconfirmed), 1, 1},
    };
    const auto ready = host_answers_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(host_mutex_);
            host_answers_ = ready;
        }
        hub_->edit_host_views(nullptr);
        intents_->edit_consumed(nullptr);
        // The cancelling answer is a file that stays in place, and left there it would also cancel
        // the prompts of the later cases.
        fs::remove(approver_.answer);
        const std::string id = hub_->queue(context_, protected_key_ref_);
        const std::size_t prompts_before = approver_.prompts();
        const std::size_t consumed = intents_->consumed();
        const std::size_t reads = intents_->reads();
        {
            // The changes write host_answers_ directly and rely on this lock. They must not take
            // it themselves, because the mutex is not recursive. It is released before decide(),
            // whose host state route needs it.
            std::lock_guard lock(host_mutex_);
            c.change(*this, id);
        }
        EXPECT_EQ(outcome_error(decide(id, "accepted")), c.error);
        EXPECT_EQ(approver_.prompts() - prompts_before, c.prompts);
        EXPECT_EQ(intents_->consumed() - consumed, c.consumed);
        // A host that is not ready ends the acceptance before the intent is even fetched.
        if (c.error == "The protected signer is not ready.") {
            EXPECT_EQ(intents_->reads(), reads);
        }
        EXPECT_TRUE(hub_->decision_bodies().empty());
        EXPECT_EQ(state_of(id), "pending");
    }
    // No failure on the protected road falls back to the software key.
    EXPECT_EQ(software_loads_, 0);
}

TEST_F(ApprovalDecision, AProtectedTaskThatEndsAbnormallyLetsTheLockGo) {
    make_protected();
    const std::string id = hub_->queue(context_, protected_key_ref_);
    task_fault_ = true;
    // The exception thrown inside the signing call comes back as an ordinary command error, so the
    // caller still gets its reply.
    EXPECT_EQ(outcome_error(decide(id, "accepted")), protected_signing_task_failed);
    EXPECT_TRUE(hub_->decision_bodies().empty());
    {
        // The block matters: the lock taken for this check is released at its end. Held any
        // longer, it would make the acceptance below fail as already running.
        std::unique_lock free(NATIVE_ACCOUNT_CEREMONY, std::try_to_lock);
        EXPECT_TRUE(free.owns_lock());
    }
    // No mark is left behind: the next acceptance signs as usual.
    task_fault_ = false;
    // The same request can be accepted now because the failed attempt left it pending.
    auto accepted = decide(id, "accepted");
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(state_of(id), "accepted");
}

TEST_F(ApprovalDecision, ASecondProtectedAcceptanceWhileTheFirstSignsIsBusy) {
    make_protected();
    const std::string first_id = hub_->queue(context_, protected_key_ref_);
    const std::string second_id = hub_->queue(context_, protected_key_ref_);
    // The hold file has to exist before the first acceptance starts, or its prompt could be
    // answered before the second one arrives.
    std::ofstream(approver_.hold) << "";
    auto first = start(first_id, "accepted");
    // Waits for the first acceptance to reach its prompt, so that it is known to be under way when
    // the second is sent.
    ASSERT_TRUE(approver_.prompt_held());
    // The second acceptance is refused at once instead of queueing behind the first; if it waited,
    // this call would block, since the hold is lifted only further down.
    EXPECT_EQ(outcome_error(decide(second_id, "accepted")), ceremony_running);
    // The software road and rejections take no lock.
    ASSERT_TRUE(decide(second_id, "rejected"));
    // Lifting the hold lets the first prompt finish. It must come before get(), which waits for
    // that outcome.
    fs::remove(approver_.hold);
    auto outcome = first.get();
    ASSERT_TRUE(outcome) << outcome.error();
    // The single prompt belongs to the first acceptance, so the busy one was turned away before
    // the user was asked.
    EXPECT_EQ(new_prompts(), 1u);
    EXPECT_EQ(state_of(first_id), "accepted");
    EXPECT_EQ(state_of(second_id), "rejected");
}

} // namespace
} // namespace corvanthel::app
