/*
 * Exercises the device account service end to end against a real vault file: opening and locking,
 * saving with audit, account selection and logout, removal by signed receipt, coordination of
 * grants, and the fresh identity credential slots. Tests seed a VaultSnapshot, open the service on
 * it, call one operation with a caller and a time passed as text, then compare the working
 * snapshot with the committed one or with the file on disk. Time is always an argument, so
 * boundaries are tested to the second or nanosecond without waiting. Refusals are checked by error
 * kind, and often by the snapshot or its revision staying unchanged.
 */
#include "corvanthel/account_service/accounts/device_account_service.hpp"
#include "corvanthel/account_service/presence/installed_presence_authority.hpp"

#include "corvanthel/account_service/values/service_values.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "service_fixture.hpp"
#include "vault_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace corvanthel::account_service {
namespace {

using namespace testing;
using Kind = VaultError::Kind;
namespace fs = std::filesystem;

// The instance id is what ties this caller to an account: logging out of da-1 as inst-src revokes
// that account's first app instance. Tests copy this value and change one field to get a caller
// that should be treated differently.
const VerifiedCaller service_desktop{"macos", desktop_app, "inst-src", "TEAM.signer"};
const VerifiedCaller physical{"macos", desktop_app, "phys-1", "TEAM.signer"};
// Receipts in these tests mostly run from 10:00:00 to 10:05:00, so this time lies one minute
// inside their window. Moving it shifts every boundary in the ReceiptWindow table.
const char* const service_now = "2026-01-01T10:01:00Z";

// Adds nothing to the fixture and only names the suite. GoogleTest builds a new object for each
// test, so the fixture's service and store members do not carry over from one test to the next.
class ServiceTest : public ServiceFixture {};

// Gives selection and removal a second account that must either change in step with da-1 or stay
// untouched.
VaultSnapshot two_accounts() {
    VaultSnapshot s = populated_snapshot();
    s.accounts.emplace("da-2", account("da-2"));
    return s;
}

TEST_F(ServiceTest, OpensANewVaultEmptyAndRefusesABadPolicy) {
    open();
    EXPECT_EQ(service_->working_snapshot().schema_version, 3);
    EXPECT_TRUE(service_->working_snapshot().accounts.empty());
    // Opening alone writes nothing, so the file does not exist until something is first saved.
    EXPECT_FALSE(fs::exists(vault_path_));
    // The open service holds the vault lock. It is released here so that the openings below can be
    // refused for their policy and not because the vault is busy.
    service_.reset();

    // Each policy has one defect: no applications, an empty platform, or a signer containing a
    // space. The rest of each is well formed, so every field is shown to be checked on its own.
    for (auto policy : {TrustedApplicationPolicy{"macos", "TEAM.signer", {}},
                        TrustedApplicationPolicy{"", "TEAM.signer", {desktop_app}},
                        TrustedApplicationPolicy{"macos", "bad signer", {desktop_app}}}) {
        auto opened = DeviceAccountService::open_with_actor_sync_presence_and_receipt_policy(
            EncryptedVaultFile(vault_path_), make_store(), policy, {}, nullptr, {});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), Kind::Unauthorized);
    }
    // The lock went with the failed opening.
    open();
}

// The second opening uses a valid policy on the same path while the fixture's service is still
// alive, which leaves the lock as the reason for refusal.
TEST_F(ServiceTest, SecondHolderOfTheLockIsBusy) {
    open();
    auto second = DeviceAccountService::open_with_actor_sync_presence_and_receipt_policy(
        EncryptedVaultFile(vault_path_), make_store(),
        TrustedApplicationPolicy::corvanthel_desktop("macos", "TEAM.signer"), {}, nullptr, {});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), Kind::VaultBusy);
}

TEST_F(ServiceTest, PersistAppendsOneAuditEventWithTheStableReference) {
    open_with(two_accounts());
    ASSERT_TRUE(service_->select_account("da-2", service_desktop, service_now));
    const VaultSnapshot& s = service_->working_snapshot();
    // One operation means one save: the revision moves up by one to 4, and the new audit event
    // takes that same number as its sequence.
    EXPECT_EQ(s.revision, 4u);
    ASSERT_EQ(s.audit.size(), 3u);
    // The event carries a reference derived from the account id, not the id itself. The derivation
    // must stay stable, or events about one account could no longer be matched with each other.
    EXPECT_EQ(s.audit.back(), (AuditEvent{4, "account_selected", stable_audit_ref("da-2"),
                                          desktop_app, service_now}));
    EXPECT_EQ(s, service_->committed_snapshot());
    EXPECT_EQ(on_disk(), s);
    // The += operator extends the file name itself, whereas /= would add a path component. The
    // backup therefore sits beside the vault file.
    EXPECT_TRUE(fs::exists(fs::path(vault_path_) += ".backup"));
}

TEST_F(ServiceTest, FailedSaveRollsTheWholeWorkingSnapshotBack) {
    VaultSnapshot seeded = two_accounts();
    // With da-1 already selected, a failed switch to da-2 has to restore flags on both accounts.
    // Without this seed, a rollback that forgot the old selection would go unnoticed.
    seeded.accounts.at("da-1").selected = seeded.accounts.at("da-1").default_account = true;
    open_with(seeded);
    const VaultSnapshot before = service_->working_snapshot();

    // From here the store refuses to save, so each operation changes the working copy and fails
    // only when it tries to commit.
    store_->fail_saves = true;
    auto selected = service_->select_account("da-2", service_desktop, service_now);
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error().kind(), Kind::CredentialUnavailable);
    EXPECT_EQ(service_->working_snapshot(), before);
    EXPECT_EQ(service_->committed_snapshot(), before);

    // Logout alters other parts of the snapshot than selection does, such as instance and
    // enrollment states, so the rollback has to cover the whole snapshot and not just the
    // selection flags.
    auto logout = service_->logout_app("da-1", service_desktop, service_now);
    ASSERT_FALSE(logout);
    EXPECT_EQ(service_->working_snapshot(), before);
    EXPECT_EQ(on_disk(), before);

    store_->fail_saves = false;
    ASSERT_TRUE(service_->select_account("da-2", service_desktop, service_now));
    // The two failed attempts used up no revision numbers: the first save that succeeds gets the
    // very next one.
    EXPECT_EQ(service_->working_snapshot().revision, before.revision + 1);
    EXPECT_TRUE(service_->working_snapshot().accounts.at("da-2").selected);
    EXPECT_FALSE(service_->working_snapshot().accounts.at("da-1").selected);
}

// Calls persist on the session directly, so its own checks are what answers. Through
// select_account a bad time is already refused with a different message, "timestamp" instead of
// "audit timestamp".
TEST_F(ServiceTest, BadTimeOrInvalidResultRollsBackToo) {
    open_session_with(two_accounts());
    const VaultSnapshot before = session_->working();
    // A date without a time of day is not a full RFC 3339 timestamp.
    auto bad = session_->persist("account_selected", "da-1", service_desktop, "2026-01-01");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), VaultError::invalid_record("audit timestamp"));
    EXPECT_EQ(session_->working(), before);

    // An event word the audit trail refuses fails validation before anything is written.
    auto invalid = session_->persist("not an identifier", "da-1", service_desktop, service_now);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), VaultError::invalid_record("bounded audit history"));
    EXPECT_EQ(session_->working(), before);
    // The file is compared as well as memory, because a refusal that came after the write would
    // leave the two out of step.
    EXPECT_EQ(on_disk(), before);
}

TEST_F(ServiceTest, AuditTrailKeepsTheLatest512) {
    VaultSnapshot s = populated_snapshot();
    s.revision = 600;
    s.audit.clear();
    // Sequences 89 to 600 are exactly 512 events, a full trail whose last sequence equals the
    // revision. The next save adds 601, making 513, so the oldest, 89, is dropped and 90 becomes
    // the front.
    for (std::uint64_t i = 89; i <= 600; ++i) {
        s.audit.push_back({i, "account_selected", "dav_x", desktop_app, service_now});
    }
    open_with(s);
    ASSERT_TRUE(service_->select_account("da-1", service_desktop, service_now));
    const auto& audit = service_->working_snapshot().audit;
    EXPECT_EQ(audit.size(), 512u);
    EXPECT_EQ(audit.front().sequence, 90u);
    EXPECT_EQ(audit.back().sequence, 601u);
}

// Selecting an account has nothing to do with bootstraps. It is used here because any save
// compacts, and the time passed to the operation decides what has lapsed. An entry is gone at its
// exact expiry instant, not only after it.
TEST_F(ServiceTest, CompactionDropsLapsedEntriesAtPersist) {
    open_with(populated_snapshot());
    // The request lapses at 10:05, and its delivery goes with it.
    ASSERT_TRUE(service_->select_account("da-1", service_desktop, "2026-01-01T10:05:00Z"));
    EXPECT_TRUE(service_->working_snapshot().bootstrap_requests.empty());
    EXPECT_TRUE(service_->working_snapshot().deliveries.empty());
}

TEST_F(ServiceTest, ListingAndSelection) {
    VaultSnapshot s = populated_snapshot();
    // Inserted out of order, with one id a prefix of another, to pin the listing order: "a" comes
    // before "ab", and "ab" before "b".
    for (const char* id : {"b", "ab", "a"}) {
        s.accounts.emplace(id, account(id));
    }
    // Being listed and being selectable are separate rules. This revoked account appears in the
    // listing below, yet selecting it is refused.
    auto revoked = account("rv");
    revoked.alignment_state = "revoked";
    s.accounts.emplace("rv", revoked);
    // The caller's own instance id is recorded here under another application. The account is
    // still listed, but the mismatch makes selection fail, unlike an account that does not mention
    // the instance at all.
    auto foreign = account("fx", "inst-src");
    foreign.app_instances[0].product_id = sibling_app;
    s.accounts.emplace("fx", foreign);
    open_with(s);

    auto listed = service_->accounts_for(service_desktop);
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const auto& a : *listed) {
        ids.push_back(a.device_account_id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "ab", "b", "da-1", "fx", "rv"}));
    EXPECT_TRUE(service_->migration_accounts_for(service_desktop)->empty());

    // An account that does not list the caller's instance may be selected.
    VerifiedCaller unlisted = service_desktop;
    unlisted.app_instance_id = "inst-elsewhere";
    ASSERT_TRUE(service_->select_account("a", unlisted, service_now));
    // Selecting b must clear a, since selection moves from one account to the next. It also makes
    // b the default account.
    ASSERT_TRUE(service_->select_account("b", service_desktop, service_now));
    EXPECT_FALSE(service_->working_snapshot().accounts.at("a").selected);
    EXPECT_TRUE(service_->working_snapshot().accounts.at("b").default_account);

    // A missing account is reported here as Unauthorized, the same answer as for one the caller
    // may not use. Logout differs and reports AccountUnavailable.
    EXPECT_EQ(service_->select_account("missing", service_desktop, service_now).error().kind(),
              Kind::Unauthorized);
    EXPECT_EQ(service_->select_account("rv", service_desktop, service_now).error().kind(),
              Kind::Unauthorized);
    EXPECT_EQ(service_->select_account("fx", service_desktop, service_now).error().kind(),
              Kind::Unauthorized);
    EXPECT_EQ(service_->select_account("a", service_desktop, "soon").error(),
              VaultError::invalid_record("timestamp"));
}

TEST_F(ServiceTest, LogoutRevokesTheCallersInstanceAndItsBootstraps) {
    VaultSnapshot s = populated_snapshot();
    // Already in a final state, so logout must leave it as rejected and not overwrite it with
    // revoked.
    auto other_request = request("req-2", "da-1");
    other_request.state = "rejected";
    s.bootstrap_requests.emplace("req-2", other_request);
    // Names the caller's instance as target where the other requests have it as source. Logout has
    // to match either side, or a pending request to the logged out instance would stay open.
    auto target_pending = request("req-3", "da-1");
    target_pending.source_app_instance_id = "inst-other";
    target_pending.target_app_instance_id = "inst-src";
    target_pending.state = "pending";
    s.bootstrap_requests.emplace("req-3", target_pending);
    // A second account with an issued request checks that the cascade stops at the account being
    // logged out: req-4 keeps its state.
    s.accounts.emplace("da-2", account("da-2"));
    s.bootstrap_requests.emplace("req-4", request("req-4", "da-2"));
    open_with(s);

    ASSERT_TRUE(service_->logout_app("da-1", service_desktop, service_now));
    const VaultSnapshot& w = service_->working_snapshot();
    const auto& a = w.accounts.at("da-1");
    EXPECT_EQ(a.app_instances[0].status, "revoked");
    EXPECT_EQ(a.app_instances[0].last_seen_at, service_now);
    EXPECT_EQ(a.enrollment_hosts[0].state, "revoked");
    EXPECT_EQ(w.deliveries.at("grant-1").state, "revoked");
    EXPECT_EQ(w.bootstrap_requests.at("req-1").state, "revoked");
    EXPECT_EQ(w.bootstrap_requests.at("req-2").state, "rejected");
    EXPECT_EQ(w.bootstrap_requests.at("req-3").state, "revoked");
    EXPECT_EQ(w.bootstrap_requests.at("req-4").state, "issued");
    EXPECT_EQ(w.audit.back().event, "app_logged_out");

    // The instance is already revoked, so it no longer counts as an active one and a second logout
    // is refused instead of silently succeeding.
    EXPECT_EQ(service_->logout_app("da-1", service_desktop, service_now).error().kind(),
              Kind::Unauthorized);
    EXPECT_EQ(service_->logout_app("missing", service_desktop, service_now).error().kind(),
              Kind::AccountUnavailable);
}

// Pins four limits on a receipt: issued no more than 30 seconds ahead of now, expiring strictly
// after now, expiring after its issue, and living at most 300 seconds. Comparison is by instant
// with nanosecond precision: 12:00:00+02:00 is 10:00:00Z, so with an expiry of 10:05:00Z it lives
// exactly 300 seconds and passes.
TEST_F(ServiceTest, ReceiptWindow) {
    struct Case {
        const char* name;
        const char* issued;
        const char* expires;
        bool accepted;
    };
    // now is 10:01:00.
    const Case cases[] = {
        {"issued 30 s ahead", "2026-01-01T10:01:30Z", "2026-01-01T10:02:00Z", true},
        {"issued 31 s ahead", "2026-01-01T10:01:31Z", "2026-01-01T10:02:00Z", false},
        {"expires at now", "2026-01-01T10:00:00Z", "2026-01-01T10:01:00Z", false},
        {"expires just after now", "2026-01-01T10:00:00Z", "2026-01-01T10:01:00.000000001Z", true},
        {"expires at issue", "2026-01-01T10:01:10Z", "2026-01-01T10:01:10Z", false},
        {"lifetime 300 s", "2026-01-01T10:00:00Z", "2026-01-01T10:05:00Z", true},
        {"lifetime 300 s and 1 ns", "2026-01-01T10:00:00Z", "2026-01-01T10:05:00.000000001Z",
         false},
        {"lifetime 301 s", "2026-01-01T09:59:59Z", "2026-01-01T10:05:00Z", false},
        {"same instants, other offsets", "2026-01-01T12:00:00+02:00", "2026-01-01T10:05:00Z", true},
        {"issued not a timestamp", "10:00", "2026-01-01T10:05:00Z", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Dropping the service releases the vault lock so that each case can open its own seeded
        // vault. An accepted case removes da-1, which would otherwise be missing for the cases
        // after it.
        service_.reset();
        open_with(populated_snapshot());
        auto removed = service_->remove_account(receipt("da-1", c.issued, c.expires),
                                                service_desktop, service_now);
        EXPECT_EQ(removed.has_value(), c.accepted);
        if (!removed) {
            // Whatever is wrong with the window, the caller sees the same kind, including for an
            // issue time that cannot be parsed.
            EXPECT_EQ(removed.error().kind(), Kind::RemoteRevocationRequired);
        }
    }
}

// Each case spoils one thing in a good receipt. Faults in the receipt itself ask for a new remote
// revocation, while a sound receipt that does not fit the stored accounts gives AccountUnavailable
// or Unauthorized.
TEST_F(ServiceTest, ReceiptSignatureAndFields) {
    open_with(two_accounts());
    const VaultSnapshot before = service_->working_snapshot();
    auto good = receipt("da-1", "2026-01-01T10:00:00Z", "2026-01-01T10:05:00Z");
    struct Case {
        const char* name;
        std::function<void(ActorLifecycleReceipt&)> mutate;
        Kind kind;
    };
    // The signature text is a prefix naming the algorithm and key, followed by base64. Base64
    // contains no colon, so the last colon marks where the signature proper begins.
    const std::string b64 = good.actor_signature.substr(good.actor_signature.rfind(':') + 1);
    const Case cases[] = {
        {"prefix names another key",
         [&](auto& r) { r.actor_signature = "Ed25519:other-key:" + b64; },
         Kind::RemoteRevocationRequired},
        {"unpadded",
         [&](auto& r) {
             // An Ed25519 signature is 64 bytes, which base64 writes as 88 characters ending in
             // two padding signs. Cutting those two leaves the same bits, so the refusal shows
             // that strict padding is required.
             r.actor_signature = r.actor_signature.substr(0, r.actor_signature.size() - 2);
         },
         Kind::RemoteRevocationRequired},
        {"operation in capitals",
         [&](auto& r) {
             // Signing again after the change keeps the signature in step with the contents, so
             // the refusal comes from the exact comparison of the operation name and not from a
             // broken signature.
             r.operation = "DEVICE_ACCOUNT_REMOVAL";
             sign(r);
         },
         Kind::RemoteRevocationRequired},
        {"unknown trust key",
         [&](auto& r) {
             r.actor_trust_key_id = "other-key";
             sign(r);
         },
         Kind::RemoteRevocationRequired},
        {"tampered after signing", [&](auto& r) { r.enrollment_id = "enr-da-2"; },
         Kind::RemoteRevocationRequired},
        {"missing account",
         [&](auto& r) {
             // Signed again so that the receipt passes its own checks and the lookup of the
             // account is what fails.
             r.device_account_id = "da-9";
             sign(r);
         },
         Kind::AccountUnavailable},
        {"enrollment of another account",
         [&](auto& r) {
             // This enrollment exists but belongs to da-2. Without this check, a receipt naming
             // one account's enrollment could remove another account.
             r.enrollment_id = "enr-da-2";
             sign(r);
         },
         Kind::Unauthorized},
    };
    for (const Case& c : cases) {
        ActorLifecycleReceipt r = good;
        c.mutate(r);
        auto removed = service_->remove_account(r, service_desktop, service_now);
        ASSERT_FALSE(removed) << c.name;
        EXPECT_EQ(removed.error().kind(), c.kind) << c.name;
        EXPECT_EQ(service_->working_snapshot(), before) << c.name;
    }
    // The receipt is valid here, so the refusal rests on the caller: a receipt alone is not enough
    // without an active instance on the account.
    VerifiedCaller not_active = service_desktop;
    not_active.app_instance_id = "inst-other";
    EXPECT_EQ(service_->remove_account(good, not_active, service_now).error().kind(),
              Kind::Unauthorized);
}

TEST_F(ServiceTest, RemovalAndReplay) {
    VaultSnapshot s = two_accounts();
    // The enrollment and its grant are already revoked, as they are after a logout. Removal must
    // still go through from that state.
    s.accounts.at("da-1").enrollment_hosts[0].state = "revoked";
    s.deliveries.at("grant-1").state = "revoked";
    s.bootstrap_requests.emplace("req-2", request("req-2", "da-2"));
    open_with(s);
    auto r = receipt("da-1", "2026-01-01T10:00:00Z", "2026-01-01T10:05:00Z");
    ASSERT_TRUE(service_->remove_account(r, service_desktop, service_now));
    const VaultSnapshot& w = service_->working_snapshot();
    // Removal takes the account together with its sync revision, requests and deliveries. Only
    // req-2 remains, because it belongs to da-2.
    EXPECT_FALSE(w.accounts.contains("da-1"));
    EXPECT_FALSE(w.account_sync_revisions.contains("da-1"));
    EXPECT_TRUE(w.deliveries.empty());
    EXPECT_EQ(w.bootstrap_requests.size(), 1u);
    EXPECT_TRUE(w.bootstrap_requests.contains("req-2"));
    // The completion outlives the account and records who removed it with which receipt. Since
    // da-1 itself is gone, the replays below can only be judged against a record such as this.
    EXPECT_EQ(w.lifecycle_completions.at("rcpt-1"),
              (LifecycleCompletion{"rcpt-1", "device_account_removal", "da-1", "enr-da-1",
                                   desktop_app, "inst-src", service_now}));
    EXPECT_EQ(w.audit.back().event, "device_account_removed");
    const auto revision = w.revision;

    // Replayed later, past the receipt's window, by the same instance: success, nothing written.
    ASSERT_TRUE(service_->remove_account(r, service_desktop, "2026-01-01T11:00:00Z"));
    // At 11:00 the receipt has been expired for 55 minutes, so success means the replay is
    // recognised before the window is checked. An unchanged revision means no save and no second
    // audit event.
    EXPECT_EQ(service_->working_snapshot().revision, revision);

    // The completion names inst-src. Another instance presenting the same receipt gets no benefit
    // from the earlier success, even while the receipt is still within its window.
    VerifiedCaller other = service_desktop;
    other.app_instance_id = "inst-other";
    EXPECT_EQ(service_->remove_account(r, other, service_now).error().kind(),
              Kind::RemoteRevocationRequired);
}

TEST_F(ServiceTest, AccountSpaceCoordination) {
    VaultSnapshot s = populated_snapshot();
    s.accounts.emplace("da-2", account("da-2"));
    auto r2 = request("req-2", "da-2");
    s.bootstrap_requests.emplace("req-2", r2);
    s.deliveries.emplace("grant-2", delivery("grant-2", r2));
    auto r3 = request("req-3", "da-2");
    // This target is not among the instances of da-2. The grant still survives the reconciliation
    // below, which shows that an unlisted target does not make a grant unfit.
    r3.target_app_instance_id = "inst-unlisted";
    auto d3 = delivery("grant-3", r3);
    s.bootstrap_requests.emplace("req-3", r3);
    s.deliveries.emplace("grant-3", d3);
    open_with(s);

    // Nothing to do for a fitting account; running twice changes nothing either.
    service_->reconcile_account_coordination("da-2");
    // Comparing with the committed snapshot detects any change made in memory, even one that has
    // not been saved.
    EXPECT_EQ(service_->working_snapshot(), service_->committed_snapshot());

    // A missing account loses every open request and grant, other accounts keep theirs.
    service_->reconcile_account_coordination("da-gone");
    EXPECT_EQ(service_->working_snapshot(), service_->committed_snapshot());
    ASSERT_TRUE(
        service_->remove_account(receipt("da-1", "2026-01-01T10:00:00Z", "2026-01-01T10:05:00Z"),
                                 service_desktop, service_now));
    service_->reconcile_account_coordination("da-2");
    // Removing da-1 and then reconciling da-2 must not disturb the grant of da-2. Only the logout
    // that follows revokes it.
    EXPECT_EQ(service_->working_snapshot().deliveries.at("grant-2").state, "issued");
    ASSERT_TRUE(service_->logout_app("da-2", service_desktop, service_now));
    EXPECT_EQ(service_->working_snapshot().deliveries.at("grant-2").state, "revoked");
}

TEST(AccountSpaceCoordination, GrantFitsOnlyTheAccountsSpaceAndRevision) {
    const DeviceAccountRecord a = account("da-1"); // as_space at revision 7
    struct Case {
        const char* name;
        json::Value grant;
        bool fits;
    };
    // The revision must be an integer equal to the account's. Signed and unsigned 7 both match,
    // but 7.0 and "7" do not, and -7 must not match through an unsigned conversion. A missing
    // field or a null grant is simply no match, not an error.
    const Case cases[] = {
        {"same space and revision",
         {{"accountSpaceId", "as_space"}, {"accountSpaceRevision", 7u}},
         true},
        {"signed seven", {{"accountSpaceId", "as_space"}, {"accountSpaceRevision", 7}}, true},
        {"older revision", {{"accountSpaceId", "as_space"}, {"accountSpaceRevision", 6u}}, false},
        {"negative", {{"accountSpaceId", "as_space"}, {"accountSpaceRevision", -7}}, false},
        {"revision as text",
         {{"accountSpaceId", "as_space"}, {"accountSpaceRevision", "7"}},
         false},
        {"revision as float",
         {{"accountSpaceId", "as_space"}, {"accountSpaceRevision", 7.0}},
         false},
        {"other space", {{"accountSpaceId", "as_other"}, {"accountSpaceRevision", 7u}}, false},
        {"no revision", {{"accountSpaceId", "as_space"}}, false},
        {"null grant", nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(grant_matches_account(c.grant, a), c.fits) << c.name;
    }
}

TEST_F(ServiceTest, FreshIdentityExpiredPendingCandidateIsReplacedByANewPreparation) {
    VaultSnapshot s = populated_snapshot();
    // Starts without any slot, so the first prepare has to create one.
    s.fresh_identity_credential_slots.clear();
    s.accounts.emplace("da-old", account("da-old", "phys-1"));
    open_with(s);
    // The expiry is exactly seven days after the time of the call, the longest the service
    // accepts.
    ASSERT_TRUE(service_->prepare_fresh_identity_credential_slot(
        physical, "phys-1", "cand-1", service_now, "2026-01-08T10:01:00Z"));
    // Until the expiry has passed the pending candidate holds the slot.
    EXPECT_EQ(service_
                  ->prepare_fresh_identity_credential_slot(physical, "phys-1", "cand-2",
                                                           "2026-01-08T10:00:59.999Z",
                                                           "2026-01-09T10:00:00Z")
                  .error()
                  .kind(),
              Kind::AccountChoiceRequired);
    // The expiry instant itself already counts as passed: at 10:01:00 the new candidate takes
    // over, while one millisecond earlier it was refused.
    auto replaced = service_->prepare_fresh_identity_credential_slot(
        physical, "phys-1", "cand-2", "2026-01-08T10:01:00Z", "2026-01-09T10:00:00Z");
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(replaced->pending_candidate_app_instance_id, "cand-2");
    EXPECT_EQ(replaced->pending_expires_at, "2026-01-09T10:00:00Z");
    EXPECT_EQ(service_->fresh_identity_credential_slot(physical, "2026-01-08T10:02:00Z")
                  ->pending_candidate_app_instance_id,
              "cand-2");
}

// Walks one slot through its whole life in the required order: prepare, close the old access,
// activate, then prepare again. Each step is also repeated to show that a retry returns the same
// slot without another save, and steps out of order are refused.
TEST_F(ServiceTest, FreshIdentitySlotStateMachine) {
    const std::string closure = "fic_" + std::string(48, 'c');
    VaultSnapshot s = populated_snapshot();
    s.fresh_identity_credential_slots.clear();
    // The account held by the old instance phys-1, which closing the old access will remove.
    s.accounts.emplace("da-old", account("da-old", "phys-1"));
    // One presence binding for each side of the switch. Activation must drop the one of the old
    // instance and keep the one of the candidate.
    s.lantrove_host_presence_bindings.emplace("reg-cand",
                                              binding("reg-cand", "cand-1", "TEAM.signer"));
    s.lantrove_host_presence_bindings.emplace("reg-old",
                                              binding("reg-old", "phys-1", "TEAM.signer"));
    open_with(s);

    // No slot: the instance acts as itself; describe answers without writing.
    const auto revision = service_->working_snapshot().revision;
    // The half second shows that the returned time is normalised: "10:00:00.5Z" comes back with
    // three decimals and a numeric offset.
    auto described = service_->fresh_identity_credential_slot(physical, "2026-01-01T10:00:00.5Z");
    ASSERT_TRUE(described);
    EXPECT_EQ(described->physical_app_instance_id, "phys-1");
    EXPECT_EQ(described->active_app_instance_id, "phys-1");
    EXPECT_EQ(described->updated_at, "2026-01-01T10:00:00.500+00:00");
    EXPECT_EQ(service_->active_logical_caller(physical)->app_instance_id, "phys-1");
    EXPECT_EQ(service_->working_snapshot().revision, revision);

    // Same physical instance but another application: the slot belongs to the desktop application,
    // so the sibling may not even read it.
    VerifiedCaller sibling = physical;
    sibling.application_id = sibling_app;
    EXPECT_EQ(service_->fresh_identity_credential_slot(sibling, service_now).error().kind(),
              Kind::Unauthorized);

    // Prepare: expiry window, then the slot is stored.
    EXPECT_EQ(service_
                  ->prepare_fresh_identity_credential_slot(physical, "phys-1", "cand-1",
                                                           service_now, "2026-01-08T10:01:01Z")
                  .error()
                  .kind(),
              Kind::Unauthorized);
    // The candidate must differ from the instance that is active now, as a switch to itself would
    // be no new identity.
    EXPECT_EQ(service_
                  ->prepare_fresh_identity_credential_slot(physical, "phys-1", "phys-1",
                                                           service_now, "2026-01-02T00:00:00Z")
                  .error()
                  .kind(),
              Kind::Unauthorized);
    // Seven days to the second is accepted, after one second more was refused above.
    auto prepared = service_->prepare_fresh_identity_credential_slot(
        physical, "phys-1", "cand-1", service_now, "2026-01-08T10:01:00Z");
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(prepared->pending_candidate_app_instance_id, "cand-1");
    EXPECT_EQ(service_->working_snapshot().audit.back().event, "fresh_identity_candidate_prepared");
    // No account is involved in preparing, so the audit reference is derived from the physical
    // instance id.
    EXPECT_EQ(service_->working_snapshot().audit.back().account_ref, stable_audit_ref("phys-1"));
    const auto after_prepare = service_->working_snapshot().revision;

    // The same prepare again: same slot, no second event; another candidate is ambiguous.
    ASSERT_EQ(*service_->prepare_fresh_identity_credential_slot(
                  physical, "phys-1", "cand-1", service_now, "2026-01-08T10:01:00Z"),
              *prepared);
    EXPECT_EQ(service_->working_snapshot().revision, after_prepare);
    EXPECT_EQ(service_
                  ->prepare_fresh_identity_credential_slot(physical, "phys-1", "cand-2",
                                                           service_now, "2026-01-08T10:01:00Z")
                  .error()
                  .kind(),
              Kind::AccountChoiceRequired);

    // A candidate is permitted strictly before its expiry: one nanosecond earlier passes and the
    // instant itself does not. A different candidate fails even well within the period.
    EXPECT_TRUE(permits_pending_candidate(
        *prepared, "cand-1", rfc3339::parse("2026-01-08T10:00:59.999999999Z")->instant));
    EXPECT_FALSE(permits_pending_candidate(*prepared, "cand-1",
                                           rfc3339::parse("2026-01-08T10:01:00Z")->instant));
    EXPECT_FALSE(permits_pending_candidate(*prepared, "cand-2",
                                           rfc3339::parse("2026-01-02T00:00:00Z")->instant));

    // Activation before the old access is closed is refused.
    EXPECT_EQ(service_
                  ->activate_fresh_identity_credential_slot(physical, "phys-1", "cand-1", closure,
                                                            service_now)
                  .error()
                  .kind(),
              Kind::Unauthorized);

    // Close: removes the account acting as the old instance, then records the closure.
    auto closed = service_->close_fresh_identity_old_access(
        physical, "phys-1", "cand-1", closure,
        receipt("da-old", "2026-01-01T10:00:00Z", "2026-01-01T10:05:00Z"), service_now);
    ASSERT_TRUE(closed) << closed.error().message();
    EXPECT_EQ(closed->completed_closure_operation_id, closure);
    EXPECT_FALSE(service_->working_snapshot().accounts.contains("da-old"));
    const auto& audit = service_->working_snapshot().audit;
    // Closing leaves two events in this order, the removal first and the closure after it, so the
    // closure is never recorded ahead of the removal it vouches for.
    EXPECT_EQ(audit[audit.size() - 2].event, "device_account_removed");
    EXPECT_EQ(audit.back().event, "fresh_identity_old_access_closed");
    // The removal is credited to phys-1, the instance that was still active, and not to the
    // candidate.
    EXPECT_EQ(
        service_->working_snapshot().lifecycle_completions.at("rcpt-1").caller_app_instance_id,
        "phys-1");
    // Closing again with the same id returns the slot unchanged.
    const auto after_close = service_->working_snapshot().revision;
    // The account is already gone, so the retry has to be answered from the closure id stored in
    // the slot.
    ASSERT_EQ(*service_->close_fresh_identity_old_access(
                  physical, "phys-1", "cand-1", closure,
                  receipt("da-old", "2026-01-01T10:00:00Z", "2026-01-01T10:05:00Z"), service_now),
              *closed);
    EXPECT_EQ(service_->working_snapshot().revision, after_close);

    // Activation after the pending expiry is refused.
    EXPECT_EQ(service_
                  ->activate_fresh_identity_credential_slot(physical, "phys-1", "cand-1", closure,
                                                            "2026-01-08T10:01:00Z")
                  .error()
                  .kind(),
              Kind::Unauthorized);
    // The candidate becomes the active instance and the pending field is emptied, but the closure
    // id stays. It is what lets the repeated activation below be recognised once no candidate is
    // pending.
    auto activated = service_->activate_fresh_identity_credential_slot(physical, "phys-1", "cand-1",
                                                                       closure, service_now);
    ASSERT_TRUE(activated) << activated.error().message();
    EXPECT_EQ(activated->active_app_instance_id, "cand-1");
    EXPECT_EQ(activated->pending_candidate_app_instance_id, "");
    EXPECT_EQ(activated->completed_closure_operation_id, closure);
    EXPECT_FALSE(service_->working_snapshot().lantrove_host_presence_bindings.contains("reg-old"));
    EXPECT_TRUE(service_->working_snapshot().lantrove_host_presence_bindings.contains("reg-cand"));
    // From now on the physical caller phys-1 is resolved to the logical instance cand-1, where
    // before it acted as itself.
    EXPECT_EQ(service_->active_logical_caller(physical)->app_instance_id, "cand-1");
    EXPECT_EQ(on_disk(), service_->working_snapshot());

    // Repeating the activation returns the slot unchanged.
    const auto after_activate = service_->working_snapshot().revision;
    ASSERT_EQ(*service_->activate_fresh_identity_credential_slot(physical, "phys-1", "cand-1",
                                                                 closure, service_now),
              *activated);
    EXPECT_EQ(service_->working_snapshot().revision, after_activate);

    // Prepared again from the new active instance; the earlier closure id is dropped.
    auto again = service_->prepare_fresh_identity_credential_slot(
        physical, "cand-1", "cand-2", service_now, "2026-01-02T00:00:00Z");
    // The old side is now cand-1, not phys-1, although the physical caller has not changed.
    // Clearing the closure id matters because activation depends on it: a stale one would count
    // for a switch whose old access is still open.
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->active_app_instance_id, "cand-1");
    EXPECT_EQ(again->completed_closure_operation_id, "");
}

TEST_F(ServiceTest, SlotLimitsAndCandidateConflicts) {
    VaultSnapshot s = populated_snapshot();
    s.fresh_identity_credential_slots.clear();
    // Fills the vault with eight slots, phys-10 to phys-17, which is the limit. The first has
    // taken-1 as its active instance, while the others act as themselves.
    for (int i = 0; i < 8; ++i) {
        std::string id = "phys-" + std::to_string(i + 10);
        s.fresh_identity_credential_slots.emplace(
            id,
            FreshIdentityCredentialSlotRecord{std::string(logical_credential_slot_contract), id,
                                              i == 0 ? "taken-1" : id, "", "", "", service_now});
    }
    open_with(s);
    // The request itself is sound, but phys-1 has no slot yet and would need a ninth.
    auto ninth = service_->prepare_fresh_identity_credential_slot(
        physical, "phys-1", "cand-1", service_now, "2026-01-02T00:00:00Z");
    ASSERT_FALSE(ninth);
    EXPECT_EQ(ninth.error(),
              VaultError::invalid_record("bounded fresh identity logical credential slots"));

    // phys-11 already has a slot, so preparing updates it in place and the limit does not stand in
    // the way.
    VerifiedCaller member = physical;
    member.app_instance_id = "phys-11";
    EXPECT_TRUE(service_->prepare_fresh_identity_credential_slot(
        member, "phys-11", "cand-1", service_now, "2026-01-02T00:00:00Z"));
    EXPECT_EQ(service_
                  ->prepare_fresh_identity_credential_slot(member, "phys-11", "cand-2", service_now,
                                                           "2026-01-02T00:00:00Z")
                  .error()
                  .kind(),
              Kind::AccountChoiceRequired);
    // A candidate held by another physical instance is refused before the pending check.
    EXPECT_EQ(service_
                  ->prepare_fresh_identity_credential_slot(member, "phys-11", "taken-1",
                                                           service_now, "2026-01-02T00:00:00Z")
                  .error()
                  .kind(),
              Kind::Unauthorized);
    // phys-12 has a slot with no candidate pending. It is refused taken-1, active in the slot of
    // phys-10, and then cand-1, pending in that of phys-11, so an instance id can be claimed by
    // one slot at a time in either role.
    VerifiedCaller other = physical;
    other.app_instance_id = "phys-12";
    EXPECT_EQ(service_
                  ->prepare_fresh_identity_credential_slot(other, "phys-12", "taken-1", service_now,
                                                           "2026-01-02T00:00:00Z")
                  .error()
                  .kind(),
              Kind::Unauthorized);
    EXPECT_EQ(service_
                  ->prepare_fresh_identity_credential_slot(other, "phys-12", "cand-1", service_now,
                                                           "2026-01-02T00:00:00Z")
                  .error()
                  .kind(),
              Kind::Unauthorized);
    // Nothing is pending for phys-12. The answer is Unauthorized although the receipt is empty and
    // "later" is no timestamp, so the state of the slot is checked before either of those.
    EXPECT_EQ(service_
                  ->close_fresh_identity_old_access(other, "phys-12", "cand-9",
                                                    "fic_" + std::string(48, 'c'),
                                                    ActorLifecycleReceipt{}, "later")
                  .error()
                  .kind(),
              Kind::Unauthorized);
    // The time of the call and the expiry have separate messages, so a caller can tell which of
    // the two could not be parsed.
    EXPECT_EQ(service_
                  ->prepare_fresh_identity_credential_slot(other, "phys-12", "cand-3", "soon",
                                                           "2026-01-02T00:00:00Z")
                  .error(),
              VaultError::invalid_record("fresh identity slot timestamp"));
    EXPECT_EQ(service_
                  ->prepare_fresh_identity_credential_slot(other, "phys-12", "cand-3", service_now,
                                                           "never")
                  .error(),
              VaultError::invalid_record("fresh identity slot expiry"));
}

} // namespace
} // namespace corvanthel::account_service
