// Drives a start-fresh operation from its journalled checkpoint through the six
// steps it needs, testing the candidate session around each step and turning any
// failure into a journalled request for the user's intervention. It keeps no
// state of its own: the journal is the only state.
#pragma once

#include "corvanthel/fresh_identity/separation_journal.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel {

enum class FreshIdentityCoordinatorErrorKind {
    Journal,
    CandidateSubstituted,
    CandidateSessionUnavailable,
    CandidateCustodyUnverified,
    SelectedCopyReceiptInvalid,
    ExplicitResumeRequired,
    Owner,
};

struct FreshIdentityCoordinatorError {
    FreshIdentityCoordinatorErrorKind kind;
    FreshIdentityJournalError journal{FreshIdentityJournalErrorKind::Invalid}; // for Journal
    std::string owner_text;                                                    // for Owner

    static FreshIdentityCoordinatorError of(FreshIdentityJournalError error) {
        return {FreshIdentityCoordinatorErrorKind::Journal, error, {}};
    }
    static FreshIdentityCoordinatorError owner(std::string text) {
        return {FreshIdentityCoordinatorErrorKind::Owner,
                {FreshIdentityJournalErrorKind::Invalid},
                std::move(text)};
    }
    static FreshIdentityCoordinatorError of(FreshIdentityCoordinatorErrorKind kind) {
        return {kind, {FreshIdentityJournalErrorKind::Invalid}, {}};
    }
    [[nodiscard]] std::string message() const;
    bool operator==(const FreshIdentityCoordinatorError&) const = default;
};

template <class T>
using FreshIdentityCoordinatorResult = std::expected<T, FreshIdentityCoordinatorError>;

class FreshIdentityCandidateSessionStore {
  public:
    virtual ~FreshIdentityCandidateSessionStore() = default;
    virtual FreshIdentityCoordinatorResult<std::optional<DesktopLinkedSession>>
    load_candidate(const std::string& candidate_app_instance_id) = 0;
};

class FreshIdentityCandidateProvisioner {
  public:
    virtual ~FreshIdentityCandidateProvisioner() = default;
    virtual FreshIdentityCoordinatorResult<DesktopLinkedSession>
    provision(const std::string& candidate_app_instance_id) = 0;
};

class FreshIdentityCandidateCustodyVerifier {
  public:
    virtual ~FreshIdentityCandidateCustodyVerifier() = default;
    virtual FreshIdentityCoordinatorResult<bool>
    activate_and_verify(const std::string& candidate_app_instance_id,
                        const DesktopLinkedSession& candidate) = 0;
};

class FreshIdentitySelectedDataCopier {
  public:
    virtual ~FreshIdentitySelectedDataCopier() = default;
    virtual FreshIdentityCoordinatorResult<FreshIdentityCopyReceipt>
    copy(const std::string& operation_id, const std::string& candidate_principal_id,
         const FreshIdentityCopyScope& scope) = 0;
};

class FreshIdentityOldAccessCloser {
  public:
    virtual ~FreshIdentityOldAccessCloser() = default;
    virtual FreshIdentityCoordinatorResult<void> close(const std::string& closure_operation_id) = 0;
};

class FreshIdentityLocalSwitcher {
  public:
    virtual ~FreshIdentityLocalSwitcher() = default;
    virtual FreshIdentityCoordinatorResult<void>
    switch_to_candidate(const std::string& candidate_app_instance_id) = 0;
};

struct FreshIdentitySeparationSteps {
    FreshIdentityCandidateSessionStore& sessions;
    FreshIdentityCandidateProvisioner& provisioner;
    FreshIdentityCandidateCustodyVerifier& custody;
    FreshIdentitySelectedDataCopier& copier;
    FreshIdentityOldAccessCloser& closer;
    FreshIdentityLocalSwitcher& switcher;
};

class FreshIdentitySeparationCoordinator {
  public:
    FreshIdentitySeparationCoordinator(FreshIdentitySeparationJournal& journal,
                                       FreshIdentitySeparationSteps steps)
        : journal_(journal), steps_(steps) {}

    // Moves a pending record forward as far as its steps succeed. A run that could
    // no longer stamp every remaining checkpoint before the record expires calls no
    // step at all.
    FreshIdentityCoordinatorResult<FreshIdentitySeparationRecord> run(const std::string& candidate,
                                                                      rfc3339::Instant now);
    // Returns a record that waits for the user to pending at its checkpoint, then runs.
    FreshIdentityCoordinatorResult<FreshIdentitySeparationRecord>
    resume_and_run(const std::string& candidate, rfc3339::Instant now);

    FreshIdentityCoordinatorResult<DesktopLinkedSession>
    load_candidate(const FreshIdentitySeparationRecord& record, const std::string& candidate);
    static FreshIdentityCoordinatorResult<void>
    require_candidate_session(const FreshIdentitySeparationRecord& record,
                              const DesktopLinkedSession& session);

  private:
    FreshIdentityCoordinatorResult<FreshIdentitySeparationRecord>
    run_stage(const FreshIdentitySeparationRecord& record, const std::string& candidate,
              rfc3339::Instant now);

    FreshIdentitySeparationJournal& journal_;
    FreshIdentitySeparationSteps steps_;
};

// What resuming does with a record found past its `expiresAt`, where no journal call
// can succeed any more: before the closure was requested the old access is untouched,
// so the candidate's local credentials and the record are cleared; afterwards nothing
// is changed and the user keeps the candidate. A completed record is never expired:
// resume clears and answers it whatever its age.
enum class ExpiredSeparation { NotExpired, ClearBeforeClosure, KeepAfterClosureBegan };

[[nodiscard]] ExpiredSeparation expired_separation(const FreshIdentitySeparationRecord& record,
                                                   rfc3339::Instant now);

inline constexpr std::string_view expired_separation_cleared_text =
    "The fresh-identity operation expired before old access was closed and was cleared. Start "
    "fresh again.";
inline constexpr std::string_view expired_separation_kept_text =
    "The fresh-identity operation expired after old-access closure began. Keep the candidate and "
    "use account recovery.";

} // namespace corvanthel
