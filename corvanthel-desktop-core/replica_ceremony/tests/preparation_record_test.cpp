// The submission a confirmed pairing makes of both approvals, read back from
// a real peer-consent journal on either side.
#include "corvanthel/replica_ceremony/preparation_record.hpp"

#include "corvanthel/replica_ceremony/retained_preparations.hpp"
#include "corvanthel/replica_peer_consent/peer_consent_journal.hpp"
#include "support/journal_fixture.hpp"

#include <gtest/gtest.h>

namespace corvanthel {
namespace {

using namespace std::chrono_literals;
using test::JournalFixture;

// The world's pairing, confirmed in a peer-consent journal of the fixture's side.
struct ConfirmedPairing {
    // The confirmed record is written straight into the journal, without going through an exchange
    // between two sides. A constructor cannot use ASSERT, so a failed initialisation is reported
    // by EXPECT and leaves `journal` empty. The fixture is kept by reference and must outlive this
    // object.
    explicit ConfirmedPairing(const JournalFixture& f) : f(f) {
        auto made = ReplicaPeerConsentJournal::initialize(f.dir.path() / "peers", f.now);
        EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
        if (!made) {
            return;
        }
        journal.emplace(std::move(*made));
        const std::string peer_role = f.role == "source" ? "target" : "source";
        // Seen from the fixture's side: `local` is its own candidate and `peer` the other role's.
        // The confirmation is dated one second before now, so it is already past when the tests
        // read at f.now.
        PeerConsentRecord record{.local = f.world.candidate(f.role),
                                 .context_digest = local_context(f.binding(), f.context()).value(),
                                 .peer = f.world.candidate(peer_role),
                                 .state = PeerConsentState::Confirmed,
                                 .confirmed_at = replica::unix_millis(f.now - 1s),
                                 .confirmed_fingerprint = std::nullopt};
        // Made from both candidates, so it can be set only once they are in the record; the handle
        // is then derived from the filled record.
        record.confirmed_fingerprint = fingerprint({record.local, *record.peer}).value();
        handle = peer_record_id(record).value();
        // The guard is held across the read, the insertion and the write, and is released when the
        // constructor ends.
        auto guard = journal->lock().value();
        auto ledger = journal->read(f.now).value();
        ledger.records.emplace(handle, record);
        EXPECT_TRUE(journal->write(ledger));
    }

    [[nodiscard]] JournalConfirmedPeerConsent consent() const {
        auto made = journal->confirmed(handle, f.binding(), f.context(), f.now);
        EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
        return std::move(*made);
    }

    // Both approvals, source first, this side's from its ceremony journal.
    [[nodiscard]] std::pair<std::string, std::string> approvals(const json::Value& own) const {
        const std::string peer_role = f.role == "source" ? "target" : "source";
        // The other side has no ceremony journal here, so its approval is made directly from the
        // world's keys, decided one second before now.
        const std::string peer =
            json::write_compact(f.world.envelope(peer_role, f.world.issue(peer_role), f.now - 1s))
                .value();
        const std::string mine = json::write_compact(own).value();
        // Source first on either side: the fixture's own approval is the first of the pair only
        // when its role is source.
        return f.role == "source" ? std::pair{mine, peer} : std::pair{peer, mine};
    }

    const JournalFixture& f;
    std::optional<ReplicaPeerConsentJournal> journal;
    std::string handle;
};

TEST(PrepareSubmission, EitherSideSubmitsTheSourceCandidateFirstAndReserves) {
    for (const std::string role : {"source", "target"}) {
        SCOPED_TRACE(role);
        JournalFixture f(role);
        ConfirmedPairing pairing(f);
        auto approved = f.approved();
        ASSERT_TRUE(approved);
        const auto [source, target] = pairing.approvals(approved->envelope);
        auto submission =
            prepare_submission(pairing.consent(), source, target, f.binding(), f.context(), f.now);
        ASSERT_TRUE(submission) << submission.error().to_string();
        // The record names the side that submits, while the body keeps source before target
        // whichever side that is.
        EXPECT_EQ(submission->record.role, role);
        EXPECT_EQ(submission->record.body,
                  f.world.prepare_request(json::Value::parse(source), json::Value::parse(target)));
        // Comes after the checks on the submission, because it is moved from here. Success shows
        // that the journal takes what prepare_submission made.
        auto reserved = reserve_preparation(*f.journal, approved->handle, std::move(*submission),
                                            f.binding(), f.context(), f.now);
        EXPECT_TRUE(reserved) << (reserved ? "" : reserved.error().to_string());
    }
}

TEST(PrepareSubmission, RefusedForSwappedApprovalsOrACancelledPairing) {
    JournalFixture f;
    ConfirmedPairing pairing(f);
    auto approved = f.approved();
    ASSERT_TRUE(approved);
    const auto consent = pairing.consent();
    const auto [source, target] = pairing.approvals(approved->envelope);
    // Both texts are genuine approvals; only their order is wrong.
    EXPECT_FALSE(prepare_submission(consent, target, source, f.binding(), f.context(), f.now));
    // Without its first character, the opening brace, the target's text is no longer JSON.
    EXPECT_FALSE(
        prepare_submission(consent, source, target.substr(1), f.binding(), f.context(), f.now));
    // The consent was taken before the cancellation and is used again unchanged. It must be
    // refused now, so holding a consent is not enough: the pairing has to be confirmed still when
    // the submission is made.
    ASSERT_TRUE(pairing.journal->cancel(pairing.handle, f.binding(), f.context(), f.now));
    EXPECT_FALSE(prepare_submission(consent, source, target, f.binding(), f.context(), f.now));
}

} // namespace
} // namespace corvanthel
