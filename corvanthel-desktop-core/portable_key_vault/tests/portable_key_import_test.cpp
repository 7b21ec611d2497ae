/*
 * Checks how a bundle of keys and an optional seed is compared with a vault's state, approved,
 * merged in and exported. A comparison gives an effect for an incoming key, a hash and a
 * confirmation text; the merge takes these back with the bundle's descriptor and refuses when the
 * vault has changed in between. The usual order is to store a state, preview a bundle, import with
 * the preview's answers, then read the state again. State passes between these steps through one
 * in-memory keychain.
 */
#include "corvanthel/portable_key_vault/portable_key_import.hpp"

#include <gtest/gtest.h>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/portable_key_vault/portable_key_vault.hpp"

namespace corvanthel::portable_key_vault {
namespace {

constexpr std::string_view one_wif = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";
// Compressed secp256k1 public keys of the scalars 1 and 2, so expected texts can name the keys
// that `entry(1, ...)` and `entry(2, ...)` derive.
constexpr std::string_view one_public =
    "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
constexpr std::string_view two_public =
    "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
constexpr std::string_view twelve_abandon = "abandon abandon abandon abandon abandon abandon "
                                            "abandon abandon abandon abandon abandon about";

// Gives a 32-byte big-endian private key whose value is the last byte: 3 becomes thirty-one zero
// bytes and 0x03. Pass 1 to 255, since zero is not a valid secp256k1 private key.
std::vector<std::uint8_t> import_scalar(std::uint8_t last) {
    std::vector<std::uint8_t> bytes(32);
    bytes[31] = last;
    return bytes;
}

class PortableKeyImportTest : public ::testing::Test {
  protected:
    // Builds a new vault on each call, so what one call writes reaches the next through the
    // keychain. The random source captures `this` and reads the flag when it is called, not when
    // the vault is built; the returned vault must therefore not outlive the fixture.
    DesktopPortableKeyVault vault() {
        // The clock is fixed at 1769850900 seconds, which is 2026-01-31T09:15:00Z, so receipts and
        // exports carry a time that can be compared as text.
        return DesktopPortableKeyVault(
            keychain_,
            {.random =
                 [this](std::span<std::uint8_t> out) {
                     return !random_fails_ && crypto::fill_random(out).has_value();
                 },
             .now = [] { return std::chrono::sys_seconds(std::chrono::seconds(1769850900)); }});
    }

    // A vault entry for the key of the given scalar under a fixed reference.
    StoredPortableKeyRecord entry(std::uint8_t scalar, std::string key_ref,
                                  std::string category = "signin") {
        PortableKeyCreateRequest request{"Key", "main", "signin", std::move(category), "identity"};
        auto record = vault().build_record(import_scalar(scalar), request, "generated",
                                           std::nullopt, std::nullopt);
        EXPECT_TRUE(record) << record.error();
        // The reference is held twice, in the public descriptor and in the private key record. It
        // is copied here and moved on the next line; in the other order the descriptor would get a
        // moved-from string.
        record->descriptor.key_ref = key_ref;
        record->key.key_ref = std::move(key_ref);
        return *record;
    }

    // Replaces the whole stored state, seed included: leaving out `seed` stores a vault without
    // one, and `keep({})` stores an empty vault.
    void keep(std::vector<StoredPortableKeyRecord> records,
              std::optional<PortableSeedMaterial> seed = std::nullopt) {
        ASSERT_TRUE(vault().write_state({std::string(vault_format), std::move(records), seed}));
    }

    // The id is fixed because the confirmation text is derived from it: the last eight characters,
    // 89abcdef, in upper case after "IMPORT ". The `nullopt` is the destination confirmation
    // secret, so the receipt for such a bundle has no proof.
    PortableKeyBundle bundle_of(std::vector<PortableKeyRecord> keys,
                                std::optional<PortableSeedMaterial> seed = std::nullopt) {
        return {std::string(bundle_format),
                "pkb_0123456789abcdef0123456789abcdef",
                "2026-02-01T10:00:00.000Z",
                "lantrove-host:source",
                std::nullopt,
                std::move(seed),
                std::move(keys)};
    }

    // Returns the raw stored item, or an empty string when there is none. Comparing it before and
    // after a call shows whether the item itself has changed.
    std::string stored() {
        auto item = keychain_->get(vault_service, vault_account);
        return item ? std::string(item->view()) : std::string();
    }

    std::shared_ptr<platform::Keychain> keychain_ = platform::make_memory_keychain();
    bool random_fails_ = false;
};

PortableSeedMaterial seed_of(std::string_view value) {
    return {std::string(seed_format), std::string(value), 1};
}

// Rebuilds the hashed text by hand to pin its exact form: members in alphabetical order at each
// level, no spaces, and the vault's public keys as the last member. Since those keys are part of
// the text, a vault that gains a key gives another hash, and an older preview goes stale.
TEST_F(PortableKeyImportTest, ComparisonHashCoversTheHandWrittenText) {
    keep({entry(2, "target-key")});
    const auto bundle = bundle_of({entry(1, "key-a").key});
    auto comparison = compare_bundle_against_state(bundle, vault().read_state().value());
    ASSERT_TRUE(comparison) << comparison.error();
    const std::string expected_text =
        R"({"bundleId":"pkb_0123456789abcdef0123456789abcdef","entries":[{"detail":"This missing )"
        R"(key will be added to the encrypted desktop vault.","effect":"add_missing","keyRef":)"
        R"("key-a","publicKeyCompressed":")" +
        std::string(one_public) +
        R"("}],"requiredAcknowledgements":["private_keys_will_be_added"],"summary":{"addCount":1,)"
        R"("alreadyPresentCount":0,"conflictCount":0,"overwritesPrivateMaterial":false,)"
        R"("seedEffect":"not_included"},"targetPublicKeys":[")" +
        std::string(two_public) + R"("]})";
    EXPECT_EQ(comparison->comparison_hash,
              "sha256:" + encoding::hex_encode_lower(crypto::sha256(expected_text)));
    EXPECT_EQ(comparison->confirmation_text, "IMPORT 89ABCDEF");
    EXPECT_EQ(comparison->descriptor, bundle_descriptor(bundle));

    // The answer text keeps member order and reads back.
    const std::string written = write_comparison(*comparison);
    EXPECT_TRUE(written.starts_with(R"({"bundleId":"pkb_0123456789abcdef0123456789abcdef",)"
                                    R"("entries":[{"keyRef":"key-a",)"))
        << written;
    auto read = read_comparison(written);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, *comparison);
}

// With scalar 1 stored as "one" and scalar 2 as "two", scalar 2 offered as "one" is a conflict
// although the vault holds that key, because the taken reference is judged first. A search by
// public key first would call it already present.
TEST_F(PortableKeyImportTest, KeysAreClassifiedByReferenceFirstThenByPublicKey) {
    keep({entry(1, "one"), entry(2, "two")});
    auto upper_one = entry(1, "one").key;
    // Hex digits are compared without regard to case, so this spelling must still match the stored
    // lower-case key.
    std::ranges::transform(upper_one.public_key_compressed, upper_one.public_key_compressed.begin(),
                           [](char c) { return static_cast<char>(std::toupper(c)); });
    struct Case {
        std::string name;
        PortableKeyRecord key;
        std::string effect;
    };
    const std::vector<Case> cases{
        {"same key, upper-case public key", upper_one, "already_present"},
        {"free reference, key stored elsewhere", entry(1, "elsewhere").key, "already_present"},
        {"taken reference, key stored under a third", entry(2, "one").key, "conflict_skipped"},
        {"new key", entry(3, "three").key, "add_missing"},
    };
    // One bundle per case: two of them share the reference "one".
    for (const auto& c : cases) {
        auto comparison =
            compare_bundle_against_state(bundle_of({c.key}), vault().read_state().value());
        ASSERT_TRUE(comparison) << c.name << ": " << comparison.error();
        EXPECT_EQ(comparison->entries.at(0).effect, c.effect) << c.name;
        EXPECT_EQ(comparison->entries.at(0).public_key_compressed, c.key.public_key_compressed)
            << c.name;
    }
}

// An effect that needs consent puts a word in the list: a skipped key or a differing seed, an
// added key, an installed seed. Keys and seeds that are already present put in none, so a bundle
// with nothing new needs no acknowledgement.
TEST_F(PortableKeyImportTest, AcknowledgementsFollowTheEffects) {
    keep({entry(1, "one")}, seed_of(twelve_abandon));
    struct Case {
        std::string name;
        std::vector<PortableKeyRecord> keys;
        std::optional<PortableSeedMaterial> seed;
        std::vector<std::string> words;
    };
    auto other_seed = seed_of("legal winner thank year wave sausage worth useful legal winner "
                              "thank yellow");
    // The expected lists are compared in order. In "add and conflict" the added key comes first in
    // the bundle, yet the conflict word comes first in the list.
    const std::vector<Case> cases{
        {"all present, no seed", {entry(1, "one").key}, std::nullopt, {}},
        {"add and conflict",
         {entry(3, "three").key, entry(2, "one").key},
         std::nullopt,
         {"conflicts_will_be_skipped", "private_keys_will_be_added"}},
        {"differing seed only", {}, other_seed, {"conflicts_will_be_skipped"}},
        {"same seed", {}, seed_of(twelve_abandon), {}},
    };
    for (const auto& c : cases) {
        auto comparison =
            compare_bundle_against_state(bundle_of(c.keys, c.seed), vault().read_state().value());
        ASSERT_TRUE(comparison) << c.name << ": " << comparison.error();
        EXPECT_EQ(comparison->required_acknowledgements, c.words) << c.name;
        EXPECT_FALSE(comparison->summary.overwrites_private_material);
    }
    // Storing an empty state also drops the seed. The seed that conflicted above now meets a vault
    // without one and is to be installed, which needs its own acknowledgement.
    keep({});
    auto install =
        compare_bundle_against_state(bundle_of({}, other_seed), vault().read_state().value());
    ASSERT_TRUE(install);
    EXPECT_EQ(install->summary.seed_effect, "install_missing");
    EXPECT_EQ(install->required_acknowledgements,
              std::vector<std::string>{"recovery_seed_will_be_installed"});
}

// The hash is judged before the words: the stale case passes no words at all and still gets
// `import_preview_stale`. The words may come in a different order, but a repeat is refused, so
// comparing plain sets would not be enough: {a, b, b} equals {a, b} as a set and differs in count.
TEST_F(PortableKeyImportTest, ApprovalTakesAcknowledgementsAsASetAndTheExactText) {
    KeyImportComparison comparison;
    comparison.comparison_hash = "sha256:aa";
    comparison.confirmation_text = "IMPORT 89ABCDEF";
    comparison.required_acknowledgements = {"conflicts_will_be_skipped",
                                            "private_keys_will_be_added"};
    struct Case {
        std::string name, hash;
        std::vector<std::string> words;
        std::string text;
        std::string_view error;
    };
    // An empty error stands for success. The last two cases pass the right hash and words, so the
    // text is the one thing wrong: neither lower case nor a trailing space is forgiven.
    const std::vector<Case> cases{
        {"other order",
         "sha256:aa",
         {"private_keys_will_be_added", "conflicts_will_be_skipped"},
         "IMPORT 89ABCDEF",
         ""},
        {"stale hash", "sha256:ab", {}, "IMPORT 89ABCDEF", import_preview_stale},
        {"repeated word",
         "sha256:aa",
         {"private_keys_will_be_added", "conflicts_will_be_skipped", "conflicts_will_be_skipped"},
         "IMPORT 89ABCDEF",
         import_acknowledgements_mismatch},
        {"missing word",
         "sha256:aa",
         {"private_keys_will_be_added"},
         "IMPORT 89ABCDEF",
         import_acknowledgements_mismatch},
        {"lower-case text",
         "sha256:aa",
         {"private_keys_will_be_added", "conflicts_will_be_skipped"},
         "import 89abcdef",
         import_confirmation_mismatch},
        {"trailing space",
         "sha256:aa",
         {"private_keys_will_be_added", "conflicts_will_be_skipped"},
         "IMPORT 89ABCDEF ",
         import_confirmation_mismatch},
    };
    for (const auto& c : cases) {
        auto approved = validate_import_approval(comparison, c.hash, c.words, c.text);
        EXPECT_EQ(approved ? std::string() : approved.error(), c.error) << c.name;
    }
}

// Sends a key of each effect: "three" is new, "one" names a stored reference with another key, and
// "first" brings scalar 1, which the vault already holds as "one". The seed differs as well, so
// the import has to add one key and leave the rest of the vault alone.
TEST_F(PortableKeyImportTest, MergeOnlyImportAddsWhatIsMissingAndKeepsTheRest) {
    const auto target_seed = seed_of(twelve_abandon);
    keep({entry(5, "zz-last"), entry(1, "one")}, target_seed);
    const auto bundle =
        bundle_of({entry(3, "three").key, entry(2, "one").key, entry(1, "first").key},
                  seed_of("legal winner thank year wave sausage worth useful legal winner thank "
                          "yellow"));
    auto preview = compare_bundle_against_state(bundle, vault().read_state().value());
    ASSERT_TRUE(preview) << preview.error();
    const auto descriptor = bundle_descriptor(bundle);

    // The last argument marks a device transfer, which refuses conflicts instead of skipping them.
    // The refusal must write nothing, or the import below, which reuses the same preview, would be
    // stale.
    auto transfer = vault().import_bundle_merge_only(bundle, descriptor, preview->comparison_hash,
                                                     preview->required_acknowledgements,
                                                     preview->confirmation_text, true);
    EXPECT_EQ(transfer ? std::string() : transfer.error(), device_transfer_conflicts);

    auto receipt = vault().import_bundle_merge_only(bundle, descriptor, preview->comparison_hash,
                                                    preview->required_acknowledgements,
                                                    preview->confirmation_text, false);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->added_key_refs, std::vector<std::string>{"three"});
    // Both the conflicting key and the one already present count as skipped. They come out sorted
    // by reference, whereas the bundle has "one" before "first".
    EXPECT_EQ(receipt->skipped_key_refs, (std::vector<std::string>{"first", "one"}));
    EXPECT_EQ(receipt->seed_effect, "conflict_preserve_target");
    EXPECT_EQ(receipt->destination_confirmation_proof, std::nullopt);
    EXPECT_EQ(receipt->imported_at, "2026-01-31T09:15:00.000Z");
    EXPECT_TRUE(receipt->receipt_id.starts_with("kir_"));
    EXPECT_EQ(receipt->receipt_id.size(), 36u);
    EXPECT_EQ(receipt->comparison_hash, preview->comparison_hash);
    EXPECT_TRUE(write_receipt(*receipt).contains(R"("destinationConfirmationProof":null,)"));

    const auto after = vault().read_state().value();
    ASSERT_EQ(after.records.size(), 3u);
    EXPECT_EQ(after.records[0].descriptor.key_ref, "one");
    // Still scalar 1: the bundle's "one" carried scalar 2 and has not replaced it.
    EXPECT_EQ(after.records[0].descriptor.public_key_compressed, one_public);
    EXPECT_EQ(after.records[1].descriptor.key_ref, "three");
    EXPECT_EQ(after.records[1].key, bundle.keys[0]);
    EXPECT_EQ(after.records[2].descriptor.key_ref, "zz-last");
    EXPECT_EQ(after.seed, target_seed);

    // The first preview no longer describes the vault.
    auto again = vault().import_bundle_merge_only(bundle, descriptor, preview->comparison_hash,
                                                  preview->required_acknowledgements,
                                                  preview->confirmation_text, false);
    EXPECT_EQ(again ? std::string() : again.error(), import_preview_stale);
}

TEST_F(PortableKeyImportTest, ImportRefusalsLeaveTheVaultAsItWas) {
    keep({entry(1, "one")});
    const auto bundle = bundle_of({entry(3, "three").key}, seed_of(twelve_abandon));
    auto preview = compare_bundle_against_state(bundle, vault().read_state().value());
    ASSERT_TRUE(preview);
    const std::string before = stored();

    auto other_descriptor = bundle_descriptor(bundle);
    // The bundle does hold a seed, so this descriptor no longer matches it. The hash, words and
    // text are still right, which leaves the descriptor as the one cause of refusal.
    other_descriptor.includes_seed = false;
    auto mismatch = vault().import_bundle_merge_only(
        bundle, other_descriptor, preview->comparison_hash, preview->required_acknowledgements,
        preview->confirmation_text, false);
    EXPECT_EQ(mismatch ? std::string() : mismatch.error(), descriptor_mismatch);

    // Set after the bundle and preview are built, so the failure hits the import itself. It must
    // come before anything is stored: a vault changed without a receipt would also make the retry
    // below stale.
    random_fails_ = true;
    auto no_receipt = vault().import_bundle_merge_only(
        bundle, bundle_descriptor(bundle), preview->comparison_hash,
        preview->required_acknowledgements, preview->confirmation_text, false);
    EXPECT_EQ(no_receipt ? std::string() : no_receipt.error(), randomness_unavailable);
    EXPECT_EQ(stored(), before);

    // The same preview still holds once randomness is back.
    random_fails_ = false;
    auto done = vault().import_bundle_merge_only(
        bundle, bundle_descriptor(bundle), preview->comparison_hash,
        preview->required_acknowledgements, preview->confirmation_text, false);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(vault().read_state()->seed, seed_of(twelve_abandon));
}

// The vault's 512 keys bound a merge as they bound a single import: a merge
// that would pass them writes nothing, whatever kind of import it is.
TEST_F(PortableKeyImportTest, AMergePastTheVaultBoundWritesNothing) {
    // Spreads the number over the last two bytes, as one byte stops at 255: 601 is 0x0259, so the
    // bytes are 0x02 and 0x59. The reference depends on the number alone, so `numbered(7)` matches
    // the key stored earlier under that number.
    const auto numbered = [this](int n) {
        std::vector<std::uint8_t> scalar(32);
        scalar[30] = static_cast<std::uint8_t>(n >> 8);
        scalar[31] = static_cast<std::uint8_t>(n & 0xff);
        PortableKeyCreateRequest request{"Key", "main", "signin", "signin", "identity"};
        auto record =
            vault().build_record(scalar, request, "generated", std::nullopt, std::nullopt);
        EXPECT_TRUE(record) << record.error();
        record->descriptor.key_ref = "key-" + std::to_string(n);
        record->key.key_ref = record->descriptor.key_ref;
        return *record;
    };
    std::vector<StoredPortableKeyRecord> records;
    for (int n = 1; n <= 510; ++n) {
        records.push_back(numbered(n));
    }
    keep(records);
    // Takes a new preview for each attempt, so a refusal can't be due to a stale hash.
    const auto merge = [&](const PortableKeyBundle& bundle, bool device_transfer) {
        auto preview = compare_bundle_against_state(bundle, vault().read_state().value());
        EXPECT_TRUE(preview) << preview.error();
        return vault().import_bundle_merge_only(
            bundle, bundle_descriptor(bundle), preview->comparison_hash,
            preview->required_acknowledgements, preview->confirmation_text, device_transfer);
    };
    const std::string before = stored();
    // Would make 510 + 3 = 513. The three keys have unused references and public keys, so the
    // device transfer has no conflict to be refused for and must fail on the bound.
    const auto three_new = bundle_of({numbered(601).key, numbered(602).key, numbered(603).key});
    for (const bool device_transfer : {false, true}) {
        auto refused = merge(three_new, device_transfer);
        EXPECT_EQ(refused ? std::string() : refused.error(), vault_full) << device_transfer;
        EXPECT_EQ(stored(), before) << device_transfer;
    }

    // Two new keys and one the vault holds fill it exactly; one more is refused.
    auto filled = merge(bundle_of({numbered(601).key, numbered(602).key, numbered(7).key}), false);
    ASSERT_TRUE(filled) << filled.error();
    EXPECT_EQ(filled->added_key_refs, (std::vector<std::string>{"key-601", "key-602"}));
    // 510 + 2 = 512: key 7 is already stored and takes no room, so the bound applies to the merged
    // result, not to the size of the bundle.
    EXPECT_EQ(vault().read_state()->records.size(), 512u);
    const std::string full = stored();
    auto past = merge(bundle_of({numbered(603).key}), false);
    EXPECT_EQ(past ? std::string() : past.error(), vault_full);
    EXPECT_EQ(stored(), full);
}

TEST_F(PortableKeyImportTest, ExportSelectsKeysAndGuardsHighRiskOnes) {
    keep({entry(1, "one"), entry(2, "pay", "payments")});
    // The flags are, in order: include the seed, confirm high-risk keys, and add a transfer
    // secret; the host stands between the first two. Naming "one" twice selects it once, which
    // avoids the duplicate references that `validate_bundle` refuses.
    auto bundle =
        vault().build_export_bundle({"one", "one"}, false, "lantrove-host:a", false, false);
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(bundle->keys.size(), 1u);
    EXPECT_EQ(bundle->bundle_id.size(), 36u);
    EXPECT_EQ(bundle->created_at, "2026-01-31T09:15:00.000Z");
    EXPECT_TRUE(validate_bundle(*bundle));
    EXPECT_FALSE(bundle->destination_confirmation_secret);

    auto transfer = vault().build_export_bundle({"one"}, false, "host", false, true);
    ASSERT_TRUE(transfer);
    EXPECT_EQ(transfer->destination_confirmation_secret->size(), 52u);
    EXPECT_TRUE(validate_bundle(*transfer));

    struct Case {
        std::string name;
        std::vector<std::string> refs;
        bool seed;
        std::string host;
        bool high_risk;
        std::string_view error;
    };
    // A host of blanks counts as missing. One unknown reference fails the whole export rather than
    // being left out. The last case chooses no key but asks for the seed, so the selection isn't
    // empty and the absent seed is what gets reported.
    const std::vector<Case> cases{
        {"blank host", {"one"}, false, "  ", false, export_selection_empty},
        {"nothing chosen", {}, false, "host", false, export_selection_empty},
        {"unknown key", {"one", "nope"}, false, "host", false, key_not_found},
        {"payment key unconfirmed", {"pay"}, false, "host", false, export_high_risk_unconfirmed},
        {"payment key confirmed", {"pay"}, false, "host", true, ""},
        {"seed missing", {}, true, "host", false, seed_unavailable},
    };
    for (const auto& c : cases) {
        auto built = vault().build_export_bundle(c.refs, c.seed, c.host, c.high_risk, false);
        EXPECT_EQ(built ? std::string() : built.error(), c.error) << c.name;
    }
}

TEST_F(PortableKeyImportTest, BundleAndDescriptorChecks) {
    const auto good = bundle_of({entry(1, "one").key}, seed_of(twelve_abandon));
    ASSERT_TRUE(validate_bundle(good));
    struct Case {
        std::string name;
        std::function<void(PortableKeyBundle&)> change;
        std::string_view error;
    };
    // An id of 11 characters is refused, while the 13-character one shows that dashes, underscores
    // and capitals are accepted. The empty case removes keys and seed together, since a bundle
    // with one of them still has something to import.
    const std::vector<Case> bundle_cases{
        {"format", [](auto& b) { b.format = "x"; }, bundle_invalid},
        {"id of 11", [](auto& b) { b.bundle_id = "pkb_abcdefg"; }, bundle_invalid},
        {"id with dash", [](auto& b) { b.bundle_id = "pkb_abc-DEF_0"; }, ""},
        {"time", [](auto& b) { b.created_at = "yesterday"; }, bundle_invalid},
        {"empty",
         [](auto& b) {
             b.keys.clear();
             b.seed_material.reset();
         },
         bundle_invalid},
        {"secret", [](auto& b) { b.destination_confirmation_secret = "kcp_short"; },
         confirmation_secret_invalid},
        {"duplicate", [](auto& b) { b.keys.push_back(b.keys[0]); }, bundle_duplicate_refs},
        {"eleven words",
         [](auto& b) {
             b.seed_material->value = "abandon abandon abandon abandon abandon abandon "
                                      "abandon abandon abandon abandon about";
         },
         seed_invalid},
    };
    for (const auto& c : bundle_cases) {
        auto bundle = good;
        c.change(bundle);
        auto valid = validate_bundle(bundle);
        EXPECT_EQ(valid ? std::string() : valid.error(), c.error) << c.name;
    }

    const auto descriptor = bundle_descriptor(good);
    // Disorder and repeats count as not canonical, while a count that differs from the list, an
    // empty selection and a slash in a reference are invalid. The disorder and repeat cases also
    // set the count to 2, so that a wrong count doesn't hide what they test.
    const std::vector<
        std::pair<std::function<void(PortableKeyBundleDescriptor&)>, std::string_view>>
        descriptor_cases{
            {[](auto&) {}, ""},
            {[](auto& d) {
                 d.key_refs = {"b", "a"};
                 d.key_count = 2;
             },
             public_descriptor_not_canonical},
            {[](auto& d) {
                 d.key_refs = {"a", "a"};
                 d.key_count = 2;
             },
             public_descriptor_not_canonical},
            {[](auto& d) { d.key_count = 2; }, public_descriptor_invalid},
            {[](auto& d) {
                 d.key_refs.clear();
                 d.key_count = 0;
                 d.includes_seed = false;
             },
             public_descriptor_invalid},
            {[](auto& d) { d.key_refs = {"a/b"}; }, public_descriptor_invalid},
        };
    for (std::size_t i = 0; i < descriptor_cases.size(); ++i) {
        auto changed = descriptor;
        descriptor_cases[i].first(changed);
        auto valid = validate_public_descriptor(changed);
        EXPECT_EQ(valid ? std::string() : valid.error(), descriptor_cases[i].second) << i;
    }
}

// Picks "c" and "a" in the order given; this function doesn't sort.
TEST(PortableKeyImportRecords, KeyRefsWithEffectKeepEntryOrder) {
    const std::vector<KeyImportEntry> entries{{"c", "", "add_missing", ""},
                                              {"b", "", "already_present", ""},
                                              {"a", "", "add_missing", ""}};
    EXPECT_EQ(key_refs_with_effect(entries, "add_missing"), (std::vector<std::string>{"c", "a"}));
}

TEST(PortableKeyImportRecords, ComparisonReaderSkipsUnknownAndRefusesRepeats) {
    const std::string summary =
        R"({"addCount":0,"alreadyPresentCount":0,"conflictCount":0,"seedEffect":"not_included",)"
        R"("overwritesPrivateMaterial":false})";
    const std::string descriptor =
        R"({"bundleId":"pkb_0123456789ab","createdAt":"2026-01-01T00:00:00Z","sourceHostRef":"h",)"
        R"("includesSeed":true,"keyCount":0,"keyRefs":[]})";
    // Left without its closing brace so that each call can add its own tail. The first tail
    // completes the record and adds an unknown member, the second leaves `comparisonHash` missing,
    // and the third repeats `summary` with the same value, which is refused all the same.
    // "sha256:00" is accepted, so reading doesn't recompute the hash.
    const std::string base =
        R"({"bundleId":"pkb_0123456789ab","entries":[],"summary":)" + summary +
        R"(,"requiredAcknowledgements":[],"confirmationText":"IMPORT 456789AB",)"
        R"("descriptor":)" +
        descriptor;
    EXPECT_TRUE(read_comparison(base + R"(,"comparisonHash":"sha256:00","extra":1})"));
    EXPECT_FALSE(read_comparison(base + "}"));
    EXPECT_FALSE(read_comparison(base + R"(,"comparisonHash":"h","summary":)" + summary + "}"));
}

} // namespace
} // namespace corvanthel::portable_key_vault
