// The failover takeover from the window: the preparation stage (begin, resume,
// approve, cancel, retry) and the promotion stage (the pending review, approve,
// retry). Each stage keeps its one pending review in memory; a signed approval
// is retained in the keychain before it is sent and submitted again, exactly as
// stored, until the hub's result is accepted. Failures are the sentences the
// front end shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/shared/replica_operation.hpp"
#include "commands/shared/session_clients.hpp"
#include "corvanthel/recovery_promotion/recovery_promotion.hpp"
#include "corvanthel/recovery_promotion/recovery_promotion_preparation.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

inline constexpr std::string_view takeover_running =
    "A recovery takeover operation is already running.";
inline constexpr std::string_view takeover_preparation_unavailable =
    "Recovery takeover preparation is unavailable.";
inline constexpr std::string_view takeover_preparation_pending =
    "A recovery takeover preparation is already pending.";
inline constexpr std::string_view takeover_begin_unreconciled =
    "A retained recovery preparation already exists but could not be reconciled. No new "
    "authorization was created.";
inline constexpr std::string_view takeover_resume_unreconciled =
    "The exact retained recovery preparation could not be reconciled. Retry it without creating "
    "or signing another authorization.";
inline constexpr std::string_view takeover_retry_unavailable =
    "The exact retained recovery preparation is still unavailable. No new authorization was "
    "created or signed.";
inline constexpr std::string_view takeover_no_review =
    "No cancellable recovery preparation review is pending.";
inline constexpr std::string_view takeover_changed_nothing_signed =
    "The selected account, Actor authority, or recovery key changed. Nothing was signed.";
inline constexpr std::string_view takeover_promises_retained =
    "Recovery promises may already be retained; use the exact retry path.";
inline constexpr std::string_view takeover_preparation_changed =
    "The recovery preparation changed. Nothing was signed.";
inline constexpr std::string_view takeover_cancel_consumed =
    "Recovery promises may already have been consumed. Cancellation cannot claim rollback; "
    "resume or repair the exact takeover instead.";
inline constexpr std::string_view takeover_cancel_changed =
    "Recovery takeover preparation changed or is unavailable.";
inline constexpr std::string_view takeover_account_changed =
    "The selected account, Actor authority, or recovery key changed.";
inline constexpr std::string_view takeover_retained_evidence_elsewhere =
    "Retained recovery evidence belongs to another account or authority.";
inline constexpr std::string_view takeover_evidence_elsewhere =
    "Recovery evidence belongs to another account or authority.";
inline constexpr std::string_view takeover_staging_running =
    "A recovery takeover preparation is already running.";
inline constexpr std::string_view takeover_review_pending =
    "A recovery takeover review is already pending.";
inline constexpr std::string_view takeover_review_unavailable =
    "Recovery takeover review is unavailable.";
inline constexpr std::string_view takeover_evidence_other_principal =
    "Recovery evidence belongs to another principal.";
inline constexpr std::string_view takeover_authority_changed =
    "The account or recovery authority changed. No approval was signed.";
inline constexpr std::string_view takeover_retained_elsewhere =
    "The retained takeover belongs to another recovery authority.";
inline constexpr std::string_view takeover_retained_expired =
    "The retained takeover approval expired and was cleared. Start the takeover again.";

// The answer of a takeover approval the hub refused for good: the signed
// approval was dropped, so nothing is left to retry.
inline constexpr std::string_view takeover_refused_word = "refused";

// What one takeover operation works against, captured afresh for each.
struct TakeoverContext {
    // The actor realm of the installed authority binding.
    std::string realm;
    DesktopLinkedSession session;
    VerifiedApplicationIdentity identity;
    std::shared_ptr<const ActorBrokerClient> client;
    std::shared_ptr<const recovery_promotion::RecoveryHostSigner> signer;
    // The installation, session and host key still as captured.
    std::function<SessionResult<void>()> check_local;
    CredentialStore store = CredentialStore::keychain();
    std::function<std::int64_t()> now;
    // The expectation of the captured operation for an authority realm.
    std::function<recovery_promotion::RecoveryPromotionExpectation(std::string_view)> expectation;
};

struct TakeoverSources {
    std::function<SessionResult<TakeoverContext>()> capture;
};

// Each capture is a replica operation of the installed application.
[[nodiscard]] TakeoverSources installed_takeover_sources(ReplicaOperationSources sources);

enum class PreparationState { Idle, Review, Retained, FinalReviewReady };

struct PreparationView {
    PreparationState state = PreparationState::Idle;
    std::optional<recovery_promotion_preparation::RecoveryPromotionPreparationReview> review;
};
[[nodiscard]] json::OrderedValue preparation_view_json(const PreparationView& view);

// Both stages of one process: their slots and the flags that keep their
// operations from overlapping.
class RecoveryTakeover {
  public:
    explicit RecoveryTakeover(TakeoverSources sources) : sources_(std::move(sources)) {}

    // The preparation stage.
    [[nodiscard]] SessionResult<PreparationView> begin();
    [[nodiscard]] SessionResult<PreparationView> resume();
    [[nodiscard]] SessionResult<PreparationView> retry();
    [[nodiscard]] SessionResult<PreparationView> approve(std::string_view handle,
                                                         std::string_view confirmation);
    [[nodiscard]] SessionResult<void> cancel(std::string_view handle);

    // The promotion stage.
    [[nodiscard]] SessionResult<std::optional<recovery_promotion::RecoveryPromotionReview>>
    pending_review();
    // "completed", or "retained" while the signed approval waits for a retry;
    // "refused" when the hub refused it for good and it was dropped.
    [[nodiscard]] SessionResult<std::string> approve_pending(std::string_view handle,
                                                             std::string_view confirmation);
    // "completed", or "refused" when the hub refused the retained approval for
    // good and it was dropped.
    [[nodiscard]] SessionResult<std::string> retry_pending_submission();

  private:
    struct ReviewEntry {
        recovery_promotion_preparation::PreparedRecoveryPromotionPreparation prepared;
        recovery_promotion::RecoveryPromotionExpectation expected;
    };
    struct EvidenceEntry {
        recovery_promotion::NativeRecoveryPromotionEvidence evidence;
        recovery_promotion::RecoveryPromotionExpectation expected;
    };
    using PreparationSlot = std::variant<std::monostate, ReviewEntry, EvidenceEntry>;
    struct Ceremony {
        recovery_promotion::PreparedRecoveryPromotion prepared;
        recovery_promotion::RecoveryPromotionExpectation expected;
    };
    enum class RetryForm { Begin, Resume, Retry };

    [[nodiscard]] SessionResult<PreparationView> look_up(RetryForm form);
    [[nodiscard]] SessionResult<std::optional<PreparationView>>
    current_memory_view(const TakeoverContext& context);
    [[nodiscard]] SessionResult<std::optional<PreparationView>>
    retry_evidence_ready(const TakeoverContext& context);
    [[nodiscard]] std::expected<PreparationView, DesktopCoreError>
    submit_retained_preparation(const TakeoverContext& context);
    [[nodiscard]] SessionResult<PreparationState>
    stage_result(const TakeoverContext& context,
                 recovery_promotion_preparation::RecoveryPromotionPreparationResult result);
    [[nodiscard]] SessionResult<recovery_promotion::RecoveryPromotionReview>
    stage_validated_evidence(const TakeoverContext& context,
                             const recovery_promotion::NativeRecoveryPromotionEvidence& evidence);
    [[nodiscard]] SessionResult<bool> has_pending_review();
    [[nodiscard]] std::expected<void, DesktopCoreError>
    submit_retained_promotion(const TakeoverContext& context,
                              const recovery_promotion::RecoveryPromotionExpectation& expected);

    TakeoverSources sources_;
    std::atomic<bool> running_{false};
    std::atomic<bool> staging_{false};
    std::mutex preparation_mutex_;
    PreparationSlot preparation_;
    std::mutex promotion_mutex_;
    std::optional<Ceremony> promotion_;
};

void bind_recovery_promotion_commands(CommandBindings& bindings,
                                      std::shared_ptr<RecoveryTakeover> takeover);

} // namespace corvanthel::app
