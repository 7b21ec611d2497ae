/*
 * Drives a start-fresh operation from its stored checkpoint to completion, one stage at a time. A
 * stage acts through an injected step, then journals the next checkpoint, and the record the
 * journal returns selects the following stage. A failed stage leaves the record waiting for the
 * user with a reason; run refuses it until resume_and_run makes it pending again at the same
 * checkpoint. Since the effect comes before its journal entry, a stage can be repeated, and the
 * steps must cope with being called again for the same operation.
 */
#include "corvanthel/fresh_identity/separation_coordinator.hpp"

#include <array>
#include <utility>
#include <vector>

namespace corvanthel {

namespace {

using CoordKind = FreshIdentityCoordinatorErrorKind;
using CoordError = FreshIdentityCoordinatorError;
using Status = FreshIdentitySeparationStatus;
using Checkpoint = FreshIdentitySeparationCheckpoint;
using Record = FreshIdentitySeparationRecord;
using Reason = FreshIdentityAttentionReason;

std::unexpected<CoordError> coordinator_failure(CoordKind kind) {
    return std::unexpected(CoordError::of(kind));
}
std::unexpected<CoordError> coordinator_journal_failure(FreshIdentityJournalError error) {
    return std::unexpected(CoordError::of(error));
}

// Indexed by the last checkpoint reached, so an entry names the failure of the stage that comes
// next: at CandidateProvisioned, index 1, the custody stage failed. The order must follow the
// checkpoint enum. Both closure stages share one reason.
constexpr std::array<Reason, 7> coordinator_reason_by_checkpoint{
    Reason::CandidateProvisioningFailed, Reason::CandidateCustodyUnverified,
    Reason::SelectedCopyIncomplete,      Reason::OldAccessClosureIncomplete,
    Reason::OldAccessClosureIncomplete,  Reason::LocalSwitchIncomplete,
    Reason::ResidualSecretExposure,
};

// Whether every transition still ahead of the record, each stamped from the one
// clock reading as the journal would stamp it, stays within the record's lifetime.
bool remaining_stamps_fit(const Record& record, rfc3339::Instant now) {
    const auto expires = rfc3339::parse(record.expires_at);
    if (!expires) {
        return false;
    }
    // Works on copies of the stamp and the clock reading, so nothing is stored. From Prepared
    // there are six transitions: with updated_at and now both at 12:00:00.000, the stamps run from
    // .001 to .006, and an expiry of .006 still fits while .005 does not.
    std::string stamp = record.updated_at;
    const int remaining =
        static_cast<int>(Checkpoint::ActiveSwitched) - static_cast<int>(record.checkpoint);
    for (int i = 0; i < remaining; ++i) {
        auto next = next_timestamp(stamp, now);
        if (!next) {
            return false;
        }
        stamp = std::move(*next);
    }
    const auto last = rfc3339::parse(stamp);
    return last && last->instant <= expires->instant;
}

// Turns a journal result into a coordinator result, so a stage can end directly with its journal
// call.
FreshIdentityCoordinatorResult<Record> journalled(FreshIdentityJournalResult<Record> written) {
    if (!written) {
        return coordinator_journal_failure(written.error());
    }
    return std::move(*written);
}

} // namespace

// The journal's own text is used for journal errors, and owner_text is appended for a step's
// failure. The return after the switch covers a kind outside the listed values.
std::string FreshIdentityCoordinatorError::message() const {
    switch (kind) {
    case CoordKind::Journal:
        return std::string(journal.message());
    case CoordKind::CandidateSubstituted:
        return "fresh identity candidate is substituted";
    case CoordKind::CandidateSessionUnavailable:
        return "fresh identity candidate session is unavailable or substituted";
    case CoordKind::CandidateCustodyUnverified:
        return "fresh identity candidate custody is unverified";
    case CoordKind::SelectedCopyReceiptInvalid:
        return "fresh identity selected-copy receipt is invalid";
    case CoordKind::ExplicitResumeRequired:
        return "fresh identity operation requires explicit resume";
    case CoordKind::Owner:
        return "fresh identity owner operation failed: " + owner_text;
    }
    return "fresh identity owner operation failed: " + owner_text;
}

// Guards against a session that is not the candidate's: the app instance must match, the principal
// must differ from the old one, and it must equal the recorded candidate. The last test starts to
// count once provisioning has stored a digest. All three failures share one error kind.
FreshIdentityCoordinatorResult<void>
FreshIdentitySeparationCoordinator::require_candidate_session(const Record& record,
                                                              const DesktopLinkedSession& session) {
    if (session.app_instance_id != record.candidate_app_instance_id) {
        return coordinator_failure(CoordKind::CandidateSessionUnavailable);
    }
    const std::string digest = fresh_identity_principal_digest(session.principal_id);
    if (digest == record.old_principal_digest) {
        return coordinator_failure(CoordKind::CandidateSessionUnavailable);
    }
    if (!record.candidate_principal_digest.empty() && digest != record.candidate_principal_digest) {
        return coordinator_failure(CoordKind::CandidateSessionUnavailable);
    }
    return {};
}

// An error from the session store is passed on as it is; a session that is absent or does not fit
// the record becomes CandidateSessionUnavailable.
FreshIdentityCoordinatorResult<DesktopLinkedSession>
FreshIdentitySeparationCoordinator::load_candidate(const Record& record,
                                                   const std::string& candidate) {
    auto loaded = steps_.sessions.load_candidate(candidate);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    if (!*loaded) {
        return coordinator_failure(CoordKind::CandidateSessionUnavailable);
    }
    if (auto fits = require_candidate_session(record, **loaded); !fits) {
        return std::unexpected(fits.error());
    }
    return std::move(**loaded);
}

// Performs the one stage that follows the record's checkpoint. It does not mark failures itself;
// run does that from the returned error.
FreshIdentityCoordinatorResult<Record>
FreshIdentitySeparationCoordinator::run_stage(const Record& record, const std::string& candidate,
                                              rfc3339::Instant now) {
    switch (record.checkpoint) {
    case Checkpoint::Prepared: {
        auto provisioned = steps_.provisioner.provision(candidate);
        if (!provisioned) {
            return std::unexpected(provisioned.error());
        }
        if (auto fits = require_candidate_session(record, *provisioned); !fits) {
            return std::unexpected(fits.error());
        }
        // The provisioner's answer is not enough: the session is read back from the store and must
        // equal it before its principal is journalled.
        auto stored = steps_.sessions.load_candidate(candidate);
        if (!stored) {
            return std::unexpected(stored.error());
        }
        if (!*stored || **stored != *provisioned) {
            return coordinator_failure(CoordKind::CandidateSessionUnavailable);
        }
        return journalled(journal_.record_candidate_provisioned((*stored)->principal_id, now));
    }
    case Checkpoint::CandidateProvisioned: {
        auto before = load_candidate(record, candidate);
        if (!before) {
            return std::unexpected(before.error());
        }
        auto verified = steps_.custody.activate_and_verify(candidate, *before);
        if (!verified) {
            return std::unexpected(verified.error());
        }
        if (!*verified) {
            return coordinator_failure(CoordKind::CandidateCustodyUnverified);
        }
        // The session is loaded again because activation has run in between; verification counts
        // only if the principal is still the same.
        auto after = load_candidate(record, candidate);
        if (!after) {
            return std::unexpected(after.error());
        }
        if (after->principal_id != before->principal_id) {
            return coordinator_failure(CoordKind::CandidateSessionUnavailable);
        }
        return journalled(journal_.verify_candidate_custody(now));
    }
    case Checkpoint::CandidateCustodyVerified: {
        auto session = load_candidate(record, candidate);
        if (!session) {
            return std::unexpected(session.error());
        }
        // Receipts are collected in scope order and journalled together. If the second of three
        // scopes fails, nothing is recorded, and a resumed run copies the first again under the
        // same operation identifier.
        std::vector<FreshIdentityCopyReceipt> receipts;
        for (const auto& scope : record.selected_copy_scopes) {
            auto receipt = steps_.copier.copy(record.operation_id, session->principal_id, scope);
            if (!receipt) {
                return std::unexpected(receipt.error());
            }
            // A receipt must name the very scope that was asked for, so one for another scope
            // cannot stand in for it.
            if (receipt->owner_family != scope.owner_family ||
                receipt->category != scope.category ||
                !fresh_identity_digest(receipt->receipt_digest)) {
                return coordinator_failure(CoordKind::SelectedCopyReceiptInvalid);
            }
            receipts.push_back(std::move(*receipt));
        }
        return journalled(journal_.record_selected_data_copied(std::move(receipts), now));
    }
    // Only journals. The closure identifier is stored before the closer is first called, so a
    // repeated close uses the same one.
    case Checkpoint::SelectedDataCopied:
        return journalled(journal_.record_old_access_closure_requested(
            fresh_identity_closure_operation_id(record.operation_id), now));
    case Checkpoint::OldAccessClosureRequested: {
        if (auto closed = steps_.closer.close(record.closure_operation_id); !closed) {
            return std::unexpected(closed.error());
        }
        return journalled(journal_.record_old_access_closed(now));
    }
    // Reached only after the closure of the old access was journalled, so the switch never
    // precedes it.
    case Checkpoint::OldAccessClosed: {
        if (auto switched = steps_.switcher.switch_to_candidate(candidate); !switched) {
            return std::unexpected(switched.error());
        }
        return journalled(journal_.mark_active_switched(now));
    }
    case Checkpoint::ActiveSwitched:
        break;
    }
    return record;
}

// Continues from whatever checkpoint is stored. The candidate is tested before the status, so a
// wrong candidate is refused even when the record is already completed.
FreshIdentityCoordinatorResult<Record>
FreshIdentitySeparationCoordinator::run(const std::string& candidate, rfc3339::Instant now) {
    auto loaded = journal_.load();
    if (!loaded) {
        return coordinator_journal_failure(loaded.error());
    }
    if (!*loaded) {
        return coordinator_journal_failure({FreshIdentityJournalErrorKind::Missing});
    }
    Record record = std::move(**loaded);
    if (candidate != record.candidate_app_instance_id || candidate == record.old_app_instance_id) {
        return coordinator_failure(CoordKind::CandidateSubstituted);
    }
    if (record.status == Status::Completed) {
        return record;
    }
    if (record.status == Status::NeedsIntervention) {
        return coordinator_failure(CoordKind::ExplicitResumeRequired);
    }
    // A stage whose checkpoint could not be journalled would leave its effect unrecorded.
    if (!remaining_stamps_fit(record, now)) {
        return coordinator_journal_failure({FreshIdentityJournalErrorKind::Invalid});
    }

    while (record.status == Status::Pending) {
        auto next = run_stage(record, candidate, now);
        if (!next) {
            // The record is read again since the failed stage may have changed it: a journal write
            // can have taken effect even if reading it back failed. The reason then follows the
            // stored checkpoint, and a record no longer pending is left alone.
            auto reloaded = journal_.load();
            if (reloaded && *reloaded && (*reloaded)->status == Status::Pending) {
                const auto reason = coordinator_reason_by_checkpoint[static_cast<std::size_t>(
                    (*reloaded)->checkpoint)];
                (void)journal_.mark_needs_intervention(reason, now);
            }
            return std::unexpected(next.error());
        }
        record = std::move(*next);
    }
    return record;
}

// Lifts the waiting state, then runs. A pending or completed record goes to run unchanged.
FreshIdentityCoordinatorResult<Record>
FreshIdentitySeparationCoordinator::resume_and_run(const std::string& candidate,
                                                   rfc3339::Instant now) {
    auto loaded = journal_.load();
    if (!loaded) {
        return coordinator_journal_failure(loaded.error());
    }
    if (!*loaded) {
        return coordinator_journal_failure({FreshIdentityJournalErrorKind::Missing});
    }
    if ((*loaded)->status == Status::NeedsIntervention) {
        // The record to be changed is read afresh and its status tested once more, so the save
        // does not start from a record that has meanwhile left the waiting state.
        auto again = journal_.load();
        if (!again) {
            return coordinator_journal_failure(again.error());
        }
        if (!*again) {
            return coordinator_journal_failure({FreshIdentityJournalErrorKind::Missing});
        }
        Record record = std::move(**again);
        if (record.status != Status::NeedsIntervention) {
            return coordinator_journal_failure({FreshIdentityJournalErrorKind::InvalidTransition});
        }
        // The checkpoint stays as it is, so run repeats the stage that failed. The reason has to
        // go with the status, as it is empty unless the run waits for the user.
        record.status = Status::Pending;
        record.attention_reason.clear();
        // Moves now forward as well when the clock is not ahead of the last stamp, and run
        // receives that later instant.
        auto stamp = next_timestamp(record.updated_at, now);
        if (!stamp) {
            return coordinator_journal_failure(stamp.error());
        }
        record.updated_at = std::move(*stamp);
        if (auto saved = journal_.save(record); !saved) {
            return coordinator_journal_failure(saved.error());
        }
    }
    return run(candidate, now);
}

// Expiry is strict: at exactly expires_at the record has not expired. An expiry that cannot be
// parsed also counts as not expired.
ExpiredSeparation expired_separation(const Record& record, rfc3339::Instant now) {
    // A completed record needs no further journal call: resume clears and answers it.
    if (record.status == Status::Completed) {
        return ExpiredSeparation::NotExpired;
    }
    const auto expires = rfc3339::parse(record.expires_at);
    if (!expires || !(now > expires->instant)) {
        return ExpiredSeparation::NotExpired;
    }
    // The closer is first called from OldAccessClosureRequested, so a record at SelectedDataCopied
    // or earlier can be cleared, while from that checkpoint on the old access may already be
    // closing and the record is kept.
    return record.checkpoint < Checkpoint::OldAccessClosureRequested
               ? ExpiredSeparation::ClearBeforeClosure
               : ExpiredSeparation::KeepAfterClosureBegan;
}

} // namespace corvanthel
