/*
 * Exercises the merge-only import of a device transfer bundle against a vault held in an in-memory
 * keychain. The usual path is to store a starting state, build a bundle, compare it with the vault
 * and import it under that comparison; a retry passes the same comparison again. Vault objects are
 * short-lived and share the fixture's keychain, so one call sees what an earlier one stored. The
 * keychain's write counter tells a real merge from a refusal or a recognised repeat.
 */
#include "corvanthel/portable_key_vault/device_transfer_import.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "corvanthel/portable_key_vault/portable_key_vault.hpp"

namespace corvanthel::portable_key_vault {
namespace {

constexpr std::string_view transfer_phrase = "abandon abandon abandon abandon abandon abandon "
                                             "abandon abandon abandon abandon abandon about";
constexpr std::string_view transfer_other_phrase =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";
constexpr std::string_view transfer_receipt_id = "kir_00112233445566778899aabbccddeeff";
// This is 09:05 in UTC, 23 hours 50 minutes after the fixture's fixed clock, so a receipt stamped
// from the clock instead of the argument would fail the comparison.
constexpr std::string_view transfer_time = "2026-02-01T10:05:00.000+01:00";

// Counts the writes of the vault item so a retry can be shown to write nothing.
class TransferCountingKeychain final : public platform::Keychain {
  public:
    platform::KeychainResult<crypto::SecureBuffer> get(std::string_view service,
                                                       std::string_view account) override {
        return inner_->get(service, account);
    }
    platform::KeychainResult<void> set(std::string_view service, std::string_view account,
                                       crypto::Bytes value) override {
        // Counted before the inner store answers, so a failed write counts too; reads and removals
        // leave the count alone.
        ++writes;
        return inner_->set(service, account, value);
    }
    platform::KeychainResult<void> remove(std::string_view service,
                                          std::string_view account) override {
        return inner_->remove(service, account);
    }
    int writes = 0;

  private:
    std::shared_ptr<platform::Keychain> inner_ = platform::make_memory_keychain();
};

// The scalar is zero but for its last byte, so a small number names a repeatable key and different
// numbers give different keys.
std::vector<std::uint8_t> transfer_scalar(std::uint8_t last) {
    std::vector<std::uint8_t> bytes(32);
    bytes[31] = last;
    return bytes;
}

PortableSeedMaterial transfer_seed(std::string_view value) {
    return {std::string(seed_format), std::string(value), 0};
}

// Each vault() call builds a new vault over the one keychain, so stored state is what carries over
// between calls. The random callback captures the fixture, so a vault must not outlive it.
class DeviceTransferImportTest : public ::testing::Test {
  protected:
    DesktopPortableKeyVault vault() {
        return DesktopPortableKeyVault(
            keychain_,
            {.random =
                 [this](std::span<std::uint8_t> out) {
                     // The flag is read when randomness is drawn, not when the vault is built, so
                     // a test can switch the source off midway.
                     return !random_fails_ && crypto::fill_random(out).has_value();
                 },
             .now = [] { return std::chrono::sys_seconds(std::chrono::seconds(1769850900)); }});
    }

    // Builds a record without storing it: keep() puts it in the vault, or its key half goes into a
    // bundle. Calling twice with the same arguments is how a test offers a key the vault already
    // holds.
    StoredPortableKeyRecord entry(std::uint8_t scalar, std::string key_ref) {
        PortableKeyCreateRequest request{"Key", "main", "signin", "signin", "identity"};
        auto record = vault().build_record(transfer_scalar(scalar), request, "generated",
                                           std::nullopt, std::nullopt);
        EXPECT_TRUE(record) << record.error();
        // Descriptor and key must carry the same reference. The copy comes first because the next
        // line moves the string away.
        record->descriptor.key_ref = key_ref;
        record->key.key_ref = std::move(key_ref);
        return *record;
    }

    void keep(std::vector<StoredPortableKeyRecord> records,
              std::optional<PortableSeedMaterial> seed = std::nullopt) {
        // Replaces the whole stored state, records and seed alike. The helper returns void because
        // ASSERT_TRUE requires it.
        ASSERT_TRUE(vault().write_state({std::string(vault_format), std::move(records), seed}));
    }

    PortableKeyBundle transfer_of(std::vector<PortableKeyRecord> keys,
                                  std::optional<PortableSeedMaterial> seed = std::nullopt) {
        // Apart from keys and seed the contents are constant, so bundles differ only in what a
        // test passes. Keys stay in the order given, which allows unsorted input.
        return {std::string(bundle_format),
                "pkb_fedcba9876543210fedcba9876543210",
                "2026-02-01T09:00:00.000Z",
                "lantrove-host:source",
                "kcp_0123456789abcdef0123456789abcdef0123456789abcdef",
                std::move(seed),
                std::move(keys)};
    }

    VaultResult<KeyImportReceipt> import(const PortableKeyBundle& bundle,
                                         const KeyImportComparison& reviewed,
                                         std::string_view receipt_id = transfer_receipt_id,
                                         std::string_view imported_at = transfer_time) {
        // The approval is echoed from the comparison itself, so the two agree by construction; a
        // test of a wrong approval has to call the vault directly.
        return vault().import_or_resume_device_transfer_bundle_merge_only(
            bundle, reviewed, reviewed.required_acknowledgements, reviewed.confirmation_text,
            receipt_id, imported_at);
    }

    std::shared_ptr<TransferCountingKeychain> keychain_ =
        std::make_shared<TransferCountingKeychain>();
    bool random_fails_ = false;
};

TEST_F(DeviceTransferImportTest, FirstImportAndRetryAnswerTheSameReceiptWithOneWrite) {
    keep({entry(1, "kept")});
    // One key is stored already and two are missing, listed out of order; the receipt is expected
    // to name the added ones sorted, alpha before zeta.
    const auto bundle =
        transfer_of({entry(3, "zeta").key, entry(2, "alpha").key, entry(1, "kept").key},
                    transfer_seed(transfer_phrase));
    auto reviewed = vault().compare_device_transfer_bundle(bundle);
    ASSERT_TRUE(reviewed) << reviewed.error();
    const int writes_before = keychain_->writes;

    auto first = import(bundle, *reviewed);
    ASSERT_TRUE(first) << first.error();
    // Two keys and a seed arrive in a single write, so no half-merged state is stored in between.
    EXPECT_EQ(keychain_->writes, writes_before + 1);
    EXPECT_EQ(first->receipt_id, transfer_receipt_id);
    EXPECT_EQ(first->imported_at, transfer_time);
    EXPECT_EQ(first->added_key_refs, (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_EQ(first->skipped_key_refs, std::vector<std::string>{"kept"});
    EXPECT_EQ(first->seed_effect, "install_missing");
    EXPECT_EQ(first->comparison_hash, reviewed->comparison_hash);
    EXPECT_EQ(first->destination_confirmation_proof, bundle.destination_confirmation_secret);
    EXPECT_EQ(vault().read_state()->records.size(), 3u);

    // The receipt was lost; the same attempt again finds the import done.
    auto retry = import(bundle, *reviewed);
    ASSERT_TRUE(retry) << retry.error();
    EXPECT_EQ(*retry, *first);
    EXPECT_EQ(keychain_->writes, writes_before + 1);
}

// The receipt's id was recorded when the import began: the merge draws no
// randomness of its own, so a random source that fails now cannot fail it.
TEST_F(DeviceTransferImportTest, TheMergeNeedsNoRandomSource) {
    keep({entry(1, "kept")});
    const auto bundle = transfer_of({entry(2, "alpha").key, entry(1, "kept").key});
    auto reviewed = vault().compare_device_transfer_bundle(bundle);
    ASSERT_TRUE(reviewed) << reviewed.error();
    // Switched on only after the records and the comparison are ready, so a draw of randomness
    // during the import itself would make it fail.
    random_fails_ = true;
    auto receipt = import(bundle, *reviewed);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->receipt_id, transfer_receipt_id);
    EXPECT_EQ(receipt->added_key_refs, std::vector<std::string>{"alpha"});
    EXPECT_EQ(vault().read_state()->records.size(), 2u);
}

// After an import the vault no longer looks as it did at review. The retry is accepted if the
// bundle's keys are still in place, even beside a newer key from elsewhere.
TEST_F(DeviceTransferImportTest, RetryAfterTheTargetChangedIsRefusedUnlessTheReplicaStands) {
    keep({entry(9, "other")});
    const auto bundle = transfer_of({entry(1, "one").key, entry(2, "two").key});
    auto reviewed = vault().compare_device_transfer_bundle(bundle);
    ASSERT_TRUE(reviewed) << reviewed.error();

    struct Case {
        std::string name;
        bool import_first;
        std::function<void(PortableVaultState&)> change;
        std::string_view error; // empty: the completed import is recognised
    };
    // Starting from other, the bundle adds one and two. Removing two leaves the import incomplete,
    // and a key added beforehand leaves neither the reviewed target nor a finished import, so both
    // are refused. A key added afterwards leaves one and two standing.
    const std::vector<Case> cases{
        {"an imported key removed", true,
         [](PortableVaultState& state) {
             std::erase_if(state.records, [](const StoredPortableKeyRecord& record) {
                 return record.descriptor.key_ref == "two";
             });
         },
         device_transfer_target_changed},
        {"a key added before the import", false,
         [this](PortableVaultState& state) { state.records.push_back(entry(4, "added")); },
         device_transfer_target_changed},
        {"a key added after the import", true,
         [this](PortableVaultState& state) { state.records.push_back(entry(5, "later")); }, ""},
    };
    for (const auto& c : cases) {
        keep({entry(9, "other")});
        if (c.import_first) {
            ASSERT_TRUE(import(bundle, *reviewed)) << c.name;
        }
        auto state = vault().read_state().value();
        c.change(state);
        ASSERT_TRUE(vault().write_state(state));
        // Read after the change is stored; from here neither a refusal nor a recognised retry may
        // write.
        const int writes = keychain_->writes;
        auto retry = import(bundle, *reviewed);
        EXPECT_EQ(retry ? std::string() : retry.error(), c.error) << c.name;
        EXPECT_EQ(keychain_->writes, writes) << c.name;
    }
}

TEST_F(DeviceTransferImportTest, ConflictsAndMissingProofAreRefusedBeforeTheVaultChanges) {
    keep({entry(1, "one")}, transfer_seed(transfer_phrase));
    const int writes = keychain_->writes;

    const auto seed_conflict =
        transfer_of({entry(2, "two").key}, transfer_seed(transfer_other_phrase));
    auto reviewed = vault().compare_device_transfer_bundle(seed_conflict);
    ASSERT_TRUE(reviewed) << reviewed.error();
    // The count covers keys, not the seed: this bundle's key is new but its phrase differs from
    // the stored one, so the count is zero and the import is still refused.
    EXPECT_EQ(reviewed->summary.conflict_count, 0u);
    auto refused = import(seed_conflict, *reviewed);
    EXPECT_EQ(refused ? std::string() : refused.error(), device_transfer_conflicts);

    // Reference one is stored with scalar 1 and offered with scalar 3: same name, different key.
    const auto key_conflict = transfer_of({entry(3, "one").key});
    auto reviewed_key = vault().compare_device_transfer_bundle(key_conflict);
    ASSERT_TRUE(reviewed_key) << reviewed_key.error();
    auto refused_key = import(key_conflict, *reviewed_key);
    EXPECT_EQ(refused_key ? std::string() : refused_key.error(), device_transfer_conflicts);
    EXPECT_EQ(keychain_->writes, writes);

    // Without its secret a bundle is refused before the vault is read at all.
    ASSERT_TRUE(keychain_->set(vault_service, vault_account, crypto::bytes_of("not a vault")));
    // The stored text cannot be read as a vault, so a step that read it first would report
    // something other than the missing proof.
    auto plain = transfer_of({entry(2, "two").key});
    plain.destination_confirmation_secret.reset();
    auto compared = vault().compare_device_transfer_bundle(plain);
    EXPECT_EQ(compared ? std::string() : compared.error(), device_transfer_missing_proof);
    // The comparison passed here belongs to another bundle, so the proof is also checked before
    // bundle and comparison are matched.
    auto imported = import(plain, *reviewed);
    EXPECT_EQ(imported ? std::string() : imported.error(), device_transfer_missing_proof);
}

TEST_F(DeviceTransferImportTest, PendingReceiptAndApprovalAreCheckedFirst) {
    const auto bundle = transfer_of({entry(1, "one").key});
    auto reviewed = vault().compare_device_transfer_bundle(bundle);
    ASSERT_TRUE(reviewed) << reviewed.error();
    struct Case {
        std::string_view receipt_id;
        std::string_view imported_at;
        bool valid;
    };
    // After kir_ eight characters pass and seven do not; hyphen and underscore are accepted, a dot
    // is not. The time may use a lower-case t, a fraction and a numeric offset, but leaving out
    // both offset and Z is refused.
    const std::vector<Case> cases{
        {"kir_abcdefgh", "2026-02-01T10:05:00Z", true},
        {"kir_abc-_XY9", "2026-02-01t10:05:00.5-03:30", true},
        {"kir_abcdefg", "2026-02-01T10:05:00Z", false},
        {"kix_abcdefgh", "2026-02-01T10:05:00Z", false},
        {"kir_abcdefg.", "2026-02-01T10:05:00Z", false},
        {"kir_abcdefgh", "2026-02-01T10:05:00", false},
        {"kir_abcdefgh", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_pending_receipt_id(c.receipt_id) &&
                      valid_pending_import_time(c.imported_at),
                  c.valid)
            << c.receipt_id << " " << c.imported_at;
        if (!c.valid) {
            // The bundle and its approval are good here, so the refusal has to come from the id or
            // the time.
            auto refused = import(bundle, *reviewed, c.receipt_id, c.imported_at);
            EXPECT_EQ(refused ? std::string() : refused.error(),
                      device_transfer_pending_receipt_invalid);
        }
    }

    auto other = bundle;
    other.keys.push_back(entry(2, "two").key);
    auto mismatch = import(other, *reviewed);
    EXPECT_EQ(mismatch ? std::string() : mismatch.error(), descriptor_mismatch);
    auto wrong_text = vault().import_or_resume_device_transfer_bundle_merge_only(
        bundle, *reviewed, reviewed->required_acknowledgements, "import 89abcdef",
        transfer_receipt_id, transfer_time);
    EXPECT_EQ(wrong_text ? std::string() : wrong_text.error(), import_confirmation_mismatch);
    EXPECT_EQ(keychain_->writes, 0);
}

// A reviewed comparison and one made after the import, and every way the
// completed-import test must say no when one of them is off.
TEST_F(DeviceTransferImportTest, CompletedImportIsRecognisedOnlyWhenEveryPartAgrees) {
    keep({entry(1, "one")});
    const auto bundle =
        transfer_of({entry(2, "two").key, entry(1, "one").key}, transfer_seed(transfer_phrase));
    const auto reviewed = vault().compare_device_transfer_bundle(bundle).value();
    ASSERT_TRUE(import(bundle, reviewed));
    const auto now = vault().compare_device_transfer_bundle(bundle).value();
    EXPECT_EQ(now.summary.seed_effect, "already_present");
    // The unedited pair must match first; otherwise the refusals below would prove nothing about
    // their edits.
    ASSERT_TRUE(completed_device_transfer_matches(reviewed, now));

    using Edit = std::function<void(KeyImportComparison & r, KeyImportComparison & n)>;
    // Each edit spoils one copy: r is the reviewed comparison, n the present one. The true
    // reviewed add count is 1, since one of the bundle's two keys was stored already, so 2
    // contradicts the entries. Reversing the acknowledgements keeps their content and shows that
    // order counts.
    const std::vector<std::pair<std::string, Edit>> edits{
        {"hash in upper case",
         [](auto& r, auto&) {
             std::ranges::transform(r.comparison_hash, r.comparison_hash.begin(),
                                    [](char c) { return static_cast<char>(std::toupper(c)); });
         }},
        {"hash too short", [](auto& r, auto&) { r.comparison_hash.pop_back(); }},
        {"bundle id apart from descriptor", [](auto& r, auto&) { r.bundle_id += "x"; }},
        {"descriptor differs", [](auto&, auto& n) { n.descriptor.source_host_ref = "else"; }},
        {"confirmation differs", [](auto&, auto& n) { n.confirmation_text = "IMPORT X"; }},
        {"reviewed add count", [](auto& r, auto&) { r.summary.add_count = 2; }},
        {"reviewed conflict", [](auto& r, auto&) { r.entries[0].effect = "conflict_skipped"; }},
        {"reviewed overwrites",
         [](auto& r, auto&) { r.summary.overwrites_private_material = true; }},
        {"acknowledgement missing", [](auto& r, auto&) { r.required_acknowledgements.pop_back(); }},
        {"acknowledgements reordered",
         [](auto& r, auto&) { std::ranges::reverse(r.required_acknowledgements); }},
        {"reviewed seed conflict",
         [](auto& r, auto&) { r.summary.seed_effect = "conflict_preserve_target"; }},
        {"seed still missing", [](auto&, auto& n) { n.summary.seed_effect = "install_missing"; }},
        {"key still to add", [](auto&, auto& n) { n.summary.add_count = 1; }},
        {"other key now", [](auto&, auto& n) { n.entries[0].key_ref = "three"; }},
        {"other public key now",
         [](auto&, auto& n) { n.entries[1].public_key_compressed[5] ^= 1; }},
        {"entry not present now", [](auto&, auto& n) { n.entries[0].effect = "add_missing"; }},
    };
    for (const auto& [name, edit] : edits) {
        auto r = reviewed;
        auto n = now;
        edit(r, n);
        EXPECT_FALSE(completed_device_transfer_matches(r, n)) << name;
    }

    // Public keys are compared without regard to letter case.
    auto upper = now;
    // Only the keys are raised to upper case; the first edit above shows that the comparison hash
    // gets no such leniency.
    for (auto& entry : upper.entries) {
        std::ranges::transform(entry.public_key_compressed, entry.public_key_compressed.begin(),
                               [](char c) { return static_cast<char>(std::toupper(c)); });
    }
    EXPECT_TRUE(completed_device_transfer_matches(reviewed, upper));
}

} // namespace
} // namespace corvanthel::portable_key_vault
