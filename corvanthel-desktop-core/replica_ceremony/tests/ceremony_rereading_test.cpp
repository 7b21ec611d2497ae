// The ledger read again and again, as every step of a pairing reads it: what a
// record's signatures prove is checked once for its exact text, a record
// changed in any byte is checked afresh, and the rules that compare a record
// with the time of the read hold at every read.
#include "corvanthel/replica_ceremony/retained_preparations.hpp"

#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "signature_checks.hpp"
#include "support/journal_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <vector>

namespace corvanthel {
namespace {

using namespace std::chrono_literals;

using json::Value;
using test::JournalFixture;

// The ledger's text with the stamp of its last write set to `observed`, its
// records' texts left as they are.
std::string observed_at(const std::string& text, rfc3339::Instant observed) {
    // Only the first match is replaced. The writer puts the ledger's own "observedAt" ahead of
    // "records", so a member of that name further in would keep its digits, and the bytes of each
    // record stay what they were when it was checked.
    return std::regex_replace(text, std::regex(R"("observedAt":\d+)"),
                              "\"observedAt\":" + std::to_string(replica::unix_millis(observed)),
                              std::regex_constants::format_first_only);
}

// A journal of three approved ceremonies, each with a reserved preparation.
class JournalRereading : public ::testing::Test {
  protected:
    // The two vectors grow together, so handles_[i] and keys_[i] belong to the same ceremony, the
    // one of serial i + 1. A failed ASSERT here keeps the test body from running, which is why the
    // tests index both without checking their size.
    void SetUp() override {
        for (int serial = 1; serial <= 3; ++serial) {
            auto approved = f_.approved(serial);
            ASSERT_TRUE(approved);
            auto submission = f_.submission(approved->envelope, serial);
            ASSERT_TRUE(submission);
            // The submission is moved into the reservation and is spent afterwards. The key is
            // taken from the lookup that the reservation returns.
            auto reserved =
                reserve_preparation(*f_.journal, approved->handle, std::move(*submission),
                                    f_.binding(), f_.context(), f_.now);
            ASSERT_TRUE(reserved) << reserved.error().to_string();
            handles_.push_back(approved->handle);
            keys_.push_back(reserved->lookup().key());
        }
    }

    // True only when the listing succeeds and gives one row for each ceremony made in SetUp. It
    // compares with handles_, so it turns false once a test approves a further ceremony without
    // adding its handle.
    [[nodiscard]] bool listed() const {
        auto rows = f_.journal->list(f_.binding(), f_.context(), f_.now);
        return rows && rows->size() == handles_.size();
    }

    // Shared by the helpers and the tests: all of them read at f_.now, so repeated listings put
    // the same stamp into the ledger.
    JournalFixture f_;
    std::vector<CeremonyHandle> handles_;
    std::vector<std::string> keys_;
};

TEST_F(JournalRereading, AReadVerifiesNoSignatureOfARecordItCheckedBefore) {
    const struct {
        const char* name;
        // Each way of reading is wrapped to answer yes or no, so that reads with different result
        // types go through the same count below.
        std::function<bool()> read;
    } reads[] = {
        {"read",
         [&] {
             // A bare read is made with the lock held, and the guard lives to the end of the
             // lambda. The other entries take no guard, because list() takes the lock itself and
             // fails if it is already held.
             auto guard = f_.journal->lock();
             return guard && f_.journal->read(f_.now).has_value();
         }},
        {"list", [&] { return listed(); }},
        {"preparation list",
         [&] {
             auto rows = preparation_list(*f_.journal, f_.binding(), f_.context(), f_.now);
             return rows && rows->size() == keys_.size();
         }},
        {"one ceremony's preparations",
         [&] {
             // Three preparations are retained and one belongs to handles_[1], so a size of 1
             // shows that the rows are picked by ceremony.
             auto rows = preparation_list_for_ceremony(*f_.journal, handles_[1], f_.binding(),
                                                       f_.context(), f_.now);
             return rows && rows->size() == 1;
         }},
        {"preparation lookup",
         [&] {
             return preparation_lookup(*f_.journal, keys_[2], f_.binding(), f_.context(), f_.now)
                 .has_value();
         }},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(r.read());
        // The counter runs on through the whole process, so only differences mean anything. It is
        // sampled after one read has succeeded, which leaves that read free to check what was not
        // yet checked; the next two must add nothing.
        const auto before = testing::ed25519_verifications();
        ASSERT_TRUE(r.read());
        ASSERT_TRUE(r.read());
        EXPECT_EQ(testing::ed25519_verifications() - before, 0u);
    }
    // A ceremony approved since is checked, at its first listing.
    ASSERT_TRUE(f_.approved(4));
    // Sampled after the approval, so that signatures verified while approving are not mistaken for
    // work done by the listing.
    const auto before = testing::ed25519_verifications();
    auto rows = f_.journal->list(f_.binding(), f_.context(), f_.now);
    ASSERT_TRUE(rows);
    // listed() cannot be used here, since handles_ still holds three entries while the journal now
    // has four ceremonies.
    EXPECT_EQ(rows->size(), 4u);
    // Asks for more than zero and not for an exact number, so the test does not depend on how many
    // signatures one record carries.
    EXPECT_GT(testing::ed25519_verifications() - before, 0u);
}

TEST_F(JournalRereading, ARecordChangedSinceItWasCheckedIsCheckedAfresh) {
    auto lookup = preparation_lookup(*f_.journal, keys_[0], f_.binding(), f_.context(), f_.now);
    ASSERT_TRUE(lookup);
    auto record = lookup->record(f_.binding(), f_.context(), f_.now);
    ASSERT_TRUE(record);
    // The first preparation is given a receipt now, because the last of the changes below needs a
    // recorded one to alter.
    ASSERT_TRUE(lookup->observe(test::prepared_result_text(*record, replica::unix_seconds(f_.now)),
                                f_.binding(), f_.context(), f_.now));
    ASSERT_TRUE(listed());
    // The starting point of every case: a ledger that has just been listed with success, receipt
    // included. Keeping it as text lets the end of the test compare byte for byte.
    const std::string checked = f_.ledger_text();
    const auto first_record = [](CeremonyLedger& ledger) -> CeremonyRecord& {
        // Whichever record the container puts first; it need not be the one of serial 1, and the
        // changes do not rely on which it is.
        return ledger.records.begin()->second;
    };
    const struct {
        const char* name;
        std::function<void(CeremonyLedger&)> change;
    } changes[] = {
        {"a request altered, its digests made again",
         [&](CeremonyLedger& ledger) {
             CeremonyRecord& r = first_record(ledger);
             // The digest and the approval's copy of the request are brought into line with the
             // altered request. Otherwise a plain comparison inside the record could refuse it,
             // and the case would say nothing about the signatures, which were made before the
             // change.
             r.request["intent"]["humanSummary"]["risk"] = "low";
             r.handle.review_digest = replica::digest(r.request);
             r.approval->at("request") = r.request;
         }},
        {"an approval signed by another key",
         [&](CeremonyLedger& ledger) {
             CeremonyRecord& r = first_record(ledger);
             // Only the signature is taken from the envelope of the swapped world. The rest of the
             // approval stays as it was, so its shape gives no ground for refusal.
             const auto other =
                 f_.world.swapped().envelope(f_.role, f_.world.issue(f_.role, 1), f_.now - 1s);
             r.approval->at("result")["signature"] = other.at("result").at("signature");
         }},
        {"a recorded receipt prepared after now",
         [&](CeremonyLedger& ledger) {
             // The time is in whole seconds, so 3600 puts the receipt one hour after the time of
             // the read.
             ledger.preparations.at(keys_[0]).observation["receipt"]["preparedAt"] =
                 replica::unix_seconds(f_.now) + 3600;
         }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        // Parsed again for each case, so no change carries over into the next.
        auto ledger = read_ceremony_ledger(checked);
        ASSERT_TRUE(ledger);
        c.change(*ledger);
        // The text is put in place directly and not through the journal's write, so it is the
        // reading that has to refuse it.
        f_.put_ledger(write_ceremony_ledger(*ledger));
        EXPECT_FALSE(listed());
        // Putting the old text back must make the listing work again. This shows that the change
        // alone caused the refusal, and that a refused ledger does not spoil later reads of a good
        // one.
        f_.put_ledger(checked);
        EXPECT_TRUE(listed());
    }

    // The same values in another text: the record given as its array of
    // values is read, checked afresh, and written back in the writer's form.
    auto whole = json::parse(checked);
    ASSERT_TRUE(whole);
    Value& member = (*whole)["records"][handles_[0].id];
    // An array has no member names, so the position of each of the seven values stands for its
    // name and their order matters. The array is built in full before it replaces the object it is
    // taken from.
    member =
        Value::array({member["handle"], member["account"], member["request"], member["createdAt"],
                      member["expiresAt"], member["state"], member["approval"]});
    f_.put_ledger(json::write_compact(*whole).value());
    const auto before = testing::ed25519_verifications();
    EXPECT_TRUE(listed());
    // The values are equal to those already checked, yet signatures are verified again: what was
    // proven belongs to the text and not to the values.
    EXPECT_GT(testing::ed25519_verifications() - before, 0u);
    // Listing writes the ledger back. Since every read here is at f_.now, the stamp is the same
    // too and the whole text can be compared.
    EXPECT_EQ(f_.ledger_text(), checked);
}

// Each case checks its records at `later`, then reads the ledger, stamped back
// to before `earlier`, at `earlier`.
TEST(JournalRereadingNow, TheRulesOfTheTimeOfReadingHoldForCheckedRecords) {
    const struct {
        const char* name;
        std::function<void(JournalFixture&)> make;
        // Both times are offsets from the fixture's now. The event a case makes lies after
        // `earlier` and not after `later`, so the same record is acceptable at one and refused at
        // the other.
        std::chrono::milliseconds later;
        std::chrono::milliseconds earlier;
        // Chooses between list() and a bare read under the lock.
        bool list;
    } cases[] = {
        {"a ceremony created after now",
         [](JournalFixture& f) {
             // Rounding down takes off less than a second, so the ceremony is created more than 19
             // and at most 20 seconds after now: still ahead at 5 s, past at 25 s.
             const auto ahead =
                 f.world.issue(f.role, 1, std::chrono::floor<std::chrono::seconds>(f.now) + 20s);
             ASSERT_TRUE(f.journal->begin(f.review(ahead), f.now));
         },
         25s, 5s, true},
        {"an approval decided after now",
         [](JournalFixture& f) {
             const auto issued = f.world.issue(f.role, 1);
             auto handle = f.journal->begin(f.review(issued), f.now);
             ASSERT_TRUE(handle);
             ASSERT_TRUE(
                 f.journal->claim(*handle, f.binding(), f.context(), issued.pending(), f.now));
             // Decided and finished at now + 10 s, between the two reads at 5 s and 20 s.
             ASSERT_TRUE(f.journal->finish(*handle, f.world.envelope(f.role, issued, f.now + 10s),
                                           f.binding(), f.context(), f.now + 10s));
         },
         20s, 5s, true},
        {"a preparation reserved after now",
         [](JournalFixture& f) {
             auto approved = f.approved();
             ASSERT_TRUE(approved);
             auto submission = f.submission(approved->envelope);
             ASSERT_TRUE(submission);
             ASSERT_TRUE(reserve_preparation(*f.journal, approved->handle, std::move(*submission),
                                             f.binding(), f.context(), f.now));
         },
         1s, -1s, false},
        {"a receipt prepared after now",
         [](JournalFixture& f) {
             auto approved = f.approved();
             ASSERT_TRUE(approved);
             auto submission = f.submission(approved->envelope);
             ASSERT_TRUE(submission);
             auto reserved =
                 reserve_preparation(*f.journal, approved->handle, std::move(*submission),
                                     f.binding(), f.context(), f.now);
             ASSERT_TRUE(reserved);
             auto record = reserved->lookup().record(f.binding(), f.context(), f.now);
             ASSERT_TRUE(record);
             // The receipt is dated 10 seconds after now and observed at that time, so observing
             // it succeeds, while a read at 5 s finds it ahead.
             ASSERT_TRUE(reserved->lookup().observe(
                 test::prepared_result_text(*record, replica::unix_seconds(f.now) + 10),
                 f.binding(), f.context(), f.now + 10s));
         },
         20s, 5s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JournalFixture f;
        c.make(f);
        // An ASSERT inside the lambda returns from the lambda only, so the failure has to be
        // looked for here to stop the test.
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const auto read = [&](rfc3339::Instant at) -> bool {
            if (c.list) {
                return f.journal->list(f.binding(), f.context(), at).has_value();
            }
            auto guard = f.journal->lock();
            return guard && f.journal->read(at).has_value();
        };
        // The first read may do the checking; the second meets records that have already been
        // checked, which is the state the last read is about.
        ASSERT_TRUE(read(f.now + c.later));
        ASSERT_TRUE(read(f.now + c.later));
        // The stamp goes to one millisecond before the last read, for instance now + 4.999 s for a
        // read at now + 5 s. With a later stamp the read would be refused as a clock set back, and
        // the rule under test would never be reached.
        f.put_ledger(observed_at(f.ledger_text(), f.now + c.earlier - 1ms));
        EXPECT_FALSE(read(f.now + c.earlier));
    }
}

} // namespace
} // namespace corvanthel
