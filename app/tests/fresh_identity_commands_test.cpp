/*
 * Runs the fresh-identity and inventory commands through the dispatcher and checks their answers,
 * what they leave in the credential store and what they ask of the account service and the hub.
 * The fixture joins these parts through one shared sources object: a test stores a journal record
 * at a chosen checkpoint, scripts the services, dispatches a command, then reads the store and the
 * request logs. The clock is a fixture field, so a test can move past a record's expiry. Separate
 * tests cover the closure receipt's text, the journal storage and the generated identifiers.
 */
#include "commands/fresh_identity/fresh_identity_commands.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "corvanthel/device_account_records/actor_account_sync.hpp"
#include "corvanthel/device_account_records/device_account.hpp"
#include "corvanthel/fresh_identity/separation_journal.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "hub_fresh_identity.hpp"
#include "hub_signing_intents.hpp"
#include "linked_app_instance.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "session_fakes.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

namespace ct = corvanthel::testing;
using json::Value;
using Checkpoint = FreshIdentitySeparationCheckpoint;
using namespace std::chrono_literals;

constexpr std::string_view fresh_operation = "fresh_operation-1";
constexpr std::string_view fresh_candidate = "freshapp_candidate-1";
constexpr std::string_view contract_text =
    "runtime returned an invalid or mismatched public contract";

// Failures inside an owner operation reach the caller with this prefix; other errors, such as a
// substituted candidate, are compared without it.
std::string owner_text(std::string_view text) {
    return "fresh identity owner operation failed: " + std::string(text);
}

// The commands through the real dispatcher over a scripted account service,
// with this installation linked to the local hub and its fresh-identity fakes.
class FreshIdentityCommands : public ::testing::Test {
  protected:
    FreshIdentityCommands() {
        env_.set("HOME", home_.path());
        sources_->binding.actor.base_url = services_.hub_server().origin();
        sources_->binding.vidudovu.base_url = services_.auth_server().origin();
        sources_->trust_ = services_.trust();
    }

    const std::string& old_instance() const { return sources_->service->caller.app_instance_id; }

    // Swaps in the store of the linked instance, so anything stored earlier stays behind in the
    // replaced one. Call it before stored_at or put. The instance is built with the scripted
    // caller's app instance id and signer, which keeps the store and the account service on one
    // identity.
    void link() {
        instance_.emplace(services_, old_instance(), sources_->service->caller.signer_identity);
        sources_->store_ = instance_->store();
    }

    CommandOutcome dispatch(std::string name, Value arguments = Value::object()) {
        return testing::dispatch_and_wait(dispatcher_, std::move(name), std::move(arguments));
    }

    std::optional<std::string> entry(std::string_view account) const {
        auto stored = sources_->store_.get(credential_service, account);
        return stored ? std::optional(std::string(stored->view())) : std::nullopt;
    }
    void put(std::string_view account, std::string_view text) const {
        ASSERT_TRUE(sources_->store_.set_validated(credential_service, account,
                                                   crypto::SecureBuffer(text)));
    }

    std::string stored_session_device() const {
        const auto text = entry(linked_session_account(old_instance()));
        return DesktopInstalledSessionCredential::decode(text.value()).value().session().device_id;
    }

    // A record of this installation moved at `at` up to `checkpoint`.
    void stored_at(Checkpoint checkpoint, rfc3339::Instant at) {
        // The journal moves one step at a time, so the steps up to the checkpoint are replayed in
        // turn; the comparisons rely on the enum being declared in that order. SelectedDataCopied,
        // for example, runs prepare, provisioned, custody and copied, then stops. Each call gets
        // the same instant, and the journal itself keeps the stamps apart. A failed ASSERT leaves
        // this helper but not the calling test.
        DesktopFreshIdentityJournalStorage storage(sources_->store_);
        FreshIdentitySeparationJournal journal(storage);
        ASSERT_TRUE(journal.prepare(std::string(fresh_operation), "principal-old", old_instance(),
                                    std::string(fresh_candidate), {}, at));
        if (checkpoint >= Checkpoint::CandidateProvisioned) {
            ASSERT_TRUE(journal.record_candidate_provisioned("principal-candidate", at));
        }
        if (checkpoint >= Checkpoint::CandidateCustodyVerified) {
            ASSERT_TRUE(journal.verify_candidate_custody(at));
        }
        if (checkpoint >= Checkpoint::SelectedDataCopied) {
            ASSERT_TRUE(journal.record_selected_data_copied({}, at));
        }
        if (checkpoint >= Checkpoint::OldAccessClosureRequested) {
            // The closure id is derived from the operation id, so a test can compute the same id
            // without reading the record.
            ASSERT_TRUE(journal.record_old_access_closure_requested(
                fresh_identity_closure_operation_id(fresh_operation), at));
        }
        if (checkpoint >= Checkpoint::OldAccessClosed) {
            ASSERT_TRUE(journal.record_old_access_closed(at));
        }
        if (checkpoint >= Checkpoint::ActiveSwitched) {
            ASSERT_TRUE(journal.mark_active_switched(at));
        }
    }

    // The slot as the account service holds it while the candidate is pending.
    Value pending_slot() const {
        // The old instance is still active and the candidate waits beside it, with no closure
        // completed. The dates lie far ahead, so the pending candidate doesn't expire under a
        // clock moved by days.
        return {{"contract", "corvanthel.desktop.logical-credential-slot.v1"},
                {"physicalAppInstanceId", old_instance()},
                {"activeAppInstanceId", old_instance()},
                {"pendingCandidateAppInstanceId", std::string(fresh_candidate)},
                {"pendingExpiresAt", "2100-01-01T00:00:00.000Z"},
                {"completedClosureOperationId", ""},
                {"updatedAt", "2099-12-30T00:00:00.000Z"}};
    }

    std::size_t requests_of(std::string_view operation) {
        return sources_->service->count(operation);
    }

    ct::TempDir home_;
    ct::EnvGuard env_;
    ct::LocalRemoteServices services_;
    std::optional<ct::LinkedAppInstance> instance_;
    // Reads instance_ at the moment of the call, so the fakes given this lookup can find an
    // instance linked after they were built. Before link it knows no id.
    ct::AppContextLookup lookup_ = [this](std::string_view id) -> std::optional<ActorAppContext> {
        if (instance_ && instance_->context().app_instance_id == id) {
            return instance_->context();
        }
        return std::nullopt;
    };
    ct::HubSigningIntents intents_{services_, lookup_, std::string(ct::hub_actor_id),
                                   std::string(ct::hub_actor_key_id)};
    // Members are built in the order declared: the hub needs the services, the lookup and the
    // intents, and the dispatcher below needs bindings, state and host. Reordering them would pass
    // on objects that aren't built yet.
    ct::HubFreshIdentity hub_{services_, lookup_, intents_};
    std::shared_ptr<testing::FakeSessionSources> sources_ =
        std::make_shared<testing::FakeSessionSources>();
    // A whole millisecond, so that stamps of one reading are 1 ms apart.
    rfc3339::Instant now_ = std::chrono::floor<std::chrono::milliseconds>(current_instant());
    PendingState state_;
    testing::RecordingHost host_;
    // The clock lambda captures the fixture, not a copy of now_, so an assignment to now_ takes
    // effect the next time a command reads the time.
    CommandBindings bindings_ = [this] {
        CommandBindings bindings;
        bind_fresh_identity_commands(bindings, {.session = sources_,
                                                .host = installed_host_command_sources(sources_),
                                                .now = [this] { return now_; }});
        return bindings;
    }();
    Dispatcher dispatcher_{bindings_, state_, host_};
};

TEST_F(FreshIdentityCommands, ThePhraseIsJudgedBeforeTheLockAndNothingIsTouched) {
    // With the lock held, the error tells which check came first: a wrong phrase still gets the
    // confirmation text, and the exact phrase gets as far as the busy lock. The wrong phrases
    // differ by case, a space at either end or one missing letter, or are empty, so the match is
    // exact with no trimming.
    std::unique_lock held(NATIVE_ACCOUNT_CEREMONY);
    for (const std::string typed :
         {"start fresh on this device", "START FRESH ON THIS DEVICE ",
          " START FRESH ON THIS DEVICE", "START FRESH ON THIS DEVIC", ""}) {
        auto outcome = dispatch("begin_fresh_identity", {{"confirmation", typed}});
        ASSERT_FALSE(outcome) << typed;
        EXPECT_EQ(outcome.error(), fresh_identity_wrong_confirmation) << typed;
    }
    EXPECT_EQ(
        dispatch("begin_fresh_identity", {{"confirmation", "START FRESH ON THIS DEVICE"}}).error(),
        ceremony_running);
    EXPECT_EQ(dispatch("resume_fresh_identity").error(), ceremony_running);
    EXPECT_TRUE(sources_->service->operations.empty());
    EXPECT_FALSE(entry(fresh_identity_journal_entry));
}

TEST_F(FreshIdentityCommands, BeginWithoutALinkedSessionStoresNothing) {
    const auto expected = linked_session(*sources_);
    ASSERT_FALSE(expected);
    auto outcome =
        dispatch("begin_fresh_identity", {{"confirmation", "START FRESH ON THIS DEVICE"}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), expected.error());
    EXPECT_FALSE(entry(fresh_identity_journal_entry));
}

TEST_F(FreshIdentityCommands, StatusIsNullThenThePresentationThenTheJournalsOwnError) {
    EXPECT_EQ(dispatch("fresh_identity_status").value(), nullptr);
    EXPECT_EQ(dispatch("resume_fresh_identity").error(), fresh_identity_nothing_pending);

    stored_at(Checkpoint::CandidateProvisioned, now_);
    {
        DesktopFreshIdentityJournalStorage storage(sources_->store_);
        ASSERT_TRUE(FreshIdentitySeparationJournal(storage).mark_needs_intervention(
            FreshIdentityAttentionReason::CandidateCustodyUnverified, now_));
    }
    auto shown = dispatch("fresh_identity_status");
    ASSERT_TRUE(shown) << shown.error();
    // Three journal writes share one clock reading here: prepare, the provisioned step and the
    // mark. Each later write is stamped 1 ms after the one before, so updatedAt is 2 ms past
    // startedAt. Expiry is 604800 s, seven days, after the start.
    EXPECT_EQ(json::to_value(*shown),
              (Value{{"contract", "corvanthel.desktop.fresh-identity-presentation.v1"},
                     {"status", "needs_intervention"},
                     {"checkpoint", "candidate_provisioned"},
                     {"attentionReason", "candidate_custody_unverified"},
                     {"startedAt", fresh_identity_timestamp(now_)},
                     {"updatedAt", fresh_identity_timestamp(now_ + 2ms)},
                     {"expiresAt", fresh_identity_timestamp(now_ + 604800s)}}));

    // The contract name alone, without the other members: the status command must report the
    // journal's error, not null as for an absent record.
    put(fresh_identity_journal_entry,
        R"({"contract":"corvanthel.fresh-identity-separation-journal.v1"})");
    EXPECT_EQ(dispatch("fresh_identity_status").error(), "fresh identity journal is invalid");
}

TEST_F(FreshIdentityCommands, AnExpiredRecordIsClearedBeforeClosureBeganAndKeptAfter) {
    // The boundary is OldAccessClosureRequested. Up to SelectedDataCopied an expired record goes
    // together with the candidate's stored session and key; from the request on, the record stays
    // exactly as it was and the candidate's session is kept.
    const struct {
        Checkpoint checkpoint;
        bool cleared;
    } cases[] = {
        {Checkpoint::Prepared, true},
        {Checkpoint::SelectedDataCopied, true},
        {Checkpoint::OldAccessClosureRequested, false},
        {Checkpoint::OldAccessClosed, false},
    };
    const std::string candidate(fresh_candidate);
    for (const auto& c : cases) {
        const auto name = std::string(checkpoint_text(c.checkpoint));
        // Each case starts with an empty store and an empty request log, or leftovers of the case
        // before would decide the checks below.
        sources_->store_ = CredentialStore::in_memory();
        sources_->service->operations.clear();
        const rfc3339::Instant started = current_instant();
        stored_at(c.checkpoint, started);
        put("vidudovu-actor-bootstrap-session-v2:" + candidate, "candidate session");
        put("lantrove-gateway-p256-v1:" + candidate, "candidate key");
        put("vidudovu-actor-bootstrap-session-v2:" + old_instance(), "old session");
        const auto before = entry(fresh_identity_journal_entry);
        now_ = started + 604800s + 1ms;

        auto outcome = dispatch("resume_fresh_identity");
        ASSERT_FALSE(outcome) << name;
        if (c.cleared) {
            EXPECT_EQ(outcome.error(), expired_separation_cleared_text) << name;
            EXPECT_FALSE(entry(fresh_identity_journal_entry)) << name;
            EXPECT_FALSE(entry("vidudovu-actor-bootstrap-session-v2:" + candidate)) << name;
            EXPECT_FALSE(entry("lantrove-gateway-p256-v1:" + candidate)) << name;
            EXPECT_EQ(dispatch("fresh_identity_status").value(), nullptr) << name;
        } else {
            EXPECT_EQ(outcome.error(), expired_separation_kept_text) << name;
            EXPECT_EQ(entry(fresh_identity_journal_entry), before) << name;
            EXPECT_TRUE(entry("vidudovu-actor-bootstrap-session-v2:" + candidate)) << name;
        }
        // The old session survives in both outcomes, and neither outcome sends a request: expiry
        // is settled from the local record, without a linked session.
        EXPECT_EQ(entry("vidudovu-actor-bootstrap-session-v2:" + old_instance()), "old session")
            << name;
        EXPECT_TRUE(sources_->service->operations.empty()) << name;
        EXPECT_TRUE(hub_.revoked().empty()) << name;
    }
}

// A completed record left behind (its removal interrupted) is cleared and
// answered by resume however long ago it expired; begin then starts afresh.
TEST_F(FreshIdentityCommands, AnExpiredCompletedRecordIsClearedAndAnswered) {
    const rfc3339::Instant started = current_instant();
    stored_at(Checkpoint::ActiveSwitched, started);
    sources_->service->slot = pending_slot();
    now_ = started + 604800s + 1ms;
    // Asking for the status leaves the expired record in place and reports it as completed. The
    // resume after it is what removes the record, hence the null status at the end.
    EXPECT_EQ(dispatch("fresh_identity_status").value()["status"], "completed");

    auto outcome = dispatch("resume_fresh_identity");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ((*outcome)["status"], "completed");
    EXPECT_EQ((*outcome)["checkpoint"], "active_switched");
    EXPECT_FALSE(entry(fresh_identity_journal_entry));
    EXPECT_EQ(dispatch("fresh_identity_status").value(), nullptr);
    EXPECT_TRUE(hub_.revoked().empty());
}

TEST_F(FreshIdentityCommands, TheOldCredentialIsNeededUntilOldAccessIsClosed) {
    stored_at(Checkpoint::OldAccessClosureRequested, now_);
    // The whole stored text is compared, so even an attention mark or a new updatedAt would show.
    // The test doesn't link, which is what makes the credential unavailable, and the account
    // service isn't asked to describe the slot.
    const auto before = entry(fresh_identity_journal_entry);
    EXPECT_EQ(dispatch("resume_fresh_identity").error(), fresh_identity_old_credential_unavailable);
    EXPECT_EQ(entry(fresh_identity_journal_entry), before);
    EXPECT_EQ(requests_of("describe_fresh_identity_credential_slot"), 0U);
}

// The closure at the hub happens once: a queued revocation keeps nothing, a
// delivered one is kept before the account service is asked, and a resume
// after that asks only the account service, with the kept receipt.
TEST_F(FreshIdentityCommands, TheClosureKeepsTheHubReceiptAndResumesWithoutTheHub) {
    link();
    stored_at(Checkpoint::OldAccessClosureRequested, now_);
    const std::string closure = fresh_identity_closure_operation_id(fresh_operation);
    // Switches the scripted account service between two answers to the close request: first
    // without the closure id, then with it.
    bool persisted = false;
    sources_->service->slot = pending_slot();
    // The lambda refers to locals of this test, so it must not run after the body ends. It edits a
    // copy of the slot it is given: the close answer gains the closure id once persisted is true,
    // and the activate answer makes the candidate active and clears the pending fields.
    sources_->service->slot_for = [&](const std::string& operation, const Value& slot) {
        Value answered = slot;
        if (operation == "close_fresh_identity_old_access" && persisted) {
            answered["completedClosureOperationId"] = closure;
        }
        if (operation == "activate_fresh_identity_credential_slot") {
            answered["completedClosureOperationId"] = closure;
            answered["activeAppInstanceId"] = std::string(fresh_candidate);
            answered["pendingCandidateAppInstanceId"] = "";
            answered["pendingExpiresAt"] = "";
        }
        return answered;
    };
    auto status = [&] { return dispatch("fresh_identity_status").value(); };

    // First resume: the hub just queues the revocation. The checkpoint stays at the request, no
    // receipt is stored and the account service isn't asked to close, so the next resume has to go
    // to the hub again.
    hub_.set_revocation_disposition("durably_queued");
    EXPECT_EQ(dispatch("resume_fresh_identity").error(),
              owner_text(fresh_identity_revocation_pending));
    EXPECT_EQ(status()["status"], "needs_intervention");
    EXPECT_EQ(status()["attentionReason"], "old_access_closure_incomplete");
    EXPECT_EQ(status()["checkpoint"], "old_access_closure_requested");
    EXPECT_FALSE(entry(fresh_identity_closure_receipt_entry));
    EXPECT_EQ(requests_of("close_fresh_identity_old_access"), 0U);
    ASSERT_EQ(hub_.revoked().size(), 1U);
    // The revocation names an enrollment, and its id is worked out from the actor registration and
    // the device of the stored session.
    EXPECT_EQ(hub_.revoked()[0],
              desktop_device_account_enrollment_id(instance_->context().actor_registration_id,
                                                   stored_session_device())
                  .value());

    // Second resume: the hub delivers, but the account service's answer lacks the closure id. That
    // failure comes after the receipt was stored, which is why the receipt can be read back here.
    hub_.set_revocation_disposition("delivered");
    EXPECT_EQ(dispatch("resume_fresh_identity").error(), owner_text(closure_not_persisted));
    const auto kept = entry(fresh_identity_closure_receipt_entry);
    ASSERT_TRUE(kept);
    const auto receipt = read_closure_receipt_text(*kept);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->closure_operation_id, closure);
    EXPECT_EQ(receipt->old_app_instance_id, old_instance());
    EXPECT_EQ(receipt->candidate_app_instance_id, fresh_candidate);
    // The hub was asked a second time because the first attempt left no receipt. From here on the
    // number must stay at 2.
    EXPECT_EQ(hub_.revoked().size(), 2U);

    // This installation still resolves to the old app instance: the switch stops
    // before it deletes anything.
    persisted = true;
    const auto negotiated = requests_of("negotiate");
    const auto described = requests_of("describe_caller");
    EXPECT_EQ(dispatch("resume_fresh_identity").error(), "fresh identity candidate is substituted");
    EXPECT_EQ(hub_.revoked().size(), 2U);
    // The protocol is agreed once; the caller is asked at the start and again
    // after the switch, which may have changed it.
    EXPECT_EQ(requests_of("negotiate") - negotiated, 1U);
    EXPECT_EQ(requests_of("describe_caller") - described, 2U);
    const auto& sent = sources_->service->slot_requests;
    // Searched from the back, because the resume before this one sent a close request too.
    const auto close = std::find_if(sent.rbegin(), sent.rend(), [](const Value& request) {
        return request["operation"] == "close_fresh_identity_old_access";
    });
    ASSERT_NE(close, sent.rend());
    // The expected receipt is written and parsed again so that both sides are plain JSON values.
    // It must be the one kept from the second resume, as the hub gave no other since.
    EXPECT_EQ((*close)["payload"]["receipt"],
              *json::parse(
                  *json::write_compact(write_actor_lifecycle_receipt(receipt->lifecycle_receipt))));
    EXPECT_EQ((*close)["payload"]["closureOperationId"], closure);
    // The closure is recorded before the switch is tried, so a failed switch leaves the later
    // checkpoint and a reason of its own. The old session and the receipt are both still stored,
    // so nothing needed for another resume is lost.
    EXPECT_EQ(status()["checkpoint"], "old_access_closed");
    EXPECT_EQ(status()["attentionReason"], "local_switch_incomplete");
    EXPECT_TRUE(entry(linked_session_account(old_instance())));
    EXPECT_TRUE(entry(fresh_identity_closure_receipt_entry));
}

TEST_F(FreshIdentityCommands, ASlotNamingAnotherCandidateStopsProvisioningBeforeAnyKeyIsMade) {
    link();
    stored_at(Checkpoint::Prepared, now_);
    Value slot = pending_slot();
    slot["pendingCandidateAppInstanceId"] = "freshapp_someone-else";
    sources_->service->slot = slot;
    EXPECT_EQ(dispatch("resume_fresh_identity").error(), "fresh identity candidate is substituted");
    const auto status = dispatch("fresh_identity_status").value();
    EXPECT_EQ(status["status"], "needs_intervention");
    // The checkpoint stays at prepared, because the slot's answer is checked before provisioning
    // counts as done. The request went out once, and no gateway key was stored for the candidate.
    EXPECT_EQ(status["checkpoint"], "prepared");
    EXPECT_EQ(status["attentionReason"], "candidate_provisioning_failed");
    EXPECT_EQ(requests_of("prepare_fresh_identity_credential_slot"), 1U);
    EXPECT_FALSE(entry("lantrove-gateway-p256-v1:" + std::string(fresh_candidate)));

    // Resuming asks again, with the same candidate, and meets the same refusal.
    EXPECT_EQ(dispatch("resume_fresh_identity").error(), "fresh identity candidate is substituted");
    const auto& sent = sources_->service->slot_requests;
    ASSERT_EQ(requests_of("prepare_fresh_identity_credential_slot"), 2U);
    // The filter passes over other operations. The candidate comes from the stored record, not
    // from a new random id, so a retry can't reserve a second one.
    for (const auto& request : sent) {
        if (request["operation"] == "prepare_fresh_identity_credential_slot") {
            EXPECT_EQ(request["payload"]["candidateAppInstanceId"], fresh_candidate);
            EXPECT_EQ(request["payload"]["expectedActiveAppInstanceId"], old_instance());
        }
    }
}

TEST_F(FreshIdentityCommands, AStoredReceiptOfAnotherSeparationStopsTheClosureBeforeAnyRequest) {
    link();
    stored_at(Checkpoint::OldAccessClosureRequested, now_);
    sources_->service->slot = pending_slot();
    const struct {
        std::string name;
        std::function<void(PendingFreshIdentityClosureReceipt&)> change;
        std::string_view text;
    } cases[] = {
        {"another closure",
         [](PendingFreshIdentityClosureReceipt& r) { r.closure_operation_id = "fic_other"; },
         closure_receipt_substituted},
        {"another old instance",
         [](PendingFreshIdentityClosureReceipt& r) { r.old_app_instance_id = "desktop-other"; },
         closure_receipt_substituted},
        {"another candidate",
         [](PendingFreshIdentityClosureReceipt& r) { r.candidate_app_instance_id = "freshapp_x"; },
         closure_receipt_substituted},
        {"another contract", [](PendingFreshIdentityClosureReceipt& r) { r.contract += "x"; },
         closure_receipt_substituted},
    };
    for (const auto& c : cases) {
        PendingFreshIdentityClosureReceipt receipt{
            .closure_operation_id = fresh_identity_closure_operation_id(fresh_operation),
            .old_app_instance_id = old_instance(),
            .candidate_app_instance_id = std::string(fresh_candidate),
            .lifecycle_receipt = {},
        };
        c.change(receipt);
        put(fresh_identity_closure_receipt_entry, *write_closure_receipt_text(receipt));
        EXPECT_EQ(dispatch("resume_fresh_identity").error(), owner_text(c.text)) << c.name;
    }
    // 2 + 8191 = 8193 bytes, one more than the receipt's limit of 8192. The answer is the text for
    // an invalid receipt, not the one for a substituted receipt as in the cases above.
    put(fresh_identity_closure_receipt_entry, "{}" + std::string(8191, ' '));
    EXPECT_EQ(dispatch("resume_fresh_identity").error(), owner_text(closure_receipt_invalid));
    EXPECT_TRUE(hub_.revoked().empty());
    EXPECT_EQ(requests_of("close_fresh_identity_old_access"), 0U);
}

TEST(FreshIdentityClosureReceipt, ReadsOnlyTheExactRecordWithinItsBound) {
    const PendingFreshIdentityClosureReceipt receipt{
        .closure_operation_id = "fic_0123",
        .old_app_instance_id = "desktop-old",
        .candidate_app_instance_id = "freshapp_new",
        .lifecycle_receipt = {"c", "r", "o", "d", "e", "a", "k", "i", "x", "s"},
    };
    const std::string text = *write_closure_receipt_text(receipt);
    // Comparing the start of the text fixes the order of the members as well as their names. The
    // contract isn't set above, so it comes from the struct's default.
    EXPECT_TRUE(text.starts_with(
        R"({"contract":"corvanthel.desktop.fresh-identity-closure-receipt.v1",)"
        R"("closureOperationId":"fic_0123","oldAppInstanceId":"desktop-old",)"
        R"("candidateAppInstanceId":"freshapp_new","lifecycleReceipt":{"contract":"c",)"))
        << text;
    // size must not be below the text's length, as the subtraction is unsigned and would wrap to a
    // huge count.
    const auto padded = [&](std::size_t size) {
        return text + std::string(size - text.size(), ' ');
    };
    // If from isn't in the text, find gives npos and replace throws, so a case can't quietly run
    // on unchanged text.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    // The reader is strict in both directions: a missing, extra, repeated or wrongly typed member
    // fails, as does text after the object. White space may follow, but it counts towards the
    // limit, so the same record passes at 8192 bytes and fails at 8193.
    const struct {
        std::string name;
        std::string text;
        bool read;
    } cases[] = {
        {"as written", text, true},
        {"white space after it, 8192 bytes in all", padded(8192), true},
        {"8193 bytes", padded(8193), false},
        {"text after it", text + "x", false},
        {"an extra member", replaced(R"({"contract")", R"({"note":"","contract")"), false},
        {"a member twice", replaced(R"({"contract")", R"({"contract":"","contract")"), false},
        {"a member missing", replaced(R"("oldAppInstanceId":"desktop-old",)", ""), false},
        {"a number for a text", replaced(R"("desktop-old")", "7"), false},
        {"a receipt missing a member", replaced(R"("actorSignature":"s")", R"("x":"s")"), false},
        {"not an object", "[]", false},
    };
    for (const auto& c : cases) {
        const auto read = read_closure_receipt_text(c.text);
        EXPECT_EQ(read.has_value(), c.read) << c.name;
        if (read) {
            EXPECT_EQ(*read, receipt) << c.name;
        }
    }
}

// A keychain whose reads can be made to lie about what was written.
class LyingKeychain final : public platform::Keychain {
  public:
    // Errors pass through unchanged, and with lie set a good read gains one space at the end. The
    // inner keychain still holds the true value, so clearing lie makes reads honest again.
    platform::KeychainResult<crypto::SecureBuffer> get(std::string_view service,
                                                       std::string_view account) override {
        auto value = inner_->get(service, account);
        if (!value || !lie) {
            return value;
        }
        return crypto::SecureBuffer(std::string(value->view()) + " ");
    }
    platform::KeychainResult<void> set(std::string_view service, std::string_view account,
                                       crypto::Bytes value) override {
        ++writes;
        return inner_->set(service, account, std::move(value));
    }
    platform::KeychainResult<void> remove(std::string_view service,
                                          std::string_view account) override {
        return inner_->remove(service, account);
    }
    bool lie = false;
    int writes = 0;

  private:
    std::shared_ptr<platform::Keychain> inner_ = platform::make_memory_keychain();
};

TEST(FreshIdentityJournalStorage, CountsAWriteOnlyOnceItReadsBackUnchanged) {
    auto keychain = std::make_shared<LyingKeychain>();
    DesktopFreshIdentityJournalStorage storage{CredentialStore(keychain)};
    // An absent entry is not an error: read gives nullopt and remove succeeds.
    EXPECT_EQ(storage.read().value(), std::nullopt);
    EXPECT_TRUE(storage.remove());

    ASSERT_TRUE(storage.write("{\"a\":1}"));
    EXPECT_EQ(storage.read().value(), "{\"a\":1}");

    keychain->lie = true;
    // The keychain did take the new text; the write fails because the text read back has one space
    // more. Success therefore needs more than a set that reports no error.
    EXPECT_EQ(storage.write("{\"a\":2}").error().kind, FreshIdentityJournalErrorKind::Persistence);
    keychain->lie = false;

    const int writes = keychain->writes;
    // The byte 0xff can't occur in UTF-8, so the text is refused before it gets to the keychain,
    // and the write count stays put.
    EXPECT_EQ(storage.write(std::string("{\"a\":\"\xff\"}")).error().kind,
              FreshIdentityJournalErrorKind::Invalid);
    EXPECT_EQ(keychain->writes, writes);

    ASSERT_TRUE(storage.remove());
    EXPECT_EQ(storage.read().value(), std::nullopt);
}

TEST(FreshIdentityIdentifiers, AreThePrefixAnd36HexDigitsEachTimeNew) {
    const auto first = random_fresh_identity_id("fresh_");
    const auto second = random_fresh_identity_id("fresh_");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    const auto candidate = random_fresh_identity_id("freshapp_");
    ASSERT_TRUE(candidate);
    // The prefix freshapp_ has 9 characters and fresh_ has 6, so with 36 digits the lengths are 45
    // and 42.
    EXPECT_EQ(candidate->size(), 45U);
    EXPECT_EQ(first->size(), 42U);
    EXPECT_TRUE(first->starts_with("fresh_"));
    EXPECT_EQ(first->substr(6).find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(FreshIdentityCommands, TheInventoriesAreReadForTheLinkedAccount) {
    link();
    auto closures = dispatch("device_access_closure_operations");
    ASSERT_TRUE(closures) << closures.error();
    // The closure command answers with the items array alone, while the dependency command answers
    // with the whole document.
    EXPECT_EQ(json::to_value(*closures), ct::HubFreshIdentity::closure_inventory(1)["items"]);

    auto dependencies = dispatch("security_dependency_inventory");
    ASSERT_TRUE(dependencies) << dependencies.error();
    EXPECT_EQ(json::to_value(*dependencies), ct::HubFreshIdentity::dependency_inventory(2));
    EXPECT_EQ(hub_.dependency_reads(), std::vector<std::string>{instance_->context().principal_id});
}

TEST_F(FreshIdentityCommands, AnInventoryIsAcceptedWholeOrNotAtAll) {
    link();
    auto text = [](const Value& value) { return *json::write_compact(value); };
    // One member named password, put inside an otherwise good item, is enough to refuse the whole
    // inventory, with an error text of its own.
    Value secret = ct::HubFreshIdentity::dependency_inventory(1);
    secret["items"][0]["password"] = "x";
    Value untruncated = ct::HubFreshIdentity::closure_inventory(1);
    untruncated.erase("truncated");
    // The limits are tried on both sides: 32 operations pass and 33 fail, 64 owners pass and 65
    // fail. The oversized bodies are one byte past 2097152 (2 MiB) for closures and 262144 (256
    // KiB) for dependencies. The body of a refusal is trimmed before it is quoted, so the padded
    // one ends in denied.
    const struct {
        std::string name;
        bool closure; // else the dependency inventory
        int status;
        std::string body;
        std::string answer; // the error text, or its start for the reader's descriptions
    } cases[] = {
        {"32 operations", true, 200, text(ct::HubFreshIdentity::closure_inventory(32)), ""},
        {"33 operations", true, 200, text(ct::HubFreshIdentity::closure_inventory(33)),
         std::string(contract_text)},
        {"no truncated member", true, 200, text(untruncated),
         "actor-hub returned an invalid public contract: "},
        {"a refusal with a padded body", true, 403, " \n denied \n",
         "actor-hub rejected the request (403 Forbidden): denied"},
        {"a body over the bound", true, 200, std::string(2097153, ' '), std::string(contract_text)},
        {"64 owners", false, 200, text(ct::HubFreshIdentity::dependency_inventory(64)), ""},
        {"65 owners", false, 200, text(ct::HubFreshIdentity::dependency_inventory(65)),
         std::string(contract_text)},
        {"a summary that disagrees", false, 200, text([] {
             Value v = ct::HubFreshIdentity::dependency_inventory(2, 1);
             v["allOwnersFreshComplete"] = true;
             return v;
         }()),
         std::string(contract_text)},
        {"a secret-named member", false, 200, text(secret),
         "secret-bearing data is forbidden at the desktop broker boundary"},
        {"an empty 500", false, 500, "",
         "Corvanthel's service did not answer: "
         "actor-hub rejected the request (500 Internal Server Error): "},
        {"a body over the bound", false, 200, std::string(262145, ' '), std::string(contract_text)},
    };
    for (const auto& c : cases) {
        if (c.closure) {
            hub_.set_closure_inventory(c.status, c.body);
        } else {
            hub_.set_dependency_inventory(c.status, c.body);
        }
        auto outcome = dispatch(c.closure ? "device_access_closure_operations"
                                          : "security_dependency_inventory");
        if (c.answer.empty()) {
            EXPECT_TRUE(outcome) << c.name << ": " << outcome.error();
            continue;
        }
        ASSERT_FALSE(outcome) << c.name;
        // Successful responses whose answer ends in a colon and a space are compared as prefixes,
        // since the reader's description follows. The empty 500 ends the same way, but there
        // nothing follows, so the status check sends it to the exact comparison.
        if (c.answer.ends_with(": ") && c.status == 200) {
            EXPECT_TRUE(outcome.error().starts_with(c.answer)) << c.name << ": " << outcome.error();
        } else {
            EXPECT_EQ(outcome.error(), c.answer) << c.name;
        }
    }
}

} // namespace
} // namespace corvanthel::app
