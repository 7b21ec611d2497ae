/*
 * Runs the target side of a key transfer: an envelope is previewed, the preview is turned into an
 * approval, and the commit merges the keys into the vault and returns a receipt. Setup first
 * stores an invitation and builds a bundle from a separate source vault; the tests then seal that
 * bundle as often as they need. Recipient state and target vault share one watched keychain, so
 * tests can count the writes to each and make a save fail between the merge and the completion.
 * Sealing, preview and commit all run at the same fixed time.
 */
#include "corvanthel/key_replication/target_import.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "key_replication_fixtures.hpp"

namespace corvanthel::key_replication {
namespace {

namespace pkv = portable_key_vault;
using std::chrono::minutes;
using std::chrono::seconds;
using Frames = std::vector<carrier::CarrierFrame>;

const rfc3339::Instant import_begun = rfc3339::parse("2026-12-15T06:00:00Z")->instant;
// Forty seconds after the invitation was made, well inside its five minutes.
const rfc3339::Instant import_now = import_begun + seconds(40);

// Counts writes per item and can refuse the next write of the target item.
class ImportWatchKeychain final : public platform::Keychain {
  public:
    platform::KeychainResult<crypto::SecureBuffer> get(std::string_view service,
                                                       std::string_view account) override {
        return inner_->get(service, account);
    }
    platform::KeychainResult<void> set(std::string_view service, std::string_view account,
                                       crypto::Bytes value) override {
        // Commits may arrive from two threads, so the counter and the map are changed under the
        // lock.
        const std::lock_guard hold(lock_);
        // Refuses the recipient state alone and lets vault writes pass. With the value 1, one save
        // fails and the next goes through, as after a short keychain outage.
        if (account == target_state_account && refuse_target_writes > 0) {
            --refuse_target_writes;
            return std::unexpected(
                platform::KeychainFailure{platform::KeychainError::Unavailable, "refused"});
        }
        // Counted after the refusal check, so refused writes do not appear in the numbers.
        ++writes[std::string(account)];
        return inner_->set(service, account, value);
    }
    platform::KeychainResult<void> remove(std::string_view service,
                                          std::string_view account) override {
        return inner_->remove(service, account);
    }
    // Keyed by account name. Tests read it directly, after any threads they started have been
    // joined.
    std::map<std::string, int> writes;
    int refuse_target_writes = 0;

  private:
    std::mutex lock_;
    std::shared_ptr<platform::Keychain> inner_ = platform::make_memory_keychain();
};

class TargetImportTest : public ::testing::Test {
  protected:
    // Leaves the target with an active invitation and an empty vault, and the source with a bundle
    // of two keys.
    void SetUp() override {
        ASSERT_TRUE(create_receive_invitation(store, "lantrove-host:target-1", import_begun));
        // A copy taken at the start. Commits change the stored state but not this copy, whose
        // invitation is what later envelopes and codes are made from.
        state = store.load().value().value();
        pkv::DesktopPortableKeyVault source(source_keychain);
        const pkv::PortableKeyCreateRequest request{"Key", "main", "signin", "signin", "identity"};
        // The same request is used twice and still yields two keys with their own references.
        key_refs = {source.generate_key(request)->key_ref, source.generate_key(request)->key_ref};
        // The second argument leaves the recovery seed out; the seed conflict test passes true
        // there.
        bundle = source.build_export_bundle(key_refs, false, "lantrove-host:source-1", false, true)
                     .value();
    }

    // Keeps an envelope's frames together with the transfer code made for it, since tests with two
    // envelopes must not mix them.
    struct Sealed {
        Frames frames;
        std::string transfer_code;
    };
    // Seals the current bundle for the one invitation. Each call uses a new signer, so two calls
    // give two envelopes that are both good for the same recipient but differ in identity.
    Sealed seal() {
        const auto signer = SourceTransferSigner::generate().value();
        // Ties the invitation to this signer's key for five minutes. It has to be issued per call
        // because the signer changes.
        const auto authorization =
            testing::issue_source_authorization({.invitation_id = state.invitation.invitation_id,
                                                 .source_app_instance_id = "source-1",
                                                 .key = signer.key(),
                                                 .issued_at = import_now,
                                                 .expires_at = import_now + minutes(5)});
        // The recorder passed here reports success without storing anything, so these tests need
        // no source ledger.
        auto out = seal_source_transfer_with_recorder(
                       bundle, state.invitation, signer, authorization,
                       testing::test_trusted_actor_keys(), import_now,
                       [](SourceTransferRecord, rfc3339::Instant) -> Result<void> { return {}; })
                       .value();
        return {std::move(out.envelope_frames), out.transfer_code};
    }
    // The comparison code belongs to the invitation and is shared by all its envelopes, while the
    // transfer code belongs to the single envelope.
    TypedTransferCodes codes(const Sealed& s) const {
        return {.comparison_code = state.invitation.comparison_code,
                .transfer_code = s.transfer_code};
    }
    Result<DeviceImportPreview> preview(const Sealed& s) {
        return preview_target_import(store, vault, s.frames, codes(s),
                                     testing::test_trusted_actor_keys(), import_now);
    }
    // Echoes the whole preview back, as a user who accepts everything shown would. Tests that want
    // a stale or wrong approval change single fields of the result.
    TargetImportRequest approve(const Sealed& s, const DeviceImportPreview& p) const {
        return {.envelope_frames = s.frames,
                .comparison_code = state.invitation.comparison_code,
                .transfer_code = s.transfer_code,
                .expected_replication_id = p.replication_id,
                .expected_envelope_sha256 = p.envelope_sha256,
                .expected_descriptor = p.comparison.descriptor,
                .expected_comparison_hash = p.comparison.comparison_hash,
                .acknowledgements = p.comparison.required_acknowledgements,
                .confirmation_text = p.comparison.confirmation_text};
    }
    Result<DeviceImportResult> commit(const TargetImportRequest& request) {
        return commit_target_import(store, vault, request, testing::test_trusted_actor_keys(),
                                    import_now);
    }
    // The raw recipient item, used to show that a step left it untouched.
    std::string target_text() {
        auto text = keychain->get(target_state_service, target_state_account);
        return text ? std::string(text->view()) : std::string();
    }
    int vault_writes() { return keychain->writes[std::string(pkv::vault_account)]; }

    // Declared before the store and the vault, which are both initialised from it. The source
    // keeps its own keychain, so its keys do not already sit in the target vault.
    std::shared_ptr<ImportWatchKeychain> keychain = std::make_shared<ImportWatchKeychain>();
    TargetStateStore store{keychain};
    pkv::DesktopPortableKeyVault vault{keychain};
    std::shared_ptr<platform::Keychain> source_keychain = platform::make_memory_keychain();
    TargetRecipientState state;
    std::vector<std::string> key_refs;
    pkv::PortableKeyBundle bundle;
};

// Two previews must agree and leave the item unchanged, so looking at a transfer does not bind the
// recipient. After the commit, the same calls must still give the same answers.
TEST_F(TargetImportTest, PreviewChangesNothingThenCommitMergesAndAnswersTheSameReceiptAgain) {
    const Sealed sealed = seal();
    const std::string before = target_text();
    auto first = preview(sealed);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(preview(sealed).value(), *first);
    EXPECT_EQ(target_text(), before);
    EXPECT_EQ(first->comparison.summary.add_count, 2u);

    auto done = commit(approve(sealed, *first));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->receipt.added_key_refs.size(), 2u);
    // The secret reached the target inside the sealed bundle. Returning it in the receipt is what
    // shows the source that the bundle was opened.
    EXPECT_EQ(done->receipt.destination_confirmation_proof,
              *bundle.destination_confirmation_secret);
    EXPECT_EQ(done->receipt_json, import_receipt_text(done->receipt).value());
    EXPECT_EQ(vault.list_key_descriptors()->size(), 2u);
    const auto completed = store.load().value().value();
    EXPECT_EQ(completed.state, "completed");
    // The private key is wiped on completion.
    EXPECT_TRUE(completed.private_key_pkcs8_base64.empty());

    // Completed: no private key needed, the same answers byte for byte, nothing written.
    const int writes = keychain->writes[std::string(target_state_account)];
    // The envelope can no longer be opened without that key, so the answer has to come from the
    // review kept in the stored state.
    EXPECT_EQ(preview(sealed).value(), *first);
    auto again = commit(approve(sealed, *first));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->receipt_json, done->receipt_json);
    EXPECT_EQ(keychain->writes[std::string(target_state_account)], writes);
}

// Both envelopes are good for the invitation until one is committed. From then on the recipient
// serves that one alone, even for a preview.
TEST_F(TargetImportTest, OnceBoundTheRecipientServesNoOtherEnvelope) {
    const Sealed a = seal();
    const Sealed b = seal();
    const auto reviewed = preview(a).value();
    ASSERT_TRUE(commit(approve(a, reviewed)));
    EXPECT_EQ(preview(b).error(), recipient_bound_elsewhere);
    // A commit of B approved with B's own identity is refused as well.
    const auto payload =
        carrier::decode(carrier::CarrierProfile::KeyReplication, b.frames)->payload;
    // Starts from A's review and puts in B's id and digest, so the approval agrees with the frames
    // it carries. The refusal then comes from the binding and not from a changed transfer.
    auto request = approve(b, reviewed);
    request.expected_replication_id = b.frames.front().transfer_id;
    request.expected_envelope_sha256 = sha256_ref_of(payload);
    EXPECT_EQ(commit(request).error(), recipient_bound_elsewhere);
}

// Each step spoils one part of a good approval. All of them must fail before the recipient is
// bound, as the unchanged item and the zero vault writes at the end show.
TEST_F(TargetImportTest, StaleApprovalWritesNothing) {
    const Sealed a = seal();
    const Sealed b = seal();
    const auto reviewed = preview(a).value();
    const std::string before = target_text();
    auto request = approve(a, reviewed);
    // A's frames with B's digest: the user would have reviewed one envelope and be committing
    // another.
    request.expected_envelope_sha256 = preview(b)->envelope_sha256;
    EXPECT_EQ(commit(request).error(), transfer_changed_after_review);

    request = approve(a, reviewed);
    std::ranges::reverse(request.acknowledgements);
    if (!request.acknowledgements.empty()) {
        // A repeated acknowledgement must not pass, even though each one in the list is a required
        // one. The check is skipped when the preview requires none.
        request.acknowledgements.push_back(request.acknowledgements.front());
        EXPECT_EQ(commit(request).error(), pkv::import_acknowledgements_mismatch);
    }
    request = approve(a, reviewed);
    // One trailing space is enough to refuse, so the confirmation text is not trimmed.
    request.confirmation_text += " ";
    EXPECT_EQ(commit(request).error(), pkv::import_confirmation_mismatch);
    EXPECT_EQ(target_text(), before);
    EXPECT_EQ(vault_writes(), 0);
}

// Covers a stop between the two saves: keys already in the vault, recipient not yet marked
// complete. A rerun has to finish the job without merging again or issuing a second receipt.
TEST_F(TargetImportTest, ARerunAfterTheFinalSaveFailedGivesTheSameReceiptAndOneVaultWrite) {
    const Sealed sealed = seal();
    const auto reviewed = preview(sealed).value();
    // The recipient is bound as a commit binds it; the commit then merges and its
    // completion save is refused.
    int target_writes_seen = 0;
    auto request = approve(sealed, reviewed);
    {
        // Binding by hand fixes the receipt id in advance, so the test can recognise it after the
        // rerun.
        auto bound_state = store.load().value().value();
        ASSERT_TRUE(bind_target_for_import(bound_state, reviewed.envelope_sha256, reviewed,
                                           "kir_0123456789abcdef0123456789abcdef",
                                           format_time(import_now)));
        ASSERT_TRUE(store.save(bound_state));
        target_writes_seen = keychain->writes[std::string(target_state_account)];
    }
    // The recipient is already bound, so the next target save is the completion that follows the
    // merge. This refuses exactly that one.
    keychain->refuse_target_writes = 1;
    EXPECT_EQ(commit(request).error(), target_store_refused);
    // Still consuming, with the reservation in place, although the vault has been written once.
    // The rerun starts from this state.
    EXPECT_EQ(store.load().value()->state, "consuming");
    EXPECT_EQ(vault_writes(), 1);
    EXPECT_EQ(keychain->writes[std::string(target_state_account)], target_writes_seen);

    auto rerun = commit(request);
    ASSERT_TRUE(rerun) << rerun.error();
    // The id comes from the reservation made before the merge, which is why a rerun can give the
    // same receipt.
    EXPECT_EQ(rerun->receipt.receipt_id, "kir_0123456789abcdef0123456789abcdef");
    EXPECT_EQ(rerun->receipt.imported_at, format_time(import_now));
    // Still one: the rerun recognises the keys it merged earlier and leaves the vault alone.
    EXPECT_EQ(vault_writes(), 1);
    EXPECT_EQ(store.load().value()->state, "completed");
}

TEST_F(TargetImportTest, ConcurrentCommitsGiveOneReceipt) {
    const Sealed sealed = seal();
    const auto request = approve(sealed, preview(sealed).value());
    // Each thread fills its own slot, and both are read after the joins.
    std::optional<Result<DeviceImportResult>> one;
    std::optional<Result<DeviceImportResult>> two;
    std::thread first([&] { one = commit(request); });
    std::thread second([&] { two = commit(request); });
    first.join();
    second.join();
    ASSERT_TRUE(*one) << one->error();
    ASSERT_TRUE(*two) << two->error();
    // Equal text includes the receipt id, so the later commit answered with the earlier one's
    // receipt. The single vault write confirms that it did not merge a second time.
    EXPECT_EQ((*one)->receipt_json, (*two)->receipt_json);
    EXPECT_EQ(vault_writes(), 1);
}

TEST_F(TargetImportTest, AConflictIsRefusedBeforeBindingSoTheRecipientStaysFree) {
    // The target already holds another key under one of the transferred references.
    auto other_keychain = platform::make_memory_keychain();
    pkv::DesktopPortableKeyVault other(other_keychain);
    ASSERT_TRUE(other.generate_key({"Key", "main", "signin", "signin", "identity"}));
    auto held = other.read_state().value();
    // The reference is held in the descriptor and in the key, so both are changed to keep the
    // record consistent.
    held.records[0].descriptor.key_ref = key_refs[0];
    held.records[0].key.key_ref = key_refs[0];
    ASSERT_TRUE(vault.write_state(held));
    // Taken after the conflicting key was written, since that write goes through the same counter.
    const int writes = vault_writes();

    const Sealed a = seal();
    const auto reviewed = preview(a).value();
    // The preview succeeds and reports the conflict; the commit is what refuses. Because it does
    // so before binding, the state stays active.
    ASSERT_GT(reviewed.comparison.summary.conflict_count, 0u);
    EXPECT_EQ(commit(approve(a, reviewed)).error(), pkv::device_transfer_conflicts);
    EXPECT_EQ(store.load().value()->state, "active");
    EXPECT_EQ(vault_writes(), writes);
    // Another envelope for the same invitation is still welcome.
    EXPECT_TRUE(preview(seal()));
}

TEST_F(TargetImportTest, ASeedOnlyConflictLeavesTheRecipientFreeForAnotherEnvelope) {
    // Both computers hold a recovery seed, each a different one; the transfer sends the
    // source's.
    auto with_seed = [](pkv::DesktopPortableKeyVault& vault, std::string_view phrase) {
        auto held = vault.read_state().value();
        held.seed =
            pkv::PortableSeedMaterial{std::string(pkv::seed_format), std::string(phrase), 0};
        ASSERT_TRUE(vault.write_state(held));
    };
    pkv::DesktopPortableKeyVault source(source_keychain);
    with_seed(source, "abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                      "abandon abandon about");
    with_seed(vault, "legal winner thank year wave sausage worth useful legal winner thank yellow");
    bundle =
        source.build_export_bundle(key_refs, true, "lantrove-host:source-1", false, true).value();
    const int writes = vault_writes();

    const Sealed a = seal();
    const auto reviewed = preview(a).value();
    // A seed conflict is not part of the conflict count and shows up in the seed effect alone. A
    // check of the count by itself would let this transfer through.
    EXPECT_EQ(reviewed.comparison.summary.conflict_count, 0u);
    EXPECT_EQ(reviewed.comparison.summary.seed_effect, "conflict_preserve_target");
    EXPECT_EQ(commit(approve(a, reviewed)).error(), pkv::device_transfer_conflicts);
    EXPECT_EQ(store.load().value()->state, "active");
    EXPECT_EQ(vault_writes(), writes);

    // The source sends the keys alone; the same recipient takes that envelope.
    bundle =
        source.build_export_bundle(key_refs, false, "lantrove-host:source-1", false, true).value();
    // Sealed for the same invitation as before, which works because the refused commit did not
    // bind the recipient.
    const Sealed b = seal();
    const auto second = preview(b).value();
    auto done = commit(approve(b, second));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->receipt.added_key_refs.size(), 2u);
}

} // namespace
} // namespace corvanthel::key_replication
