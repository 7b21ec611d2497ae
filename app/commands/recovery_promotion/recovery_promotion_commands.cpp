/*
 * Drives a recovery takeover in two stages for the window's commands. Operations that sign or send
 * first capture a fresh context, and data kept from an earlier call is compared with that
 * context's expectation before use. An approved preparation yields evidence, the evidence is
 * exchanged with the hub for a promotion review, and approving that review completes the takeover.
 * Each stage has a slot with its own mutex, which is released while a hub request runs, so a new
 * review is stored only after its slot is checked once more. The bindings at the end turn the
 * results into JSON.
 */
#include "commands/recovery_promotion/recovery_promotion_commands.hpp"

#include "commands/recovery_promotion/recovery_promotion_answers.hpp"

#include <cstdio>
#include <utility>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/unicode_text.hpp"

namespace corvanthel::app {

namespace rp = recovery_promotion;
namespace rpp = recovery_promotion_preparation;

namespace {

// Sets a process flag for one operation and clears it however the operation ends.
// A second operation is refused at once, so the flag is a step lock its command's
// row declares (StepLock::Takeover).
class TakeoverFlag {
  public:
    // declared_ is set before the body runs, so an operation whose command did not declare the
    // lock leaves the flag alone. The exchange swaps false for true in one atomic step: of two
    // calls arriving together, one sees false and holds the flag, the other sees true and is
    // refused without waiting.
    explicit TakeoverFlag(std::atomic<bool>& flag)
        : flag_(flag), declared_(step_lock_declared(StepLock::Takeover)) {
        bool clear = false;
        held_ = declared_ && flag_.compare_exchange_strong(clear, true);
    }
    ~TakeoverFlag() {
        // A refused guard must not clear the flag, which belongs to the operation still running;
        // clearing it would let a third operation in beside that one.
        if (held_) {
            flag_.store(false);
        }
    }
    // A copied guard would clear the flag twice, the first time while the operation may still run.
    TakeoverFlag(const TakeoverFlag&) = delete;
    TakeoverFlag& operator=(const TakeoverFlag&) = delete;
    // Why it is not held: `busy` while another operation holds it.
    [[nodiscard]] std::unexpected<std::string> refusal(std::string_view busy) const {
        // Meant for a guard that is not held. An undeclared lock gives its own error instead of
        // the busy sentence, since the flag was then not even tried.
        return std::unexpected(declared_ ? std::string(busy) : declared_.error());
    }
    [[nodiscard]] bool held() const { return held_; }

  private:
    std::atomic<bool>& flag_;
    std::expected<void, std::string> declared_;
    bool held_ = false;
};

std::string_view takeover_state_word(PreparationState state) {
    switch (state) {
    case PreparationState::Idle:
        return "idle";
    case PreparationState::Review:
        return "review";
    case PreparationState::Retained:
        return "retained";
    case PreparationState::FinalReviewReady:
        return "final_review_ready";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point here when a state is added.
    return "idle";
}

// The review stays empty: in this code only views in the Review state carry one.
PreparationView takeover_word(PreparationState state) {
    return PreparationView{.state = state, .review = std::nullopt};
}

std::unexpected<std::string> takeover_text(std::string_view text) {
    return std::unexpected(std::string(text));
}

std::unexpected<std::string> takeover_error(const DesktopCoreError& error) {
    return std::unexpected(error.to_string());
}

// look_up reads this kind as an empty store: begin may then ask for a new preparation, and resume
// answers idle. With another kind, something may still be retained.
bool takeover_nothing_retained(const DesktopCoreError& error) {
    return error.kind() == DesktopCoreError::Kind::ActorAccountRequired;
}

// The hub refused this very approval for good (malformed, consumed by another,
// expired): sending it again cannot succeed.
bool takeover_refused_for_good(const DesktopCoreError& error) {
    // Both the kind and the status must match. A rejection with 409 is final; one with 503, or an
    // error of another kind, is not, and the approval stays stored for a retry.
    const auto status = error.status();
    return error.kind() == DesktopCoreError::Kind::ActorHubRejected &&
           (status == 400 || status == 409 || status == 410);
}

// The page hears only the word "refused"; the hub's reason goes to the terminal
// as one line: its status and the error code of its answer ({"error": code}),
// or the start of the answer when it carries none.
void report_takeover_refusal(const DesktopCoreError& error) {
    std::string code;
    // The detail need not be JSON. A failed parse, a body that is not an object, and an error
    // member that is absent or not a string all leave the code empty, which selects the raw detail
    // below.
    if (auto body = json::parse(error.detail()); body && body->is_object()) {
        if (const json::Value* named = json::member(*body, "error");
            named != nullptr && named->is_string()) {
            code = named->get_ref<const std::string&>();
        }
    }
    if (code.empty()) {
        code = error.detail();
    }
    // The text is cut before it is made printable, so of a 5000-byte answer only the first 200
    // bytes go in. A shorter text is taken whole.
    const std::string line = "Corvanthel recovery promotion refused by the actor hub (" +
                             http_status_display(error.status()) +
                             "), error code: " + printable_line(code.substr(0, 200)) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// The hub's answer as the compact text the checks read.
std::expected<std::string, DesktopCoreError> takeover_answer_text(const json::Value& answer) {
    // A failed write becomes a contract error, so callers deal with one error type for sending,
    // writing and parsing.
    auto text = json::write_compact(answer);
    if (!text) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(text.error().message));
    }
    return std::move(*text);
}

// A retained preparation that passes every load check but its window: the
// device would never send it again, so begin and resume remove it.
void drop_expired_preparation(const TakeoverContext& context,
                              const rp::RecoveryPromotionExpectation& expected) {
    const auto& session = context.session;
    auto entry = context.store.get(session.application_id, rpp::retention_account(session));
    if (!entry) {
        return;
    }
    // An entry that cannot be read stays in place, because its expiry cannot be established.
    auto retained = rpp::read_retained_text(entry->view());
    if (!retained) {
        return;
    }
    const std::int64_t expires_at = retained->authorization.expires_at;
    // Loading as of one second before expiry runs the other checks with the window still open.
    // With expires_at 1000, a call at 999 returns here; a call at 1000 loads as of 999 and goes on
    // to the removal only if that load succeeds.
    if (context.now() < expires_at ||
        !rpp::load_retained(expected, session, context.identity, expires_at - 1, context.store)) {
        return;
    }
    (void)context.store.remove(session.application_id, rpp::retention_account(session));
}

} // namespace

TakeoverSources installed_takeover_sources(ReplicaOperationSources sources) {
    // The sources are copied into the callable, which outlives this function. Each call captures
    // an operation of its own, and a failed capture is passed on.
    return {.capture = [sources]() -> SessionResult<TakeoverContext> {
        auto captured = ReplicaOperation::capture(sources);
        if (!captured) {
            return std::unexpected(std::move(captured.error()));
        }
        // Shared, because the client, the signer and the callables below refer to this one
        // operation and must keep it alive for as long as one of them exists.
        auto operation = std::make_shared<ReplicaOperation>(std::move(*captured));
        // The signer refers to the operation's host signer, so it keeps the operation.
        auto signer = std::make_shared<
            std::pair<std::shared_ptr<ReplicaOperation>, rp::ProtectedRecoveryHostSigner>>(
            operation, rp::ProtectedRecoveryHostSigner(operation->signer()));
        // The client and signer pointers use shared_ptr's aliasing form: each points at a part but
        // owns the whole. The pair destroys its second member first, so the signer is gone before
        // its own hold on the operation is released.
        return TakeoverContext{
            .realm = operation->authority().actor.realm_id,
            .session = operation->ceremony().session(),
            .identity = operation->verified_identity(),
            .client = std::shared_ptr<const ActorBrokerClient>(operation, &operation->client()),
            .signer = std::shared_ptr<const rp::RecoveryHostSigner>(signer, &signer->second),
            .check_local = [operation] { return operation->check_local(); },
            .store = CredentialStore::keychain(),
            .now = [operation] { return rp::unix_seconds(operation->now()); },
            .expectation =
                [operation](std::string_view realm) {
                    return operation->recovery_expectation(realm);
                },
        };
    }};
}

json::OrderedValue preparation_view_json(const PreparationView& view) {
    RecoveryPreparationAnswer answer{.state = std::string(takeover_state_word(view.state)),
                                     .review = std::nullopt};
    if (view.review) {
        answer.review = rpp::write_review(*view.review);
    }
    return recovery_preparation_answer(answer);
}

// ---- the preparation stage ---------------------------------------------------------

SessionResult<PreparationView> RecoveryTakeover::begin() {
    // Begin is the one form that may ask the hub for a new preparation, and only after nothing was
    // found pending or retained.
    return look_up(RetryForm::Begin);
}

SessionResult<PreparationView> RecoveryTakeover::resume() {
    // Resume picks up what already exists and answers idle when nothing is retained.
    return look_up(RetryForm::Resume);
}

SessionResult<PreparationView> RecoveryTakeover::retry() {
    // Unless a final review is pending, retry acts only on kept evidence or the stored approval:
    // it passes over a review in memory and does not drop an expired preparation.
    return look_up(RetryForm::Retry);
}

// Searches from the latest point of the takeover back to the earliest: a final review, then the
// preparation slot, then the stored approval, and last, for begin, a new request. The first one
// found decides the answer. With a matching review open, for example, begin returns that same
// review and sends nothing.
SessionResult<PreparationView> RecoveryTakeover::look_up(RetryForm form) {
    TakeoverFlag guard(running_);
    if (!guard.held()) {
        return guard.refusal(takeover_running);
    }
    auto context = sources_.capture();
    if (!context) {
        return std::unexpected(std::move(context.error()));
    }
    auto promotion_pending = has_pending_review();
    if (!promotion_pending) {
        return std::unexpected(std::move(promotion_pending.error()));
    }
    if (*promotion_pending) {
        return takeover_word(PreparationState::FinalReviewReady);
    }
    if (form != RetryForm::Retry) {
        auto held = current_memory_view(*context);
        if (!held) {
            return std::unexpected(std::move(held.error()));
        }
        // A filled inner optional is the open review. An empty one means an empty slot or evidence
        // that still matches, which the next step takes up.
        if (*held) {
            return std::move(**held);
        }
    }
    auto staged = retry_evidence_ready(*context);
    if (!staged) {
        return std::unexpected(std::move(staged.error()));
    }
    // Evidence in memory ends the search even when staging failed and the answer is retained. The
    // stored approval behind it was removed before the evidence was kept, so there is nothing to
    // submit for it.
    if (*staged) {
        return std::move(**staged);
    }

    // Has to come before the submission: its load would meet the expired entry and fail, and begin
    // would answer that the preparation could not be reconciled.
    if (form != RetryForm::Retry) {
        drop_expired_preparation(*context, context->expectation(context->realm));
    }
    auto submitted = submit_retained_preparation(*context);
    if (submitted) {
        return std::move(*submitted);
    }
    // The forms differ in how they read a failed submission. If an approval is retained but the
    // hub cannot be reached, begin returns its sentence and requests nothing new, because the hub
    // may already have acted on the stored one. Only an empty store lets begin go on.
    switch (form) {
    case RetryForm::Retry:
        return takeover_text(takeover_retry_unavailable);
    case RetryForm::Resume:
        if (takeover_nothing_retained(submitted.error())) {
            return takeover_word(PreparationState::Idle);
        }
        return takeover_text(takeover_resume_unreconciled);
    case RetryForm::Begin:
        if (!takeover_nothing_retained(submitted.error())) {
            return takeover_text(takeover_begin_unreconciled);
        }
        break;
    }

    // Expectation and time are read once, before the request, and the answer is parsed against
    // both. The client must match the same expectation before anything is sent.
    const auto expected = context->expectation(context->realm);
    const std::int64_t now = context->now();
    if (auto bound = rpp::validate_client_binding(*context->client, expected, context->session,
                                                  context->identity);
        !bound) {
        return takeover_error(bound.error());
    }
    json::Value request = json::Value::object();
    request["contract"] = rpp::request_contract;
    auto answer = context->client->send("POST", rpp::preparation_path, request);
    if (!answer) {
        return takeover_error(answer.error());
    }
    auto text = json::write_compact(*answer);
    if (!text) {
        return takeover_error(rp::contract_error());
    }
    auto prepared = rpp::PreparedRecoveryPromotionPreparation::parse(*text, expected, now);
    if (!prepared) {
        return takeover_error(prepared.error());
    }
    // The local state may have changed while the request ran, so it is checked before the review
    // is kept.
    if (auto local = context->check_local(); !local) {
        return std::unexpected(std::move(local.error()));
    }
    // Copied now, because the prepared value is moved into the slot below while the returned view
    // needs a review of its own.
    auto review = prepared->review;
    std::lock_guard lock(preparation_mutex_);
    // The lock was not held during the request, so the slot is tested here. A filled slot is left
    // as it is and the new answer is dropped.
    if (!std::holds_alternative<std::monostate>(preparation_)) {
        return takeover_text(takeover_preparation_pending);
    }
    preparation_ = ReviewEntry{std::move(*prepared), expected};
    return PreparationView{.state = PreparationState::Review, .review = std::move(review)};
}

// Copies the expectation of the open review, compares it with the current one, signs and stores
// under the lock, then submits. An error on the way to the stored approval leaves the slot
// unchanged.
SessionResult<PreparationView> RecoveryTakeover::approve(std::string_view handle,
                                                         std::string_view confirmation) {
    TakeoverFlag guard(running_);
    if (!guard.held()) {
        return guard.refusal(takeover_running);
    }
    auto context = sources_.capture();
    if (!context) {
        return std::unexpected(std::move(context.error()));
    }
    rp::RecoveryPromotionExpectation copied;
    {
        std::lock_guard lock(preparation_mutex_);
        const auto* entry = std::get_if<ReviewEntry>(&preparation_);
        if (!entry) {
            return takeover_text(takeover_no_review);
        }
        // Copied because the entry may be read only under the lock, while the expectation callback
        // below runs without it.
        copied = entry->expected;
    }
    if (context->expectation(copied.authority_realm_id) != copied) {
        return takeover_text(takeover_changed_nothing_signed);
    }
    {
        std::lock_guard lock(preparation_mutex_);
        // The lock was released for the comparison, so the slot is read again and this time held
        // until the approval is stored. Matching against the copy ties the signature to the
        // expectation checked above.
        if (std::holds_alternative<EvidenceEntry>(preparation_)) {
            return takeover_text(takeover_promises_retained);
        }
        const auto* entry = std::get_if<ReviewEntry>(&preparation_);
        if (!entry) {
            return takeover_text(takeover_preparation_unavailable);
        }
        if (entry->expected != copied) {
            return takeover_text(takeover_preparation_changed);
        }
        auto retained = entry->prepared.approve_and_retain(
            handle, confirmation, *context->signer, copied, context->session, context->identity,
            context->now(), context->store);
        if (!retained) {
            return takeover_error(retained.error());
        }
    }
    {
        std::lock_guard lock(preparation_mutex_);
        // Cleared after the approval is stored and before it is sent. From here the stored
        // approval counts: cancel finds no review to withdraw, and if the submission fails, a
        // later begin submits the stored approval instead of showing this review again.
        preparation_ = std::monostate{};
    }
    auto submitted = submit_retained_preparation(*context);
    // The signature exists by now, so a failed submission is answered with the retained word and
    // not with an error.
    if (!submitted) {
        return takeover_word(PreparationState::Retained);
    }
    return std::move(*submitted);
}

// Works on memory alone, without a context, the hub or the keychain. Only an unsigned review can
// be withdrawn: an empty slot or kept evidence gets the consumed sentence, and a handle that does
// not match leaves the review open.
SessionResult<void> RecoveryTakeover::cancel(std::string_view handle) {
    TakeoverFlag guard(running_);
    if (!guard.held()) {
        return guard.refusal(takeover_running);
    }
    std::lock_guard lock(preparation_mutex_);
    const auto* entry = std::get_if<ReviewEntry>(&preparation_);
    if (!entry) {
        return takeover_text(takeover_cancel_consumed);
    }
    if (entry->prepared.review.handle != handle) {
        return takeover_text(takeover_cancel_changed);
    }
    preparation_ = std::monostate{};
    return {};
}

// Has three outcomes: an error when the slot's content belongs to another expectation, a view for
// an open review, and an empty optional otherwise. The slot itself is not changed.
SessionResult<std::optional<PreparationView>>
RecoveryTakeover::current_memory_view(const TakeoverContext& context) {
    const auto current = context.expectation(context.realm);
    std::lock_guard lock(preparation_mutex_);
    if (const auto* review = std::get_if<ReviewEntry>(&preparation_)) {
        if (review->expected != current) {
            return takeover_text(takeover_account_changed);
        }
        return PreparationView{.state = PreparationState::Review,
                               .review = review->prepared.review};
    }
    // Matching evidence yields no view, because it must be staged again rather than shown; look_up
    // passes it to retry_evidence_ready next.
    if (const auto* evidence = std::get_if<EvidenceEntry>(&preparation_)) {
        if (evidence->expected != current) {
            return takeover_text(takeover_retained_evidence_elsewhere);
        }
    }
    return std::nullopt;
}

// Takes the evidence out of the slot for the attempt, since staging sends a request and the mutex
// is not to be held that long. A failure puts it back: the stored approval is already gone, so
// dropping the evidence would leave nothing to retry.
SessionResult<std::optional<PreparationView>>
RecoveryTakeover::retry_evidence_ready(const TakeoverContext& context) {
    std::optional<EvidenceEntry> entry;
    {
        std::lock_guard lock(preparation_mutex_);
        // A review in the slot is not touched, and the method then returns empty.
        if (auto* evidence = std::get_if<EvidenceEntry>(&preparation_)) {
            entry = std::move(*evidence);
            preparation_ = std::monostate{};
        }
    }
    if (!entry) {
        return std::nullopt;
    }
    // Runs at most once in a call, as it moves from the entry, which must not be read afterwards.
    const auto put_back = [&] {
        std::lock_guard lock(preparation_mutex_);
        preparation_ = std::move(*entry);
    };
    if (context.expectation(context.realm) != entry->expected) {
        put_back();
        return takeover_text(takeover_retained_evidence_elsewhere);
    }
    // Staging takes the evidence by const reference, so it is still whole for put_back. On success
    // it is let go, because the promotion slot now holds the review obtained with it.
    if (!stage_validated_evidence(context, entry->evidence)) {
        put_back();
        return takeover_word(PreparationState::Retained);
    }
    return takeover_word(PreparationState::FinalReviewReady);
}

// Sends the stored approval and turns the hub's result into evidence. The steps before the removal
// leave the store as it was, so after a lost connection or an unreadable answer the same approval
// can be sent again.
std::expected<PreparationView, DesktopCoreError>
RecoveryTakeover::submit_retained_preparation(const TakeoverContext& context) {
    const auto expected = context.expectation(context.realm);
    const std::int64_t now = context.now();
    if (auto bound = rpp::validate_client_binding(*context.client, expected, context.session,
                                                  context.identity);
        !bound) {
        return std::unexpected(bound.error());
    }
    auto retry =
        rpp::load_retained(expected, context.session, context.identity, now, context.store);
    if (!retry) {
        return std::unexpected(retry.error());
    }
    if (auto bound = rpp::validate_retry_client_binding(*context.client, *retry); !bound) {
        return std::unexpected(bound.error());
    }
    const auto path =
        rp::intent_approval_path(retry->approval.intent_id, "authorize-takeover-preparation");
    if (!path) {
        return std::unexpected(rp::contract_error());
    }
    auto answer = context.client->send("POST", *path, rpp::approval_value(retry->approval));
    if (!answer) {
        return std::unexpected(answer.error());
    }
    auto text = takeover_answer_text(*answer);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto result = rpp::parse_result(*text, *retry, now);
    if (!result) {
        return std::unexpected(result.error());
    }
    // Removed only once the result has parsed against the approval. If the removal fails, the
    // error is returned before anything is staged.
    if (auto removed = context.store.remove(context.session.application_id,
                                            rpp::retention_account(context.session));
        !removed) {
        return std::unexpected(removed.error());
    }
    auto staged = stage_result(context, std::move(*result));
    if (!staged) {
        // The sentence from stage_result does not fit this error type, so a contract error stands
        // in for it and the callers choose their own answer.
        return std::unexpected(rp::contract_error());
    }
    return takeover_word(*staged);
}

SessionResult<PreparationState>
RecoveryTakeover::stage_result(const TakeoverContext& context,
                               rpp::RecoveryPromotionPreparationResult result) {
    auto evidence = std::move(result).into_recovery_promotion_evidence();
    const auto expected = context.expectation(evidence.authority_realm_id());
    // The evidence names its own realm. The expectation for that realm must equal the one for the
    // captured realm, and the owner must match as well; otherwise the evidence is neither staged
    // nor kept.
    if (expected != context.expectation(context.realm) ||
        evidence.owner_principal_id() != expected.owner_principal_id) {
        return takeover_text(takeover_evidence_elsewhere);
    }
    // Called without preparation_mutex_, since it sends a request. A failure is not an error here:
    // the evidence goes into the slot, where the next begin, resume or retry finds it.
    if (stage_validated_evidence(context, evidence)) {
        return PreparationState::FinalReviewReady;
    }
    std::lock_guard lock(preparation_mutex_);
    preparation_ = EvidenceEntry{std::move(evidence), expected};
    return PreparationState::Retained;
}

// ---- the promotion stage -------------------------------------------------------------

SessionResult<rp::RecoveryPromotionReview>
RecoveryTakeover::stage_validated_evidence(const TakeoverContext& context,
                                           const rp::NativeRecoveryPromotionEvidence& evidence) {
    // A separate flag, because callers already hold running_ when they get here and taking that
    // one again would be refused.
    TakeoverFlag staging(staging_);
    if (!staging.held()) {
        return staging.refusal(takeover_staging_running);
    }
    {
        std::lock_guard lock(promotion_mutex_);
        // Tested before the request, so a pending review is refused without asking the hub for
        // another.
        if (promotion_) {
            return takeover_text(takeover_review_pending);
        }
    }
    const auto expected = context.expectation(evidence.authority_realm_id());
    if (evidence.owner_principal_id() != expected.owner_principal_id) {
        return takeover_text(takeover_evidence_other_principal);
    }
    if (auto local = context.check_local(); !local) {
        return std::unexpected(std::move(local.error()));
    }
    const std::int64_t now = context.now();
    auto answer = context.client->send("POST", rp::takeover_path, evidence.request_body());
    if (!answer) {
        return takeover_error(answer.error());
    }
    auto text = takeover_answer_text(*answer);
    if (!text) {
        return takeover_error(text.error());
    }
    auto prepared = rp::PreparedRecoveryPromotion::parse(*text, expected, now);
    if (!prepared) {
        return takeover_error(prepared.error());
    }
    auto review = prepared->review;
    std::lock_guard lock(promotion_mutex_);
    // Tested again because the slot was unlocked during the request; a review already there is not
    // overwritten.
    if (promotion_) {
        return takeover_text(takeover_review_pending);
    }
    promotion_ = Ceremony{std::move(*prepared), expected};
    return review;
}

// The review is copied under the lock, so the caller's value does not depend on the slot
// afterwards. An empty optional means that none is pending, not a failure.
SessionResult<std::optional<rp::RecoveryPromotionReview>> RecoveryTakeover::pending_review() {
    std::lock_guard lock(promotion_mutex_);
    if (!promotion_) {
        return std::nullopt;
    }
    return promotion_->prepared.review;
}

// Reads memory only and does not fail; look_up uses it to stop early while a final review waits.
SessionResult<bool> RecoveryTakeover::has_pending_review() {
    std::lock_guard lock(promotion_mutex_);
    return promotion_.has_value();
}

// Keeps the order of approve: copy, compare, sign and store under the lock, clear, submit. Errors
// come only from the steps up to the stored approval; after that the answer is one of three words.
SessionResult<std::string> RecoveryTakeover::approve_pending(std::string_view handle,
                                                             std::string_view confirmation) {
    auto context = sources_.capture();
    if (!context) {
        return std::unexpected(std::move(context.error()));
    }
    rp::RecoveryPromotionExpectation copied;
    {
        std::lock_guard lock(promotion_mutex_);
        if (!promotion_) {
            return takeover_text(takeover_review_unavailable);
        }
        copied = promotion_->expected;
    }
    if (context->expectation(copied.authority_realm_id) != copied) {
        return takeover_text(takeover_authority_changed);
    }
    {
        std::lock_guard lock(promotion_mutex_);
        if (!promotion_) {
            return takeover_text(takeover_review_unavailable);
        }
        // The slot was unlocked during the comparison, so signing goes on only if it still carries
        // the expectation that was compared.
        if (promotion_->expected != copied) {
            return takeover_text(takeover_authority_changed);
        }
        auto retained = promotion_->prepared.approve_and_retain(
            handle, confirmation, *context->signer, promotion_->expected, context->session,
            context->identity, context->now(), context->store);
        if (!retained) {
            return takeover_error(retained.error());
        }
    }
    {
        std::lock_guard lock(promotion_mutex_);
        // Once the approval is stored the review has to go, or has_pending_review would keep
        // reporting a final review as ready.
        promotion_.reset();
    }
    // The copied expectation serves here because the ceremony that held it is gone. A 409 from the
    // hub leads to the refused word; a 503 or a lost connection leads to retained, and the
    // approval waits for retry_pending_submission.
    if (auto submitted = submit_retained_promotion(*context, copied); !submitted) {
        // Refused for good, the approval was dropped: nothing is left to retry,
        // and the page must hear that as a word of its own, not as a failure.
        if (takeover_refused_for_good(submitted.error())) {
            report_takeover_refusal(submitted.error());
            return std::string(takeover_refused_word);
        }
        return std::string("retained");
    }
    return std::string("completed");
}

std::expected<void, DesktopCoreError>
RecoveryTakeover::submit_retained_promotion(const TakeoverContext& context,
                                            const rp::RecoveryPromotionExpectation& expected) {
    // Loads the approval from the store instead of taking it from the caller, so the first
    // submission and a later retry go through the same path.
    auto retry = rp::load_retained(expected, context.session, context.identity, context.store);
    if (!retry) {
        return std::unexpected(retry.error());
    }
    const auto path = rp::intent_approval_path(retry->approval.intent_id, "authorize-takeover");
    if (!path) {
        return std::unexpected(rp::contract_error());
    }
    auto answer = context.client->send("POST", *path, rp::approval_value(retry->approval));
    if (!answer) {
        // While a refused approval cannot be cleared it is still retained,
        // and that is the failure its caller must hear.
        if (takeover_refused_for_good(answer.error())) {
            if (auto cleared = rp::clear_retained(retry->authorization_id, expected,
                                                  context.session, context.identity, context.store);
                !cleared) {
                return std::unexpected(cleared.error());
            }
        }
        // Returned whether or not the approval was cleared. After a 410, for example, the entry is
        // gone and the caller recognises the refusal from this same error.
        return std::unexpected(answer.error());
    }
    // An answer that cannot be read, or does not validate against the approval, returns before the
    // clear below and leaves the approval stored.
    auto result = rp::read_result(*answer);
    if (!result) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(result.error().message));
    }
    if (auto valid = result->validate(*retry); !valid) {
        return std::unexpected(valid.error());
    }
    // The outcome of the clear is the outcome of the submission, so completed is reported only
    // when clearing succeeded.
    return rp::clear_retained(result->authorization_id, expected, context.session, context.identity,
                              context.store);
}

// Takes the expectation from the store and does not consult the promotion slot, so it can finish
// an approval signed before the process was restarted.
SessionResult<std::string> RecoveryTakeover::retry_pending_submission() {
    auto context = sources_.capture();
    if (!context) {
        return std::unexpected(std::move(context.error()));
    }
    auto retained = rp::retained_expectation(context->session, context->identity, context->store);
    if (!retained) {
        return takeover_error(retained.error());
    }
    // Compared before the expiry step, so an approval of another authority is neither dropped nor
    // sent.
    if (context->expectation(retained->authority_realm_id) != *retained) {
        return takeover_text(takeover_retained_elsewhere);
    }
    auto dropped = rp::drop_expired_retained(context->session, context->identity, context->now(),
                                             context->store);
    if (!dropped) {
        return takeover_error(dropped.error());
    }
    if (*dropped) {
        return takeover_text(takeover_retained_expired);
    }
    if (auto submitted = submit_retained_promotion(*context, *retained); !submitted) {
        // As for the first submission: the refused approval is dropped already.
        if (takeover_refused_for_good(submitted.error())) {
            report_takeover_refusal(submitted.error());
            return std::string(takeover_refused_word);
        }
        // Where the first submission answers retained, a retry passes the error on.
        return takeover_error(submitted.error());
    }
    return std::string("completed");
}

// ---- bindings --------------------------------------------------------------------------

void bind_recovery_promotion_commands(CommandBindings& bindings,
                                      std::shared_ptr<RecoveryTakeover> takeover) {
    // Makes the handler for steps that take no arguments and return a view; the member pointer
    // selects the step. Each handler owns a share of the takeover, which therefore lives at least
    // as long as the handlers.
    const auto view_body = [takeover](SessionResult<PreparationView> (RecoveryTakeover::*step)()) {
        return [takeover, step](CommandContext&, const CommandArguments&) -> CommandOutcome {
            auto view = ((*takeover).*step)();
            if (!view) {
                return std::unexpected(std::move(view.error()));
            }
            return preparation_view_json(*view);
        };
    };
    bindings.bind("begin_recovery_promotion_preparation", view_body(&RecoveryTakeover::begin));
    bindings.bind("resume_recovery_promotion_preparation", view_body(&RecoveryTakeover::resume));
    bindings.bind("retry_recovery_promotion_preparation", view_body(&RecoveryTakeover::retry));
    bindings.bind("approve_recovery_promotion_preparation",
                  [takeover](CommandContext&, const CommandArguments& a) -> CommandOutcome {
                      auto view = takeover->approve(a.text("handle"), a.text("confirmation"));
                      if (!view) {
                          return std::unexpected(std::move(view.error()));
                      }
                      return preparation_view_json(*view);
                  });
    bindings.bind("cancel_recovery_promotion_preparation",
                  [takeover](CommandContext&, const CommandArguments& a) -> CommandOutcome {
                      auto cancelled = takeover->cancel(a.text("handle"));
                      if (!cancelled) {
                          return std::unexpected(std::move(cancelled.error()));
                      }
                      return json::Value(nullptr);
                  });
    bindings.bind("pending_recovery_promotion",
                  [takeover](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      auto review = takeover->pending_review();
                      if (!review) {
                          return std::unexpected(std::move(review.error()));
                      }
                      // The outer result carries a failure, the inner optional the absence of a
                      // review, which the page receives as null.
                      if (!*review) {
                          return json::Value(nullptr);
                      }
                      return rp::write_review(**review);
                  });
    bindings.bind("approve_recovery_promotion",
                  [takeover](CommandContext&, const CommandArguments& a) -> CommandOutcome {
                      auto word =
                          takeover->approve_pending(a.text("handle"), a.text("confirmation"));
                      if (!word) {
                          return std::unexpected(std::move(word.error()));
                      }
                      return json::Value(*word);
                  });
    bindings.bind("retry_recovery_promotion",
                  [takeover](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      auto done = takeover->retry_pending_submission();
                      if (!done) {
                          return std::unexpected(std::move(done.error()));
                      }
                      // Of the two words a retry returns, only refused reaches the page. Completed
                      // becomes null, unlike in the approve command, which passes its word on
                      // unchanged.
                      if (*done == takeover_refused_word) {
                          return json::Value(*done);
                      }
                      return json::Value(nullptr);
                  });
}

} // namespace corvanthel::app
