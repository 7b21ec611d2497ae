/*
 * Checks the separation journal by itself: which record it creates, which transitions it accepts,
 * and what it refuses to store or load. The fixture prepares a record over an in-memory store and
 * walks it forward one checkpoint at a time, and tests then try a call and compare the error kind
 * and the stored bytes. Transitions work on the stored record, so a test that edits the bytes
 * changes what the next call sees. A fixed start time makes each stamp predictable.
 */
#include "corvanthel/fresh_identity/separation_journal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace corvanthel {
namespace {

using Kind = FreshIdentityJournalErrorKind;
using Checkpoint = FreshIdentitySeparationCheckpoint;
using Status = FreshIdentitySeparationStatus;
using Reason = FreshIdentityAttentionReason;

class MemoryJournalStorage : public FreshIdentityJournalStorage {
  public:
    std::optional<std::string> stored;
    // Changes what a read gives back, as a store that does not keep what it was given.
    std::function<void(std::string&)> distort_reads;

    // The distortion is applied to a copy, so the stored bytes stay as written. It is skipped when
    // nothing is stored, so an empty store still reads as empty.
    FreshIdentityJournalResult<std::optional<std::string>> read() override {
        if (stored && distort_reads) {
            std::string copy = *stored;
            distort_reads(copy);
            return std::optional<std::string>{copy};
        }
        return stored;
    }
    FreshIdentityJournalResult<void> write(const std::string& bytes) override {
        stored = bytes;
        return {};
    }
    FreshIdentityJournalResult<void> remove() override {
        stored.reset();
        return {};
    }
};

rfc3339::Instant journal_at(std::string_view text) {
    return rfc3339::parse(text)->instant;
}

const rfc3339::Instant journal_start = journal_at("2026-03-01T10:00:00.000Z");
const std::string digest_a = "sha256:" + std::string(64, 'a');

// The storage is declared first because the journal is built on it.
struct JournalFixture : ::testing::Test {
    MemoryJournalStorage storage;
    FreshIdentitySeparationJournal journal{storage};

    FreshIdentitySeparationRecord prepare(std::vector<FreshIdentityCopyScope> scopes = {}) {
        auto r = journal.prepare("fresh_op", "old-principal", "app-old", "app-new",
                                 std::move(scopes), journal_start);
        // EXPECT is used because ASSERT cannot appear in a function that returns a value. The
        // result is dereferenced next, so prepare must succeed here.
        EXPECT_TRUE(r);
        return *r;
    }
    // Reloads the record on each pass and takes the one step that fits its checkpoint until the
    // target is reached. The comparison relies on the enum values rising in step order. A failed
    // ASSERT leaves this helper, which also ends the loop, but the calling test continues.
    void advance_to(Checkpoint target) {
        while (journal.load().value()->checkpoint < target) {
            switch (journal.load().value()->checkpoint) {
            case Checkpoint::Prepared:
                ASSERT_TRUE(journal.record_candidate_provisioned("new-principal", journal_start));
                break;
            case Checkpoint::CandidateProvisioned:
                ASSERT_TRUE(journal.verify_candidate_custody(journal_start));
                break;
            case Checkpoint::CandidateCustodyVerified: {
                std::vector<FreshIdentityCopyReceipt> receipts;
                const auto current = *journal.load().value();
                // One receipt is built for each scope in the record, so this works for any
                // selection; with no scopes the empty list is accepted.
                for (const auto& s : current.selected_copy_scopes) {
                    receipts.push_back({s.owner_family, s.category, digest_a});
                }
                ASSERT_TRUE(journal.record_selected_data_copied(receipts, journal_start));
                break;
            }
            case Checkpoint::SelectedDataCopied:
                ASSERT_TRUE(journal.record_old_access_closure_requested(
                    fresh_identity_closure_operation_id("fresh_op"), journal_start));
                break;
            case Checkpoint::OldAccessClosureRequested:
                ASSERT_TRUE(journal.record_old_access_closed(journal_start));
                break;
            case Checkpoint::OldAccessClosed:
                ASSERT_TRUE(journal.mark_active_switched(journal_start));
                break;
            case Checkpoint::ActiveSwitched:
                return;
            }
        }
    }
};

TEST_F(JournalFixture, PrepareBuildsTheFirstRecordOnce) {
    auto r = journal.prepare("fresh_op", "old-principal", "app-old", "app-new",
                             {{"bbb", "xxx"}, {"aaab", "aaa"}, {"aaa", "yyy"}, {"aaa", "bbb"}},
                             journal_start);
    ASSERT_TRUE(r);
    // Scopes are ordered by owner family and then category, not by the joined text. Joined,
    // "aaab"+"aaa" would sort before "aaa"+"bbb"; by field, both "aaa" entries come first.
    const std::vector<FreshIdentityCopyScope> sorted{
        {"aaa", "bbb"}, {"aaa", "yyy"}, {"aaab", "aaa"}, {"bbb", "xxx"}};
    EXPECT_EQ(r->selected_copy_scopes, sorted);
    EXPECT_EQ(r->started_at, "2026-03-01T10:00:00.000Z");
    EXPECT_EQ(r->updated_at, r->started_at);
    // Expiry is seven days after the start.
    EXPECT_EQ(r->expires_at, "2026-03-08T10:00:00.000Z");
    EXPECT_EQ(r->old_principal_digest, fresh_identity_principal_digest("old-principal"));
    EXPECT_EQ(journal.load().value(), r);

    const std::string before = *storage.stored;
    // A different operation is refused as well: the store holds one record at a time, and the
    // existing one is left byte for byte as it was.
    auto again = journal.prepare("fresh_op2", "p", "app-a", "app-b", {}, journal_start);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Kind::AlreadyExists);
    EXPECT_EQ(*storage.stored, before);

    advance_to(Checkpoint::ActiveSwitched);
    // Completion does not free the slot; a finished record blocks prepare until it is cleared.
    EXPECT_EQ(journal.prepare("fresh_op2", "p", "app-a", "app-b", {}, journal_start).error().kind,
              Kind::AlreadyExists);
}

TEST_F(JournalFixture, PrepareRefusesABrokenRecordAndStoresNothing) {
    std::vector<FreshIdentityCopyScope> seventeen;
    for (int i = 0; i < 17; ++i) {
        // The owners are all different, so the list is refused for its length and not for a
        // repeated scope.
        seventeen.push_back({"owner" + std::to_string(i), "cat"});
    }
    struct Case {
        const char* name;
        std::string candidate;
        std::vector<FreshIdentityCopyScope> scopes;
    };
    const Case cases[] = {
        {"candidate equals old", "app-old", {}},
        {"17 scopes", "app-new", seventeen},
        {"repeated scope", "app-new", {{"own", "cat"}, {"own", "cat"}}},
    };
    for (const auto& c : cases) {
        auto r = journal.prepare("fresh_op", "p", "app-old", c.candidate, c.scopes, journal_start);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, Kind::Invalid) << c.name;
        // An empty store is also what the next case needs, since a leftover record would turn its
        // error into AlreadyExists.
        EXPECT_FALSE(storage.stored) << c.name;
    }
}

TEST_F(JournalFixture, TransitionsFollowTheCheckpointOrder) {
    using Op = std::function<FreshIdentityJournalResult<FreshIdentitySeparationRecord>(
        FreshIdentitySeparationJournal&)>;
    // The index matters: ops[i] for 0 to 5 is the forward step that leaves checkpoint i, and
    // ops[6] marks intervention.
    const Op ops[] = {
        [](auto& j) { return j.record_candidate_provisioned("new-principal", journal_start); },
        [](auto& j) { return j.verify_candidate_custody(journal_start); },
        [](auto& j) { return j.record_selected_data_copied({}, journal_start); },
        [](auto& j) {
            return j.record_old_access_closure_requested(fresh_identity_closure_operation_id("x"),
                                                         journal_start);
        },
        [](auto& j) { return j.record_old_access_closed(journal_start); },
        [](auto& j) { return j.mark_active_switched(journal_start); },
        [](auto& j) {
            return j.mark_needs_intervention(Reason::LocalSwitchIncomplete, journal_start);
        },
    };
    for (const auto& op : ops) {
        EXPECT_EQ(op(journal).error().kind, Kind::Missing);
    }
    EXPECT_EQ(journal.clear_completed().error().kind, Kind::Missing);

    prepare();
    // Each forward step succeeds exactly once, from its own checkpoint, 1 ms after the last.
    for (int i = 0; i < 6; ++i) {
        // Tries the five other forward steps at each checkpoint, both those already done and those
        // still ahead. Intervention is left out because a pending record would accept it and then
        // block the loop.
        for (int j = 0; j < 6; ++j) {
            if (j != i) {
                EXPECT_EQ(ops[j](journal).error().kind, Kind::InvalidTransition) << i << "/" << j;
            }
        }
        auto r = ops[i](journal);
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(static_cast<int>(r->checkpoint), i + 1);
        // Joining the digit to "00" gives three decimals because i + 1 stays between 1 and 6: the
        // first step yields .001 and the last .006.
        EXPECT_EQ(r->updated_at, "2026-03-01T10:00:00.00" + std::to_string(i + 1) + "Z");
        EXPECT_EQ(journal.load().value(), r);
    }
    auto done = journal.load().value();
    EXPECT_EQ(done->status, Status::Completed);
    EXPECT_EQ(done->candidate_principal_digest, fresh_identity_principal_digest("new-principal"));
    // A completed record can no longer be marked for intervention.
    EXPECT_EQ(ops[6](journal).error().kind, Kind::InvalidTransition);
    ASSERT_TRUE(journal.clear_completed());
    EXPECT_FALSE(journal.load().value());
}

TEST_F(JournalFixture, InterventionHoldsTheCheckpointAndBlocksForwardSteps) {
    prepare();
    advance_to(Checkpoint::OldAccessClosureRequested);
    auto marked =
        journal.mark_needs_intervention(Reason::OldAccessClosureIncomplete, journal_start);
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->status, Status::NeedsIntervention);
    EXPECT_EQ(marked->checkpoint, Checkpoint::OldAccessClosureRequested);
    EXPECT_EQ(marked->attention_reason, "old_access_closure_incomplete");
    EXPECT_EQ(journal.record_old_access_closed(journal_start).error().kind,
              Kind::InvalidTransition);
    // Marking a held record again is allowed: the new reason replaces the old one and the
    // checkpoint stays.
    auto again = journal.mark_needs_intervention(Reason::ResidualSecretExposure, journal_start);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->attention_reason, "residual_secret_exposure");
    EXPECT_EQ(again->checkpoint, Checkpoint::OldAccessClosureRequested);
    // Clearing is for completed records, so a held one cannot be dropped this way.
    EXPECT_EQ(journal.clear_completed().error().kind, Kind::InvalidTransition);
    EXPECT_TRUE(storage.stored);
}

TEST_F(JournalFixture, ReceiptsMustAnswerTheSelectedScopes) {
    prepare({{"own", "cat"}, {"own", "dog"}});
    advance_to(Checkpoint::CandidateCustodyVerified);
    const std::string before = *storage.stored;
    // The first list leaves the "dog" scope unanswered; the second answers both scopes, but one
    // digest has upper-case hex. Neither may change the stored bytes.
    const std::vector<std::vector<FreshIdentityCopyReceipt>> refused{
        {{"own", "cat", digest_a}},
        {{"own", "cat", digest_a}, {"own", "dog", "sha256:" + std::string(64, 'A')}},
    };
    for (const auto& receipts : refused) {
        EXPECT_EQ(journal.record_selected_data_copied(receipts, journal_start).error().kind,
                  Kind::Invalid);
        EXPECT_EQ(*storage.stored, before);
    }
    // Receipts may arrive in any order; they are stored sorted, so "cat" comes first although
    // "dog" was given first.
    auto r = journal.record_selected_data_copied(
        {{"own", "dog", digest_a}, {"own", "cat", digest_a}}, journal_start);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->copy_receipts.front().category, "cat");
}

TEST_F(JournalFixture, PastExpiryNothingMovesButTheRecordStillLoads) {
    prepare();
    advance_to(Checkpoint::OldAccessClosed);
    const std::string before = *storage.stored;
    // One millisecond past expiry. Both a forward step and an intervention mark are refused then,
    // while loading takes no time and still works.
    const auto late = journal_at("2026-03-08T10:00:00.001Z");
    EXPECT_EQ(journal.mark_active_switched(late).error().kind, Kind::Invalid);
    EXPECT_EQ(journal.mark_needs_intervention(Reason::LocalSwitchIncomplete, late).error().kind,
              Kind::Invalid);
    EXPECT_EQ(*storage.stored, before);
    EXPECT_TRUE(journal.load().value());
    // Exactly at expiry still counts.
    EXPECT_TRUE(journal.mark_active_switched(journal_at("2026-03-08T10:00:00.000Z")));
    EXPECT_TRUE(journal.clear_completed());
}

TEST_F(JournalFixture, StoredSizeBoundAndReadBack) {
    prepare();
    const std::string text = *storage.stored;
    // Trailing spaces bring the text to exactly 16384 bytes without changing its content. The same
    // padding with one more byte is refused, so the bound is on stored length and includes the
    // limit itself.
    storage.stored = text + std::string(16384 - text.size(), ' ');
    EXPECT_TRUE(journal.load().value());
    storage.stored = text + std::string(16385 - text.size(), ' ');
    EXPECT_EQ(journal.load().error().kind, Kind::Invalid);

    storage.stored = text;
    // The original text reads back intact, so the journal can load the record and write the next
    // one. Only the new bytes are damaged on read, which makes the check after the write fail.
    storage.distort_reads = [&](std::string& bytes) {
        if (bytes != text) {
            bytes.back() = ' ';
        }
    };
    EXPECT_EQ(journal.record_candidate_provisioned("new-principal", journal_start).error().kind,
              Kind::Persistence);
    storage.stored.reset();
    // With the store empty, the first read skips this hook and prepare goes on to write. The read
    // after the write then returns an empty string in place of the record.
    storage.distort_reads = [](std::string& bytes) { bytes.clear(); };
    EXPECT_EQ(
        journal.prepare("fresh_op", "p", "app-old", "app-new", {}, journal_start).error().kind,
        Kind::Persistence);

    storage.distort_reads = nullptr;
    // A well-formed object without the record's fields is invalid, which is a different answer
    // from having nothing stored.
    storage.stored = "{}";
    EXPECT_EQ(journal.load().error().kind, Kind::Invalid);
}

} // namespace
} // namespace corvanthel
