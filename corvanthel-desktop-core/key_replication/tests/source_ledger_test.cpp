/*
 * Exercises the source side's transfer ledger, a single keychain item that holds sent transfers
 * until the target's import receipt confirms them. Tests record a pending transfer, derive the
 * receipt that matches it, spoil one detail and then check the returned error together with the
 * raw stored text, so a refusal that still wrote something would show. Record and receipt come
 * from linked builders, which means a change to the record's bundle, seed flag or secret carries
 * over into the receipt. Times are passed in as offsets from one fixed instant, so expiry can be
 * tested without waiting.
 */
#include "corvanthel/key_replication/source_ledger.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/key_replication/import_receipt.hpp"

namespace corvanthel::key_replication {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Every time in these tests counts from here: the transfer expires at 06:05, the target imports at
// 06:01 and the fixture confirms at 06:02.
const rfc3339::Instant sealed_at = rfc3339::parse("2026-12-15T06:00:00Z")->instant;
const std::string secret = "kcp_0123456789abcdef0123";

// Different n give different receipt and replication ids, for example krrc_receipt1005 and
// krt_transfer1005 for 5. Bundle, keys and secret stay the same for all n, which the reuse test
// further down depends on.
SourceTransferRecord pending_record(int n, bool seed = false) {
    SourceTransferRecord r;
    r.source_receipt_id = "krrc_receipt" + std::to_string(1000 + n);
    r.replication_id = "krt_transfer" + std::to_string(1000 + n);
    r.bundle_id = "pkb_bundle0001";
    r.key_refs = {"key-a", "key-b"};
    r.recovery_seed_protected = seed;
    r.destination_confirmation_secret = secret;
    r.expires_at = format_time(sealed_at + minutes(5));
    r.state = "pending";
    return r;
}

// Builds the receipt that confirm accepts for this record. The added and skipped lists must
// together cover exactly the record's key refs, so a key the target already had still counts as
// delivered.
KeyReplicationImportReceipt receipt_for(const SourceTransferRecord& r) {
    KeyReplicationImportReceipt receipt;
    receipt.format = std::string(import_receipt_format);
    receipt.receipt_id = "kir_import0001";
    receipt.bundle_id = r.bundle_id;
    receipt.comparison_hash = "sha256:" + std::string(64, 'a');
    receipt.added_key_refs = {"key-a"};
    receipt.skipped_key_refs = {"key-b"};
    // The seed effect has to agree with the record's flag in both directions; a mismatch is
    // refused as uncovered keys.
    receipt.seed_effect = r.recovery_seed_protected ? "install_missing" : "not_included";
    // The proof is the record's secret handed back. The target can return it because the secret
    // travelled with the transfer.
    receipt.destination_confirmation_proof = r.destination_confirmation_secret;
    receipt.imported_at = format_time(sealed_at + minutes(1));
    return receipt;
}

// The view points into a temporary result, so the text is copied into a string before that
// temporary ends.
std::string text_of(const KeyReplicationImportReceipt& receipt) {
    return std::string(import_receipt_text(receipt)->view());
}

// GoogleTest builds a new fixture for each test, so each starts with an empty keychain. The
// keychain is declared before the store because the store is initialised from it.
class SourceLedgerTest : public ::testing::Test {
  protected:
    std::shared_ptr<platform::Keychain> keychain = platform::make_memory_keychain();
    SourceLedgerStore store{keychain};
    const rfc3339::Instant now = sealed_at + minutes(2);

    // Reads the item beneath the store, so tests can compare bytes even when the store itself
    // would refuse to load them. A failed read gives an empty string.
    std::string stored_text() {
        auto text = keychain->get(source_ledger_service, source_ledger_account);
        return text ? std::string(text->view()) : std::string();
    }
    // Supplies the right phrase and the time 06:02. Tests about the phrase or the clock call
    // store.confirm directly instead.
    Result<KeyReplicationSourceConfirmation> confirm(const SourceTransferRecord& r,
                                                     const std::string& receipt_text) {
        return store.confirm(r.source_receipt_id, receipt_text, source_confirmation_phrase, now);
    }
};

TEST_F(SourceLedgerTest, RecordsKeepTheNewestThirtyTwoAndRefuseARepeatedIdentity) {
    EXPECT_EQ(
        store.load().value(),
        (SourceTransferLedger{.contract = std::string(source_ledger_contract), .records = {}}));
    // Records 0 to 32 are 33 in number, one above the limit. The last call pushes out record 0,
    // which leaves record 1 at the front.
    for (int n = 0; n < 33; ++n) {
        ASSERT_TRUE(store.record(pending_record(n), sealed_at));
    }
    const auto ledger = store.load().value();
    ASSERT_EQ(ledger.records.size(), 32u);
    EXPECT_EQ(ledger.records.front().source_receipt_id, pending_record(1).source_receipt_id);
    EXPECT_EQ(confirm(pending_record(0), text_of(receipt_for(pending_record(0)))).error(),
              source_receipt_not_found);

    // Records 5 and 6 are still in the ledger. Each new record borrows just one of its two ids
    // from them, which shows that either clash alone is enough for a refusal and that nothing is
    // dropped or written on the way.
    const std::string before = stored_text();
    auto same_receipt = pending_record(40);
    same_receipt.source_receipt_id = pending_record(5).source_receipt_id;
    auto same_transfer = pending_record(41);
    same_transfer.replication_id = pending_record(6).replication_id;
    EXPECT_EQ(store.record(same_receipt, sealed_at).error(), transfer_identity_exists);
    EXPECT_EQ(store.record(same_transfer, sealed_at).error(), transfer_identity_exists);
    EXPECT_EQ(stored_text(), before);
}

// The ledger is written straight from its records; the stored bytes are still those of
// its value tree, so a ledger saved before reads the same and is written back unchanged.
TEST_F(SourceLedgerTest, SavedTextIsTheCompactTextOfTheLedgersTree) {
    // The two records cover both stored shapes: one pending with its secret and null target
    // fields, one active with an emptied secret and filled target fields.
    ASSERT_TRUE(store.record(pending_record(0, true), sealed_at));
    ASSERT_TRUE(store.record(pending_record(1), sealed_at));
    ASSERT_TRUE(confirm(pending_record(1), text_of(receipt_for(pending_record(1)))));
    const auto ledger = store.load().value();
    ASSERT_EQ(ledger.records.size(), 2u);
    EXPECT_EQ(stored_text(), json::write_compact(source_ledger_schema().write(ledger)).value());
    const std::string expires = R"("expiresAt":"2026-12-15T06:05:00.000Z",)";
    // Pins member order, null for unset values and "" for the dropped secret. The receipt digest
    // is taken from the loaded record, so this checks where the digest stands and not how it is
    // computed.
    EXPECT_EQ(stored_text(),
              R"({"contract":")" + std::string(source_ledger_contract) +
                  R"(","records":[{"sourceReceiptId":"krrc_receipt1000",)"
                  R"("replicationId":"krt_transfer1000","bundleId":"pkb_bundle0001",)"
                  R"("keyRefs":["key-a","key-b"],"recoverySeedProtected":true,)"
                  R"("destinationConfirmationSecret":")" +
                  secret + R"(",)" + expires +
                  R"("state":"pending","targetImportReceiptId":null,)"
                  R"("targetImportReceiptSha256":null,"confirmedAt":null},)"
                  R"({"sourceReceiptId":"krrc_receipt1001",)"
                  R"("replicationId":"krt_transfer1001","bundleId":"pkb_bundle0001",)"
                  R"("keyRefs":["key-a","key-b"],"recoverySeedProtected":false,)"
                  R"("destinationConfirmationSecret":"",)" +
                  expires +
                  R"("state":"active","targetImportReceiptId":"kir_import0001",)"
                  R"("targetImportReceiptSha256":")" +
                  *ledger.records[1].target_import_receipt_sha256 +
                  R"(","confirmedAt":"2026-12-15T06:02:00.000Z"}]})");
}

// Each case edits an otherwise matching receipt and confirms it against a freshly recorded
// transfer. Accepted receipts must activate the record; refused ones must leave the ledger byte
// for byte as it was.
TEST_F(SourceLedgerTest, ConfirmationChecksTheReceiptAgainstThePendingTransfer) {
    struct Case {
        const char* name;
        std::function<void(KeyReplicationImportReceipt&)> edit;
        // An empty string means the receipt is expected to be accepted.
        std::string_view expected;
        bool seed = false;
    };
    // The late import case lies one second past the tolerance: confirmation happens at 06:02, five
    // minutes ahead is 06:07:00, and the receipt says 06:07:01.
    const std::vector<Case> cases = {
        {"matching", [](auto&) {}, ""},
        {"matching with the seed", [](auto&) {}, "", true},
        {"proof one character off", [](auto& r) { r.destination_confirmation_proof.back() = '4'; },
         receipt_transfer_mismatch},
        {"another bundle", [](auto& r) { r.bundle_id = "pkb_bundle0002"; },
         receipt_transfer_mismatch},
        {"a key missing", [](auto& r) { r.skipped_key_refs.clear(); }, receipt_keys_uncovered},
        {"an extra key", [](auto& r) { r.added_key_refs.push_back("key-c"); },
         receipt_keys_uncovered},
        {"seed not included though sent", [](auto& r) { r.seed_effect = "not_included"; },
         receipt_keys_uncovered, true},
        {"seed installed though not sent", [](auto& r) { r.seed_effect = "install_missing"; },
         receipt_keys_uncovered},
        {"overwrote private material", [](auto& r) { r.overwrote_private_material = true; },
         receipt_invalid},
        {"imported beyond five minutes ahead",
         [](auto& r) { r.imported_at = format_time(sealed_at + minutes(7) + seconds(1)); },
         receipt_invalid},
        {"import time unreadable before the format",
         [](auto& r) {
             // Two faults are set at once so that the error reveals the order of the checks. The
             // time error has to win over the wrong format.
             r.imported_at = "soon";
             r.format = "other";
         },
         "target import time is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the second case would fail on the repeated identity before reaching
        // confirm. Removing an item that does not exist must also succeed, as it happens on the
        // first pass.
        ASSERT_TRUE(keychain->remove(source_ledger_service, source_ledger_account));
        const auto record = pending_record(1, c.seed);
        ASSERT_TRUE(store.record(record, sealed_at));
        const std::string before = stored_text();
        auto receipt = receipt_for(record);
        // The edit is made before the receipt becomes text, so the text stays well formed and the
        // refusal comes from its content.
        c.edit(receipt);
        auto confirmed = confirm(record, text_of(receipt));
        if (c.expected.empty()) {
            ASSERT_TRUE(confirmed) << confirmed.error();
            // This is the source's confirmation time of 06:02, not the 06:01 import time that the
            // receipt states.
            EXPECT_EQ(confirmed->confirmed_at, "2026-12-15T06:02:00.000Z");
            EXPECT_EQ(confirmed->target_import_receipt_id, receipt.receipt_id);
            const auto stored = store.load()->records.front();
            EXPECT_EQ(stored.state, "active");
            // Confirming drops the secret, and an active record that still holds one counts as
            // invalid.
            EXPECT_TRUE(stored.destination_confirmation_secret.empty());
        } else {
            ASSERT_FALSE(confirmed);
            EXPECT_EQ(confirmed.error(), c.expected);
            // The record is still pending, so a refused receipt does not use up the transfer.
            EXPECT_EQ(stored_text(), before);
        }
    }
}

// The refused attempts come first on purpose: they must leave the record pending, or the first
// good confirmation below would fail.
TEST_F(SourceLedgerTest, PhraseSizeAndRepeatedConfirmations) {
    const auto record = pending_record(1);
    const auto other = pending_record(2);
    ASSERT_TRUE(store.record(record, sealed_at));
    ASSERT_TRUE(store.record(other, sealed_at));
    const std::string text = text_of(receipt_for(record));

    // The phrase is compared exactly, so lower case, a leading space and a trailing space are each
    // refused.
    for (std::string_view phrase : {"i verified the target import", " I VERIFIED THE TARGET IMPORT",
                                    "I VERIFIED THE TARGET IMPORT "}) {
        EXPECT_EQ(store.confirm(record.source_receipt_id, text, phrase, now).error(),
                  confirmation_phrase_mismatch);
    }
    // The padding brings the text to one byte over the limit: a text of 600 bytes would get limit
    // + 1 - 600 spaces.
    EXPECT_EQ(
        confirm(record, text + std::string(receipt_text_limit + 1 - text.size(), ' ')).error(),
        receipt_too_large);
    EXPECT_EQ(confirm(record, R"({"format":1})").error(), receipt_invalid);

    // Exactly the limit is read; white space around the receipt is allowed.
    auto first = confirm(record, text + std::string(receipt_text_limit - text.size(), ' '));
    ASSERT_TRUE(first) << first.error();
    // The same receipt again answers the first time, later.
    auto again =
        store.confirm(record.source_receipt_id, text, source_confirmation_phrase, now + minutes(1));
    // The first confirmation was given with padding and this one without, so white space around
    // the receipt does not make it a different receipt.
    ASSERT_TRUE(again);
    // The repeat is made at 06:03 but must answer 06:02, the time stored by the first
    // confirmation.
    EXPECT_EQ(again->confirmed_at, first->confirmed_at);

    // Apart from its id this receipt matches the transfer. The record is already active, so a
    // second, different receipt finds nothing awaiting it.
    auto different = receipt_for(record);
    different.receipt_id = "kir_import0002";
    EXPECT_EQ(confirm(record, text_of(different)).error(), source_receipt_not_awaiting);
    // The receipt that confirmed one transfer does not confirm another.
    EXPECT_EQ(confirm(other, text_of(receipt_for(other))).error(), receipt_already_used);
    EXPECT_EQ(store.confirm("krrc_unknown01", text, source_confirmation_phrase, now).error(),
              source_receipt_not_found);
}

// Confirms at 06:05, the exact expiry time. A transfer is already gone at that instant, and the
// error is the same as for an unknown id.
TEST_F(SourceLedgerTest, ExpiredPendingTransfersAreGoneBeforeTheLookup) {
    const auto record = pending_record(1);
    ASSERT_TRUE(store.record(record, sealed_at));
    EXPECT_EQ(store
                  .confirm(record.source_receipt_id, text_of(receipt_for(record)),
                           source_confirmation_phrase, sealed_at + minutes(5))
                  .error(),
              source_receipt_not_found);
}

TEST_F(SourceLedgerTest, StoredLedgerBreakingTheRulesStopsEverything) {
    // The builder sets the secret, and leaving it in place is what makes this active record break
    // the rules.
    auto active = pending_record(1);
    active.state = "active";
    active.target_import_receipt_id = "kir_import0001";
    active.target_import_receipt_sha256 = "sha256:" + std::string(64, 'b');
    active.confirmed_at = format_time(sealed_at);
    // An active record must have dropped its secret.
    const SourceTransferLedger ledger{.contract = std::string(source_ledger_contract),
                                      .records = {active}};
    EXPECT_FALSE(valid_source_ledger(ledger));
    EXPECT_EQ(store.save(ledger).error(), ledger_invalid);
    const auto text = json::write_compact(source_ledger_schema().write(ledger)).value();
    // Planted through the keychain, because save has just refused this ledger.
    ASSERT_TRUE(
        keychain->set(source_ledger_service, source_ledger_account, crypto::bytes_of(text)));
    // A ledger that reads but breaks a rule is reported as invalid, while the unexpected member in
    // the next text is reported as corrupt. In both cases record refuses instead of starting a new
    // ledger over the old item.
    EXPECT_EQ(store.record(pending_record(2), sealed_at).error(), stored_ledger_invalid);
    ASSERT_TRUE(keychain->set(source_ledger_service, source_ledger_account,
                              crypto::bytes_of(R"({"contract":"x","records":[],"extra":1})")));
    EXPECT_EQ(store.record(pending_record(2), sealed_at).error(), stored_ledger_corrupt);

    // Clearing the secret alone makes the same record valid, which proves that the secret was the
    // fault above.
    active.destination_confirmation_secret.clear();
    EXPECT_TRUE(valid_source_ledger(
        {.contract = std::string(source_ledger_contract), .records = {active}}));
    // One second past the 06:05:00 expiry. A transfer cannot have been confirmed after it ran out.
    auto late = active;
    late.confirmed_at = format_time(sealed_at + minutes(5) + seconds(1));
    EXPECT_FALSE(
        valid_source_ledger({.contract = std::string(source_ledger_contract), .records = {late}}));
}

// Recording and confirming both read, change and write back the same item. If they overlapped, one
// would overwrite the other's result, seen here as a missing record or as a first record that is
// pending again.
TEST_F(SourceLedgerTest, ConcurrentRecordingAndConfirmingBothStay) {
    const auto record = pending_record(1);
    ASSERT_TRUE(store.record(record, sealed_at));
    const std::string text = text_of(receipt_for(record));
    // Twenty rounds add records 100 to 119 to the first one. The total of 21 stays below the limit
    // of 32, so none is dropped and the count is exact.
    for (int round = 0; round < 20; ++round) {
        std::thread recorder(
            [&] { EXPECT_TRUE(store.record(pending_record(100 + round), sealed_at)); });
        // The first round activates the record. Later rounds repeat the same receipt, which must
        // keep succeeding while new records arrive.
        std::thread confirmer([&] { EXPECT_TRUE(confirm(record, text)); });
        // Both threads capture the loop variable by reference, so they must end before the round
        // does.
        recorder.join();
        confirmer.join();
    }
    const auto ledger = store.load().value();
    EXPECT_EQ(ledger.records.size(), 21u);
    EXPECT_EQ(ledger.records.front().state, "active");
}

} // namespace
} // namespace corvanthel::key_replication
