/*
 * Exercises the import receipt from three sides: the rules of validation, the strictness of the
 * reader, and the exact bytes of the written text. The tests start from the same well-formed
 * receipt, built from a vault receipt at a fixed instant, and the tables change it one case at a
 * time. Expected errors are compared as text, so a case that fails for the wrong reason is caught
 * too.
 */
#include "corvanthel/key_replication/import_receipt.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvanthel::key_replication {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using Receipt = KeyReplicationImportReceipt;

// A fixed clock lets the cases sit exactly on a time limit and one millisecond past it.
const rfc3339::Instant receipt_now = rfc3339::parse("2026-12-15T06:00:00Z")->instant;

// Goes through canonical_import_receipt, not by filling a Receipt directly, so every test also
// relies on that conversion accepting a complete vault receipt.
Receipt receipt_as_made() {
    portable_key_vault::KeyImportReceipt vault;
    vault.receipt_id = "kir_0123456789abcdef";
    vault.bundle_id = "pkb_0123456789abcdef";
    vault.comparison_hash = "sha256:" + std::string(64, 'd');
    vault.added_key_refs = {"key-a", "key-b"};
    vault.skipped_key_refs = {"key-c"};
    vault.seed_effect = "not_included";
    vault.destination_confirmation_proof = "kcp_" + std::string(16, 'a');
    vault.imported_at = format_time(receipt_now);
    return canonical_import_receipt(vault).value();
}

TEST(ImportReceipt, ValidationParsesTheTimeFirstThenAppliesEveryRule) {
    struct Case {
        const char* name;
        std::function<void(Receipt&)> edit;
        // Empty means the receipt must be accepted.
        std::string_view expected;
    };
    // The offset case is 06:05:00Z, just on the five-minute limit, so it passes only if the offset
    // is applied before comparing. There is no limit on age, as the 2001 case shows. The
    // identifier cases differ by one character around the shortest suffix, eight for a receipt id
    // and sixteen for the proof.
    const std::vector<Case> cases = {
        {"as made", [](Receipt&) {}, ""},
        {"five minutes ahead",
         [](Receipt& r) { r.imported_at = format_time(receipt_now + minutes(5)); }, ""},
        {"a millisecond more",
         [](Receipt& r) {
             // The limit is inclusive: 06:05:00.000 was accepted above, and 06:05:00.001 is
             // refused.
             r.imported_at = format_time(receipt_now + minutes(5) + milliseconds(1));
         },
         receipt_invalid},
        {"long ago", [](Receipt& r) { r.imported_at = "2001-01-01T00:00:00Z"; }, ""},
        {"offset read as an instant",
         [](Receipt& r) { r.imported_at = "2026-12-15T08:05:00.000+02:00"; }, ""},
        {"time before format",
         [](Receipt& r) {
             // Both members are broken, and the time's own message must win, which pins the time
             // being parsed before the other rules run.
             r.imported_at = "today";
             r.format = "other";
         },
         "target import time is invalid"},
        {"a ref in both lists", [](Receipt& r) { r.skipped_key_refs.push_back("key-a"); },
         receipt_invalid},
        {"a ref twice", [](Receipt& r) { r.added_key_refs.push_back("key-a"); }, receipt_invalid},
        {"an empty ref", [](Receipt& r) { r.added_key_refs.push_back(""); }, receipt_invalid},
        {"both lists empty",
         [](Receipt& r) {
             r.added_key_refs.clear();
             r.skipped_key_refs.clear();
         },
         ""},
        {"proof of 15", [](Receipt& r) { r.destination_confirmation_proof.pop_back(); },
         receipt_invalid},
        {"upper-case hash",
         [](Receipt& r) { r.comparison_hash = "sha256:" + std::string(64, 'D'); }, receipt_invalid},
        {"hash of 70 characters", [](Receipt& r) { r.comparison_hash.pop_back(); },
         receipt_invalid},
        {"receipt id of 7", [](Receipt& r) { r.receipt_id = "kir_1234567"; }, receipt_invalid},
        {"receipt id of 8", [](Receipt& r) { r.receipt_id = "kir_12345678"; }, ""},
        {"a dot in the id", [](Receipt& r) { r.receipt_id = "kir_1234.5678"; }, receipt_invalid},
        {"overwrote private material", [](Receipt& r) { r.overwrote_private_material = true; },
         receipt_invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so one edit cannot leak into the next.
        Receipt receipt = receipt_as_made();
        c.edit(receipt);
        auto valid = validate_import_receipt(receipt, receipt_now);
        EXPECT_EQ(valid ? std::string() : valid.error(), c.expected);
    }
}

TEST(ImportReceipt, TextIsCanonicalAndTheReaderIsStrict) {
    const Receipt receipt = receipt_as_made();
    const std::string text(import_receipt_text(receipt)->view());
    EXPECT_TRUE(text.starts_with(R"({"addedKeyRefs":["key-a","key-b"],"bundleId":)"));
    EXPECT_EQ(read_import_receipt_text(text).value(), receipt);
    auto value = json::Value::parse(text);
    // Parsing and dumping alone would give an acceptable text, so the added member is what gets it
    // refused.
    value["extra"] = 1;
    EXPECT_FALSE(read_import_receipt_text(value.dump()));
    value = json::Value::parse(text);
    // The right word in the wrong type: a string must not be read as a boolean.
    value["overwrotePrivateMaterial"] = "false";
    EXPECT_FALSE(read_import_receipt_text(value.dump()));

    // A missing proof and one of 15 characters after the prefix give the same error, so callers
    // cannot tell the two apart.
    portable_key_vault::KeyImportReceipt without;
    EXPECT_EQ(canonical_import_receipt(without).error(), receipt_missing_proof);
    without.destination_confirmation_proof = "kcp_" + std::string(15, 'a');
    EXPECT_EQ(canonical_import_receipt(without).error(), receipt_missing_proof);
}

// The text is written straight from the receipt; the source digests it, so it must stay
// byte for byte the canonical text of the receipt's value tree.
TEST(ImportReceipt, TextIsTheCanonicalTextOfItsTree) {
    // Written out by hand so that a change made alike to the direct writer and to the tree, which
    // the loop below would not notice, still fails. The time shows .000 although the instant was
    // parsed without a fraction.
    const std::string as_made =
        R"({"addedKeyRefs":["key-a","key-b"],"bundleId":"pkb_0123456789abcdef",)"
        R"("comparisonHash":"sha256:)" +
        std::string(64, 'd') +
        R"(","destinationConfirmationProof":"kcp_aaaaaaaaaaaaaaaa",)"
        R"("format":"corvanthel-lantrove-key-replication-import-receipt-v1",)"
        R"("importedAt":"2026-12-15T06:00:00.000Z","overwrotePrivateMaterial":false,)"
        R"("receiptId":"kir_0123456789abcdef","seedEffect":"not_included","skippedKeyRefs":["key-c"]})";
    struct Case {
        const char* name;
        std::function<void(Receipt&)> edit;
    };
    const std::vector<Case> cases = {
        {"as made", [](Receipt&) {}},
        {"no keys",
         [](Receipt& r) {
             r.added_key_refs.clear();
             r.skipped_key_refs.clear();
         }},
        {"escapes and non-ASCII",
         [](Receipt& r) {
             // Covers a quote, a backslash, a newline, a bare control character, a slash that
             // needs no escape, and characters of two and three UTF-8 bytes. The key refs add a
             // tab and a four-byte character.
             r.seed_effect = "q\"b\\n\n\x01/\u00e9\u2028";
             r.added_key_refs = {"\t", "\U0001F511"};
         }},
        {"overwrote", [](Receipt& r) { r.overwrote_private_material = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receipt receipt = receipt_as_made();
        c.edit(receipt);
        auto text = import_receipt_text(receipt);
        // Stops the test here on failure, since the next line dereferences the text.
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(text->view(), canonical_json(import_receipt_record().write(receipt)).value());
    }
    EXPECT_EQ(import_receipt_text(receipt_as_made())->view(), as_made);
    // The answer's tree is the record's, member for member in order.
    EXPECT_EQ(import_receipt_tree(receipt_as_made()).dump(),
              import_receipt_record().write(receipt_as_made()).dump());

    // The byte 0xFF never occurs in UTF-8, so the writer has to report an error and not put a
    // replacement character into text that is digested.
    Receipt not_utf8 = receipt_as_made();
    not_utf8.seed_effect = "\xff";
    EXPECT_EQ(import_receipt_text(not_utf8).error(), metadata_not_encoded);
}

} // namespace
} // namespace corvanthel::key_replication
