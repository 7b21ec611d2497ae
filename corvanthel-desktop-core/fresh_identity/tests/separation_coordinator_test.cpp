/*
 * Drives the separation coordinator from a prepared journal record to its final checkpoint, with
 * an in-memory store below it and scripted steps beside it. A test prepares a record, scripts the
 * step answers, calls run or resume_and_run, then compares the result, the step log and the record
 * read back through the journal. The journal must be prepared before a run, since a run with
 * nothing stored ends in a missing-operation error. Time is passed in as an argument, so stamps
 * and expiry are checked to the millisecond without a clock.
 */
#include "corvanthel/fresh_identity/separation_coordinator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvanthel {
namespace {

using CKind = FreshIdentityCoordinatorErrorKind;
using CError = FreshIdentityCoordinatorError;
using Checkpoint = FreshIdentitySeparationCheckpoint;
using Status = FreshIdentitySeparationStatus;

// Holds at most one record as raw bytes; an empty optional means no operation exists. The member
// is public so that tests can empty it or compare its exact bytes.
class CoordinatorMemoryStorage : public FreshIdentityJournalStorage {
  public:
    std::optional<std::string> stored;
    FreshIdentityJournalResult<std::optional<std::string>> read() override { return stored; }
    FreshIdentityJournalResult<void> write(const std::string& bytes) override {
        stored = bytes;
        return {};
    }
    FreshIdentityJournalResult<void> remove() override {
        stored.reset();
        return {};
    }
};

// The parse result is dereferenced unchecked, so the text must be a valid timestamp.
rfc3339::Instant coord_at(std::string_view text) {
    return rfc3339::parse(text)->instant;
}
const rfc3339::Instant coord_start = coord_at("2026-03-01T10:00:00.000Z");
const std::string digest_b = "sha256:" + std::string(64, 'b');

DesktopLinkedSession session_of(std::string app, std::string principal) {
    DesktopLinkedSession s;
    s.principal_id = std::move(principal);
    s.app_instance_id = std::move(app);
    s.device_id = "device-1";
    return s;
}

// Every step answers from a script and writes what it was asked into one log.
struct ScriptedSteps : FreshIdentityCandidateSessionStore,
                       FreshIdentityCandidateProvisioner,
                       FreshIdentityCandidateCustodyVerifier,
                       FreshIdentitySelectedDataCopier,
                       FreshIdentityOldAccessCloser,
                       FreshIdentityLocalSwitcher {
    // One object plays all six step roles, so this single list gives the order of calls across
    // roles, which separate logs could not show.
    std::vector<std::string> log;
    // What provision hands back and stores. Changing its app or principal makes provisioning
    // succeed with the wrong session.
    DesktopLinkedSession candidate = session_of("app-new", "new-principal");
    std::optional<DesktopLinkedSession> stored_session;
    // Edits the copy a load returns, leaving stored_session as it was, so a test can make what is
    // loaded differ from what was provisioned.
    std::function<void(std::optional<DesktopLinkedSession>&)> on_load;
    // A set error makes that step fail after it has logged its call, so the log still shows the
    // attempt.
    std::optional<CError> fail_provision, fail_close, fail_switch, fail_copy;
    bool custody_answer = true;
    // By default a receipt repeats the scope it was asked for with a well-formed digest; tests
    // replace this to return a receipt that does not match.
    std::function<FreshIdentityCopyReceipt(const FreshIdentityCopyScope&)> receipt_for =
        [](const FreshIdentityCopyScope& s) {
            return FreshIdentityCopyReceipt{s.owner_family, s.category, digest_b};
        };

    FreshIdentityCoordinatorResult<std::optional<DesktopLinkedSession>>
    load_candidate(const std::string& app) override {
        log.push_back("load " + app);
        auto answer = stored_session;
        if (on_load) {
            on_load(answer);
        }
        return answer;
    }
    FreshIdentityCoordinatorResult<DesktopLinkedSession>
    provision(const std::string& app) override {
        log.push_back("provision " + app);
        if (fail_provision) {
            return std::unexpected(*fail_provision);
        }
        // Stored on success only, so the loads that follow return the same session that provision
        // returned.
        stored_session = candidate;
        return candidate;
    }
    FreshIdentityCoordinatorResult<bool> activate_and_verify(const std::string& app,
                                                             const DesktopLinkedSession&) override {
        log.push_back("activate " + app);
        return custody_answer;
    }
    FreshIdentityCoordinatorResult<FreshIdentityCopyReceipt>
    copy(const std::string&, const std::string& principal,
         const FreshIdentityCopyScope& scope) override {
        log.push_back("copy " + principal + " " + scope.category);
        if (fail_copy) {
            return std::unexpected(*fail_copy);
        }
        return receipt_for(scope);
    }
    FreshIdentityCoordinatorResult<void> close(const std::string& closure) override {
        log.push_back("close " + closure);
        if (fail_close) {
            return std::unexpected(*fail_close);
        }
        return {};
    }
    FreshIdentityCoordinatorResult<void> switch_to_candidate(const std::string& app) override {
        log.push_back("switch " + app);
        if (fail_switch) {
            return std::unexpected(*fail_switch);
        }
        return {};
    }
    // Matches by prefix because each entry is a verb followed by its arguments: "activate" counts
    // "activate app-new".
    std::size_t count(std::string_view prefix) const {
        return static_cast<std::size_t>(std::ranges::count_if(
            log, [&](const std::string& l) { return l.starts_with(prefix); }));
    }
};

// Members are built in declaration order, so storage must come before journal, and journal and
// steps before coordinator. The coordinator keeps working with these same objects, which is why
// tests can change the script or the stored bytes between calls.
struct CoordinatorFixture : ::testing::Test {
    CoordinatorMemoryStorage storage;
    FreshIdentitySeparationJournal journal{storage};
    ScriptedSteps steps;
    FreshIdentitySeparationCoordinator coordinator{
        journal, FreshIdentitySeparationSteps{steps, steps, steps, steps, steps, steps}};

    // A failed ASSERT here returns from this helper and not from the calling test, which would
    // carry on with no record prepared.
    void prepare(std::vector<FreshIdentityCopyScope> scopes = {}) {
        ASSERT_TRUE(journal.prepare("fresh_op", "old-principal", "app-old", "app-new",
                                    std::move(scopes), coord_start));
    }
    // Needs a record that exists and loads, since both the result and the optional inside it are
    // dereferenced unchecked.
    FreshIdentitySeparationRecord stored() { return *journal.load().value(); }
};

// Derived from the same operation id that prepare uses, so it must change together with that
// literal.
const std::string closure_id = fresh_identity_closure_operation_id("fresh_op");

TEST_F(CoordinatorFixture, FullRunReachesTheSwitchWithStampsOneMillisecondApart) {
    prepare({{"own", "cat"}});
    auto r = coordinator.run("app-new", coord_start);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, Status::Completed);
    EXPECT_EQ(r->checkpoint, Checkpoint::ActiveSwitched);
    // Six checkpoints follow the prepared record stamped .000. Each stamp is 1 ms after the one
    // before even though the same time is passed in, so the last is .006.
    EXPECT_EQ(r->updated_at, "2026-03-01T10:00:00.006Z");
    EXPECT_EQ(r->closure_operation_id, closure_id);
    EXPECT_EQ(r->candidate_principal_digest, fresh_identity_principal_digest("new-principal"));
    EXPECT_EQ(r->copy_receipts.size(), 1u);
    EXPECT_EQ(stored(), *r);
    // Pins the order of the calls: the candidate is loaded twice between provision and activate,
    // and twice more between activate and copy. The close carries the closure id that the record
    // also holds.
    const std::vector<std::string> expected{
        "provision app-new",      "load app-new",        "load app-new",
        "activate app-new",       "load app-new",        "load app-new",
        "copy new-principal cat", "close " + closure_id, "switch app-new",
    };
    EXPECT_EQ(steps.log, expected);

    // A completed record is returned as it is, without any step.
    steps.log.clear();
    EXPECT_EQ(coordinator.run("app-new", coord_start), r);
    EXPECT_EQ(coordinator.run("app-new", coord_start), r);
    EXPECT_TRUE(steps.log.empty());
    // The candidate is compared with the record even when the operation is complete, so another
    // app is refused rather than given the finished result.
    EXPECT_EQ(coordinator.run("app-other", coord_start).error().kind, CKind::CandidateSubstituted);
    EXPECT_EQ(coordinator.run("app-old", coord_start).error().kind, CKind::CandidateSubstituted);
}

// Each case breaks one step and expects two things: the error kind returned to the caller, and a
// stored record that stays at the last checkpoint reached, with a reason. A failing close is held
// at OldAccessClosureRequested, because the request is journaled before the step is called.
TEST_F(CoordinatorFixture, AFailureHoldsItsCheckpointWithItsReason) {
    const CError owner = CError::owner("hub said no");
    struct Case {
        const char* name;
        std::function<void(ScriptedSteps&)> script;
        CKind error;
        Checkpoint checkpoint;
        const char* reason;
    };
    const Case cases[] = {
        {"provision fails", [&](auto& s) { s.fail_provision = owner; }, CKind::Owner,
         Checkpoint::Prepared, "candidate_provisioning_failed"},
        {"provisioned for another app", [](auto& s) { s.candidate.app_instance_id = "app-else"; },
         CKind::CandidateSessionUnavailable, Checkpoint::Prepared, "candidate_provisioning_failed"},
        {"provisioned with the old principal",
         [](auto& s) { s.candidate.principal_id = "old-principal"; },
         CKind::CandidateSessionUnavailable, Checkpoint::Prepared, "candidate_provisioning_failed"},
        {"nothing stored after provision",
         [](auto& s) { s.on_load = [](auto& answer) { answer.reset(); }; },
         CKind::CandidateSessionUnavailable, Checkpoint::Prepared, "candidate_provisioning_failed"},
        {"stored session differs in one field",
         [](auto& s) {
             s.on_load = [](auto& answer) {
                 // An empty answer must be left alone, as there is no session to edit. App and
                 // principal still match here, so the case fails unless the device is compared
                 // too.
                 if (answer) {
                     answer->device_id = "device-2";
                 }
             };
         },
         CKind::CandidateSessionUnavailable, Checkpoint::Prepared, "candidate_provisioning_failed"},
        {"custody unverified", [](auto& s) { s.custody_answer = false; },
         CKind::CandidateCustodyUnverified, Checkpoint::CandidateProvisioned,
         "candidate_custody_unverified"},
        {"principal changes around activation",
         [](auto& s) {
             s.on_load = [&s](auto& answer) {
                 // The activate step logs itself before it answers, so loads before it return the
                 // real principal and loads after it return the changed one. That places the
                 // failure after provisioning was recorded but before custody was.
                 if (answer && s.count("activate") > 0) {
                     answer->principal_id = "third-principal";
                 }
             };
         },
         CKind::CandidateSessionUnavailable, Checkpoint::CandidateProvisioned,
         "candidate_custody_unverified"},
        {"copy fails", [&](auto& s) { s.fail_copy = owner; }, CKind::Owner,
         Checkpoint::CandidateCustodyVerified, "selected_copy_incomplete"},
        {"receipt for another category",
         [](auto& s) {
             s.receipt_for = [](const auto& scope) {
                 // Family and digest are right and only the category differs, so the refusal can
                 // come from nothing else.
                 return FreshIdentityCopyReceipt{scope.owner_family, "dog", digest_b};
             };
         },
         CKind::SelectedCopyReceiptInvalid, Checkpoint::CandidateCustodyVerified,
         "selected_copy_incomplete"},
        {"receipt with an upper-case digest",
         [](auto& s) {
             s.receipt_for = [](const auto& scope) {
                 // The length and prefix are valid, so this case rests on letter case alone.
                 return FreshIdentityCopyReceipt{scope.owner_family, scope.category,
                                                 "sha256:" + std::string(64, 'B')};
             };
         },
         CKind::SelectedCopyReceiptInvalid, Checkpoint::CandidateCustodyVerified,
         "selected_copy_incomplete"},
        {"close fails", [&](auto& s) { s.fail_close = owner; }, CKind::Owner,
         Checkpoint::OldAccessClosureRequested, "old_access_closure_incomplete"},
        {"switch fails", [&](auto& s) { s.fail_switch = owner; }, CKind::Owner,
         Checkpoint::OldAccessClosed, "local_switch_incomplete"},
    };
    for (const auto& c : cases) {
        // The store must be emptied first, because prepare refuses while a record exists.
        storage.stored.reset();
        // Assigning into the existing object clears the last script and log while the coordinator
        // goes on using the same steps. It has to come before c.script, which would otherwise be
        // wiped.
        steps = ScriptedSteps{};
        prepare({{"own", "cat"}});
        c.script(steps);
        auto r = coordinator.run("app-new", coord_start);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.error) << c.name;
        const auto record = stored();
        EXPECT_EQ(record.status, Status::NeedsIntervention) << c.name;
        EXPECT_EQ(record.checkpoint, c.checkpoint) << c.name;
        EXPECT_EQ(record.attention_reason, c.reason) << c.name;
    }
    EXPECT_EQ(CError::owner("hub said no").message(),
              "fresh identity owner operation failed: hub said no");
}

TEST_F(CoordinatorFixture, ResumeRunsAgainFromTheSameCheckpoint) {
    prepare();
    steps.fail_close = CError::owner("offline");
    ASSERT_FALSE(coordinator.run("app-new", coord_start));
    // The closure id is already stored when close fails, so a later attempt can ask for the same
    // closure.
    EXPECT_EQ(stored().closure_operation_id, closure_id);
    // A held record is not retried by a plain run; the caller must choose to resume.
    EXPECT_EQ(coordinator.run("app-new", coord_start).error().kind, CKind::ExplicitResumeRequired);

    steps.fail_close.reset();
    steps.log.clear();
    auto r = coordinator.resume_and_run("app-new", coord_start);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, Status::Completed);
    EXPECT_EQ(r->attention_reason, "");
    // Work before the held checkpoint is not repeated: there is no provision, load, activate or
    // copy, and close is asked again under the same id.
    const std::vector<std::string> expected{"close " + closure_id, "switch app-new"};
    EXPECT_EQ(steps.log, expected);
}

TEST_F(CoordinatorFixture, ResumeWithAnotherCandidateReopensThenRefuses) {
    prepare();
    steps.custody_answer = false;
    ASSERT_FALSE(coordinator.run("app-new", coord_start));
    auto r = coordinator.resume_and_run("app-other", coord_start);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CKind::CandidateSubstituted);
    // The resume is journaled before the candidate is compared, so the record is Pending again
    // although the call was refused. The checkpoint does not move.
    EXPECT_EQ(stored().status, Status::Pending);
    EXPECT_EQ(stored().checkpoint, Checkpoint::CandidateProvisioned);
}

TEST_F(CoordinatorFixture, NothingStoredIsMissing) {
    auto r = coordinator.run("app-new", coord_start);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              CError::of(FreshIdentityJournalError{FreshIdentityJournalErrorKind::Missing}));
    EXPECT_EQ(coordinator.resume_and_run("app-new", coord_start).error().message(),
              "fresh identity operation is missing");
}

TEST_F(CoordinatorFixture, ARunThatCannotJournalBeforeExpiryCallsNoStep) {
    // Seven days after coord_start, which is the lifetime the journal gives a record.
    const auto expires = coord_at("2026-03-08T10:00:00.000Z");
    struct Case {
        const char* name;
        rfc3339::Instant now;
        bool runs;
    };
    // From "prepared" six checkpoints remain: the first stamped now, each next 1 ms later.
    const Case cases[] = {
        {"past expiry", expires + std::chrono::milliseconds(1), false},
        {"the last stamp would pass expiry", expires - std::chrono::milliseconds(4), false},
        {"the last stamp lands on expiry", expires - std::chrono::milliseconds(5), true},
    };
    for (const auto& c : cases) {
        storage.stored.reset();
        steps = ScriptedSteps{};
        prepare();
        const std::string before = *storage.stored;
        auto r = coordinator.run("app-new", c.now);
        EXPECT_EQ(r.has_value(), c.runs) << c.name;
        if (!c.runs) {
            EXPECT_EQ(r.error().message(), "fresh identity journal is invalid") << c.name;
            // The time is checked for the whole run up front, so no step has acted and the stored
            // bytes are unchanged.
            EXPECT_TRUE(steps.log.empty()) << c.name;
            EXPECT_EQ(*storage.stored, before) << c.name;
        }
    }
}

TEST_F(CoordinatorFixture, AnExpiredRecordIsClearedOnlyBeforeClosureBeganAndACompletedOneNever) {
    prepare();
    const auto expires = coord_at("2026-03-08T10:00:00.000Z");
    const auto late = expires + std::chrono::milliseconds(1);
    struct Case {
        Checkpoint checkpoint;
        rfc3339::Instant now;
        ExpiredSeparation expected;
        Status status = Status::Pending;
    };
    // The dividing line is the closure request: SelectedDataCopied is the last checkpoint that may
    // be cleared and OldAccessClosureRequested the first that is kept. Needing intervention does
    // not change either answer.
    const Case cases[] = {
        {Checkpoint::Prepared, expires, ExpiredSeparation::NotExpired},
        {Checkpoint::Prepared, late, ExpiredSeparation::ClearBeforeClosure},
        {Checkpoint::SelectedDataCopied, late, ExpiredSeparation::ClearBeforeClosure},
        {Checkpoint::OldAccessClosureRequested, late, ExpiredSeparation::KeepAfterClosureBegan},
        {Checkpoint::OldAccessClosed, late, ExpiredSeparation::KeepAfterClosureBegan,
         Status::NeedsIntervention},
        {Checkpoint::Prepared, late, ExpiredSeparation::ClearBeforeClosure,
         Status::NeedsIntervention},
        // A completed record is cleared and answered by resume whatever its age.
        {Checkpoint::ActiveSwitched, late, ExpiredSeparation::NotExpired, Status::Completed},
    };
    for (const auto& c : cases) {
        // Only this copy is altered and nothing is written back, so combinations can be tried
        // without walking the journal to them.
        auto record = stored();
        record.checkpoint = c.checkpoint;
        record.status = c.status;
        EXPECT_EQ(expired_separation(record, c.now), c.expected) << checkpoint_text(c.checkpoint);
    }
}

} // namespace
} // namespace corvanthel
