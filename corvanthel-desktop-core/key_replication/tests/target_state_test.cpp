/*
 * Checks the state a receiving computer keeps in one keychain item while it waits for a transfer.
 * The state goes from active to consuming to completed, and each stage has its own rules on which
 * fields may be set. The builders follow the same path, each starting from the one before, so a
 * rule can be tested by changing a single field of a valid state. The store tests cover making,
 * expiring and cancelling an invitation, and how unreadable items are handled.
 */
#include "corvanthel/key_replication/target_state.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/carrier/carrier.hpp"
#include "key_replication_fixtures.hpp"

namespace corvanthel::key_replication {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using State = TargetRecipientState;

// The invitation's start. It ends five minutes later at 06:05, and the edge cases below step one
// millisecond around these two times.
const rfc3339::Instant target_made = rfc3339::parse("2026-12-15T06:00:00Z")->instant;
const std::string host = "lantrove-host:target-instance-1";

class TargetStateTest : public ::testing::Test {
  protected:
    std::shared_ptr<platform::Keychain> keychain = platform::make_memory_keychain();
    TargetStateStore store{keychain};

    // Writes past the store, so tests can plant items that save would refuse.
    void put_text(std::string_view text) {
        ASSERT_TRUE(
            keychain->set(target_state_service, target_state_account, crypto::bytes_of(text)));
    }
    bool item_exists() {
        return keychain->get(target_state_service, target_state_account).has_value();
    }
};

// The smallest valid state: an invitation and a key text, with no import fields. An active state
// with an empty key text is refused.
State active_state() {
    State s;
    s.contract = std::string(target_state_contract);
    s.state = "active";
    s.invitation = testing::invitation_made_at(target_made);
    s.private_key_pkcs8_base64 = "TUlJ";
    return s;
}

// Adds what is fixed before keys are merged: the envelope, its review, and the receipt id and time
// reserved for it. These must agree with each other, so shared values are copied and not typed
// twice.
State consuming_state() {
    State s = active_state();
    s.state = "consuming";
    portable_key_vault::KeyImportComparison comparison;
    comparison.bundle_id = "pkb_0123456789abcdef";
    comparison.comparison_hash = "sha256:" + std::string(64, 'c');
    comparison.descriptor.bundle_id = comparison.bundle_id;
    // Has to equal the number of key refs listed below it.
    comparison.descriptor.key_count = 1;
    comparison.descriptor.key_refs = {"key-ref-1"};
    // One digest serves both the binding and the review, since a recipient may not be bound to an
    // envelope other than the one reviewed.
    const std::string envelope = "sha256:" + std::string(64, 'e');
    s.consuming_envelope_sha256 = envelope;
    s.reviewed_import = DeviceImportPreview{.replication_id = "krt_0123456789abcdef",
                                            .envelope_sha256 = envelope,
                                            .comparison = comparison};
    s.pending_receipt_id = "kir_0123456789abcdef";
    // 06:01, inside the invitation's life as the rules demand.
    s.pending_imported_at = format_time(target_made + minutes(1));
    return s;
}

// Completion drops the private key and adds the receipt. Id and time come from the reservation,
// bundle and hash from the review, so the receipt cannot tell a different story from the state
// that holds it.
State completed_state() {
    State s = consuming_state();
    s.state = "completed";
    s.private_key_pkcs8_base64.clear();
    KeyReplicationImportReceipt r;
    r.format = std::string(import_receipt_format);
    r.receipt_id = *s.pending_receipt_id;
    r.bundle_id = s.reviewed_import->comparison.bundle_id;
    r.comparison_hash = s.reviewed_import->comparison.comparison_hash;
    r.added_key_refs = {"key-ref-1"};
    r.seed_effect = "none";
    r.destination_confirmation_proof = "kcp_0123456789abcdef";
    r.imported_at = *s.pending_imported_at;
    s.completed_receipt = r;
    return s;
}

// Follows one invitation from creation through renewal to cancellation, and checks that the
// answer, the stored state and the frames all describe the same invitation.
TEST_F(TargetStateTest, BeginMakesOneActiveInvitationAndItsFrames) {
    auto output = create_receive_invitation(store, host, target_made);
    ASSERT_TRUE(output) << output.error();
    const State stored = store.load().value().value();
    EXPECT_EQ(stored.state, "active");
    EXPECT_FALSE(stored.private_key_pkcs8_base64.empty());
    // None of the import fields may be set before an envelope is bound.
    EXPECT_FALSE(stored.consuming_envelope_sha256 || stored.reviewed_import ||
                 stored.pending_receipt_id || stored.pending_imported_at ||
                 stored.completed_receipt);
    EXPECT_TRUE(validate_invitation(stored.invitation, target_made));
    EXPECT_EQ(stored.invitation.created_at, "2026-12-15T06:00:00.000Z");
    EXPECT_EQ(stored.invitation.expires_at, "2026-12-15T06:05:00.000Z");
    EXPECT_EQ(output->expires_at, stored.invitation.expires_at);
    EXPECT_EQ(output->comparison_code, stored.invitation.comparison_code);
    EXPECT_EQ(output->invitation_id, stored.invitation.invitation_id);
    EXPECT_EQ(output->invitation_id.size(), 36u);

    // The frames carry the canonical invitation; the private key opens what the recipient seals.
    auto decoded =
        carrier::decode(carrier::CarrierProfile::KeyReplication, output->invitation_frames);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->transfer_id, output->invitation_id);
    const std::string payload(decoded->payload.begin(), decoded->payload.end());
    // The payload is the canonical JSON of the stored invitation, so both sides work from the same
    // bytes.
    EXPECT_EQ(payload, canonical_json(invitation_record().write(stored.invitation)).value());
    const auto spki = decode_recipient_public_key(stored.invitation.recipient).value();
    // Encrypts with the published public key and decrypts with the stored private one. This fails
    // if the two halves do not belong to the same pair.
    const auto sealed = crypto::rsa_oaep_sha256_encrypt(spki, crypto::bytes_of("k")).value();
    const auto pkcs8 =
        decode_standard_base64(stored.private_key_pkcs8_base64, 512, 16'384, "k").value();
    EXPECT_EQ(crypto::rsa_oaep_sha256_decrypt(pkcs8, sealed)->view(), "k");

    // One at a time until it expires or is cancelled.
    EXPECT_EQ(
        create_receive_invitation(store, host, target_made + minutes(5) - milliseconds(1)).error(),
        invitation_already_active);
    // One millisecond before 06:05 a new invitation is still refused; at 06:05 exactly the old one
    // has expired and is replaced.
    auto renewed = create_receive_invitation(store, host, target_made + minutes(5));
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->invitation_id, output->invitation_id);
    ASSERT_TRUE(cancel_receive_invitation(store));
    EXPECT_FALSE(item_exists());
    // Cancelling with nothing stored succeeds, so a caller may repeat it.
    EXPECT_TRUE(cancel_receive_invitation(store));
}

TEST_F(TargetStateTest, HostReferenceIsCheckedBeforeTheKeychain) {
    // The planted text tells which check ran first. A bad host prefix is reported before the item
    // is read; the second reference has the right prefix, gets as far as the item and meets the
    // corrupt text.
    put_text("not json");
    EXPECT_EQ(create_receive_invitation(store, "host:target", target_made).error(),
              target_host_unauthenticated);
    EXPECT_EQ(create_receive_invitation(store, "lantrove-host:", target_made).error(),
              stored_recipient_corrupt);
}

TEST_F(TargetStateTest, ACompletedTransferStillBlocksANewInvitation) {
    // Saved with the invitation still three minutes from expiry, so the block here comes from a
    // transfer that is finished but has not run out or been cancelled.
    ASSERT_TRUE(store.save(completed_state()));
    EXPECT_EQ(create_receive_invitation(store, host, target_made + minutes(2)).error(),
              invitation_already_active);
}

// An item that cannot be understood is not replaced silently, since it might hold a transfer in
// progress. Making and using an invitation both report the same error until the user cancels.
TEST_F(TargetStateTest, UnreadableItemsBlockUntilCancelled) {
    struct Case {
        const char* name;
        std::function<std::string()> text;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {"not json", [] { return std::string("{"); }, stored_recipient_corrupt},
        {"extra member",
         [] {
             // The extra member is added to the JSON value because the state type has no field for
             // it.
             auto v = json::to_value(target_state_record().write(active_state()));
             v["extra"] = 1;
             return v.dump();
         },
         stored_recipient_corrupt},
        {"expiry not a time",
         [] {
             // Written through the record and not through save. The text has the right form and
             // only the time is wrong, hence an error of its own.
             State s = active_state();
             s.invitation.expires_at = "later";
             return json::write_compact(target_state_record().write(s)).value();
         },
         stored_expiry_invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_text(c.text());
        EXPECT_EQ(create_receive_invitation(store, host, target_made).error(), c.expected);
        EXPECT_EQ(store.required(target_made).error(), c.expected);
        // Cancelling has to work on items that cannot be read, or there would be no way out of
        // this state.
        ASSERT_TRUE(cancel_receive_invitation(store));
        EXPECT_FALSE(item_exists());
    }
}

TEST_F(TargetStateTest, RequiredClearsAnExpiredItemAndReadsOneWithoutOptionalMembers) {
    // With no item stored the answer is the same as for an expired one.
    EXPECT_EQ(store.required(target_made).error(), recipient_unavailable);

    // Erases the optional members entirely, where a normal save writes them out. A missing member
    // must read the same as an unset one.
    auto sparse = json::to_value(target_state_record().write(active_state()));
    for (const char* name : {"consumingEnvelopeSha256", "reviewedImport", "pendingReceiptId",
                             "pendingImportedAt", "completedReceipt"}) {
        sparse.erase(name);
    }
    put_text(sparse.dump());
    EXPECT_EQ(store.required(target_made).value(), active_state());

    // At the expiry time the call fails and also removes the item, so the private key does not
    // outlive its invitation.
    EXPECT_EQ(store.required(target_made + minutes(5)).error(), recipient_unavailable);
    EXPECT_FALSE(item_exists());

    // An item that reads but breaks the state rules is refused.
    auto broken = json::to_value(target_state_record().write(active_state()));
    // A reserved receipt id does not belong in an active state. The item still reads, so the error
    // is invalid and not corrupt.
    broken["pendingReceiptId"] = "kir_0123456789abcdef";
    put_text(broken.dump());
    EXPECT_EQ(store.required(target_made).error(), stored_recipient_invalid);
}

// Each case changes one thing in a valid state, so a failure names one rule. The shape check and
// save must give the same verdict, and what is saved must load back equal.
TEST(TargetStateShape, EachStateHasItsOwnRules) {
    struct Case {
        const char* name;
        std::function<State()> make;
        bool valid;
    };
    // Takes the state by value, so a case changes its own copy. The cases hold this lambda by
    // reference, which works because they run while it is still in scope.
    auto edit = [](State s, std::function<void(State&)> change) {
        change(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"active", active_state, true},
        {"consuming", consuming_state, true},
        {"completed", completed_state, true},
        {"active with a reserved receipt",
         [&] {
             return edit(active_state(), [](State& s) { s.pending_receipt_id = "kir_0123456789"; });
         },
         false},
        {"active without key",
         [&] { return edit(active_state(), [](State& s) { s.private_key_pkcs8_base64.clear(); }); },
         false},
        {"other contract",
         [&] { return edit(active_state(), [](State& s) { s.contract += "2"; }); }, false},
        {"unknown state", [&] { return edit(active_state(), [](State& s) { s.state = "done"; }); },
         false},
        {"completed keeping its key",
         [&] {
             // The reverse of the active rule: once completed, the key must be gone.
             return edit(completed_state(), [](State& s) { s.private_key_pkcs8_base64 = "TUlJ"; });
         },
         false},
        {"consuming with a receipt",
         [&] {
             return edit(consuming_state(), [](State& s) {
                 // A receipt may exist in the completed state alone. In a consuming one it would
                 // claim an import that is not finished.
                 s.completed_receipt = completed_state().completed_receipt;
             });
         },
         false},
        {"imported at the invitation's expiry",
         [&] {
             // The import time may equal the expiry, 06:05:00.000, although an invitation is no
             // longer usable at that instant. The next case, 06:05:00.001, is refused.
             return edit(consuming_state(),
                         [](State& s) { s.pending_imported_at = s.invitation.expires_at; });
         },
         true},
        {"imported a millisecond after it",
         [&] {
             return edit(consuming_state(), [](State& s) {
                 s.pending_imported_at = format_time(target_made + minutes(5) + milliseconds(1));
             });
         },
         false},
        {"imported before the invitation",
         [&] {
             return edit(consuming_state(), [](State& s) {
                 s.pending_imported_at = format_time(target_made - milliseconds(1));
             });
         },
         false},
        {"reviewed with a conflict",
         [&] {
             return edit(consuming_state(), [](State& s) {
                 // A commit refuses conflicts before it binds, so a consuming state with a
                 // conflict cannot have come about in the normal way.
                 s.reviewed_import->comparison.summary.conflict_count = 1;
             });
         },
         false},
        {"reviewed overwriting private material",
         [&] {
             return edit(consuming_state(), [](State& s) {
                 s.reviewed_import->comparison.summary.overwrites_private_material = true;
             });
         },
         false},
        {"envelope digest differs from the reviewed one",
         [&] {
             return edit(consuming_state(), [](State& s) {
                 // The review still carries the digest made of e, so the state would be bound to
                 // an envelope nobody reviewed.
                 s.consuming_envelope_sha256 = "sha256:" + std::string(64, 'f');
             });
         },
         false},
        {"descriptor count off",
         [&] {
             return edit(consuming_state(),
                         [](State& s) { s.reviewed_import->comparison.descriptor.key_count = 2; });
         },
         false},
        {"receipt id of 8 after the prefix",
         [&] {
             // Eight characters after the prefix is the shortest id accepted; the next case has
             // seven and is refused. Replication ids follow the same limit.
             return edit(consuming_state(),
                         [](State& s) { s.pending_receipt_id = "kir_12345678"; });
         },
         true},
        {"receipt id of 7",
         [&] {
             return edit(consuming_state(), [](State& s) { s.pending_receipt_id = "kir_1234567"; });
         },
         false},
        {"replication id of 8",
         [&] {
             return edit(consuming_state(),
                         [](State& s) { s.reviewed_import->replication_id = "krt_12345678"; });
         },
         true},
        {"replication id of 7",
         [&] {
             return edit(consuming_state(),
                         [](State& s) { s.reviewed_import->replication_id = "krt_1234567"; });
         },
         false},
        {"proof of 16 after the prefix",
         [&] {
             return edit(completed_state(), [](State& s) {
                 // The proof needs at least sixteen characters after its prefix, twice as many as
                 // the ids; fifteen is refused.
                 s.completed_receipt->destination_confirmation_proof =
                     "kcp_" + std::string(16, 'a');
             });
         },
         true},
        {"proof of 15",
         [&] {
             return edit(completed_state(), [](State& s) {
                 s.completed_receipt->destination_confirmation_proof =
                     "kcp_" + std::string(15, 'a');
             });
         },
         false},
        {"receipt of another reservation",
         [&] {
             // Well formed in itself but not the reserved id. The receipt must keep the
             // reservation, or a rerun could answer with a different one.
             return edit(completed_state(),
                         [](State& s) { s.completed_receipt->receipt_id = "kir_other-receipt"; });
         },
         false},
    };
    auto keychain = platform::make_memory_keychain();
    TargetStateStore store(keychain);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const State s = c.make();
        EXPECT_EQ(valid_target_state_shape(s), c.valid);
        // The store is shared by all cases. Clearing it first means that an empty load after a
        // refused save shows that nothing was written, and not that an earlier case left nothing
        // behind.
        ASSERT_TRUE(store.remove());
        auto saved = store.save(s);
        EXPECT_EQ(saved.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(store.load().value().value(), s);
        } else {
            EXPECT_EQ(saved.error(), recipient_state_invalid);
            // The load itself succeeds and holds no state: a refused save leaves no item.
            EXPECT_FALSE(store.load().value());
        }
    }
}

} // namespace
} // namespace corvanthel::key_replication
