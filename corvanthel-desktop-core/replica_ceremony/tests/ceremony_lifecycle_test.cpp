// Ceremonies through their states, the listing's rules and the approval's
// two fresh-context checks around the host signer.
#include "corvanthel/replica_ceremony/ceremony_journal.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/replica_enrollment/replica_proposal.hpp"
#include "support/journal_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvanthel {
namespace {

using namespace std::chrono_literals;

using test::JournalFixture;
using test::whole_millis_now;
using Kind = DesktopCoreError::Kind;

// Reads the ledger directly, so the stored state is seen without the listing's own rules. The
// hour's lead puts the read after the stamps these tests leave, such as the one at ten minutes.
CeremonyState stored_state(const JournalFixture& f, const CeremonyHandle& handle) {
    auto guard = f.journal->lock();
    auto ledger = f.journal->read(f.now + 1h);
    return ledger->records.at(handle.id).state;
}

TEST(CeremonyLifecycle, BeginOncePerIntentAndAtMost32) {
    JournalFixture f;
    const auto issued = f.world.issue("source");
    auto handle = f.journal->begin(f.review(issued), f.now);
    ASSERT_TRUE(handle) << handle.error().to_string();
    // The id is a digest over actor, principal, app instance and intent id. The same intent for
    // the same installation therefore gives the same id, which is why the second `begin` below has
    // to fail.
    EXPECT_EQ(handle->id,
              replica::digest(json::Value::array(
                  {"actor-a", "principal-a", "desktop-instance-a", issued.intent.intent_id})));
    EXPECT_FALSE(f.journal->begin(f.review(issued), f.now));
    // Serials 2 to 32 add 31 ceremonies to the first, which fills the ledger to 32.
    for (int serial = 2; serial <= 32; ++serial) {
        ASSERT_TRUE(f.journal->begin(f.review(f.world.issue("source", serial)), f.now)) << serial;
    }
    // The intent is new, so the refusal comes from the limit and not from a repeated id.
    auto full = f.journal->begin(f.review(f.world.issue("source", 33)), f.now);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind(), Kind::InvalidSigningIntent);
    auto listed = f.journal->list(f.binding(), f.context(), f.now);
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(listed->size(), 32u);
    EXPECT_TRUE(find_summary(*listed, *handle));
    // The id is right but the review digest is not; a summary is found only when both match.
    EXPECT_FALSE(find_summary(*listed, CeremonyHandle{handle->id, std::string(64, '0')}));
}

TEST(CeremonyLifecycle, ExpiredClaimIsStoredAndFinal) {
    JournalFixture f;
    const auto issued = f.world.issue("source");
    auto handle = f.journal->begin(f.review(issued), f.now);
    ASSERT_TRUE(handle);
    // Ten minutes is past the expiry of the issued intent, as the `expired` flag below confirms.
    const rfc3339::Instant later = f.now + 10min;
    auto listed = f.journal->list(f.binding(), f.context(), later);
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(listed->size(), 1u);
    // The listing works out expiry from the clock, while the state it reports is still `Pending`.
    EXPECT_TRUE(listed->front().expired);
    EXPECT_EQ(listed->front().state, CeremonyState::Pending);
    // The claim is refused and yet changes the ledger: it stores `Expired`. After that a cancel is
    // refused as well, so the state is final.
    EXPECT_FALSE(f.journal->claim(*handle, f.binding(), f.context(), issued.pending(), later));
    EXPECT_EQ(stored_state(f, *handle), CeremonyState::Expired);
    EXPECT_FALSE(f.journal->cancel(*handle, f.binding(), f.context(), later));
}

TEST(CeremonyLifecycle, SigningOnlyCancels) {
    JournalFixture f;
    const auto issued = f.world.issue("source");
    auto handle = f.journal->begin(f.review(issued), f.now);
    ASSERT_TRUE(handle);
    // Resuming a pending ceremony succeeds and leaves it claimable; the claim on the next line is
    // what moves it to `Signing`.
    ASSERT_TRUE(f.journal->resume(*handle, f.binding(), f.context(), f.now));
    ASSERT_TRUE(f.journal->claim(*handle, f.binding(), f.context(), issued.pending(), f.now));
    // Once claimed, the ceremony can be neither resumed nor claimed again, and without an approval
    // there is nothing completed to return.
    EXPECT_FALSE(f.journal->resume(*handle, f.binding(), f.context(), f.now));
    EXPECT_FALSE(f.journal->claim(*handle, f.binding(), f.context(), issued.pending(), f.now));
    EXPECT_FALSE(f.journal->completed(*handle, f.binding(), f.context(), f.now));
    // An envelope for a request that differs in any member is not finished.
    auto other = f.world.issue("source", 2);
    EXPECT_FALSE(f.journal->finish(*handle, f.world.envelope("source", other, f.now - 1s),
                                   f.binding(), f.context(), f.now));
    // The rejected envelope has not moved the state, so the cancel below starts from `Signing`.
    EXPECT_EQ(stored_state(f, *handle), CeremonyState::Signing);
    EXPECT_TRUE(f.journal->cancel(*handle, f.binding(), f.context(), f.now));
    EXPECT_EQ(stored_state(f, *handle), CeremonyState::Cancelled);
}

// Each test starts with one pending ceremony and a provider that counts its calls. A nonzero
// `revision_step_` makes the account space change between the first call and the second.
class CeremonyApproval : public ::testing::Test {
  protected:
    void SetUp() override { handle_ = *f_.journal->begin(f_.review(issued_), f_.now); }
    FreshSigningContextProvider provider() {
        return [this]() -> std::expected<FreshSigningContext, std::string> {
            ++calls_;
            ActorAppContext context = f_.context();
            // The first call always gives the context the ceremony was begun in; later ones add
            // the step, which at its default of 0 changes nothing.
            if (calls_ > 1) {
                context.account_space_revision += revision_step_;
            }
            // The signing context is built from the same, perhaps changed, `context`, so the parts
            // of one answer agree with each other and only the two answers differ.
            return FreshSigningContext{
                f_.binding(), context, issued_.pending(),
                testing::world_signing_context(f_.side(), f_.binding(), context)};
        };
    }

    // Must stay declared before `issued_`, whose initializer uses its world.
    JournalFixture f_;
    testing::IssuedReplicaRequest issued_ = f_.world.issue("source");
    CeremonyHandle handle_;
    int calls_ = 0;
    std::uint64_t revision_step_ = 0;
};

// The good path: one prompt, and a provider call on either side of the signer, hence two. The
// envelope returned must be the very one that `completed` later reads back.
TEST_F(CeremonyApproval, ApprovedEnvelopeIsStoredAndCompleted) {
    testing::SoftwareReplicaSigner signer(f_.world, "source");
    auto envelope = f_.journal->approve(handle_, signer, provider());
    ASSERT_TRUE(envelope) << envelope.error().to_string();
    EXPECT_EQ(signer.prompts, 1);
    EXPECT_EQ(calls_, 2);
    // `approve` takes no time argument, so the later calls start from the real clock rather than
    // the fixture's `now`, which lies before the approval.
    const rfc3339::Instant later = current_instant() + 1s;
    auto completed = f_.journal->completed(handle_, f_.binding(), f_.context(), later);
    ASSERT_TRUE(completed) << completed.error().to_string();
    EXPECT_EQ(*completed, *envelope);
    auto listed = f_.journal->list(f_.binding(), f_.context(), later);
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(listed->front().state, CeremonyState::Approved);
    EXPECT_EQ(listed->front().intent_id, issued_.intent.intent_id);
}

// The claim comes before the prompt, so a refusal by the user leaves the ceremony in `Signing`,
// not back in `Pending`. The second `approve` is turned away before it reaches the signer,
// although that would now agree: `prompts` stays at 1.
TEST_F(CeremonyApproval, DeclinedPresenceLeavesSigning) {
    testing::SoftwareReplicaSigner signer(f_.world, "source");
    signer.declines = true;
    auto declined = f_.journal->approve(handle_, signer, provider());
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error().kind(), Kind::HostPresenceUnavailable);
    EXPECT_EQ(stored_state(f_, handle_), CeremonyState::Signing);
    signer.declines = false;
    auto again = f_.journal->approve(handle_, signer, provider());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Kind::InvalidSigningIntent);
    EXPECT_EQ(signer.prompts, 1);
}

// The revision moves only at the second provider call, after the signer has been prompted. The
// signature already made is then not stored, and the ceremony stays in `Signing`.
TEST_F(CeremonyApproval, ContextChangedBetweenTheProviderCalls) {
    testing::SoftwareReplicaSigner signer(f_.world, "source");
    revision_step_ = 1;
    auto changed = f_.journal->approve(handle_, signer, provider());
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind(), Kind::InvalidSigningIntent);
    EXPECT_EQ(signer.prompts, 1);
    EXPECT_EQ(stored_state(f_, handle_), CeremonyState::Signing);
}

// The provider fails at its first call, before the claim, so the signer is not prompted and the
// ceremony remains `Pending`. The error kind is the general one, whatever the provider's text
// says.
TEST_F(CeremonyApproval, ProviderFailureTextIsDropped) {
    testing::SoftwareReplicaSigner signer(f_.world, "source");
    auto failed = f_.journal->approve(
        handle_, signer, []() -> std::expected<FreshSigningContext, std::string> {
            return std::unexpected("Native replica approval is unavailable");
        });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::InvalidSigningIntent);
    EXPECT_EQ(signer.prompts, 0);
    EXPECT_EQ(stored_state(f_, handle_), CeremonyState::Pending);
}

TEST(CeremonyListing, OtherBindingsAreLeftOutAndTamperedOnesFail) {
    JournalFixture f;
    auto approved = f.approved();
    ASSERT_TRUE(approved);
    // A new host key: the old ceremony names another controller key and key
    // reference, so it is not this binding's and is left out.
    testing::ReplicaWorld renewed(f.now);
    ReplicaEnrollmentBinding rekeyed = f.binding();
    rekeyed.controller_key = renewed.target.binding.controller_key;
    rekeyed.key_ref = renewed.target.binding.key_ref;
    // Being left out is not an error: the listing succeeds and is empty. Asking for the same
    // ceremony by its handle is refused.
    auto listed = f.journal->list(rekeyed, f.context(), f.now);
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_TRUE(listed->empty());
    EXPECT_FALSE(f.journal->completed(approved->handle, rekeyed, f.context(), f.now));

    // A ceremony of this very binding whose stored request was altered (and
    // its digests recomputed to pass the ledger's own checks) fails the listing.
    std::string text = f.ledger_text();
    auto ledger = read_ceremony_ledger(text);
    ASSERT_TRUE(ledger);
    CeremonyRecord record = ledger->records.begin()->second;
    // Only the risk in the summary changes. The intent id stays the same, and so does the record's
    // id, which is derived from it.
    record.request["intent"]["humanSummary"]["risk"] = "low";
    // The digest and the approval's copy of the request follow the change, so that the ledger can
    // be written and read again and the failure has to come from authenticating the ceremony.
    record.handle.review_digest = replica::digest(record.request);
    record.approval->at("request") = record.request;
    ledger->records.begin()->second = record;
    f.put_ledger(write_ceremony_ledger(*ledger));
    // The binding still matches, so the altered ceremony counts as this one's own and cannot be
    // passed over like a foreign one.
    EXPECT_FALSE(f.journal->list(f.binding(), f.context(), f.now));
}

// Any member of the binding the hub moves leaves the ceremonies made under the
// old one out of the listing, and later approvals go on; lookups by handle
// still refuse them. Each journal also holds a ceremony of the installation's
// other role, which no listing of this role may trip over.
TEST(CeremonyListing, CeremoniesOfARotatedBindingAreLeftOut) {
    auto other_recipient = crypto::rsa_generate(2048);
    ASSERT_TRUE(other_recipient);
    const std::string other_spki = encoding::base64_encode(other_recipient->public_key_spki);
    const testing::ReplicaWorld other(whole_millis_now());
    // A key of the other installation, so it differs from the side's own.
    auto foreign = [&](const std::string& role) -> const ReplicaEnrollmentBinding& {
        // The role is crossed on purpose: for "source" this returns the target side of the other
        // world.
        return other.side(role == "source" ? "target" : "source").binding;
    };
    // Each row changes one part of the binding and leaves the rest, so a failure points to that
    // part. The actor key rows keep the actor's id, so comparing ids alone would not notice them.
    const struct {
        const char* name;
        const char* role;
        std::function<void(ReplicaEnrollmentBinding&)> rotate;
    } rotations[] = {
        {"replica signing key", "source",
         [&](ReplicaEnrollmentBinding& b) {
             b.replica_signing_key = foreign("source").replica_signing_key;
         }},
        {"actor key under the same id", "source",
         [&](ReplicaEnrollmentBinding& b) {
             b.actor_public_key = foreign("source").actor_public_key;
         }},
        {"actor key under the same id", "target",
         [&](ReplicaEnrollmentBinding& b) {
             b.actor_public_key = foreign("target").actor_public_key;
         }},
        {"origin moved", "source",
         [](ReplicaEnrollmentBinding& b) { b.origin = "https://moved.replica.example"; }},
        {"origin moved", "target",
         [](ReplicaEnrollmentBinding& b) { b.origin = "https://moved.replica.example"; }},
        {"target recipient key", "target",
         [&](ReplicaEnrollmentBinding& b) { b.replica_recipient_key_spki = other_spki; }},
        {"controller key", "source",
         [&](ReplicaEnrollmentBinding& b) { b.controller_key = foreign("source").controller_key; }},
    };
    for (const auto& rotation : rotations) {
        SCOPED_TRACE(std::string(rotation.name) + " of the " + rotation.role);
        // A new journal for each row, set up in the row's role, so no ceremony carries over from
        // an earlier rotation.
        JournalFixture f(rotation.role);
        auto approved = f.approved();
        ASSERT_TRUE(approved);
        const auto pending = f.world.issue(rotation.role, 2);
        auto handle = f.journal->begin(f.review(pending), f.now);
        ASSERT_TRUE(handle);
        // The same installation paired earlier in the other role.
        const std::string other_role = f.role == "source" ? "target" : "source";
        // The swapped world gives the same installation a binding in the opposite role, so the
        // journal ends up with three ceremonies: one approved, one pending and one of the other
        // role.
        const testing::ReplicaWorld swapped = f.world.swapped();
        const ReplicaEnrollmentBinding& other_binding = swapped.side(other_role).binding;
        auto other_review =
            prepare_replica_enrollment(swapped.issue(other_role).text(), other_binding, f.now);
        ASSERT_TRUE(other_review) << other_review.error().to_string();
        ASSERT_TRUE(f.journal->begin(*other_review, f.now));

        ReplicaEnrollmentBinding rotated = f.binding();
        rotation.rotate(rotated);
        // Confirms that the rotation changed the binding. Without a real change, the empty
        // listings below would say nothing about rotation.
        ASSERT_NE(replica_enrollment_binding_digest(rotated, rotation.role),
                  replica_enrollment_binding_digest(f.binding(), rotation.role));

        // Listed twice, so that whatever the first listing leaves in the journal is shown not to
        // disturb the next.
        for (int call = 0; call < 2; ++call) {
            auto listed = f.journal->list(rotated, f.context(), f.now + 1s);
            ASSERT_TRUE(listed) << listed.error().to_string();
            EXPECT_TRUE(listed->empty());
        }
        EXPECT_FALSE(f.journal->completed(approved->handle, rotated, f.context(), f.now + 1s));
        EXPECT_FALSE(f.journal->resume(*handle, rotated, f.context(), f.now + 1s));
        // The bindings they were made under still list their own.
        auto own = f.journal->list(f.binding(), f.context(), f.now + 1s);
        ASSERT_TRUE(own) << own.error().to_string();
        // The approved and the pending ceremony; the third, of the other role, is left out here
        // and is the single one in the last listing.
        EXPECT_EQ(own->size(), 2u);
        auto other_listed = f.journal->list(other_binding, f.context(), f.now + 1s);
        ASSERT_TRUE(other_listed) << other_listed.error().to_string();
        EXPECT_EQ(other_listed->size(), 1u);
    }
}

TEST(CeremonyListing, FutureCeremonyFailsTheListing) {
    JournalFixture f;
    // An intent made 20 s ahead can begin now (the hub's clock may lead by 30 s).
    const auto ahead =
        f.world.issue("source", 1, std::chrono::floor<std::chrono::seconds>(f.now) + 20s);
    ASSERT_TRUE(f.journal->begin(f.review(ahead), f.now));
    // At 5 seconds the intent still lies over 14 seconds ahead. The lead that `begin` allows does
    // not extend to the listing, which fails as a whole instead of leaving the ceremony out. At 25
    // seconds the creation time has passed and the same ledger lists.
    EXPECT_FALSE(f.journal->list(f.binding(), f.context(), f.now + 5s));
    EXPECT_TRUE(f.journal->list(f.binding(), f.context(), f.now + 25s));
}

} // namespace
} // namespace corvanthel
