/*
 * Keeps one separation record in storage and moves it along a fixed chain of checkpoints, one step
 * per call. prepare writes the first record; later steps go through journal_transition, which
 * loads the record, checks that the step may run, changes and stamps a copy, and saves it. The
 * methods share no state but the stored text, so work can go on from the last saved checkpoint
 * after a restart. Failures come back as error values, and the record stays until clear_completed
 * removes it.
 */
#include "corvanthel/fresh_identity/separation_journal.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

namespace corvanthel {

namespace {

using JournalKind = FreshIdentityJournalErrorKind;
using Status = FreshIdentitySeparationStatus;
using Checkpoint = FreshIdentitySeparationCheckpoint;
using Record = FreshIdentitySeparationRecord;

std::unexpected<FreshIdentityJournalError> journal_failure(JournalKind kind) {
    return std::unexpected(FreshIdentityJournalError{kind});
}

// Byte order, a text before every longer text it begins: what std::string's < gives.
template <class Entry> void sort_by_owner_then_category(std::vector<Entry>& entries) {
    // Entries with an equal pair keep their order here; validate refuses such duplicates when the
    // record is saved.
    std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
        if (a.owner_family != b.owner_family) {
            return a.owner_family < b.owner_family;
        }
        return a.category < b.category;
    });
}

struct JournalStep {
    std::function<bool(const Record&)> allowed;
    std::function<void(Record&)> change;
};

// The changed copy must pass the step check, the stamping and validate inside save before anything
// is written, so a step refused there leaves the stored record as it was. now is a local copy that
// next_timestamp may move forward. A stamp later than expires_at makes save return Invalid.
FreshIdentityJournalResult<Record> journal_transition(FreshIdentitySeparationJournal& journal,
                                                      const JournalStep& step,
                                                      rfc3339::Instant now) {
    auto loaded = journal.load();
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    if (!*loaded) {
        return journal_failure(JournalKind::Missing);
    }
    Record record = std::move(**loaded);
    if (!step.allowed(record)) {
        return journal_failure(JournalKind::InvalidTransition);
    }
    step.change(record);
    auto stamp = next_timestamp(record.updated_at, now);
    if (!stamp) {
        return std::unexpected(stamp.error());
    }
    record.updated_at = std::move(*stamp);
    if (auto saved = journal.save(record); !saved) {
        return std::unexpected(saved.error());
    }
    return record;
}

// Builds the step that leaves one checkpoint for the next. It may run only while the record is
// Pending and stands exactly at from, so a repeated or skipped call gets InvalidTransition. The
// optional extra fills in what validate demands at the new checkpoint.
JournalStep forward_step(Checkpoint from, std::function<void(Record&)> extra = {}) {
    return JournalStep{
        .allowed =
            [from](const Record& r) { return r.status == Status::Pending && r.checkpoint == from; },
        .change =
            [from, extra = std::move(extra)](Record& r) {
                if (extra) {
                    extra(r);
                }
                // Relies on consecutive enumerators in chain order: OldAccessClosed plus one is
                // ActiveSwitched. validate ties that last checkpoint to Completed, so both must
                // change in the same save.
                r.checkpoint = static_cast<Checkpoint>(static_cast<int>(from) + 1);
                if (r.checkpoint == Checkpoint::ActiveSwitched) {
                    r.status = Status::Completed;
                }
            },
    };
}

} // namespace

// An empty optional means that storage holds nothing, which callers must tell apart from an error.
// Size is checked before parsing; oversized, unparsable and rule-breaking texts alike give
// Invalid.
FreshIdentityJournalResult<std::optional<Record>> FreshIdentitySeparationJournal::load() {
    auto bytes = storage_.read();
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    if (!*bytes) {
        return std::optional<Record>{};
    }
    if ((*bytes)->size() > fresh_identity_journal_max_bytes) {
        return journal_failure(JournalKind::Invalid);
    }
    auto record = read_record_text(**bytes);
    if (!record) {
        return journal_failure(JournalKind::Invalid);
    }
    if (auto valid = validate(*record); !valid) {
        return std::unexpected(valid.error());
    }
    return std::optional<Record>{std::move(*record)};
}

FreshIdentityJournalResult<void> FreshIdentitySeparationJournal::save(const Record& record) {
    if (auto valid = validate(record); !valid) {
        return valid;
    }
    const std::string text = write_record_text(record);
    // write_record_text signals failure with an empty text, which must be caught before it
    // replaces the stored record.
    if (text.empty() || text.size() > fresh_identity_journal_max_bytes) {
        return journal_failure(JournalKind::Invalid);
    }
    if (auto written = storage_.write(text); !written) {
        return written;
    }
    // Success means that storage gave back exactly the bytes written; a missing or different text
    // is reported as Persistence.
    auto back = storage_.read();
    if (!back) {
        return std::unexpected(back.error());
    }
    if (!*back || **back != text) {
        return journal_failure(JournalKind::Persistence);
    }
    return {};
}

// A stored record stops this even when it is Completed, until clear_completed has removed it. Only
// the digest of the old principal id goes into the record. Fields not set here keep the record
// type's defaults, which save validates with the rest.
FreshIdentityJournalResult<Record> FreshIdentitySeparationJournal::prepare(
    const std::string& operation_id, std::string_view old_principal_id,
    const std::string& old_app_instance_id, const std::string& candidate_app_instance_id,
    std::vector<FreshIdentityCopyScope> scopes, rfc3339::Instant now) {
    auto existing = load();
    if (!existing) {
        return std::unexpected(existing.error());
    }
    if (*existing) {
        return journal_failure(JournalKind::AlreadyExists);
    }
    sort_by_owner_then_category(scopes);
    Record record;
    record.operation_id = operation_id;
    record.old_principal_digest = fresh_identity_principal_digest(old_principal_id);
    record.old_app_instance_id = old_app_instance_id;
    record.candidate_app_instance_id = candidate_app_instance_id;
    record.selected_copy_scopes = std::move(scopes);
    record.started_at = fresh_identity_timestamp(now);
    record.updated_at = record.started_at;
    // 604800 seconds are seven days, the longest span validate accepts. Both times are cut to the
    // millisecond from the same now, so their difference is exactly the limit and not a fraction
    // over it.
    record.expires_at = fresh_identity_timestamp(now + std::chrono::seconds(604800));
    if (auto saved = save(record); !saved) {
        return std::unexpected(saved.error());
    }
    return record;
}

FreshIdentityJournalResult<Record> FreshIdentitySeparationJournal::record_candidate_provisioned(
    std::string_view candidate_principal_id, rfc3339::Instant now) {
    return journal_transition(
        *this,
        forward_step(Checkpoint::Prepared,
                     [digest = fresh_identity_principal_digest(candidate_principal_id)](Record& r) {
                         r.candidate_principal_digest = digest;
                     }),
        now);
}

FreshIdentityJournalResult<Record>
FreshIdentitySeparationJournal::verify_candidate_custody(rfc3339::Instant now) {
    return journal_transition(*this, forward_step(Checkpoint::CandidateProvisioned), now);
}

FreshIdentityJournalResult<Record> FreshIdentitySeparationJournal::record_selected_data_copied(
    std::vector<FreshIdentityCopyReceipt> receipts, rfc3339::Instant now) {
    sort_by_owner_then_category(receipts);
    // The receipts must cover the selected scopes pair for pair, or save returns Invalid and the
    // checkpoint stays. Holding them by reference works because journal_transition runs the step
    // before it returns.
    return journal_transition(*this,
                              forward_step(Checkpoint::CandidateCustodyVerified,
                                           [&receipts](Record& r) { r.copy_receipts = receipts; }),
                              now);
}

FreshIdentityJournalResult<Record>
FreshIdentitySeparationJournal::record_old_access_closure_requested(
    const std::string& closure_operation_id, rfc3339::Instant now) {
    return journal_transition(*this,
                              forward_step(Checkpoint::SelectedDataCopied,
                                           [&closure_operation_id](Record& r) {
                                               r.closure_operation_id = closure_operation_id;
                                           }),
                              now);
}

FreshIdentityJournalResult<Record>
FreshIdentitySeparationJournal::record_old_access_closed(rfc3339::Instant now) {
    return journal_transition(*this, forward_step(Checkpoint::OldAccessClosureRequested), now);
}

FreshIdentityJournalResult<Record>
FreshIdentitySeparationJournal::mark_active_switched(rfc3339::Instant now) {
    return journal_transition(*this, forward_step(Checkpoint::OldAccessClosed), now);
}

// Leaves the checkpoint alone, so the record still shows how far the operation got. A second call
// may replace the reason, but forward steps are refused from here on because they need Pending.
// Completed is excluded, since validate allows no other status at ActiveSwitched.
FreshIdentityJournalResult<Record>
FreshIdentitySeparationJournal::mark_needs_intervention(FreshIdentityAttentionReason reason,
                                                        rfc3339::Instant now) {
    return journal_transition(
        *this,
        JournalStep{
            .allowed = [](const Record& r) { return r.status != Status::Completed; },
            .change =
                [reason](Record& r) {
                    r.status = Status::NeedsIntervention;
                    r.attention_reason = std::string(reason_text(reason));
                },
        },
        now);
}

// Goes through load first, so a record that cannot be parsed or fails validate is reported and
// stays in storage.
FreshIdentityJournalResult<void> FreshIdentitySeparationJournal::clear_completed() {
    auto loaded = load();
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    if (!*loaded) {
        return journal_failure(JournalKind::Missing);
    }
    if ((*loaded)->status != Status::Completed) {
        return journal_failure(JournalKind::InvalidTransition);
    }
    return storage_.remove();
}

} // namespace corvanthel
