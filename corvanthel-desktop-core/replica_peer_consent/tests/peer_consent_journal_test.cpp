/*
 * Checks the rules of a consent journal in which two sides, a source and a target, exchange
 * candidates, compare one fingerprint and each obtain a consent for the same proposal. Tests work
 * at two levels: some drive journals through their operations, others lock a journal, read its
 * ledger, alter records and write it back, or replace the file's text directly. The journal calls
 * that take a time receive it as an argument, and a journal refuses a time before the last one it
 * stamped, so the calls on one journal have to run forward or stand still. A lock taken by a test
 * must be released before the next journal operation, because an overlapping operation fails at
 * once.
 */
#include "corvanthel/replica_peer_consent/peer_consent_journal.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "replica_world.hpp"
#include "scratch_environment.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace corvanthel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReplicaWorld;

// The times the tests pass are offsets from this fixed instant, so the boundaries they check do
// not depend on the machine's clock.
const rfc3339::Instant consent_time = rfc3339::parse("2026-03-01T12:00:00Z")->instant;
// The refusal text is taken from the error itself, so a change of its wording does not break the
// comparisons made with it.
const std::string consent_refusal = replica::mismatch().to_string();

// Reads in binary mode so that two results can be compared byte for byte. A file that cannot be
// opened gives an empty string rather than an error.
std::string whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates and rewrites the file in place, then sets owner-only permissions. A journal refuses a
// ledger that others can read, so without the mode a test of the text could be refused for the
// wrong reason.
void replace_file(const fs::path& path, const std::string& text) {
    // The stream is a temporary that ends with this statement, so the text is flushed and the file
    // closed before the mode is set and before a journal opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), 0600);
}

// Turns both outcomes into text, so that a comparison with the expected refusal also shows in its
// failure message when the call was accepted.
std::string refusal_of(const std::expected<void, DesktopCoreError>& result) {
    return result ? std::string("accepted") : result.error().to_string();
}

// Gives each test its own scratch folder and its own world of two sides, since the framework
// builds a new fixture object for every test. Nothing a test writes into a ledger reaches another
// test.
class PeerConsentJournal : public ::testing::Test {
  protected:
    fs::path folder(std::string_view name) const { return scratch_.path() / name; }

    // Creates a journal whose ledger starts with the given time as its stamp. Later calls on that
    // journal must not use an earlier time, so a test that needs room before its first call passes
    // its own value here.
    ReplicaPeerConsentJournal made(std::string_view name, rfc3339::Instant at = consent_time) {
        auto journal = ReplicaPeerConsentJournal::initialize(folder(name), at);
        EXPECT_TRUE(journal) << journal.error().to_string();
        return std::move(*journal);
    }

    const ReplicaEnrollmentBinding& binding(std::string_view role) const {
        return world_.side(role).binding;
    }
    const ActorAppContext& context(std::string_view role) const {
        return world_.side(role).context;
    }

    // Opens a target record with the current context and a pairing window of 240 seconds, counted
    // from the time of the call. The retirement tests rely on that length: a record begun at
    // second 1 can be retired from second 241 on.
    std::expected<PeerConsentHandle, DesktopCoreError>
    begin_target(const ReplicaPeerConsentJournal& journal, rfc3339::Instant at) const {
        return journal.begin("target", binding("target"), context("target"), stores_, at + 240s,
                             at + 86'400s, at);
    }

    // A confirmed record of the world's two candidates, as the source keeps it.
    PeerConsentRecord confirmed_source_record() const {
        // The record is seen from the source, so its own candidate is the local one and the
        // target's is the peer. The digest is computed from the source's binding and context,
        // which is why operations on this record have to be called with those two.
        PeerConsentRecord record{.local = world_.source_candidate,
                                 .context_digest =
                                     local_context(binding("source"), context("source")).value(),
                                 .peer = world_.target_candidate,
                                 .state = PeerConsentState::Confirmed,
                                 .confirmed_at = std::nullopt,
                                 .confirmed_fingerprint = std::nullopt};
        // Candidates carry their creation time in seconds while confirmations are in milliseconds,
        // hence the factor. One second after the target's creation lies inside the pairing window
        // and leaves room to test the earlier bound.
        record.confirmed_at = (world_.target_candidate.created_at + 1) * 1000;
        // The pair is passed source first and target second, by role and not by which side is
        // local, since both sides have to arrive at the same fingerprint.
        record.confirmed_fingerprint =
            fingerprint({world_.source_candidate, world_.target_candidate}).value();
        return record;
    }

    // Milliseconds as the ledger stores them in observedAt. A time that cannot be converted makes
    // value() throw, which fails the test at this point.
    std::int64_t now_ms(rfc3339::Instant at) const { return peer_consent_time(at).value(); }

    testing::TempDir scratch_;
    ReplicaWorld world_{consent_time};
    std::vector<std::string> stores_{"continuity_application_state", "profiles"};
};

// Runs the whole exchange: the target begins and exports, the source previews, begins from that
// file and exports, the target imports, and both sides compare and confirm. Each journal sees its
// own times in rising order, which it requires.
TEST_F(PeerConsentJournal, FiveStepCeremonyAcrossTwoJournals) {
    const auto target = made("target");
    const auto source = made("source");
    const rfc3339::Instant t0 = consent_time + 1s;

    auto handle = begin_target(target, t0);
    ASSERT_TRUE(handle) << handle.error().to_string();
    auto target_file =
        target.export_candidate(handle->handle, binding("target"), context("target"), t0 + 1s);
    ASSERT_TRUE(target_file) << target_file.error().to_string();

    // The digest from the preview is handed to the next call, which ties what the source accepts
    // to the file that was previewed. Another digest for the same file is refused.
    const auto preview = preview_peer_candidate(*target_file, t0 + 2s).value();
    auto source_review = source.begin_source_from_peer(
        *target_file, preview.candidate_digest, binding("source"), context("source"), t0 + 2s);
    ASSERT_TRUE(source_review) << source_review.error().to_string();
    EXPECT_EQ(source_review->local_role, "source");
    // Starting from the peer's file brings the source straight to a review with both candidates,
    // but the comparison still has to be recorded separately.
    EXPECT_FALSE(source_review->comparison_recorded);
    auto source_file = source.export_candidate(source_review->handle, binding("source"),
                                               context("source"), t0 + 3s);
    ASSERT_TRUE(source_file) << source_file.error().to_string();

    auto target_review = target.import_candidate(handle->handle, *source_file, binding("target"),
                                                 context("target"), t0 + 4s);
    ASSERT_TRUE(target_review) << target_review.error().to_string();
    // Both screens show the same pair.
    EXPECT_EQ(target_review->fingerprint, source_review->fingerprint);
    EXPECT_EQ(target_review->source_origin, source_review->source_origin);
    EXPECT_EQ(target_review->pairing_expires_at, source_review->pairing_expires_at);
    EXPECT_EQ(target_review->local_role, "target");

    // Confirmation is refused until the comparison is recorded.
    EXPECT_FALSE(target.confirmed(handle->handle, binding("target"), context("target"), t0 + 5s));
    const std::string print = target_review->fingerprint;
    // The fingerprint goes in twice: first the value that was displayed, then the value the user
    // compared. Both have to equal the fingerprint of the recorded pair.
    ASSERT_TRUE(target.confirm_comparison(handle->handle, print, print, binding("target"),
                                          context("target"), t0 + 5s));
    ASSERT_TRUE(source.confirm_comparison(source_review->handle, print, print, binding("source"),
                                          context("source"), t0 + 5s));
    EXPECT_TRUE(source.review(source_review->handle, binding("source"), context("source"), t0 + 6s)
                    ->comparison_recorded);

    auto target_consent =
        target.confirmed(handle->handle, binding("target"), context("target"), t0 + 6s);
    auto source_consent =
        source.confirmed(source_review->handle, binding("source"), context("source"), t0 + 6s);
    ASSERT_TRUE(target_consent) << target_consent.error().to_string();
    ASSERT_TRUE(source_consent) << source_consent.error().to_string();
    // The two consents come from separate ledgers that share no state, so equal proposals show
    // that each side derived the same one from the exchanged candidates.
    EXPECT_EQ(target_consent->proposal(), source_consent->proposal());
    EXPECT_EQ(target_consent->source_binding(), binding("source"));
    EXPECT_EQ(target_consent->target_binding(), binding("target"));
    EXPECT_TRUE(target_consent->check_current(binding("target"), context("target"), t0 + 7s));

    // A consent handed out stops holding once its record is cancelled.
    ASSERT_TRUE(target.cancel(handle->handle, binding("target"), context("target"), t0 + 8s));
    // The consent was obtained at second 6 and still held at second 7. It has to look at the
    // journal's current record again, otherwise the cancellation at second 8 would go unnoticed.
    EXPECT_EQ(
        refusal_of(target_consent->check_current(binding("target"), context("target"), t0 + 9s)),
        consent_refusal);
    // The source's consent ends with its pairing window.
    const rfc3339::Instant end =
        rfc3339::Instant(std::chrono::seconds(source_review->pairing_expires_at));
    // The end of the window is exclusive: one second before it the consent holds, at the end
    // itself it does not. The target's cancellation above does not touch the source's journal, so
    // here time alone ends the consent.
    EXPECT_TRUE(source_consent->check_current(binding("source"), context("source"), end - 1s));
    EXPECT_FALSE(source_consent->check_current(binding("source"), context("source"), end));
}

// Judges records directly, without a ledger, so that single milliseconds on either side of each
// bound can be tried.
TEST_F(PeerConsentJournal, ConfirmationBoundsToTheMillisecond) {
    const PeerConsentRecord base = confirmed_source_record();
    // One handle serves all the cases because the confirmation values are not part of it. Changing
    // them therefore tests their own rules and not a handle that no longer matches.
    const std::string handle = peer_record_id(base).value();
    const std::int64_t later_created_ms = world_.target_candidate.created_at * 1000;
    const std::int64_t pairing_end = peer_pairing_end(base);
    // Ten seconds after the window's end, so that the judging time does not limit the cases about
    // the creation time and the window. It also shows that a confirmed record remains valid in the
    // ledger after its window has closed.
    const std::int64_t at = (pairing_end + 10) * 1000;
    struct Case {
        std::string name;
        std::int64_t confirmed_at;
        std::int64_t judged_at;
        bool valid;
    };
    // The allowed range runs from the later creation time, inclusive, to the end of the pairing
    // window, exclusive, and not past the judging time. With a window ending at second 1000, a
    // confirmation at 999999 ms is valid and one at 1000000 ms is not.
    const std::vector<Case> cases{
        {"at the later createdAt", later_created_ms, at, true},
        {"one ms before the later createdAt", later_created_ms - 1, at, false},
        {"in the last second of the pairing window", pairing_end * 1000 - 1, at, true},
        {"in the second the pairing window ends", pairing_end * 1000, at, false},
        {"at the judging time", later_created_ms + 5, later_created_ms + 5, true},
        {"after the judging time", later_created_ms + 6, later_created_ms + 5, false},
    };
    for (const auto& c : cases) {
        PeerConsentRecord record = base;
        record.confirmed_at = c.confirmed_at;
        EXPECT_EQ(valid_peer_record(handle, record, c.judged_at).has_value(), c.valid) << c.name;
    }
    PeerConsentRecord other_print = base;
    // A value of the right length and alphabet that does not belong to this pair. The unchanged
    // record is valid at the same time, so the refusal comes from comparing the fingerprint with
    // the candidates.
    other_print.confirmed_fingerprint = std::string(64, 'a');
    EXPECT_FALSE(valid_peer_record(handle, other_print, at));
}

// Ties each state to the fields it may carry: a candidate has no peer and no confirmation, a
// review has a peer but no confirmation, and a confirmed record has all of them. A cancelled
// record may hold both confirmation values or neither, but not one alone.
TEST_F(PeerConsentJournal, StatesCarryExactlyTheirValues) {
    const PeerConsentRecord confirmed = confirmed_source_record();
    const std::string handle = peer_record_id(confirmed).value();
    const std::int64_t at = (peer_pairing_end(confirmed) + 10) * 1000;
    using Change = std::function<void(PeerConsentRecord&)>;
    // The returned function captures the state by value, because it runs long after the parameter
    // of the outer call is gone.
    auto state = [](PeerConsentState s) { return [s](PeerConsentRecord& r) { r.state = s; }; };
    auto unconfirmed = [](PeerConsentRecord& r) {
        r.confirmed_at.reset();
        r.confirmed_fingerprint.reset();
    };
    struct Case {
        std::string name;
        std::vector<Change> changes;
        bool valid;
    };
    // Each case starts from the confirmed record, so whatever its changes do not touch is still
    // present. That is how a mere change of state to Reviewing gives a review that still carries
    // confirmation values and is refused.
    const std::vector<Case> cases{
        {"confirmed", {}, true},
        {"confirmed without fingerprint",
         {[](PeerConsentRecord& r) { r.confirmed_fingerprint.reset(); }},
         false},
        {"reviewing", {state(PeerConsentState::Reviewing), unconfirmed}, true},
        {"reviewing with confirmation values", {state(PeerConsentState::Reviewing)}, false},
        {"reviewing without peer",
         {state(PeerConsentState::Reviewing), unconfirmed,
          [](PeerConsentRecord& r) { r.peer.reset(); }},
         false},
        {"candidate with a peer", {state(PeerConsentState::Candidate), unconfirmed}, false},
        {"cancelled after confirmation", {state(PeerConsentState::Cancelled)}, true},
        {"cancelled with neither value", {state(PeerConsentState::Cancelled), unconfirmed}, true},
        {"cancelled with confirmedAt alone",
         {state(PeerConsentState::Cancelled),
          [](PeerConsentRecord& r) { r.confirmed_fingerprint.reset(); }},
         false},
    };
    for (const auto& c : cases) {
        PeerConsentRecord record = confirmed;
        // The changes are applied to a copy, in the order listed, so no case sees what an earlier
        // one did.
        for (const auto& change : c.changes) {
            change(record);
        }
        EXPECT_EQ(valid_peer_record(handle, record, at).has_value(), c.valid) << c.name;
    }

    // Without a peer (the handle stays: it covers the local candidate and
    // the context alone) it is valid only as a candidate or a cancelled record.
    PeerConsentRecord alone = confirmed;
    alone.peer.reset();
    unconfirmed(alone);
    const std::string alone_handle = peer_record_id(alone).value();
    for (auto [s, valid] : {std::pair{PeerConsentState::Candidate, true},
                            std::pair{PeerConsentState::Cancelled, true},
                            std::pair{PeerConsentState::Reviewing, false}}) {
        alone.state = s;
        EXPECT_EQ(valid_peer_record(alone_handle, alone, at).has_value(), valid)
            << peer_consent_state_word(s);
    }
    // A handle in upper case, or another record's, is not this record's.
    std::string upper = handle;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    EXPECT_FALSE(valid_peer_record(upper, confirmed, at));
    PeerConsentRecord elsewhere = confirmed;
    // The context digest is part of what a handle is computed from, so this copy yields another
    // handle. It is well formed, yet refused for the original record: a handle is recomputed and
    // compared, not just checked for its shape.
    elsewhere.context_digest = std::string(64, 'b');
    EXPECT_FALSE(valid_peer_record(peer_record_id(elsewhere).value(), confirmed, at));
}

// Covers the two limits on new records: the number a ledger may hold, and the creation second
// below or at which nothing new is accepted after a retirement.
TEST_F(PeerConsentJournal, ThirtyTwoRecordsAtMostAndTheRetiredFloorHolds) {
    const auto journal = made("peers");
    rfc3339::Instant at = consent_time + 1s;
    for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(begin_target(journal, at)) << i;
        // Moving on one second per record spreads the pairing ends as well. The records end one
        // second apart, so that a later retirement can take exactly the first of them.
        at += 1s;
    }
    auto thirty_third = begin_target(journal, at);
    ASSERT_FALSE(thirty_third);
    EXPECT_EQ(thirty_third.error().to_string(), consent_refusal);
    // A ledger of 33 records is refused as a whole.
    {
        // Read and write are called under the lock here. The block ends it before the retirement
        // calls below, which would otherwise be refused as overlapping.
        auto guard = journal.lock().value();
        auto ledger = journal.read(at).value();
        PeerConsentRecord extra = ledger.records.begin()->second;
        // A different nonce changes the local candidate and with it the handle, so the copy is
        // added as a 33rd record instead of colliding with the one it was copied from.
        extra.local.nonce = encoding::base64_encode(std::vector<std::uint8_t>(32, 0x44));
        ledger.records.emplace(peer_record_id(extra).value(), extra);
        // The write accepts the oversized ledger and the read refuses it, so the limit is enforced
        // when a ledger is read. The extra record is then erased again, because otherwise every
        // later step would fail on it.
        ASSERT_TRUE(journal.write(ledger));
        EXPECT_FALSE(journal.read(at));
        ledger.records.erase(peer_record_id(extra).value());
        ASSERT_TRUE(journal.write(ledger));
    }

    // Retirement at the later pairing end of the first record only; its
    // createdAt second becomes the floor.
    const rfc3339::Instant first_created = consent_time + 1s;
    const rfc3339::Instant first_end = first_created + 240s;
    // The first record was created at second 1 and ends at second 241: at 240 nothing is retired,
    // at 241 exactly one record is. The second record ends at 242.
    EXPECT_EQ(journal.retire_expired_for(binding("target"), context("target"), first_end - 1s),
              std::size_t{0});
    EXPECT_EQ(journal.retire_expired_for(binding("target"), context("target"), first_end),
              std::size_t{1});
    // A record made in the second of the retired floor can never be stored;
    // one made a second later can.
    const rfc3339::Instant later = first_end + 1s;
    {
        auto guard = journal.lock().value();
        auto ledger = journal.read(later).value();
        // The integer division cuts the time to its whole second: 1500 ms would become 1000 ms.
        // The floor is thus kept in milliseconds but moves in steps of a second, like the creation
        // times it is compared with.
        EXPECT_EQ(ledger.retired_created_floor, now_ms(first_created) / 1000 * 1000);
        // The stamp is moved along with the floor, since a ledger whose floor lies past its
        // observedAt is refused when read.
        ledger.observed_at = now_ms(later);
        ledger.retired_created_floor = now_ms(later) / 1000 * 1000;
        ASSERT_TRUE(journal.write(ledger));
    }
    // One record has been retired, so 31 remain and there is room for another. The refusal
    // therefore comes from the floor, as the success one second later confirms.
    EXPECT_FALSE(begin_target(journal, later));
    EXPECT_TRUE(begin_target(journal, later + 1s));
}

// Records belong to the context they were begun under. Listing and cancelling keep to the current
// context, whereas retirement also takes records left from an older revision of the account space,
// which would otherwise fill the ledger for good.
TEST_F(PeerConsentJournal, RetirementTakesOrphansOfAnOlderRevision) {
    const auto journal = made("peers");
    const rfc3339::Instant at = consent_time + 1s;
    ActorAppContext older = context("target");
    older.account_space_revision -= 1;
    ASSERT_TRUE(
        journal.begin("target", binding("target"), older, stores_, at + 240s, at + 86'400s, at));
    ASSERT_TRUE(begin_target(journal, at + 1s));
    // Only the current context's record is listed...
    auto listed = journal.list(binding("target"), context("target"), at + 2s);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1U);
    // ...and the orphan cannot be cancelled from it.
    auto guard_free_ledger = [&] {
        // The lock lives only inside this function, which is called on the spot and returns a copy
        // of the ledger. Were it still held, the cancellation below would fail because of the lock
        // and prove nothing about the orphan.
        auto guard = journal.lock().value();
        return journal.read(at + 2s).value();
    }();
    ASSERT_EQ(guard_free_ledger.records.size(), 2U);
    std::string orphan;
    for (const auto& [handle, record] : guard_free_ledger.records) {
        if (handle != listed->front().handle) {
            orphan = handle;
        }
    }
    EXPECT_FALSE(journal.cancel(orphan, binding("target"), context("target"), at + 3s));
    // Once past its pairing end, the current context's retirement takes it too.
    EXPECT_EQ(journal.retire_expired_for(binding("target"), context("target"), at + 240s),
              std::size_t{1});
    EXPECT_EQ(journal.retire_expired_for(binding("target"), context("target"), at + 241s),
              std::size_t{1});
}

// A call with an earlier time is refused without stamping the ledger. If it did stamp, the later
// time would be lost and the clock could be walked back step by step.
TEST_F(PeerConsentJournal, ClockSetBackStopsEveryOperationUntilItCatchesUp) {
    const auto journal = made("peers");
    const rfc3339::Instant at = consent_time + 10s;
    ASSERT_TRUE(journal.list(binding("target"), context("target"), at));
    const std::string before = whole_file(folder("peers") / peer_consent_ledger_name);
    EXPECT_FALSE(journal.list(binding("target"), context("target"), at - 1ms));
    EXPECT_FALSE(ReplicaPeerConsentJournal::open(folder("peers"), at - 1ms));
    EXPECT_EQ(whole_file(folder("peers") / peer_consent_ledger_name), before);
    // A time equal to the last stamp is accepted, so calls that fall into the same millisecond do
    // not block each other.
    EXPECT_TRUE(journal.list(binding("target"), context("target"), at));
}

// A second transaction does not wait for the lock but is refused. The same begin call at the same
// time succeeds afterwards, so the refusals above came from the lock alone and left no stamp
// behind.
TEST_F(PeerConsentJournal, OverlappingTransactionsFailAtOnceAndChangeNothing) {
    const auto journal = made("peers");
    const std::string before = whole_file(folder("peers") / peer_consent_ledger_name);
    {
        auto held = journal.lock();
        ASSERT_TRUE(held);
        EXPECT_FALSE(begin_target(journal, consent_time + 1s));
        EXPECT_FALSE(ReplicaPeerConsentJournal::open(folder("peers"), consent_time + 1s));
    }
    EXPECT_EQ(whole_file(folder("peers") / peer_consent_ledger_name), before);
    EXPECT_TRUE(begin_target(journal, consent_time + 1s));
}

// Each step spoils one property and puts it back before the next, so that a refusal can be traced
// to that property. The calls all use the same time, which a journal accepts repeatedly.
TEST_F(PeerConsentJournal, FilesAndFoldersThatAreNotPrivateAreRefused) {
    made("peers");
    const fs::path ledger = folder("peers") / peer_consent_ledger_name;
    const std::string good = whole_file(ledger);
    const rfc3339::Instant at = consent_time + 1s;
    auto opens = [&] { return ReplicaPeerConsentJournal::open(folder("peers"), at).has_value(); };
    ASSERT_TRUE(opens());

    ::chmod(folder("peers").c_str(), 0750);
    EXPECT_FALSE(opens()) << "group-readable folder";
    ::chmod(folder("peers").c_str(), 0700);

    // The link leads to a folder that opens under its own name, so what is refused is the link and
    // not the content behind it.
    fs::create_directory_symlink(folder("peers"), folder("linked"));
    EXPECT_FALSE(ReplicaPeerConsentJournal::open(folder("linked"), at)) << "linked folder";

    // The second name lies outside the journal's folder and the ledger's own path and mode are
    // unchanged, so the refusal has to come from the number of links to the file.
    fs::create_hard_link(ledger, scratch_.path() / "second-link");
    EXPECT_FALSE(opens()) << "second hard link";
    fs::remove(scratch_.path() / "second-link");

    ::chmod(ledger.c_str(), 0644);
    EXPECT_FALSE(opens()) << "ledger readable by others";
    ::chmod(ledger.c_str(), 0600);

    // Read again at this point because the successful open above stamped the ledger with a later
    // time than it had when it was made.
    const std::string current = whole_file(ledger);
    fs::rename(ledger, scratch_.path() / "moved.json");
    fs::create_symlink(scratch_.path() / "moved.json", ledger);
    EXPECT_FALSE(opens()) << "ledger as a symbolic link";
    // Removes the link and not the file it points to. Without this step the rewrite below would
    // follow the link and change the moved file, and the ledger would remain a link.
    fs::remove(ledger);
    replace_file(ledger, current);
    EXPECT_TRUE(opens());
    (void)good;
}

// Separates differences of form that are accepted, such as key order, trailing white space or an
// array in place of an object, from text that is refused, such as unknown or repeated keys and
// values out of range.
TEST_F(PeerConsentJournal, LedgerTextIsReadStrictly) {
    made("peers");
    const fs::path ledger = folder("peers") / peer_consent_ledger_name;
    const rfc3339::Instant at = consent_time + 1s;
    // The ledger names its owner by user id and is refused for another one, so the text has to be
    // built with the id the test runs under.
    const std::string uid = std::to_string(::geteuid());
    const std::string observed = std::to_string(now_ms(consent_time));
    auto ledger_text = [&](std::string owner, std::string stamp, std::string floor) {
        return R"({"contract":"corvanthel.desktop.replica-peer-consent.v1","ownerUid":)" + owner +
               R"(,"observedAt":)" + stamp + R"(,"retiredCreatedFloor":)" + floor +
               R"(,"records":{}})";
    };
    struct Case {
        std::string name;
        std::string text;
        bool opens;
    };
    // The case with the floor past observedAt appends a digit instead of adding: the stamp
    // 1772366400000 becomes a floor of 17723664000001, about ten times as large.
    const std::vector<Case> cases{
        {"as written", ledger_text(uid, observed, "0"), true},
        {"line break and spaces after", ledger_text(uid, observed, "0") + "\n  ", true},
        {"another character after", ledger_text(uid, observed, "0") + "x", false},
        {"keys in another order",
         R"({"records":{},"retiredCreatedFloor":0,"observedAt":)" + observed + R"(,"ownerUid":)" +
             uid + R"(,"contract":"corvanthel.desktop.replica-peer-consent.v1"})",
         true},
        {"array form",
         R"(["corvanthel.desktop.replica-peer-consent.v1",)" + uid + "," + observed + ",0,{}]",
         true},
        {"another owner", ledger_text(std::to_string(::geteuid() + 1), observed, "0"), false},
        {"observedAt of 0", ledger_text(uid, "0", "0"), false},
        {"floor of -1", ledger_text(uid, observed, "-1"), false},
        {"floor past observedAt", ledger_text(uid, observed, observed + "1"), false},
        {"unknown key",
         R"({"contract":"corvanthel.desktop.replica-peer-consent.v1","ownerUid":)" + uid +
             R"(,"observedAt":)" + observed + R"(,"retiredCreatedFloor":0,"records":{},"extra":1})",
         false},
        {"repeated key",
         R"({"contract":"corvanthel.desktop.replica-peer-consent.v1","ownerUid":)" + uid +
             R"(,"ownerUid":)" + uid + R"(,"observedAt":)" + observed +
             R"(,"retiredCreatedFloor":0,"records":{}})",
         false},
    };
    for (const auto& c : cases) {
        // Every case replaces the whole file, so a rewrite made by an earlier accepted case has no
        // influence on the next.
        replace_file(ledger, c.text);
        EXPECT_EQ(ReplicaPeerConsentJournal::open(folder("peers"), at).has_value(), c.opens)
            << c.name;
        if (c.opens) {
            // The next write restores the writer's form.
            EXPECT_EQ(whole_file(ledger), ledger_text(uid, std::to_string(now_ms(at)), "0"))
                << c.name;
        }
    }
}

// An operation that is refused for its handle still records the time at which it ran, unlike one
// refused for a clock set back. The second half checks that cancelling changes the state without
// erasing when and what was confirmed.
TEST_F(PeerConsentJournal, FailedOperationsStillStampAndCancelKeepsTheConfirmation) {
    const auto journal = made("peers");
    const fs::path ledger = folder("peers") / peer_consent_ledger_name;
    const rfc3339::Instant at = consent_time + 5s;
    EXPECT_FALSE(journal.cancel(std::string(64, 'a'), binding("target"), context("target"), at));
    EXPECT_NE(whole_file(ledger).find("\"observedAt\":" + std::to_string(now_ms(at))),
              std::string::npos);
    // The source's context has no record in this journal. The result is an empty list and not a
    // refusal, and the ledger is stamped all the same.
    auto listed = journal.list(binding("source"), context("source"), at + 1s);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_NE(whole_file(ledger).find("\"observedAt\":" + std::to_string(now_ms(at + 1s))),
              std::string::npos);

    // A confirmed record, cancelled twice, keeps its confirmation values.
    const PeerConsentRecord confirmed = confirmed_source_record();
    const std::string handle = peer_record_id(confirmed).value();
    {
        auto guard = journal.lock().value();
        auto read = journal.read(at + 1s).value();
        // The record is put into the ledger directly, so that the test starts from known
        // confirmation values instead of running the whole exchange.
        read.records.emplace(handle, confirmed);
        ASSERT_TRUE(journal.write(read));
    }
    // The second round finds the record already cancelled and must succeed too: cancelling may be
    // repeated without harm.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(journal.cancel(handle, binding("source"), context("source"), at + 2s)) << round;
    }
    // This lock is held to the end of the test, which is possible because no further journal
    // operation follows.
    auto guard = journal.lock().value();
    const auto read = journal.read(at + 2s).value();
    const auto& kept = read.records.at(handle);
    EXPECT_EQ(kept.state, PeerConsentState::Cancelled);
    EXPECT_EQ(kept.confirmed_at, confirmed.confirmed_at);
    EXPECT_EQ(kept.confirmed_fingerprint, confirmed.confirmed_fingerprint);
}

// Every transaction checks every record, twice: one whose text is unchanged
// since it passed is not checked again, but a change of any byte is, and so
// are the rules of the time it is judged at.
TEST_F(PeerConsentJournal, ARecordCheckedBeforeIsJudgedAgainOnceChangedAndAtEveryTime) {
    const auto journal = made("peers");
    const fs::path ledger = folder("peers") / peer_consent_ledger_name;
    const PeerConsentRecord confirmed = confirmed_source_record();
    const std::string handle = peer_record_id(confirmed).value();
    const rfc3339::Instant at = consent_time + 5s;
    {
        auto guard = journal.lock().value();
        auto read = journal.read(at).value();
        read.records.emplace(handle, confirmed);
        ASSERT_TRUE(journal.write(read));
    }
    const auto lists = [&] {
        auto listed = journal.list(binding("source"), context("source"), at);
        return listed && listed->size() == 1;
    };
    // The first call rewrites the file with the current stamp, and the second reads a record whose
    // text is unchanged since then. The text kept below is therefore the writer's own, with the
    // stamp that the later replacements look for.
    ASSERT_TRUE(lists());
    ASSERT_TRUE(lists());
    const std::string checked = whole_file(ledger);
    const std::string observed = "\"observedAt\":" + std::to_string(now_ms(at));
    ASSERT_NE(checked.find(observed), std::string::npos);
    // Returns a copy of the accepted text with the first match replaced, leaving the original for
    // the next case. A missing match is reported, since the unchanged text would be accepted and
    // the case would test nothing.
    const auto with = [&](std::string_view from, std::string_view to) {
        std::string text = checked;
        const auto found = text.find(from);
        EXPECT_NE(found, std::string::npos) << from;
        return found == std::string::npos ? text : text.replace(found, from.size(), to);
    };
    const std::string print = *confirmed.confirmed_fingerprint;
    const std::string nonce = confirmed.local.nonce;
    std::string other_nonce = nonce;
    // Exchanges one base64 letter for another, so the nonce keeps its length and alphabet. The
    // record's key in the ledger was computed from the old nonce and no longer fits.
    other_nonce[0] = other_nonce[0] == 'A' ? 'B' : 'A';
    // The replaced fingerprint consists of zeros with a final 1, or a final 2 if the real one
    // already ends in 1. It keeps the length and is sure to differ, so only its value can be the
    // reason for the refusal.
    const struct {
        const char* name;
        std::string text;
    } changed[] = {
        {"another confirmed fingerprint",
         with(print, std::string(print.size() - 1, '0') + (print.back() == '1' ? "2" : "1"))},
        {"another nonce of the local candidate", with(nonce, other_nonce)},
        // Judged at the ledger's stamp, the confirmation lies after it.
        {"stamped before the confirmation",
         with(observed, "\"observedAt\":" + std::to_string(*confirmed.confirmed_at - 1))},
    };
    for (const auto& c : changed) {
        replace_file(ledger, c.text);
        EXPECT_FALSE(lists()) << c.name;
        // Putting the accepted text back must succeed at once: a refused text may not spoil what
        // is remembered about the good one.
        replace_file(ledger, checked);
        EXPECT_TRUE(lists()) << c.name;
    }
    // The same record in another text is read, and written back in the writer's form.
    const std::string local_first = "{\"local\":";
    const auto record_start = checked.find(local_first);
    ASSERT_NE(record_start, std::string::npos);
    auto whole = json::parse(checked);
    ASSERT_TRUE(whole);
    // Everything up to the record is kept as written, and the record is replaced by the same
    // values in another key order. The two closing braces end the records and the ledger, which
    // works because the records come last and there is just one.
    std::string reordered = checked.substr(0, record_start) +
                            json::write_compact((*whole)["records"][handle]).value() + "}}";
    ASSERT_NE(reordered, checked);
    replace_file(ledger, reordered);
    EXPECT_TRUE(lists());
    // The time of the call equals the stamp already in the file, so apart from the order of keys
    // nothing differs and the rewritten file has to match byte for byte.
    EXPECT_EQ(whole_file(ledger), checked);
}

// Brings two journals to the point where both have exported and the source is reviewing, but the
// target has not yet imported the source's file. The journals are made while the object is
// constructed, which works because the scratch folder belongs to the base class and exists by
// then.
class PairedJournals : public PeerConsentJournal {
  protected:
    void SetUp() override {
        // Each step needs the result of the one before it. A failure makes value() throw, so the
        // test body does not run on half-prepared journals.
        handle_ = begin_target(target_, t0_).value().handle;
        target_file_ =
            target_.export_candidate(handle_, binding("target"), context("target"), t0_).value();
        digest_ = preview_peer_candidate(target_file_, t0_).value().candidate_digest;
        source_review_ = source_
                             .begin_source_from_peer(target_file_, digest_, binding("source"),
                                                     context("source"), t0_ + 1s)
                             .value();
        source_file_ = source_
                           .export_candidate(source_review_.handle, binding("source"),
                                             context("source"), t0_ + 1s)
                           .value();
    }

    rfc3339::Instant t0_ = consent_time + 1s;
    ReplicaPeerConsentJournal target_ = made("target");
    ReplicaPeerConsentJournal source_ = made("source");
    std::string handle_, target_file_, digest_, source_file_;
    PeerConsentReview source_review_;
};

TEST_F(PairedJournals, TheSourceAcceptsATargetCandidateOnceAndOnlyAsPreviewed) {
    std::string wrong = digest_;
    // Changes one character to another valid one, so the digest is refused for its value and not
    // for its form.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    EXPECT_FALSE(source_.begin_source_from_peer(target_file_, wrong, binding("source"),
                                                context("source"), t0_ + 2s));
    // The same target candidate a second time.
    EXPECT_FALSE(source_.begin_source_from_peer(target_file_, digest_, binding("source"),
                                                context("source"), t0_ + 2s));
    // A source candidate is no target's.
    const auto source_digest = preview_peer_candidate(source_file_, t0_ + 2s).value();
    // The digest passed here is the right one for this file, which leaves the candidate's role as
    // the reason for the refusal.
    EXPECT_FALSE(source_.begin_source_from_peer(source_file_, source_digest.candidate_digest,
                                                binding("source"), context("source"), t0_ + 2s));
}

TEST_F(PairedJournals, ImportingTheSameFileAgainIsHarmlessAndAnotherIsRefused) {
    auto first = target_.import_candidate(handle_, source_file_, binding("target"),
                                          context("target"), t0_ + 2s);
    ASSERT_TRUE(first) << first.error().to_string();
    auto again = target_.import_candidate(handle_, source_file_, binding("target"),
                                          context("target"), t0_ + 3s);
    ASSERT_TRUE(again);
    // The repeated import runs a second later and still returns an equal review, so it neither
    // replaces the peer nor shifts the end of the pairing window.
    EXPECT_EQ(*again, *first);

    auto changed = parse_candidate(source_file_).value();
    // The file is parsed, given another 32-byte nonce and encoded again. It is a well-formed
    // candidate that differs in nothing else, so what is tested is the replacement of a peer that
    // has already been imported.
    changed.nonce = encoding::base64_encode(std::vector<std::uint8_t>(32, 0x55));
    const std::string other = json::write_compact(encode_json(changed)).value();
    EXPECT_FALSE(
        target_.import_candidate(handle_, other, binding("target"), context("target"), t0_ + 4s));
    // After its pairing end nothing is imported, exported or reviewed.
    const rfc3339::Instant end = rfc3339::Instant(std::chrono::seconds(first->pairing_expires_at));
    EXPECT_TRUE(target_.review(handle_, binding("target"), context("target"), end - 1s));
    EXPECT_FALSE(target_.review(handle_, binding("target"), context("target"), end));
    EXPECT_FALSE(target_.export_candidate(handle_, binding("target"), context("target"), end));
}

// Comparison is exact: case, length and separators all count, and nothing is normalised. A refused
// attempt leaves the record under review, so the correct value can still confirm it afterwards.
TEST_F(PairedJournals, OnlyTheExactDisplayedFingerprintConfirms) {
    const std::string print = source_review_.fingerprint;
    std::string upper = print;
    for (char& ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    // Replaces the character at index 32 with a space instead of inserting one: 32 + 1 + 31
    // characters keep the total at 64, so the length alone cannot give the case away.
    std::string spaced = print.substr(0, 32) + " " + print.substr(33);
    std::string other = print;
    other.front() = other.front() == 'a' ? 'b' : 'a';
    struct Case {
        std::string name;
        std::string displayed;
        std::string compared;
    };
    const std::vector<Case> cases{
        {"upper case", print, upper},
        {"63 characters", print, print.substr(0, 63)},
        {"with a separator", print, spaced},
        {"another displayed value", other, other},
        {"compared differs from displayed", print, other},
    };
    const rfc3339::Instant at = t0_ + 3s;
    for (const auto& c : cases) {
        EXPECT_FALSE(source_.confirm_comparison(source_review_.handle, c.displayed, c.compared,
                                                binding("source"), context("source"), at))
            << c.name;
        // Read back after each refusal at the same time, to make sure that the failed attempt did
        // not record a comparison.
        EXPECT_FALSE(
            source_.review(source_review_.handle, binding("source"), context("source"), at)
                ->comparison_recorded)
            << c.name;
    }
    ASSERT_TRUE(source_.confirm_comparison(source_review_.handle, print, print, binding("source"),
                                           context("source"), at));
    // Already confirmed.
    EXPECT_FALSE(source_.confirm_comparison(source_review_.handle, print, print, binding("source"),
                                            context("source"), at + 1s));
    // A cancelled record no longer exports.
    ASSERT_TRUE(
        source_.cancel(source_review_.handle, binding("source"), context("source"), at + 2s));
    EXPECT_FALSE(source_.export_candidate(source_review_.handle, binding("source"),
                                          context("source"), at + 3s));
}

// Checks that a consent accepts a source approval and a target approval in that order, and just
// for as long as its record stands in the journal.
TEST_F(PeerConsentJournal, TheConsentVerifiesOnlyItsOwnPairOfApprovals) {
    const auto journal = made("peers");
    const PeerConsentRecord record = confirmed_source_record();
    const std::string handle = peer_record_id(record).value();
    {
        auto guard = journal.lock().value();
        auto ledger = journal.read(consent_time).value();
        ledger.records.emplace(handle, record);
        ASSERT_TRUE(journal.write(ledger));
    }
    auto consent = journal.confirmed(handle, binding("source"), context("source"), consent_time);
    ASSERT_TRUE(consent) << consent.error().to_string();
    // The world holds the proposal its candidates were made for, so equality shows that the
    // consent derives it from the stored pair.
    EXPECT_EQ(consent->proposal(), world_.proposal);

    const auto source_issued = world_.issue("source");
    const auto target_issued = world_.issue("target");
    const std::string source_approval =
        json::write_compact(world_.envelope("source", source_issued, consent_time)).value();
    const std::string target_approval =
        json::write_compact(world_.envelope("target", target_issued, consent_time)).value();
    auto verified = consent->verify_pair(source_approval, target_approval, binding("source"),
                                         context("source"), consent_time + 1s);
    ASSERT_TRUE(verified) << verified.error().to_string();
    EXPECT_EQ(*verified, world_.proposal);
    // The same two approvals were accepted one second earlier and the record is not yet cancelled,
    // so the order of the arguments is what is refused.
    EXPECT_FALSE(consent->verify_pair(target_approval, source_approval, binding("source"),
                                      context("source"), consent_time + 2s))
        << "approvals swapped";
    // Once cancelled, the consent no longer verifies anything.
    ASSERT_TRUE(journal.cancel(handle, binding("source"), context("source"), consent_time + 3s));
    EXPECT_FALSE(consent->verify_pair(source_approval, target_approval, binding("source"),
                                      context("source"), consent_time + 4s));
}

// Initialising must not overwrite an existing journal, as that would drop its records and its
// stamp. The bytes are compared because a refusal alone would not show that the ledger was left as
// it was.
TEST_F(PeerConsentJournal, InitializeRefusesAnExistingFolder) {
    made("peers");
    const std::string before = whole_file(folder("peers") / peer_consent_ledger_name);
    EXPECT_FALSE(ReplicaPeerConsentJournal::initialize(folder("peers"), consent_time + 1s));
    EXPECT_EQ(whole_file(folder("peers") / peer_consent_ledger_name), before);
    // An unset time is not accepted as the first stamp, and the refusal leaves no folder behind
    // that would block a later attempt under the same name.
    EXPECT_FALSE(ReplicaPeerConsentJournal::initialize(folder("fresh"), rfc3339::Instant{}));
    EXPECT_FALSE(fs::exists(folder("fresh")));
}

} // namespace
} // namespace corvanthel
