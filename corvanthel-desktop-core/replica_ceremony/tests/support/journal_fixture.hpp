// A ceremony journal in a temporary folder for one side of a replica world,
// with helpers that carry a ceremony to "approved" and both approvals into a
// preparation submission.
#pragma once

#include "corvanthel/replica_ceremony/ceremony_journal.hpp"
#include "corvanthel/replica_ceremony/preparation_record.hpp"
#include "corvanthel/replica_enrollment/replica_review.hpp"
#include "replica_world.hpp"
#include "scratch_environment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace corvanthel::test {

using namespace std::chrono_literals;

// Sets up one side of a replica enrollment for the tests: a world made at a single instant, a
// journal in a temporary folder and the calls that fill it. approved() takes a ceremony through
// begin, claim and finish, and submission() joins the resulting envelope with the peer's. The
// journal calls share one `now`, cut to whole milliseconds so that it loses nothing when stored as
// Unix milliseconds.
inline rfc3339::Instant whole_millis_now() {
    return std::chrono::floor<std::chrono::milliseconds>(current_instant());
}

// The hub's answer to a preparation: its receipt of `record`, prepared at
// `prepared_at` (Unix seconds), in `lifecycle`.
inline json::Value prepared_result(const PreparationRecord& record, std::int64_t prepared_at,
                                   std::string_view lifecycle = "prepared") {
    // Three members outside and nine in the receipt, which the tests for a fourth and a tenth
    // member rely on. The receipt's decision stays `prepared` whatever the lifecycle, so a
    // `revoked` result still bears the same receipt as the `prepared` one before it.
    return json::Value{{"contract", preparation_result_contract},
                       {"receipt",
                        {{"contract", prepared_receipt_contract},
                         {"enrollmentId", record.enrollment_id},
                         {"operationDigest", record.operation_digest},
                         {"intentId", record.intent_id},
                         {"intentHash", record.intent_hash},
                         {"role", record.role},
                         {"decision", "prepared"},
                         {"preparedAt", prepared_at},
                         {"expiresAt", record.expires_at}}},
                       {"lifecycle", std::string(lifecycle)}};
}

inline std::string prepared_result_text(const PreparationRecord& record, std::int64_t prepared_at,
                                        std::string_view lifecycle = "prepared") {
    return prepared_result(record, prepared_at, lifecycle).dump();
}

struct JournalFixture {
    explicit JournalFixture(std::string side_role = "source")
        : role(std::move(side_role)), world(whole_millis_now()), now(world.now) {
        auto made = ReplicaCeremonyJournal::initialize(folder(), now);
        // ASSERT cannot be used in a constructor, so a failure is recorded here and `journal`
        // stays empty.
        EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
        if (made) {
            journal.emplace(std::move(*made));
        }
    }

    [[nodiscard]] std::filesystem::path folder() const { return dir.path() / "ceremony"; }
    [[nodiscard]] std::filesystem::path ledger_path() const { return folder() / "ceremonies.json"; }
    [[nodiscard]] const testing::ReplicaInstallation& side() const { return world.side(role); }
    [[nodiscard]] const ReplicaEnrollmentBinding& binding() const { return side().binding; }
    [[nodiscard]] const ActorAppContext& context() const { return side().context; }

    [[nodiscard]] ReplicaEnrollmentReview
    review(const testing::IssuedReplicaRequest& issued) const {
        auto made = prepare_replica_enrollment(issued.text(), binding(), now);
        EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
        return *made;
    }

    // A ceremony begun, claimed and finished with the side's approval.
    struct Approved {
        CeremonyHandle handle;
        json::Value envelope;
    };
    // Gives nothing at the first refused step without recording a test failure, so callers assert
    // on the result. Another `serial` issues another request, for a second ceremony in the same
    // journal.
    [[nodiscard]] std::optional<Approved> approved(int serial = 1) const {
        const auto issued = world.issue(role, serial);
        auto handle = journal->begin(review(issued), now);
        if (!handle) {
            return std::nullopt;
        }
        if (!journal->claim(*handle, binding(), context(), issued.pending(), now)) {
            return std::nullopt;
        }
        auto envelope = journal->finish(*handle, world.envelope(role, issued, now - 1s), binding(),
                                        context(), now);
        if (!envelope) {
            return std::nullopt;
        }
        // The envelope kept is the one finish() returned, so submission() works with what the
        // journal gave back.
        return Approved{*handle, *envelope};
    }

    // Both sides' approvals, this side's from its journal.
    [[nodiscard]] std::optional<ReplicaPreparationSubmission>
    submission(const json::Value& own_envelope, int peer_serial = 1) const {
        const std::string peer_role = role == "source" ? "target" : "source";
        // The peer's approval passes through no journal; it is made straight from the world.
        const json::Value peer =
            world.envelope(peer_role, world.issue(peer_role, peer_serial), now - 1s);
        // The approvals go in by role, not by whose they are: for a `target` fixture, `source` is
        // the peer's and `target` its own.
        const json::Value& source = role == "source" ? own_envelope : peer;
        const json::Value& target = role == "source" ? peer : own_envelope;
        auto made =
            ReplicaPreparationSubmission::create(consent, candidate_value(world.source_candidate),
                                                 candidate_value(world.target_candidate), source,
                                                 target, role, binding(), context(), now);
        EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
        if (!made) {
            return std::nullopt;
        }
        return std::move(*made);
    }

    // Reads the file anew on each call, so it shows what is on disk; a file that cannot be opened
    // gives empty text.
    [[nodiscard]] std::string ledger_text() const {
        std::ifstream in(ledger_path());
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Replaces the ledger file's content, keeping its mode.
    void put_ledger(const std::string& text) const {
        // The temporary stream is flushed and closed at the end of this statement, so the next
        // journal call finds the whole text.
        std::ofstream(ledger_path(), std::ios::trunc) << text;
    }

    // Members are built in this order: `now` and `consent` read `world`, so they must follow it.
    // Destruction runs backwards, so the journal goes before its folder.
    std::string role;
    testing::TempDir dir;
    testing::ReplicaWorld world;
    rfc3339::Instant now;
    std::optional<ReplicaCeremonyJournal> journal;
    std::shared_ptr<testing::TestConfirmedPeerConsent> consent =
        std::make_shared<testing::TestConfirmedPeerConsent>(world.proposal);
};

} // namespace corvanthel::test
