/*
 * Checks decode_carrier against a table of carrier texts, and pins byte for byte the strings that
 * are hashed or authenticated. Each row copies a carrier that was sealed once for its plaintext
 * size, edits it as JSON, may refresh its hashes, turns it into text, may edit that text too, and
 * compares the resulting message with the expected one. One edit can break several rules, so the
 * rows also fix which rule answers first. The remaining tests read back a decoded carrier, compare
 * the chunk root and associated data with literal bytes, and derive a recipient descriptor from a
 * private key.
 */
#include "corvanthel/private_object/carrier.hpp"

#include <cctype>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "corvanthel/foundation/encoding.hpp"
#include "private_object_carriers.hpp"

namespace corvanthel::private_object {
namespace {

using json::Value;
using namespace std::string_view_literals;

constexpr std::string_view accepted = "";
// These texts are compared whole, so rewording one in the decoder fails the rows that expect it.
// They separate kinds of failure: the length of the text, the shape of the JSON, the value of a
// field, and then the chunks, their root and the wrapped key.
constexpr std::string_view size_text = "private-object carrier size is invalid";
constexpr std::string_view invalid_text = "private-object carrier is invalid";
constexpr std::string_view metadata_text = "private-object carrier metadata is invalid";
constexpr std::string_view inventory_text = "private-object carrier chunk inventory is invalid";
constexpr std::string_view ciphertext_text = "private-object ciphertext is invalid";
constexpr std::string_view root_text = "private-object carrier chunk root is invalid";
constexpr std::string_view wrapped_text = "private-object wrapped key is invalid";

// Carriers by plaintext size, sealed once for the whole suite.
const Value& sealed(std::size_t size) {
    // A map keeps references to its elements valid while others are added, so a carrier returned
    // for one size survives a later call that seals another size.
    static std::map<std::size_t, Value> carriers;
    auto found = carriers.find(size);
    if (found == carriers.end()) {
        found =
            carriers
                .emplace(size,
                         testing::seal_private_object(testing::test_recipient_key().public_key_spki,
                                                      testing::private_object_plaintext(size)))
                .first;
    }
    // The cached value is shared by later rows and tests. It is handed out const, and a caller
    // that wants to edit must copy it first.
    return found->second;
}

// Folds both outcomes into one string, so a single comparison serves accepted and refused rows
// alike.
std::string message_of(std::string_view text) {
    auto decoded = decode_carrier(text);
    return decoded ? std::string() : decoded.error();
}

// A chunk's Base64 re-encoded from its bytes after `change`.
void rewrite_chunk(Value& chunk, const std::function<void(std::vector<std::uint8_t>&)>& change) {
    // value() throws on malformed Base64, so this works only on a chunk whose text is still
    // intact. The recorded ciphertextBytes and ciphertextHash stay as they were; a row that wants
    // to get past them must also set rehash.
    auto bytes = encoding::base64_decode(chunk["ciphertextBase64"].get<std::string>()).value();
    change(bytes);
    chunk["ciphertextBase64"] = encoding::base64_encode(bytes);
}

// One row of the table. The steps run in a fixed order: edit on the JSON, then the rehash, then
// text_edit on the serialized carrier.
struct CarrierCase {
    const char* name;
    std::size_t size;
    // Works on parsed JSON, so it cannot express a repeated key or text outside the object; those
    // rows use text_edit.
    std::function<void(Value&)> edit;
    // True brings the recorded hashes back in line after the edit, so the row reaches a rule other
    // than the hash comparison. False leaves them as sealed, which the flipped bit and the foreign
    // chunk root rely on.
    bool rehash;
    std::string_view expected;
    // Empty by default, which lets most rows leave it out; the loop tests it before calling, since
    // calling an empty std::function throws.
    std::function<void(std::string&)> text_edit = {};
};

// The length rules show in which order chunks are judged. Two full chunks swapped have equal
// lengths and fail on their ordinals, while a swapped 29-byte chunk stands where a full one is due
// and fails on its length first.
TEST(DecodeCarrier, AcceptsOrRefusesWithTheFirstFailingRule) {
    // The prefix takes 4 bytes and the filler 124, which gives 128, the longest id accepted. A
    // later row appends one character to cross the limit.
    const std::string id128 = "att_" + std::string(124, 'a');
    // A full chunk holds 4'194'304 plaintext bytes, and its ciphertext is 28 bytes longer. So
    // 4'194'305 bytes need a second chunk of 1 + 28 = 29 bytes, and 15'728'640 bytes need three
    // full chunks and a fourth with 3'145'728. The common size of 100 seals to one chunk of 128
    // bytes, which is why a recorded 127 counts as wrong.
    const std::vector<CarrierCase> cases = {
        {"sealed as is", 100, [](Value&) {}, false, accepted},
        {"one full chunk", 4'194'304, [](Value&) {}, false, accepted},
        {"one byte more takes a second chunk of 29 bytes", 4'194'305,
         [](Value& c) { EXPECT_EQ(c["chunks"][1]["ciphertextBytes"], 29); }, false, accepted},
        {"four chunks at the size bound", 15'728'640, [](Value&) {}, false, accepted},
        {"one byte past the size bound is metadata", 15'728'640,
         [](Value& c) { c["manifest"]["originalSize"] = 15'728'641; }, false, metadata_text},
        {"too few chunks for the size", 4'194'305, [](Value& c) { c["chunks"].erase(1); }, true,
         inventory_text},
        {"five chunks", 100,
         [](Value& c) {
             // The copies get running ordinals and distinct ids of legal length, and the row
             // rehashes. What is left to refuse is the count, as 100 bytes need one chunk and five
             // are listed.
             for (int i = 1; i < 5; ++i) {
                 c["chunks"].push_back(c["chunks"][0]);
                 c["chunks"][i]["ordinal"] = i;
                 c["chunks"][i]["chunkId"] = "chk_copy-000" + std::to_string(i);
             }
         },
         true, inventory_text},
        {"ordinals from one", 100, [](Value& c) { c["chunks"][0]["ordinal"] = 1; }, true,
         inventory_text},
        {"full chunks listed 1 then 0", 8'388'608,
         [](Value& c) { std::swap(c["chunks"][0], c["chunks"][1]); }, true, inventory_text},
        {"a short last chunk listed first fails on its length", 4'194'305,
         [](Value& c) { std::swap(c["chunks"][0], c["chunks"][1]); }, true, ciphertext_text},
        {"a repeated chunk id", 4'194'305,
         [](Value& c) { c["chunks"][1]["chunkId"] = c["chunks"][0]["chunkId"]; }, true,
         inventory_text},
        {"a chunk id of seven characters", 100,
         [](Value& c) { c["chunks"][0]["chunkId"] = "chk_1234567"; }, true, inventory_text},
        {"ciphertext bytes that differ from the decoded length", 100,
         [](Value& c) { c["chunks"][0]["ciphertextBytes"] = 127; }, false, inventory_text},
        {"an upper-case ciphertext hash", 100,
         [](Value& c) {
             auto& h = c["chunks"][0]["ciphertextHash"];
             std::string text = h.get<std::string>();
             for (auto& ch : text) {
                 // toupper is undefined for negative values other than EOF, and a plain char may
                 // be signed, hence the cast.
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             }
             // The loop also raised the seven characters of the prefix. They are cut off and put
             // back in lower case, so the hex digits alone differ from the accepted form.
             h = "sha256:" + text.substr(7);
         },
         false, inventory_text},
        {"a flipped ciphertext bit under the old hash", 100,
         [](Value& c) { rewrite_chunk(c["chunks"][0], [](auto& b) { b[40] ^= 1; }); }, false,
         inventory_text},
        {"a chunk root of other chunks", 100,
         [](Value& c) { c["chunks"][0]["chunkId"] = "chk_renamed-chunk"; }, false, root_text},
        {"unpadded chunk Base64", 100,
         [](Value& c) {
             // 128 bytes leave a remainder of 2 when divided by 3, so the text is 172 characters
             // long and ends in one padding character, which the cut removes.
             auto text = c["chunks"][0]["ciphertextBase64"].get<std::string>();
             c["chunks"][0]["ciphertextBase64"] = text.substr(0, text.find('='));
         },
         false, ciphertext_text},
        {"chunk Base64 with a line break", 100,
         [](Value& c) {
             auto text = c["chunks"][0]["ciphertextBase64"].get<std::string>();
             // Position 76 lies well inside the 172 characters. Decoders made for wrapped Base64
             // skip such a break; this one must refuse it.
             c["chunks"][0]["ciphertextBase64"] = text.insert(76, "\n");
         },
         false, ciphertext_text},
        {"chunk Base64 with stray low bits", 100,
         [](Value& c) {
             auto text = c["chunks"][0]["ciphertextBase64"].get<std::string>();
             // The last digit before the padding carries unused low bits.
             const std::string alphabet =
                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
             const auto last = text.find('=') - 1;
             // Before a single padding character the last digit carries four data bits and two
             // unused ones, which are zero in canonical Base64. Flipping the lowest turns, for
             // example, A (0) into B (1). A lenient decoder would return the same bytes, so
             // without this rule one chunk could be written in several ways.
             text[last] = alphabet[alphabet.find(text[last]) ^ 1U];
             c["chunks"][0]["ciphertextBase64"] = text;
         },
         false, ciphertext_text},
        {"a chunk one byte short, its length agreeing", 100,
         [](Value& c) { rewrite_chunk(c["chunks"][0], [](auto& b) { b.pop_back(); }); }, true,
         ciphertext_text},
        {"a wrapped key of 255 bytes", 100,
         [](Value& c) {
             // 255 bytes encode to 340 characters without padding, so the Base64 is well formed
             // and the refusal can only come from the decoded length.
             c["contentKeyEnvelope"]["wrappedContentKey"] =
                 encoding::base64_encode(std::vector<std::uint8_t>(255, 7));
         },
         false, wrapped_text},
        {"an unpadded wrapped key", 100,
         [](Value& c) {
             auto text = c["contentKeyEnvelope"]["wrappedContentKey"].get<std::string>();
             // The cut depends on the wrapped key's length leaving padding. Without any, find
             // returns npos, substr keeps the whole text and the row would test an unchanged
             // carrier.
             c["contentKeyEnvelope"]["wrappedContentKey"] = text.substr(0, text.find('='));
         },
         false, wrapped_text},
        {"a manifest id of 11 bytes", 100,
         [](Value& c) { c["manifest"]["attachmentManifestId"] = "att_1234567"; }, false,
         metadata_text},
        {"a manifest id of 12 bytes", 100,
         [](Value& c) { c["manifest"]["attachmentManifestId"] = "att_12345678"; }, false, accepted},
        {"a manifest id of 128 bytes", 100,
         [&](Value& c) { c["manifest"]["attachmentManifestId"] = id128; }, false, accepted},
        {"a manifest id of 129 bytes", 100,
         [&](Value& c) { c["manifest"]["attachmentManifestId"] = id128 + "a"; }, false,
         metadata_text},
        {"a slash in the manifest id", 100,
         [](Value& c) { c["manifest"]["attachmentManifestId"] = "att_1234/5678"; }, false,
         metadata_text},
        {"another prefix on the recipient reference", 100,
         [](Value& c) { c["contentKeyEnvelope"]["recipientKeyRef"] = "krr_0123456789ab"; }, false,
         metadata_text},
        {"a file name with a leading dot and a colon", 100,
         [](Value& c) { c["manifest"]["originalFilename"] = ".notes:1"; }, false, accepted},
        {"a file name of 512 bytes", 100,
         [](Value& c) { c["manifest"]["originalFilename"] = std::string(512, 'n'); }, false,
         accepted},
        {"a file name of 513 bytes", 100,
         [](Value& c) { c["manifest"]["originalFilename"] = std::string(513, 'n'); }, false,
         metadata_text},
        {"a file name of two dots", 100, [](Value& c) { c["manifest"]["originalFilename"] = ".."; },
         false, metadata_text},
        {"a file name with a slash", 100,
         [](Value& c) { c["manifest"]["originalFilename"] = "a/b"; }, false, metadata_text},
        {"a file name with a backslash", 100,
         [](Value& c) { c["manifest"]["originalFilename"] = "a\\b"; }, false, metadata_text},
        {"a file name with a tab", 100,
         [](Value& c) { c["manifest"]["originalFilename"] = "a\tb"; }, false, metadata_text},
        {"a channel id of 256 bytes with non-ASCII", 100,
         [](Value& c) { c["manifest"]["channelId"] = std::string(254, 'c') + "\xc3\xa9"; }, false,
         accepted},
        {"a channel id of 257 bytes", 100,
         [](Value& c) { c["manifest"]["channelId"] = std::string(257, 'c'); }, false,
         metadata_text},
        {"a content type with DEL", 100,
         [](Value& c) { c["manifest"]["contentType"] = "text/\x7f"; }, false, metadata_text},
        {"an empty creation time", 100, [](Value& c) { c["manifest"]["createdAt"] = ""; }, false,
         accepted},
        {"an upper-case integrity root", 100,
         [](Value& c) { c["manifest"]["integrityRoot"] = "sha256:" + std::string(64, 'A'); }, false,
         metadata_text},
        {"another attachment kind", 100,
         [](Value& c) { c["manifest"]["attachmentKind"] = "document"; }, false, metadata_text},
        {"the version as a number", 100, [](Value& c) { c["contractVersion"] = 1; }, false,
         invalid_text},
        {"the version as 1.0", 100, [](Value& c) { c["contractVersion"] = "1.0"; }, false,
         metadata_text},
        {"a negative size", 100, [](Value& c) { c["manifest"]["originalSize"] = -100; }, false,
         invalid_text},
        {"an extra carrier key", 100, [](Value& c) { c["note"] = "x"; }, false, invalid_text},
        {"an extra manifest key", 100, [](Value& c) { c["manifest"]["note"] = "x"; }, false,
         invalid_text},
        {"an extra chunk key", 100, [](Value& c) { c["chunks"][0]["note"] = "x"; }, false,
         invalid_text},
        {"an extra envelope key", 100, [](Value& c) { c["contentKeyEnvelope"]["note"] = "x"; },
         false, invalid_text},
        {"a missing envelope key", 100,
         [](Value& c) { c["contentKeyEnvelope"].erase("algorithm"); }, false, invalid_text},
        {"chunks as an object", 100, [](Value& c) { c["chunks"] = c["chunks"][0]; }, false,
         invalid_text},
        {"white space around the object", 100, [](Value&) {}, false, accepted,
         [](std::string& t) { t = " \n\t" + t + "\r\n "; }},
        {"a second value after the object", 100, [](Value&) {}, false, invalid_text,
         [](std::string& t) { t += "{}"; }},
        {"text after the object", 100, [](Value&) {}, false, invalid_text,
         [](std::string& t) { t += " x"; }},
        {"a repeated carrier key", 100, [](Value&) {}, false, invalid_text,
         [](std::string& t) { t.insert(1, R"("contractVersion":"1",)"); }},
        {"empty input", 100, [](Value&) {}, false, size_text, [](std::string& t) { t.clear(); }},
        {"input past the file bound", 100, [](Value&) {}, false, size_text,
         [](std::string& t) { t.resize(carrier_max_bytes + 1, ' '); }},
    };
    for (const auto& c : cases) {
        // A copy, not a reference: the edit below must not reach the cached carrier that other
        // rows use.
        Value carrier = sealed(c.size);
        c.edit(carrier);
        if (c.rehash) {
            // Has to come after the edit and before the text is made, or the hashes would describe
            // the chunks as they were sealed.
            testing::rehash_private_object(carrier);
        }
        std::string text = testing::carrier_text(carrier);
        if (c.text_edit) {
            // Padding to the oversize length uses spaces, which are accepted around the object, so
            // that row fails on its size alone. The repeated key goes in at index 1, directly
            // behind the opening brace.
            c.text_edit(text);
        }
        EXPECT_EQ(message_of(text), c.expected) << c.name;
    }
}

TEST(DecodeCarrier, KeepsWhatWasSealed) {
    // One byte over a full chunk is the smallest size with two chunks, so both a full and a short
    // one are read back.
    const Value& carrier = sealed(4'194'305);
    auto decoded = decode_carrier(testing::carrier_text(carrier));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->manifest.original_size, 4'194'305u);
    EXPECT_EQ(decoded->manifest.attachment_manifest_id, "att_manifest-0001");
    ASSERT_EQ(decoded->chunks.size(), 2u);
    // 4'194'304 plaintext bytes plus the 28 bytes that sealing adds.
    EXPECT_EQ(decoded->chunks[0].ciphertext_bytes, 4'194'332u);
    EXPECT_EQ(decoded->chunks[1].ciphertext_base64, carrier["chunks"][1]["ciphertextBase64"]);
    EXPECT_EQ(
        decoded->content_key_envelope.recipient_key_ref,
        descriptor_of_public_key(testing::test_recipient_key().public_key_spki).recipient_ref);
}

TEST(CarrierTexts, ChunkRootAndAssociatedDataAreByteExact) {
    // The hashes are plainly not digests, and the Base64 is left empty: the root is built from the
    // recorded ordinal, id, hash and byte count as they stand, without looking at the ciphertext.
    const std::vector<NativePrivateObjectChunk> chunks = {
        {.ordinal = 0,
         .chunk_id = "chk_a",
         .ciphertext_hash = "sha256:x",
         .ciphertext_bytes = 29,
         .ciphertext_base64 = {}},
        {.ordinal = 1,
         .chunk_id = "chk_b",
         .ciphertext_hash = "sha256:y",
         .ciphertext_bytes = 7,
         .ciphertext_base64 = {}},
    };
    // Fields are separated by NUL and rows end in a newline. The sv suffix keeps the embedded
    // NULs, where a plain C string would stop at the first. The literals are split before digits
    // because an octal escape takes up to three digits: "\029" would mean the character 2 followed
    // by a 9.
    const std::string text = std::string("corvanthel-cdn-private-chunk-root-v1\n"
                                         "0\0chk_a\0sha256:x\0"
                                         "29\n"
                                         "1\0chk_b\0sha256:y\0"
                                         "7\n"sv);
    EXPECT_EQ(chunk_root(chunks), hash_bytes(crypto::bytes_of(text)));
    // Here NUL only separates: nothing follows the last number, and numbers are written in
    // decimal. Changing a byte of this string would make existing chunks fail authentication.
    EXPECT_EQ(chunk_associated_data("att_x", 10, 4'194'305),
              std::string("corvanthel-private-object-aes-gcm-chunk-v1\0att_x\0"
                          "10\0"
                          "4194305"sv));
    // The well-known SHA-256 test vector for "abc", which pins the prefix and the lower-case hex
    // as well.
    EXPECT_EQ(hash_bytes(crypto::bytes_of("abc")),
              "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CarrierTexts, DescriptorNamesTheKeyByItsPublicHalf) {
    const auto& key = testing::test_recipient_key();
    // The holder takes over its buffer, so it gets a clone and the shared test key stays usable.
    RecipientPrivateKey held{key.private_key_pkcs8.clone()};
    auto described = descriptor(held);
    ASSERT_TRUE(described) << described.error();
    // The reference is the prefix plus the first 24 hex digits of the public key's digest, 28
    // characters in all. It follows from the public half alone, so a sender who has just that half
    // arrives at the same reference.
    EXPECT_EQ(described->recipient_ref, "ckr_" + digest_hex(key.public_key_spki).substr(0, 24));
    EXPECT_TRUE(opaque(described->recipient_ref, "ckr_"));
    EXPECT_EQ(described->public_key, encoding::base64_encode(key.public_key_spki));
    EXPECT_EQ(described->algorithm, "RSA_OAEP_256");
    EXPECT_EQ(described->custody, "macos_keychain_this_device");

    // Bytes that are no key must come back as an error message, since the public half is derived
    // from them.
    RecipientPrivateKey broken{crypto::SecureBuffer(std::string_view("not a key"))};
    EXPECT_EQ(descriptor(broken).error(), "private-object recipient public key is invalid");
}

} // namespace
} // namespace corvanthel::private_object
