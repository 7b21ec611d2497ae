/*
 * Runs a two-approval takeover from start to end against a local hub, an in-memory credential
 * store and a software signer. Approving the first review signs and submits a preparation, which
 * leads to a second review; approving that one signs and submits the promotion. A submission that
 * fails leaves a record in the store, and the tests follow how resuming, retrying, restarting,
 * expiry and refusal treat that record. They steer the takeover through fixture fields that are
 * read whenever an operation captures its context, and they count signatures and hub requests to
 * show that a resend needs no new approval.
 */
#include "commands/recovery_promotion/recovery_promotion_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/gateway_enrollment/device_native.hpp"
#include "corvanthel/gateway_enrollment/request_proof.hpp"
#include "hub_recovery_promotion.hpp"
#include "linked_session_fixture.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::app {
namespace {

namespace rp = recovery_promotion;
namespace rpp = recovery_promotion_preparation;
namespace fakes = ::corvanthel::testing;

// Both the captured context and the hub's account use this realm, so the two sides build the same
// expectation.
constexpr std::string_view takeover_realm = "realm-main";

// The takeover reports errors as text, so the contract error is turned into text once for the
// comparisons below.
const std::string takeover_contract_text = rp::contract_error().to_string();

// A linked session with the local services, this host's key in memory, the
// hub's takeover endpoints for its account, and the two stages over them.
class RecoveryTakeoverTest : public ::testing::Test {
  protected:
    // The order matters: the enrollment fills store_, the session is linked with it, the proof
    // provider is loaded from the same store under the same ids, and the client needs both the
    // session's actor context and those proofs.
    void SetUp() override {
        env_.set("HOME", home_.path());
        auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
            store_, test::app_id, test::instance_id, services_.trust());
        ASSERT_TRUE(enrollment);
        auto linked = bootstrap_device_native_session(
            *enrollment, {services_.auth_url(), services_.hub_url(), identity_, {"home"}});
        ASSERT_TRUE(linked) << linked.error().to_string();
        session_ = *linked;
        auto proofs = VidudovuDesktopLantroveGatewayProofProvider::load_from_store(
            services_.auth_url(), test::app_id, test::instance_id, store_, services_.trust());
        ASSERT_TRUE(proofs) << proofs.error().to_string();
        client_ = std::make_shared<ActorBrokerClient>(
            services_.hub_url(), session_.actor_context(),
            std::make_shared<VidudovuDesktopLantroveGatewayProofProvider>(std::move(*proofs)),
            services_.trust());
        // Nothing is captured yet. The sources run when an operation starts, so a test can still
        // change the fixture after this.
        takeover_ = std::make_shared<RecoveryTakeover>(sources());
    }

    // Built anew from the fixture's current fields at each capture, so replacing session_ or
    // signer_ shows in the next operation. The clock reads clock_offset_ at each call, so time can
    // also move for a context already captured.
    TakeoverContext context() const {
        return TakeoverContext{
            .realm = std::string(takeover_realm),
            .session = session_,
            .identity = identity_,
            .client = client_,
            .signer = signer_,
            .check_local = [] { return SessionResult<void>{}; },
            .store = store_,
            .now = [this] { return rp::unix_seconds(current_instant()) + clock_offset_; },
            .expectation =
                [this](std::string_view realm) {
                    // The recovery authority is the session's device id together with the signer's
                    // key reference. Changing either one makes the host a different authority,
                    // which is how the tests below simulate an account or key change.
                    return rp::RecoveryPromotionExpectation{
                        .authority_realm_id = std::string(realm),
                        .owner_principal_id = session_.principal_id,
                        .actor_registration_id = session_.actor_registration_id,
                        .recovery_authority_id = session_.device_id,
                        .recovery_key_ref = signer_->key_ref(),
                    };
                },
        };
    }
    TakeoverSources sources() {
        return {.capture = [this]() -> SessionResult<TakeoverContext> {
            // The delay sits inside the capture, so it keeps an operation in flight long enough
            // for a test to start a second one.
            std::this_thread::sleep_for(capture_delay_);
            return context();
        }};
    }
    // A fresh process: empty slots, the keychain as it was.
    void restart() { takeover_ = std::make_shared<RecoveryTakeover>(sources()); }

    // A record's account name is the stage's prefix followed by the app instance id, so the prefix
    // picks between the preparation's record and the promotion's.
    bool retained(std::string_view prefix) const {
        return store_.get(session_.application_id, std::string(prefix) + session_.app_instance_id)
            .has_value();
    }
    // Answers the held review if there is one and opens a new one otherwise. It returns a value,
    // so it can't use ASSERT; on failure it records the error and returns an empty view, whose
    // review must not be dereferenced.
    PreparationView review() {
        auto view = takeover_->begin();
        EXPECT_TRUE(view) << (view ? "" : view.error());
        EXPECT_EQ(view.value_or(PreparationView{}).state, PreparationState::Review);
        return view.value_or(PreparationView{});
    }
    // Needs a view that holds a review. It sends back that review's own handle and confirmation,
    // the pair a user would approve.
    SessionResult<PreparationView> approve(const PreparationView& view) {
        return takeover_->approve(view.review->handle, view.review->confirmation);
    }

    // Members are destroyed in reverse order, so env_ goes before the directory that HOME points
    // to.
    fakes::TempDir home_;
    fakes::EnvGuard env_;
    fakes::LocalRemoteServices services_;
    // restart() leaves the store alone, which is how retained records outlive the takeover object
    // that wrote them.
    CredentialStore store_ = CredentialStore::in_memory();
    VerifiedApplicationIdentity identity_{std::string(host_platform_word),
                                          std::string(test::app_id), "signer-identity-1"};
    DesktopLinkedSession session_;
    std::shared_ptr<ActorBrokerClient> client_;
    std::shared_ptr<fakes::SoftwareRecoveryHostSigner> signer_ =
        std::make_shared<fakes::SoftwareRecoveryHostSigner>();
    // Seconds added to the real time that the takeover sees; only the captured context's clock
    // uses it.
    std::int64_t clock_offset_ = 0;
    std::chrono::milliseconds capture_delay_{0};
    // Declared after services_, session_ and signer_, because it is constructed over the first and
    // its callback reads the other two. The callback runs per lookup, so it follows later changes
    // to them.
    fakes::HubRecoveryPromotion hub_{
        services_, [this](std::string_view instance) -> std::optional<fakes::TakeoverAccount> {
            // Any other app instance has no takeover account at this hub.
            if (instance != session_.app_instance_id) {
                return std::nullopt;
            }
            // Uses the same expectation function as the app side, so a test that changes session_
            // or signer_ moves both sides together.
            return fakes::TakeoverAccount{.expected = context().expectation(takeover_realm),
                                          .host_key = signer_->public_key(),
                                          .profile = {}};
        }};
    std::shared_ptr<RecoveryTakeover> takeover_;
};

TEST_F(RecoveryTakeoverTest, BothApprovalsCompleteTheTakeover) {
    const auto view = review();
    ASSERT_TRUE(view.review);
    EXPECT_EQ(view.review->confirmation, "PREPARE TAKEOVER AS m-2");
    const auto answer = preparation_view_json(view);
    EXPECT_EQ(answer.size(), 2U);
    EXPECT_EQ(answer.at("state"), "review");
    EXPECT_EQ(answer.at("review").at("secondApprovalRequired"), true);
    // The held review is answered again without another intent.
    EXPECT_EQ(review().review, view.review);
    EXPECT_EQ(hub_.preparation_requests(), 1U);

    // The confirmation is compared exactly, case included. The wrong text is refused before
    // anything is signed, and the review stays usable, since the correct approval below succeeds
    // with the same handle.
    auto lower = takeover_->approve(view.review->handle, "prepare takeover as m-2");
    ASSERT_FALSE(lower);
    EXPECT_EQ(lower.error(), takeover_contract_text);
    EXPECT_EQ(signer_->signatures(), 0);

    auto approved = approve(view);
    ASSERT_TRUE(approved) << approved.error();
    EXPECT_EQ(approved->state, PreparationState::FinalReviewReady);
    // Once the second review is ready the preparation's record is gone, and another begin reports
    // that stage instead of opening a new review.
    EXPECT_FALSE(retained(rpp::retained_account_prefix));
    EXPECT_EQ(takeover_->begin().value().state, PreparationState::FinalReviewReady);

    auto pending = takeover_->pending_review();
    ASSERT_TRUE(pending && *pending);
    const auto promotion = **pending;
    EXPECT_EQ(promotion.confirmation, "TAKE OVER AS m-2");
    // Asking again gives the same review, handle included, so a page may reload it without
    // invalidating the approval.
    EXPECT_EQ(takeover_->pending_review().value(), promotion);
    // A single trailing space is enough for a refusal; the text is not trimmed.
    auto trailing = takeover_->approve_pending(promotion.handle, promotion.confirmation + " ");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error(), takeover_contract_text);

    auto done = takeover_->approve_pending(promotion.handle, promotion.confirmation);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, "completed");
    // One signature for each approval; the two refused confirmations added none.
    EXPECT_EQ(signer_->signatures(), 2);
    EXPECT_EQ(hub_.completed_takeovers(), 1U);
    EXPECT_FALSE(retained(rp::retained_account_prefix));
    EXPECT_FALSE(retained(rpp::retained_account_prefix));
    // After completion no review or record is left in either stage, so a new takeover can start
    // from idle.
    EXPECT_EQ(takeover_->pending_review().value(), std::nullopt);
    EXPECT_EQ(takeover_->resume().value().state, PreparationState::Idle);
}

TEST_F(RecoveryTakeoverTest, FailedSubmissionIsResumedWithTheSameApproval) {
    const auto view = review();
    hub_.fail_next_submissions(1);
    auto approved = approve(view);
    ASSERT_TRUE(approved);
    // A failed submission is not an error to the caller: the signed approval is kept and the state
    // says so.
    EXPECT_EQ(approved->state, PreparationState::Retained);
    EXPECT_TRUE(retained(rpp::retained_account_prefix));

    auto resumed = takeover_->resume();
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->state, PreparationState::FinalReviewReady);
    const auto sent = hub_.submissions();
    ASSERT_EQ(sent.size(), 2U);
    // The resend equals the first submission and the signature count stays at one, so resuming
    // reuses the stored approval and never prompts the signer again.
    EXPECT_EQ(sent[1], sent[0]);
    EXPECT_EQ(signer_->signatures(), 1);
    EXPECT_FALSE(retained(rpp::retained_account_prefix));
}

TEST_F(RecoveryTakeoverTest, RestartWithRetainedApprovalsCarriesOn) {
    const auto view = review();
    hub_.fail_next_submissions(1);
    ASSERT_EQ(approve(view).value().state, PreparationState::Retained);
    // The new object has empty slots, so the resume below can only work from the record in the
    // store.
    restart();
    EXPECT_EQ(takeover_->resume().value().state, PreparationState::FinalReviewReady);

    const auto promotion = takeover_->pending_review().value().value();
    hub_.fail_next_submissions(1);
    EXPECT_EQ(takeover_->approve_pending(promotion.handle, promotion.confirmation).value(),
              "retained");
    EXPECT_TRUE(retained(rp::retained_account_prefix));
    restart();
    // A promotion review is not rebuilt from its record after a restart. The approval was already
    // given, so what remains is retrying its submission.
    EXPECT_EQ(takeover_->pending_review().value(), std::nullopt);
    auto retried = takeover_->retry_pending_submission();
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_FALSE(retained(rp::retained_account_prefix));
    const auto sent = hub_.submissions();
    // Two submissions for each stage, the failed one and its resend: indexes 0 and 1 belong to the
    // preparation, 2 and 3 to the promotion.
    ASSERT_EQ(sent.size(), 4U);
    EXPECT_EQ(sent[3], sent[2]);
    EXPECT_EQ(hub_.completed_takeovers(), 1U);
    // The accepted retry removed the record, so a second one has nothing to send and must not
    // complete the takeover twice.
    auto again = takeover_->retry_pending_submission();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              DesktopCoreError(DesktopCoreError::Kind::ActorAccountRequired).to_string());
}

TEST_F(RecoveryTakeoverTest, StagingFailureKeepsTheEvidenceForRetry) {
    const auto view = review();
    // This fails the step after the preparation's submission: the hub accepts the approval, but
    // the request that stages the takeover does not go through.
    hub_.fail_next_takeover_requests(1);
    ASSERT_EQ(approve(view).value().state, PreparationState::Retained);
    // The approval was consumed; only the evidence in memory is left.
    EXPECT_FALSE(retained(rpp::retained_account_prefix));
    auto retried = takeover_->retry();
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(retried->state, PreparationState::FinalReviewReady);
    // Retry repeats only the step that failed: still one preparation request and one signature,
    // but two takeover requests.
    EXPECT_EQ(hub_.preparation_requests(), 1U);
    EXPECT_EQ(hub_.takeover_requests(), 2U);
    EXPECT_EQ(signer_->signatures(), 1);
}

TEST_F(RecoveryTakeoverTest, CancelOnlyTheHeldReview) {
    // The same handle is used twice to tell two refusals apart: with no review held it counts as
    // consumed, and with a different review held it counts as changed. Neither call disturbs a
    // held review.
    auto nothing = takeover_->cancel("sha256:" + std::string(64, '0'));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), takeover_cancel_consumed);
    const auto view = review();
    auto stale = takeover_->cancel("sha256:" + std::string(64, '0'));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), takeover_cancel_changed);
    EXPECT_TRUE(takeover_->cancel(view.review->handle));
    // After the real cancel the old handle and confirmation approve nothing, and no signature is
    // made.
    auto gone = approve(view);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), takeover_no_review);
    EXPECT_EQ(signer_->signatures(), 0);
}

TEST_F(RecoveryTakeoverTest, SecondOperationAtOnceIsRefused) {
    // The first begin spends 300 ms in its capture and the second starts after 100 ms, so they
    // overlap by a wide margin. The second must be refused at once instead of queued, and only one
    // preparation request reaches the hub.
    capture_delay_ = std::chrono::milliseconds(300);
    auto first = std::async(std::launch::async, [this] { return takeover_->begin(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto second = takeover_->begin();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), takeover_running);
    EXPECT_EQ(first.get().value().state, PreparationState::Review);
    EXPECT_EQ(hub_.preparation_requests(), 1U);
}

TEST_F(RecoveryTakeoverTest, DotSegmentIntentIdIsRefusedBeforeAnyPrompt) {
    // Dot segments are resolved away when a URL path is normalised, so an id like these could turn
    // a request to another path. Begin refuses them and holds no review, so the state stays idle
    // and nothing can be approved.
    for (const char* id : {"..", "."}) {
        hub_.answer_intent_id(id);
        auto view = takeover_->begin();
        ASSERT_FALSE(view) << id;
        EXPECT_EQ(view.error(), takeover_contract_text);
        EXPECT_EQ(takeover_->resume().value().state, PreparationState::Idle);
    }
    EXPECT_EQ(signer_->signatures(), 0);
    EXPECT_TRUE(hub_.submissions().empty());
}

TEST_F(RecoveryTakeoverTest, ExpiredRetainedPreparationIsClearedByResumeOnly) {
    const auto view = review();
    hub_.fail_next_submissions(1);
    ASSERT_EQ(approve(view).value().state, PreparationState::Retained);
    // 61 seconds ahead puts the clock past the retained approval's window without waiting.
    clock_offset_ = 61;
    // Retry never drops it; resume does and finds nothing.
    auto retried = takeover_->retry();
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error(), takeover_retry_unavailable);
    EXPECT_TRUE(retained(rpp::retained_account_prefix));
    EXPECT_EQ(takeover_->resume().value().state, PreparationState::Idle);
    EXPECT_FALSE(retained(rpp::retained_account_prefix));
    // Only the submission that failed at first was ever sent; neither retry nor resume sends an
    // expired approval.
    EXPECT_EQ(hub_.submissions().size(), 1U);
}

// The terminal's lines about the hub's refusal, out of all it was written
// (the local services write there too).
std::string refusal_lines(const std::string& terminal) {
    std::string lines;
    std::size_t at = 0;
    while (at < terminal.size()) {
        // The min turns npos into the text's size, so a last line without a newline is still read.
        // For "a\nb" the first line ends at 1 and the second at 3; the next start is then 4, past
        // the size, and the loop ends.
        const std::size_t end = std::min(terminal.find('\n', at), terminal.size());
        const std::string_view line = std::string_view(terminal).substr(at, end - at);
        if (line.find("refused by the actor hub") != std::string_view::npos) {
            lines.append(line).append("\n");
        }
        at = end + 1;
    }
    return lines;
}

// A promotion approval whose submission failed and that can no longer be
// accepted (its window passed here, or the hub refused it for good) is dropped,
// and a whole new takeover completes after it.
TEST_F(RecoveryTakeoverTest, AnExpiredPromotionApprovalIsDroppedAndANewTakeoverCompletes) {
    // Each case sets one cause and leaves the other at zero: either the clock moves, or the hub
    // answers a final status. Passing time is reported as an error, the hub's refusal as an
    // ordinary answer.
    const struct {
        const char* name;
        std::int64_t clock_offset;
        int hub_status;
        SessionResult<std::string> retry;
        // What the terminal gets; the gate writes a failure's own line.
        const char* terminal;
    } cases[] = {
        {"window passed on this clock", 61, 0,
         std::unexpected(std::string(takeover_retained_expired)), ""},
        {"hub refuses it for good", 0, 410, std::string(takeover_refused_word),
         "Corvanthel recovery promotion refused by the actor hub (410 Gone), error code: "
         "submission_unavailable\n"},
    };
    // The hub's count runs across both cases, so the expected number grows by one per round.
    std::size_t completed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(approve(review()).value().state, PreparationState::FinalReviewReady);
        const auto promotion = takeover_->pending_review().value().value();
        // Without a status the failure is a passing one, so the approval is retained. That gives
        // the retry below a record to drop.
        hub_.fail_next_submissions(1);
        ASSERT_EQ(takeover_->approve_pending(promotion.handle, promotion.confirmation).value(),
                  "retained");
        ASSERT_TRUE(retained(rp::retained_account_prefix));

        clock_offset_ = c.clock_offset;
        if (c.hub_status != 0) {
            hub_.fail_next_submissions(1, c.hub_status);
        }
        // Taken just before the retry, so the later check counts only what the retry sends:
        // nothing when the window has passed, one submission when the hub refuses.
        const std::size_t sent = hub_.submissions().size();
        // As text, so a mismatch reads as the two outcomes.
        const auto outcome = [](const SessionResult<std::string>& r) {
            return r ? "answer " + *r : "error " + r.error();
        };
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(outcome(takeover_->retry_pending_submission()), outcome(c.retry));
        EXPECT_EQ(refusal_lines(::testing::internal::GetCapturedStderr()), c.terminal);
        EXPECT_FALSE(retained(rp::retained_account_prefix));
        EXPECT_EQ(hub_.submissions().size(), sent + (c.hub_status != 0 ? 1 : 0));
        // A second retry finds no record, which shows that the approval was dropped and not merely
        // reported as failed.
        EXPECT_EQ(takeover_->retry_pending_submission().error(),
                  DesktopCoreError(DesktopCoreError::Kind::ActorAccountRequired).to_string());

        // The clock must go back before the new takeover, or its approvals would be judged by the
        // shifted time.
        clock_offset_ = 0;
        ASSERT_EQ(approve(review()).value().state, PreparationState::FinalReviewReady);
        const auto again = takeover_->pending_review().value().value();
        auto done = takeover_->approve_pending(again.handle, again.confirmation);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(*done, "completed");
        EXPECT_EQ(hub_.completed_takeovers(), ++completed);
        EXPECT_FALSE(retained(rp::retained_account_prefix));
    }
}

// The hub refusing the first submission for good drops the approval: approve
// answers the refusal as its own word instead of inviting a retry that finds
// nothing, the terminal says what the hub answered, and a retry pressed anyway
// finds no record.
TEST_F(RecoveryTakeoverTest, ADefinitiveRefusalOfTheFirstSubmissionIsTheAnswer) {
    // The error for a retry without a record, the same one that follows a completed submission.
    const std::string no_record =
        DesktopCoreError(DesktopCoreError::Kind::ActorAccountRequired).to_string();
    const struct {
        int status;
        const char* line;
    } cases[] = {
        {409, "Corvanthel recovery promotion refused by the actor hub (409 Conflict), error code: "
              "submission_unavailable\n"},
        {410, "Corvanthel recovery promotion refused by the actor hub (410 Gone), error code: "
              "submission_unavailable\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_EQ(approve(review()).value().state, PreparationState::FinalReviewReady);
        const auto promotion = takeover_->pending_review().value().value();
        // A final status on the first submission, unlike the plain failure elsewhere, must not
        // leave a retained approval.
        hub_.fail_next_submissions(1, c.status);
        ::testing::internal::CaptureStderr();
        auto answered = takeover_->approve_pending(promotion.handle, promotion.confirmation);
        EXPECT_EQ(refusal_lines(::testing::internal::GetCapturedStderr()), c.line);
        // The refusal comes back as a value with its own word, not as an error, so a caller has to
        // compare the word to tell it from "completed" or "retained".
        ASSERT_TRUE(answered) << answered.error();
        EXPECT_EQ(*answered, takeover_refused_word);
        EXPECT_FALSE(retained(rp::retained_account_prefix));
        EXPECT_EQ(takeover_->pending_review().value(), std::nullopt);
        // Counted after the refusal, so the equal count below shows that the extra retry never
        // reached the hub.
        const std::size_t sent = hub_.submissions().size();
        auto retried = takeover_->retry_pending_submission();
        ASSERT_FALSE(retried);
        EXPECT_EQ(retried.error(), no_record);
        EXPECT_EQ(hub_.submissions().size(), sent);
    }
    EXPECT_EQ(hub_.completed_takeovers(), 0U);
}

TEST_F(RecoveryTakeoverTest, ChangedAccountKeepsTheReviewAndSignsNothing) {
    const auto view = review();
    // The device id is part of the recovery authority, so the held review now belongs to a
    // different account than the one captured next.
    session_.device_id = "device-other";
    auto changed = takeover_->begin();
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), takeover_account_changed);
    auto approve_changed = approve(view);
    ASSERT_FALSE(approve_changed);
    // This error differs from the one for a missing review, so the review was still held when the
    // approval was turned down before signing.
    EXPECT_EQ(approve_changed.error(), takeover_changed_nothing_signed);
    EXPECT_EQ(signer_->signatures(), 0);
}

TEST_F(RecoveryTakeoverTest, PromotionStageRefusesAnotherAccountOrKey) {
    ASSERT_EQ(approve(review()).value().state, PreparationState::FinalReviewReady);
    const auto promotion = takeover_->pending_review().value().value();
    const auto device = session_.device_id;
    // The same change as above, but made while the promotion's review is waiting.
    session_.device_id = "device-other";
    auto moved = takeover_->approve_pending(promotion.handle, promotion.confirmation);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), takeover_authority_changed);
    // The refused approval leaves the review as it was, so it can be approved once the original
    // device id is back.
    EXPECT_EQ(takeover_->pending_review().value(), promotion);
    session_.device_id = device;

    hub_.fail_next_submissions(1);
    ASSERT_EQ(takeover_->approve_pending(promotion.handle, promotion.confirmation).value(),
              "retained");
    // Another host key on this installation is another recovery authority.
    const auto signer = signer_;
    // The record was signed under the first key. With a new key the retry is refused, but the
    // record stays, since it is still good for the host that made it.
    signer_ = std::make_shared<fakes::SoftwareRecoveryHostSigner>();
    auto elsewhere = takeover_->retry_pending_submission();
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), takeover_retained_elsewhere);
    EXPECT_TRUE(retained(rp::retained_account_prefix));
    // With the first signer back the kept record is accepted. Its count of two is one signature
    // per stage, so the final retry signed nothing.
    signer_ = signer;
    EXPECT_TRUE(takeover_->retry_pending_submission());
    EXPECT_EQ(signer_->signatures(), 2);
}

} // namespace
} // namespace corvanthel::app
