/*
 * Exercises how the account service applies a signed account record sent by an actor: what it
 * stores, what it refuses and what a refusal leaves behind. The tests open the service on a
 * prepared snapshot, send assertions through apply_actor_account_sync and compare the working
 * snapshot, and in places the file on disk, with the expected one. A refusal leaves the snapshot
 * as it was, with one exception: an identity conflict commits a marked account and still returns
 * the refusal. An accepted sync also records its revision, and that number decides whether a later
 * assertion for the same account is taken.
 */
#include "corvanthel/account_service/accounts/device_account_service.hpp"

#include "corvanthel/account_service/values/service_values.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "service_fixture.hpp"
#include "vault_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

namespace corvanthel::account_service {
namespace {

using namespace testing;
using Kind = VaultError::Kind;

// The caller that hands the assertions in. Its application id is the one the audit event names,
// not the actor that signed.
const VerifiedCaller desktop{"macos", desktop_app, "inst-src", "TEAM.signer"};
// Refusals for form, signature, revision, capacity and identity conflict all compare equal to this
// one value, so the caller cannot tell them apart. An invalid record and a failed save have errors
// of their own.
const VaultError refused(Kind::InvalidActorSync);

VaultSnapshot empty_vault() {
    VaultSnapshot s;
    s.schema_version = vault_schema_version;
    return s;
}

// The ids run from "da-0" to "da-<count - 1>", and each map key equals the id in its record. With
// 32 accounts "da-5" is therefore stored and "da-new" is not, which the capacity cases rely on.
VaultSnapshot with_accounts(int count) {
    VaultSnapshot s = empty_vault();
    for (int i = 0; i < count; ++i) {
        const std::string id = "da-" + std::to_string(i);
        s.accounts.emplace(id, account(id));
    }
    return s;
}

class ActorSyncTest : public ServiceFixture {
  protected:
    // Issued 30 s before the service clock, valid for five minutes.
    ActorAccountSyncAssertion assertion(DeviceAccountRecord record, std::uint64_t revision,
                                        const std::string& issued = "2026-01-01T10:00:30Z",
                                        const std::string& expires = "2026-01-01T10:05:30Z") {
        // The members are filled by position, so this list must follow the order in which the
        // struct declares them. The signature starts out empty and is filled in last, once
        // everything it covers is set.
        ActorAccountSyncAssertion a{std::string(actor_sync_contract),
                                    "assert-" + std::to_string(revision),
                                    "runtime-1",
                                    "actor-key",
                                    revision,
                                    issued,
                                    expires,
                                    std::move(record),
                                    ""};
        sign(a);
        return a;
    }

    // Sends a freshly signed assertion whose window is open at the fixture's clock. A refusal then
    // comes from the record, the revision or the state of the vault, not from the form of the
    // assertion.
    std::expected<void, VaultError> sync(DeviceAccountRecord record, std::uint64_t revision) {
        return service_->apply_actor_account_sync(assertion(std::move(record), revision), desktop);
    }

    // Hands out a reference, so a test that compares before and after has to copy the snapshot
    // into a value first.
    const VaultSnapshot& working() const { return service_->working_snapshot(); }
};

TEST_F(ActorSyncTest, FirstAccountIsStoredAsSentAndTheSameAssertionOnlyOnce) {
    open();
    DeviceAccountRecord record = account("da-1");
    // The first account in an empty vault keeps the selection flags it was sent with.
    // ANewSecondAccountClearsEveryLocalChoice shows the opposite result when another account is
    // already there.
    record.selected = record.default_account = true;
    const ActorAccountSyncAssertion a = assertion(record, 1);
    ASSERT_TRUE(service_->apply_actor_account_sync(a, desktop));
    EXPECT_EQ(working().accounts.at("da-1"), record);
    EXPECT_EQ(working().account_sync_revisions.at("da-1"), 1u);
    // The event carries the assertion's issue time, not the service clock, and a reference derived
    // from the account id in place of the id itself.
    EXPECT_EQ(working().audit.back(),
              (AuditEvent{1, "actor_account_synchronized", stable_audit_ref("da-1"), desktop_app,
                          a.issued_at}));
    EXPECT_EQ(on_disk(), working());

    // The stored sync revision is now 1 and only a higher one is accepted, so sending the
    // identical assertion again fails even though its signature and window are still good.
    const VaultSnapshot before = working();
    auto again = service_->apply_actor_account_sync(a, desktop);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), refused);
    EXPECT_EQ(working(), before);
}

TEST_F(ActorSyncTest, OnlyAHigherRevisionReplacesTheAccountAndLocalChoicesStay) {
    VaultSnapshot s = with_accounts(1);
    s.accounts.at("da-0").selected = s.accounts.at("da-0").default_account = true;
    open_with(s);
    DeviceAccountRecord record = account("da-0");
    record.display.label = "Renamed";
    // No sync revision is stored for this account yet, so the first one may be 5. After it 4 is
    // lower and 5 is equal, both refused, while 7 passes although 6 was skipped.
    ASSERT_TRUE(sync(record, 5));
    EXPECT_EQ(sync(record, 4).error(), refused);
    EXPECT_EQ(sync(record, 5).error(), refused);
    record.display.label = "Renamed again";
    ASSERT_TRUE(sync(record, 7));
    const DeviceAccountRecord& stored = working().accounts.at("da-0");
    EXPECT_EQ(stored.display.label, "Renamed again");
    // The two flags are local choices: an update replaces the record around them and leaves them
    // as the vault had them.
    EXPECT_TRUE(stored.selected);
    EXPECT_TRUE(stored.default_account);
    EXPECT_EQ(working().account_sync_revisions.at("da-0"), 7u);
    // The vault's own revision counts commits and is separate from the account's sync revision.
    // Only the syncs with 5 and 7 committed, which makes 2.
    EXPECT_EQ(working().revision, 2u);
}

TEST_F(ActorSyncTest, ANewSecondAccountClearsEveryLocalChoice) {
    VaultSnapshot s = with_accounts(1);
    s.accounts.at("da-0").selected = s.accounts.at("da-0").default_account = true;
    open_with(s);
    // Both the stored account and the incoming one claim the selection. The sync settles for
    // neither, which is the state that bootstrap_disposition answers with account_choice_required.
    DeviceAccountRecord record = account("da-new");
    record.selected = record.default_account = true;
    ASSERT_TRUE(sync(record, 1));
    for (const auto& [id, stored] : working().accounts) {
        EXPECT_FALSE(stored.selected) << id;
        EXPECT_FALSE(stored.default_account) << id;
    }
}

TEST_F(ActorSyncTest, AccountSpaceRevisionMayNotGoBack) {
    VaultSnapshot s = with_accounts(1); // as_space at revision 7
    open_with(s);
    DeviceAccountRecord record = account("da-0");
    record.actor_account_space_revision = 6;
    // The sync revision 1 would be acceptable here; the refusal comes from the account space
    // revision 6 lying below the stored 7. Nothing is committed.
    EXPECT_EQ(sync(record, 1).error(), refused);
    EXPECT_EQ(working(), s);
    // An equal account space revision passes, unlike an equal sync revision: the one may stand
    // still, the other has to rise with every assertion.
    record.actor_account_space_revision = 7;
    EXPECT_TRUE(sync(record, 2));
    record.actor_account_space_revision = 8;
    EXPECT_TRUE(sync(record, 3));
}

TEST_F(ActorSyncTest, IdentityConflictMarksTheAccountCommitsAndStillRefuses) {
    VaultSnapshot s = with_accounts(1);
    // The stored revision is 3 and the conflicting assertions below carry 4, so none of them can
    // be refused for being outdated.
    s.account_sync_revisions.emplace("da-0", 3);
    // An open request and its grant are put on the account to show that a conflict revokes both.
    const LocalBootstrapRequest r = request("req-1", "da-0");
    s.bootstrap_requests.emplace("req-1", r);
    s.deliveries.emplace("grant-1", delivery("grant-1", r));
    open_with(s);

    struct Case {
        const char* name;
        std::function<void(DeviceAccountRecord&)> change;
    };
    // These four fields make up the identity of a stored account. A difference in any one of them
    // is a conflict and not an update.
    const Case cases[] = {
        {"endpoint", [](auto& a) { a.actor_endpoint_id = "endpoint-2"; }},
        {"registration", [](auto& a) { a.actor_registration_id = "reg-other"; }},
        {"account space", [](auto& a) { a.actor_account_space_id = "as_other"; }},
        {"device family", [](auto& a) { a.device_family_id = "family-2"; }},
    };
    // The cases share one service, so from the second on the account is already marked and its
    // grant already revoked. Each conflict still commits, which is why the expected revision goes
    // up by one every time round.
    std::uint64_t revision = s.revision;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceAccountRecord record = account("da-0");
        c.change(record);
        record.display.label = "Not applied";
        EXPECT_EQ(sync(record, 4).error(), refused);
        ++revision;
        // The expected account is the original with only its alignment state changed. The new
        // label and the differing identity field must not show up in it.
        DeviceAccountRecord expected = s.accounts.at("da-0");
        expected.alignment_state = "reconciliation_required";
        EXPECT_EQ(working().accounts.at("da-0"), expected);
        // The sync revision stays at 3, so a conflict does not use up revision 4. The next case
        // and the correct assertion after the loop can all carry that number.
        EXPECT_EQ(working().account_sync_revisions.at("da-0"), 3u);
        EXPECT_EQ(working().bootstrap_requests.at("req-1").state, "revoked");
        EXPECT_EQ(working().deliveries.at("grant-1").state, "revoked");
        EXPECT_EQ(working().revision, revision);
        EXPECT_EQ(working().audit.back().event, "actor_account_reconciliation_required");
        EXPECT_EQ(on_disk(), working());
    }

    // An assertion carrying the stored identity brings the account back.
    DeviceAccountRecord record = account("da-0");
    ASSERT_TRUE(sync(record, 4));
    EXPECT_EQ(working().accounts.at("da-0").alignment_state, "aligned");
}

TEST_F(ActorSyncTest, CapacityCountsAccountsAndOtherPendingMigrationAccounts) {
    struct Case {
        const char* name;
        int accounts;
        std::vector<std::string> pending;
        std::string synced;
        bool applied;
    };
    // The limit is 32 accounts, counting those that still wait in the migration journal but not
    // counting the synced one twice. With 30 stored and two others pending, a new account would be
    // the 33rd; if it is itself one of the two pending, the total stays at 32 and it fits.
    const Case cases[] = {
        {"32 accounts, a new one", 32, {}, "da-new", false},
        {"32 accounts, a stored one", 32, {}, "da-5", true},
        {"31 accounts, a new one", 31, {}, "da-new", true},
        {"30 accounts and two others pending", 30, {"legacy-1", "legacy-2"}, "da-new", false},
        {"30 accounts, this one and another pending", 30, {"da-new", "legacy-2"}, "da-new", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the service of the previous case, so the next one starts from its own snapshot
        // alone.
        service_.reset();
        VaultSnapshot s = with_accounts(c.accounts);
        // A case without pending accounts gets no migration at all, rather than a journal with an
        // empty list.
        if (!c.pending.empty()) {
            add_migration(s, c.pending);
        }
        open_with(s);
        auto synced = sync(account(c.synced), 1);
        EXPECT_EQ(synced.has_value(), c.applied);
        if (!synced) {
            EXPECT_EQ(synced.error(), refused);
            EXPECT_EQ(working(), s);
        }
    }
}

TEST_F(ActorSyncTest, SyncedAccountsLeaveTheMigrationJournal) {
    VaultSnapshot s = empty_vault();
    add_migration(s, {"legacy-a", "legacy-b"});
    open_with(s);
    // A sync of a pending account turns it into a stored one and takes it off the journal. The
    // journal shrinks from two entries to one and disappears with the last, while legacy_lineage
    // is still there afterwards.
    ASSERT_TRUE(sync(account("legacy-a"), 1));
    ASSERT_TRUE(working().migration);
    ASSERT_EQ(working().migration->pending_accounts.size(), 1u);
    EXPECT_EQ(working().migration->pending_accounts[0].device_account_id, "legacy-b");
    ASSERT_TRUE(sync(account("legacy-b"), 1));
    EXPECT_FALSE(working().migration);
    EXPECT_TRUE(working().legacy_lineage);
    EXPECT_EQ(on_disk(), working());
}

TEST_F(ActorSyncTest, FormWindowAndSignature) {
    struct Case {
        const char* name;
        std::function<void(ActorAccountSyncAssertion&)> change;
        bool applied;
        // False for the cases that alter the signature text, or a field after signing: a new
        // signature would undo the very thing they test. The other cases are signed again, so they
        // cannot fail merely because the signature is out of date.
        bool resign = true;
    };
    // Sets both ends of the window. Against the clock, 10:01:30 is 30 s ahead and passes while
    // 10:01:31 does not; 10:00:00 to 10:05:00 is exactly 300 s, and starting at 09:59:59 makes it
    // 301.
    const auto times = [](const char* issued, const char* expires) {
        return [=](ActorAccountSyncAssertion& a) {
            a.issued_at = issued;
            a.expires_at = expires;
        };
    };
    // Cuts the prefix off by its length, so it works only while the assertion names "actor-key".
    const auto signature_b64 = [](const ActorAccountSyncAssertion& a) {
        return a.actor_signature.substr(std::string("Ed25519:actor-key:").size());
    };
    // The service clock is 10:01:00.
    const std::vector<Case> cases = {
        {"valid", [](auto&) {}, true},
        {"issued 30 s ahead", times("2026-01-01T10:01:30Z", "2026-01-01T10:06:00Z"), true},
        {"issued 31 s ahead", times("2026-01-01T10:01:31Z", "2026-01-01T10:06:00Z"), false},
        {"expires at the clock", times("2026-01-01T10:00:00Z", "2026-01-01T10:01:00Z"), false},
        {"valid for 300 s", times("2026-01-01T10:00:00Z", "2026-01-01T10:05:00Z"), true},
        {"valid for 301 s", times("2026-01-01T09:59:59Z", "2026-01-01T10:05:00Z"), false},
        {"same instants in other offsets",
         times("2026-01-01T12:00:00+02:00", "2026-01-01T05:05:00-05:00"), true},
        {"issue time not a timestamp", times("10:00", "2026-01-01T10:05:00Z"), false},
        {"revision 0", [](auto& a) { a.revision = 0; }, false},
        {"other contract",
         [](auto& a) { a.contract = "corvanthel.desktop.device-account-actor-sync.v1"; }, false},
        {"runtime not an identifier", [](auto& a) { a.actor_runtime_id = "runtime 1"; }, false},
        {"unknown trust key", [](auto& a) { a.actor_trust_key_id = "other-key"; }, false},
        {"tampered after signing", [](auto& a) { a.assertion_id = "assert-x"; }, false, false},
        {"prefix in lower case",
         [&](auto& a) { a.actor_signature = "ed25519:actor-key:" + signature_b64(a); }, false,
         false},
        {"prefix names another key",
         [&](auto& a) { a.actor_signature = "Ed25519:other-key:" + signature_b64(a); }, false,
         false},
        {"signature without padding",
         [](auto& a) { a.actor_signature.resize(a.actor_signature.size() - 2); }, false, false},
        {"signature in the URL alphabet",
         [&](auto& a) {
             // The same signature bytes are written out in the other alphabet, so what is refused
             // is the text and not the signature it stands for.
             auto raw = encoding::base64_decode(signature_b64(a));
             a.actor_signature = "Ed25519:actor-key:" +
                                 encoding::base64_encode(*raw, encoding::Base64Alphabet::UrlSafe);
         },
         false, false},
        {"signature of 513 bytes",
         [](auto& a) { a.actor_signature = "Ed25519:actor-key:" + std::string(495, 'A'); }, false,
         false},
    };
    // In the last case the prefix has 18 characters and 495 follow, which gives the 513 bytes it
    // is named for. Every case gets a new service, because an accepted one leaves "da-new" stored
    // at revision 1 and would make the next fail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.reset();
        open_with(with_accounts(1));
        const VaultSnapshot before = working();
        ActorAccountSyncAssertion a = assertion(account("da-new"), 1);
        // The change comes first and the signature after it, so that a signed case is signed over
        // its changed fields.
        c.change(a);
        if (c.resign) {
            sign(a);
        }
        auto synced = service_->apply_actor_account_sync(a, desktop);
        EXPECT_EQ(synced.has_value(), c.applied);
        if (!synced) {
            EXPECT_EQ(synced.error(), refused);
            EXPECT_EQ(working(), before);
        }
    }
}

// A recovery route's actor signs the records that a recovered or moved session
// brings: its key verifies them once the service is given it, and verifies no
// lifecycle receipt.
TEST_F(ActorSyncTest, ARouteActorKeyVerifiesSynchronisationOnly) {
    open_with(with_accounts(1));
    // A fixed seed gives the same key on every run. It is a different key from the one the fixture
    // signs with.
    const auto route = *crypto::ed25519_keypair_from_seed(std::vector<std::uint8_t>(32, 7));
    const std::string route_key_id = "actor-runtime:rt-route";
    // Takes the record by value and returns a signed copy. The key id is set before the payload is
    // built, so the payload is made from the record in its final form. One lambda serves both
    // assertions and removal receipts.
    const auto signed_by_route = [&](auto record) {
        record.actor_trust_key_id = route_key_id;
        const std::string payload = [&] {
            // The two record types have different payload functions. The branch is chosen at
            // compile time because the call in the other branch would not compile for the type at
            // hand.
            if constexpr (std::is_same_v<decltype(record), ActorAccountSyncAssertion>) {
                return actor_account_sync_payload(record);
            } else {
                return actor_lifecycle_receipt_payload(record);
            }
        }();
        record.actor_signature =
            "Ed25519:" + route_key_id + ":" +
            encoding::base64_encode(crypto::ed25519_sign(route, crypto::bytes_of(payload)));
        return record;
    };
    // The runtime id is changed before signing, since the signature has to be made over the record
    // as it is sent.
    auto from_route = assertion(account("da-new"), 1);
    from_route.actor_runtime_id = "rt-route";
    from_route = signed_by_route(from_route);
    auto before = service_->apply_actor_account_sync(from_route, desktop);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), refused);

    // Adds the route's public key while the service is running. The very assertion refused above
    // is then accepted, which shows that the refusal recorded nothing that would block it, and
    // that the missing key was the only reason.
    service_->accept_actor_sync_keys({{route_key_id, route.public_key()}});
    EXPECT_TRUE(service_->apply_actor_account_sync(from_route, desktop));
    // The release's own actor still signs.
    EXPECT_TRUE(sync(account("da-new"), 2));
    // The route's key is accepted for synchronisation by now, yet a receipt signed with it does
    // not remove the account. The two uses have separate sets of trusted keys as far as callers
    // can observe.
    auto removal = service_->remove_account(
        signed_by_route(receipt("da-0", "2026-01-01T10:00:00Z", "2026-01-01T10:05:00Z")), desktop,
        "2026-01-01T10:01:00Z");
    EXPECT_FALSE(removal);
    EXPECT_TRUE(working().accounts.contains("da-0"));
}

TEST_F(ActorSyncTest, CallerAndRecordAreCheckedFirst) {
    open();
    // Two things are wrong here, the record's label and the contract. The error is the one for the
    // record, so the record is checked before the form of the assertion.
    DeviceAccountRecord bad = account("da-1");
    bad.display.label.clear();
    ActorAccountSyncAssertion a = assertion(bad, 1);
    a.contract = "wrong";
    auto synced = service_->apply_actor_account_sync(a, desktop);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), VaultError::invalid_record("top-level fields"));
    EXPECT_TRUE(working().accounts.empty());
}

TEST_F(ActorSyncTest, ARemovedAccountSyncsAgainFromRevisionOne) {
    VaultSnapshot s = with_accounts(1);
    // Revision 1 would be refused against a stored 9. It passes below because removing the account
    // also forgets its sync revision.
    s.account_sync_revisions.emplace("da-0", 9);
    open_with(s);
    ASSERT_TRUE(
        service_->remove_account(receipt("da-0", "2026-01-01T10:00:00Z", "2026-01-01T10:05:00Z"),
                                 desktop, "2026-01-01T10:01:00Z"));
    ASSERT_TRUE(sync(account("da-0"), 1));
    EXPECT_EQ(working().account_sync_revisions.at("da-0"), 1u);
}

TEST_F(ActorSyncTest, FailedSaveLeavesEverythingAsBefore) {
    VaultSnapshot s = with_accounts(1);
    s.account_sync_revisions.emplace("da-0", 2);
    add_migration(s, {"legacy-a"});
    open_with(s);
    // Set once the vault is open, so it is the commits of the two syncs below that fail.
    store_->fail_saves = true;
    auto applied = sync(account("legacy-a"), 1);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind(), Kind::CredentialUnavailable);
    EXPECT_EQ(working(), s);

    // The conflict path has to commit its mark as well. When that fails the caller gets the
    // store's error in place of the usual refusal, and the account remains unmarked both in memory
    // and on disk.
    DeviceAccountRecord conflicting = account("da-0");
    conflicting.actor_endpoint_id = "endpoint-2";
    auto marked = sync(conflicting, 3);
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error().kind(), Kind::CredentialUnavailable);
    EXPECT_EQ(working(), s);
    EXPECT_EQ(on_disk(), s);
}

} // namespace
} // namespace corvanthel::account_service
