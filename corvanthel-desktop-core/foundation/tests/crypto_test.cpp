/*
 * Holds the crypto library to fixed, known answers and to the errors it must give for bad input.
 * Most tests walk a table of hex strings: the helpers decode a row to bytes, the function under
 * test runs, and its output is turned back into hex and compared. Operations that use fresh
 * randomness, such as key generation and RSA sealing, have no fixed answer and are checked by
 * round trips. Refusal tests start from a valid input and spoil one thing, so that the error can
 * be tied to that change. The RSA tests share one generated key pair, made once for the suite.
 */
#include "corvanthel/foundation/crypto.hpp"

#include "corvanthel/foundation/encoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvanthel::crypto {
namespace {

// Uses EXPECT because GoogleTest's fatal ASSERT macros work only in functions that return void. A
// mistyped constant is therefore reported here with its text, and the test goes on with an empty
// vector.
std::vector<std::uint8_t> hex(std::string_view text) {
    auto bytes = encoding::hex_decode(text, encoding::HexCase::AllowUpper);
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes.value_or(std::vector<std::uint8_t>{});
}

std::string hex_of(Bytes bytes) {
    return encoding::hex_encode_lower(bytes);
}

// Works like hex, but leaves the text out of the failure report, since the RSA fixtures run to
// hundreds of characters.
std::vector<std::uint8_t> base64(std::string_view text) {
    auto bytes = encoding::base64_decode(text);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(std::vector<std::uint8_t>{});
}

// Takes the byte first and the count second, the reverse of the vector constructor it calls.
// Swapping them still compiles, so repeat(7, 190) has to be read as 190 bytes of value 7.
std::vector<std::uint8_t> repeat(std::uint8_t byte, std::size_t count) {
    return std::vector<std::uint8_t>(count, byte);
}

// --- SecureBuffer ------------------------------------------------------------------------------

TEST(SecureBufferTest, HoldsGrowsAndShrinks) {
    SecureBuffer buffer(std::string_view("secret"));
    EXPECT_EQ(buffer.view(), "secret");
    buffer.append(std::string_view(" text"));
    // The vector made by repeat lives until the end of this statement, so the view over it stays
    // valid while append runs. The size then is 6 + 5 + 100 = 111.
    buffer.append(Bytes(repeat('!', 100)));
    EXPECT_EQ(buffer.size(), 111u);
    EXPECT_EQ(buffer.view().substr(0, 11), "secret text");
    buffer.resize(6);
    EXPECT_EQ(buffer.view(), "secret");
    // The two bytes regained here held the start of " text" before the buffer shrank to 6. They
    // must come back as zeros, or a resize would bring dropped content to light again.
    buffer.resize(8);
    // The length is given explicitly because a string_view built from the literal alone would stop
    // at the first zero byte.
    EXPECT_EQ(buffer.view(), std::string_view("secret\0\0", 8));
    // Growing past the allocation moves the bytes; the new tail is zeros, not
    // the dropped text nor whatever the new memory held.
    buffer.resize(4096);
    EXPECT_EQ(buffer.view(), "secret" + std::string(4090, '\0'));
    EXPECT_EQ(SecureBuffer(4).view(), std::string_view("\0\0\0\0", 4));

    // Growing for overwrite keeps what is there; shrinking that way is a resize.
    buffer.resize_for_overwrite(5000);
    ASSERT_EQ(buffer.size(), 5000u);
    // Only the first six bytes are compared: a buffer grown for overwrite is meant to be filled by
    // the caller, so this test expects nothing of the new tail.
    EXPECT_EQ(buffer.view().substr(0, 6), "secret");
    buffer.resize_for_overwrite(3);
    EXPECT_EQ(buffer.view(), "sec");
}

TEST(SecureBufferTest, MoveLeavesSourceEmptyAndCloneCopies) {
    SecureBuffer source(std::string_view("key material"));
    // The clone is taken before the move. Afterwards both buffers hold the same text at different
    // addresses, which shows that the clone has its own memory rather than a share in the
    // source's.
    SecureBuffer copy = source.clone();
    SecureBuffer moved(std::move(source));
    EXPECT_TRUE(source.empty()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.data(), nullptr);
    EXPECT_EQ(moved.view(), "key material");
    EXPECT_EQ(copy.view(), "key material");
    EXPECT_NE(copy.data(), moved.data());

    // Move assignment differs from move construction in that the target already holds something.
    // The old content must give way to the new, and the source must end up empty here as well.
    SecureBuffer target(std::string_view("old"));
    target = std::move(moved);
    EXPECT_EQ(target.view(), "key material");
    EXPECT_TRUE(moved.empty()); // NOLINT(bugprone-use-after-move)
    target.clear();
    EXPECT_TRUE(target.empty());
}

// --- Hashes and MACs ---------------------------------------------------------------------------

struct HashCase {
    std::string message;
    std::string sha256;
};

// Wiping clears the content but keeps the length: the text still has eight characters afterwards,
// all zero. The five 32-bit words cover 20 bytes, so a wipe that took the element count for a byte
// count would clear 5 of them and leave the later words at 0xFFFFFFFF.
TEST(WipeTest, ClearsEveryByteOfOrdinaryContainers) {
    std::string text = "key text";
    std::vector<std::uint32_t> words(5, 0xFFFFFFFFu); // elements wider than a byte
    std::array<std::uint8_t, 3> seed{1, 2, 3};
    crypto::wipe(text);
    crypto::wipe(words);
    crypto::wipe(seed);
    EXPECT_EQ(text, std::string(8, '\0'));
    EXPECT_EQ(words, std::vector<std::uint32_t>(5, 0));
    EXPECT_EQ(seed, (std::array<std::uint8_t, 3>{}));
    std::string empty;
    crypto::wipe(empty); // nothing to clear, and no null access either
}

TEST(Sha256Test, PublishedVectorsOneShotAndIncremental) {
    const std::vector<HashCase> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    // The third message is 56 bytes long, so its padding no longer fits beside it in one 64-byte
    // block and a second block is needed. Each message goes through both overloads and then
    // through the incremental hasher one character at a time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(hex_of(sha256(c.message)), c.sha256);
        EXPECT_EQ(hex_of(sha256(bytes_of(c.message))), c.sha256);
        Sha256 hasher;
        for (char ch : c.message) {
            hasher.update(std::string_view(&ch, 1));
        }
        EXPECT_EQ(hex_of(hasher.finish()), c.sha256);
        // A finished hasher starts over.
        hasher.update(c.message);
        EXPECT_EQ(hex_of(hasher.finish()), c.sha256);
    }
}

// Long inputs run the block function many times over, fed whole and in uneven
// pieces that straddle block boundaries.
TEST(Sha256Test, PublishedLongVectorsWholeAndInPieces) {
    const std::vector<HashCase> cases = {
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    };
    for (const auto& c : cases) {
        // The trace shows the length, since the first message is a million characters long.
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(hex_of(sha256(c.message)), c.sha256);
        // Blocks are 64 bytes. Pieces of 63 and 65 shift their position against the block edge by
        // one byte each time, so many different fill levels of the internal buffer occur. A piece
        // of 4097 spans 64 whole blocks plus one byte.
        for (std::size_t piece :
             {std::size_t{1}, std::size_t{63}, std::size_t{65}, std::size_t{4097}}) {
            Sha256 hasher;
            for (std::size_t at = 0; at < c.message.size(); at += piece) {
                // substr cuts the count down to what is left, so the last piece may be short. A
                // million bytes in pieces of 63 make 15873 full pieces and one of a single byte.
                hasher.update(std::string_view(c.message).substr(at, piece));
            }
            EXPECT_EQ(hex_of(hasher.finish()), c.sha256) << "pieces of " << piece;
        }
    }
}

// Lengths on each side of the padding's turning points (55/56 bytes leave room
// for the length in the last block or not; 64 fills one exactly), of bytes
// (7i + 3) mod 256, fed whole and in every two-piece split.
TEST(Sha256Test, PaddingBoundariesWholeAndSplit) {
    // The lengths 119 and 120 repeat the 55/56 turning point one block later, since 64 + 55 = 119.
    // At 128 the message fills two blocks exactly, and the padding takes a block of its own.
    const std::vector<std::pair<std::size_t, std::string>> cases = {
        {55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
        {56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
        {57, "35df609437dcfea3279283ab79fd554e2bf78f8f7ae2de532d8ee300b09e8f73"},
        {63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
        {64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
        {65, "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
        {119, "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
        {120, "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
        {128, "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
    };
    for (const auto& [size, digest] : cases) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> message(size);
        for (std::size_t i = 0; i < size; ++i) {
            // The values start 3, 10, 17 and wrap after i = 36, which gives 255; i = 37 gives 262
            // and is kept as 6. Because 7 is odd, no value repeats within 256 bytes, so bytes that
            // are swapped or dropped change the input.
            message[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);
        }
        const Bytes all(message);
        EXPECT_EQ(hex_of(sha256(all)), digest);
        // The loop includes both ends: a cut of 0 gives an empty prefix, and a cut equal to the
        // size gives an empty tail.
        for (std::size_t cut = 0; cut <= size; ++cut) {
            Sha256 hasher;
            hasher.update(all.first(cut));
            // Finishing with a tail leaves the prefix's state as it was, twice over.
            ASSERT_EQ(hex_of(hasher.finish_with(all.subspan(cut))), digest) << "tail at " << cut;
            ASSERT_EQ(hex_of(hasher.finish_with(all.subspan(cut))), digest) << "tail at " << cut;
            // Feeding the tail now gives the right digest only if the two finish_with calls above
            // left the hasher holding the prefix alone. finish comes last because it resets the
            // hasher.
            hasher.update(all.subspan(cut));
            ASSERT_EQ(hex_of(hasher.finish()), digest) << "split at " << cut;
        }
        // A hasher that was never updated must treat the tail as the whole message.
        EXPECT_EQ(hex_of(Sha256().finish_with(all)), digest);
    }
}

// These digests have 20 bytes, so 40 hex digits. The empty message checks that padding alone is
// hashed properly.
TEST(Ripemd160Test, PublishedVectors) {
    EXPECT_EQ(hex_of(ripemd160(bytes_of(""))), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
    EXPECT_EQ(hex_of(ripemd160(bytes_of("abc"))), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
}

// The key and data are held as bytes rather than hex, since most rows are one repeated byte or
// plain text. Only the expected MAC is hex.
struct HmacCase {
    std::string name;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    std::string mac;
};

// Returns an owned copy, which the table rows need because they store vectors rather than views.
std::vector<std::uint8_t> text_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(HmacSha256Test, Rfc4231Cases) {
    std::vector<std::uint8_t> key4;
    // Fills the key with the bytes 0x01 to 0x19, 25 in all.
    for (std::uint8_t i = 1; i <= 25; ++i) {
        key4.push_back(i);
    }
    // The names are the RFC's own case numbers; case 5, whose published MAC is truncated to 128
    // bits, is not in the table. Keys of 20 bytes are shorter than the 64-byte block and are
    // padded with zeros. Keys of 131 bytes are longer and are hashed down to 32 bytes first, so
    // both ways of preparing a key are covered.
    const std::vector<HmacCase> cases = {
        {"1", repeat(0x0b, 20), text_bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", repeat(0xaa, 20), repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", key4, repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"6", repeat(0xaa, 131),
         text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", repeat(0xaa, 131),
         text_bytes("This is a test using a larger than block-size key and a larger than "
                    "block-size data. The key needs to be hashed before being used by the HMAC "
                    "algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("test case " + c.name);
        EXPECT_EQ(hex_of(hmac_sha256(c.key, c.data)), c.mac);
    }
}

// The length counts bytes of derived key, so the expected hex has twice as many digits: 40 bytes
// appear as 80.
struct Pbkdf2Case {
    std::string password;
    std::string salt;
    std::uint32_t iterations;
    std::size_t length;
    std::string key;
};

TEST(Pbkdf2Test, PublishedSha256Vectors) {
    // The first three rows differ only in the iteration count, so a loop that runs once too often
    // or too seldom shows at 1 and 2. The last row asks for 40 bytes, more than one 32-byte hash
    // gives: it needs a second output block, of which just 8 bytes are kept.
    const std::vector<Pbkdf2Case> cases = {
        {"password", "salt", 1, 32,
         "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {"password", "salt", 2, 32,
         "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        {"password", "salt", 4096, 32,
         "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password + " c=" + std::to_string(c.iterations));
        auto key =
            pbkdf2_hmac_sha256(bytes_of(c.password), bytes_of(c.salt), c.iterations, c.length);
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(hex_of(*key), c.key);
    }
}

// A count of zero would leave no hash round to run, and a length of zero no key to return. Both
// are reported as InvalidLength, although only one of them is a length.
TEST(Pbkdf2Test, ZeroIterationsOrLengthRefused) {
    EXPECT_EQ(pbkdf2_hmac_sha256(bytes_of("p"), bytes_of("s"), 0, 32).error(),
              CryptoError::InvalidLength);
    EXPECT_EQ(pbkdf2_hmac_sha256(bytes_of("p"), bytes_of("s"), 1, 0).error(),
              CryptoError::InvalidLength);
}

// --- AES-256-GCM -------------------------------------------------------------------------------

struct GcmCase {
    std::string name;
    std::string key;
    std::string nonce;
    std::string plaintext;
    std::string associated_data;
    std::string sealed; // ciphertext || tag
};

const std::string gcm_key = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const std::string gcm_nonce = "cafebabefacedbaddecaf888";
// The text is 64 bytes, four whole cipher blocks. Case 16 takes its first 120 hex digits, which is
// 60 bytes, so its last block holds 12 bytes and is only partly filled.
const std::string gcm_plain = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                              "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
// GCM encrypts by combining the text with a key stream that depends on the key and nonce alone.
// The first 60 bytes of ciphertext are therefore the same for the full and the shortened text, and
// case 16 can reuse a prefix of this string. The tags still differ.
const std::string gcm_cipher = "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                               "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";

// The table is built on the first call, which comes from a running test. By then the strings above
// have been constructed.
const std::vector<GcmCase>& gcm_cases() {
    static const std::vector<GcmCase> cases = {
        {"13", std::string(64, '0'), std::string(24, '0'), "", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {"14", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"15", gcm_key, gcm_nonce, gcm_plain, "", gcm_cipher + "b094dac5d93471bdec1a502270e3cc6c"},
        {"16", gcm_key, gcm_nonce, gcm_plain.substr(0, 120),
         "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         gcm_cipher.substr(0, 120) + "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    return cases;
}

TEST(Aes256GcmTest, SpecVectorsSealAndOpen) {
    for (const auto& c : gcm_cases()) {
        SCOPED_TRACE("test case " + c.name);
        auto sealed =
            aes256_gcm_encrypt(hex(c.key), hex(c.nonce), hex(c.plaintext), hex(c.associated_data));
        ASSERT_TRUE(sealed.has_value());
        EXPECT_EQ(hex_of(*sealed), c.sealed);
        // Opening starts from the table's sealed bytes, not from the output above, so decryption
        // is checked on its own and an error shared by both directions cannot cancel out.
        auto opened =
            aes256_gcm_decrypt(hex(c.key), hex(c.nonce), hex(c.sealed), hex(c.associated_data));
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(hex_of(*opened), c.plaintext);
    }
}

TEST(Aes256GcmTest, TamperedInputsRefused) {
    // Index 3 is case 16, the one row that has associated data. The changes below need that,
    // because one of them flips a bit in its first byte.
    const auto& c = gcm_cases()[3];
    auto key = hex(c.key);
    auto nonce = hex(c.nonce);
    auto sealed = hex(c.sealed);
    auto aad = hex(c.associated_data);

    struct Tamper {
        std::string name;
        std::vector<std::uint8_t> sealed;
        std::vector<std::uint8_t> aad;
        std::vector<std::uint8_t> nonce;
    };
    std::vector<Tamper> tampers;
    // Each entry starts as a full copy of the valid input, and the line after it spoils that copy
    // through back(). The change must directly follow its own push_back, or it would land in
    // another entry.
    tampers.push_back({"tag bit", sealed, aad, nonce});
    tampers.back().sealed.back() ^= 0x01;
    tampers.push_back({"ciphertext bit", sealed, aad, nonce});
    tampers.back().sealed.front() ^= 0x80;
    tampers.push_back({"associated data", sealed, aad, nonce});
    tampers.back().aad[0] ^= 0x01;
    tampers.push_back({"associated data missing", sealed, {}, nonce});
    tampers.push_back({"nonce", sealed, aad, nonce});
    tampers.back().nonce[11] ^= 0x01;
    // The sealed input shrinks from 60 + 16 = 76 bytes to 75. That is still longer than a tag, so
    // the length check lets it through and the failure comes from authentication.
    tampers.push_back(
        {"truncated", std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1), aad, nonce});
    for (const auto& t : tampers) {
        SCOPED_TRACE(t.name);
        auto opened = aes256_gcm_decrypt(key, t.nonce, t.sealed, t.aad);
        ASSERT_FALSE(opened.has_value());
        // The changes share one error, so the caller learns that opening failed but not which part
        // was altered.
        EXPECT_EQ(opened.error(), CryptoError::DecryptionFailed);
    }
}

// Lengths around the cipher's block and batch sizes, and one far larger: the
// sealed bytes must not depend on how the work is split up inside.
TEST(Aes256GcmTest, LongInputsSealToKnownBytesAndOpen) {
    struct Case {
        std::size_t length;
        std::string sealed_sha256;
    };
    const Case cases[] = {
        {1, "5db4b7ccfcdcf78a2f7a2f9930de189bed617381db618c079776b1c5c64f2b07"},
        {15, "90918c606ef1b83c5ea5eac8c91b0147f9f167f7433a7d0df6fc9c062eadd5bb"},
        {16, "2958e47792976df2079a41b9bb371eb85c9d58cf7ed0c8af2e021efcbcfad5b9"},
        {17, "8a2a5a25a5d4c5295b8a5263a8a356d0074520dbecd27a84c0945cfe6acb7053"},
        {255, "852a8d608582d5cec7475d7927620448b2f37a34a2faea2b0e65ec6c440e5212"},
        {256, "9d0270dec1afe1f5e012034ca8d077f6e0db90a516d5230726ca0195e4942ff1"},
        {4097, "e35f5b6002fd0037fa21784d490597c0f4fd25f81325e71de359238ade2adf87"},
        {929239, "07acca3acbbdeb6eb7545c64a8eed3ce76d55ee049fa10c4394d012b7bafcbb9"},
    };
    const auto key = hex(gcm_key);
    const auto nonce = hex(gcm_nonce);
    const auto aad = repeat(0x5a, 77);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<std::uint8_t> plain(c.length);
        for (std::size_t i = 0; i < plain.size(); ++i) {
            // The second term changes the pattern every 256 bytes, because 131 * i alone repeats
            // with that period. Byte 0 is 0, while byte 256 is 0 + 1 = 1. A batch of blocks
            // handled twice or in the wrong order would therefore change the result.
            plain[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
        }
        auto sealed = aes256_gcm_encrypt(key, nonce, plain, aad);
        ASSERT_TRUE(sealed.has_value());
        ASSERT_EQ(sealed->size(), c.length + aes256_gcm_tag_size);
        // Comparing a hash of the output keeps the table short even for the row of 929239 bytes.
        EXPECT_EQ(hex_of(sha256(*sealed)), c.sealed_sha256);
        auto opened = aes256_gcm_decrypt(key, nonce, *sealed, aad);
        ASSERT_TRUE(opened.has_value());
        EXPECT_TRUE(std::ranges::equal(opened->span(), plain));
        (*sealed)[c.length / 2] ^= 0x04;
        // The flipped bit sits at half the text length, which is below the length for each row, so
        // it falls in the ciphertext and not in the tag. For a one-byte text it is index 0. This
        // step comes last because it changes the sealed bytes in place.
        EXPECT_EQ(aes256_gcm_decrypt(key, nonce, *sealed, aad).error(),
                  CryptoError::DecryptionFailed);
    }
}

TEST(Aes256GcmTest, WrongSizesRefused) {
    auto key = repeat(1, 32);
    auto nonce = repeat(2, 12);
    // A 16-byte key would be valid for AES-128, but these functions accept 32 bytes and do not
    // switch to the smaller cipher. The nonce must likewise be exactly 12 bytes.
    EXPECT_EQ(aes256_gcm_encrypt(repeat(1, 16), nonce, {}).error(), CryptoError::InvalidLength);
    EXPECT_EQ(aes256_gcm_encrypt(key, repeat(2, 16), {}).error(), CryptoError::InvalidLength);
    // Fifteen bytes cannot even hold the 16-byte tag, so this counts as a wrong length rather than
    // a failed decryption. The next check passes 16 bytes, enough for a tag alone, so that the
    // 31-byte key is its one fault.
    EXPECT_EQ(aes256_gcm_decrypt(key, nonce, repeat(0, 15)).error(), CryptoError::InvalidLength);
    EXPECT_EQ(aes256_gcm_decrypt(repeat(1, 31), nonce, repeat(0, 16)).error(),
              CryptoError::InvalidLength);
    // Sealing into a buffer of the caller's: it must hold exactly the text and the tag.
    std::vector<std::uint8_t> out(3 + aes256_gcm_tag_size);
    // The buffer has 3 + 16 = 19 bytes. Texts of 2 and 4 bytes would need 18 and 20, so a buffer
    // that is too large is refused just like one that is too small.
    for (std::size_t length : {2, 4}) {
        EXPECT_EQ(aes256_gcm_encrypt_into(key, nonce, repeat(0, length), {}, out).error(),
                  CryptoError::InvalidLength);
    }
    EXPECT_TRUE(aes256_gcm_encrypt_into(key, nonce, repeat(0, 3), {}, out));
    // With the same key, nonce and text, GCM gives the same bytes, so the two sealing functions
    // can be compared directly.
    EXPECT_EQ(out, *aes256_gcm_encrypt(key, nonce, repeat(0, 3), {}));
}

// --- Randomness and comparison -----------------------------------------------------------------

TEST(RandomTest, FillsRequestedLength) {
    // Two independent draws of 32 bytes agree with a chance of 1 in 2^256, so an equal pair means
    // that the generator does not work.
    auto a = random_bytes(32);
    auto b = random_bytes(32);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->size(), 32u);
    EXPECT_FALSE(constant_time_equal(*a, *b));
    EXPECT_TRUE(random_bytes(0).has_value());

    // The buffer starts as zeros, so a fill that reports success without writing anything is
    // caught. Random output of 64 zero bytes is too unlikely to matter.
    std::vector<std::uint8_t> out(64, 0);
    ASSERT_TRUE(fill_random(out).has_value());
    EXPECT_NE(out, std::vector<std::uint8_t>(64, 0));
}

// Inputs of different length compare as unequal, even when one is a prefix of the other, as ab is
// of abc. Two empty inputs are equal.
TEST(ConstantTimeEqualTest, ComparesContentAndLength) {
    EXPECT_TRUE(constant_time_equal(bytes_of("abc"), bytes_of("abc")));
    EXPECT_TRUE(constant_time_equal(bytes_of(""), bytes_of("")));
    EXPECT_FALSE(constant_time_equal(bytes_of("abc"), bytes_of("abd")));
    EXPECT_FALSE(constant_time_equal(bytes_of("abc"), bytes_of("ab")));
    EXPECT_FALSE(constant_time_equal(bytes_of(""), bytes_of("a")));
}

TEST(CryptoErrorTest, EveryKindHasAText) {
    // The kinds are listed by hand because C++ offers no loop over an enum here. A new CryptoError
    // has to be added to this list to be covered.
    for (auto error : {CryptoError::InvalidKey, CryptoError::InvalidSignatureEncoding,
                       CryptoError::DecryptionFailed, CryptoError::InvalidLength,
                       CryptoError::RandomnessUnavailable, CryptoError::LibraryFailure}) {
        auto text = message(error);
        ASSERT_FALSE(text.empty());
        // Texts start in lower case and end without a full stop, so they fit inside a longer
        // sentence. The cast is needed because islower is undefined for negative values, which a
        // plain char can hold.
        EXPECT_TRUE(std::islower(static_cast<unsigned char>(text.front())));
        EXPECT_NE(text.back(), '.');
    }
}

// --- Ed25519 -----------------------------------------------------------------------------------

struct Ed25519Case {
    std::string name;
    std::string seed;
    std::string public_key;
    std::string message;
    std::string signature;
};

const std::vector<Ed25519Case>& ed25519_cases() {
    static const std::vector<Ed25519Case> cases = {
        {"1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701"
         "cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d"
         "0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f7609"
         "84dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    return cases;
}

TEST(Ed25519Test, Rfc8032SeedToPublicKeyToSignature) {
    for (const auto& c : ed25519_cases()) {
        SCOPED_TRACE("test " + c.name);
        auto pair = ed25519_keypair_from_seed(hex(c.seed));
        ASSERT_TRUE(pair.has_value());
        EXPECT_EQ(hex_of(pair->public_key()), c.public_key);
        EXPECT_EQ(hex_of(pair->seed()), c.seed);
        // Ed25519 derives its nonce from the key and the message, so a signature can be compared
        // with a published one byte for byte.
        auto signature = ed25519_sign(*pair, hex(c.message));
        EXPECT_EQ(hex_of(signature), c.signature);
        EXPECT_TRUE(ed25519_verify_strict(hex(c.public_key), hex(c.message), signature));
        EXPECT_TRUE(ed25519_public_key_is_valid(hex(c.public_key)));
    }
}

// The key is random, so nothing here is compared with fixed values. Rebuilding the pair from its
// seed must give the same public key, which shows that the seed alone is enough to store a key.
TEST(Ed25519Test, GeneratedPairSignsAndSeedRebuildsIt) {
    auto pair = ed25519_generate();
    ASSERT_TRUE(pair.has_value());
    auto again = ed25519_keypair_from_seed(pair->seed());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->public_key(), pair->public_key());
    auto signature = ed25519_sign(*pair, bytes_of("hello"));
    EXPECT_TRUE(ed25519_verify_strict(pair->public_key(), bytes_of("hello"), signature));
    EXPECT_FALSE(ed25519_verify_strict(pair->public_key(), bytes_of("hellO"), signature));
    EXPECT_EQ(ed25519_keypair_from_seed(repeat(1, 31)).error(), CryptoError::InvalidLength);
}

// S + L, little-endian: the same scalar mod L, but not reduced.
std::vector<std::uint8_t> with_unreduced_s(std::vector<std::uint8_t> signature) {
    // The group order L is written with its least significant byte first, so the 0x10 at the end
    // is the top byte.
    const auto order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned sum = signature[32 + i] + order[i] + carry;
        // Adds byte by byte from the low end, keeping eight bits and passing the rest on. In test
        // 1, S starts with 5f b8: 0x5f + 0xed = 0x14c leaves 4c and carries 1, then 0xb8 + 0xd3 +
        // 1 = 0x18c leaves 8c and carries 1. No carry is lost after the last byte, because a
        // reduced S is below L and the sum stays far under 2^256.
        signature[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    return signature;
}

TEST(Ed25519Test, StrictVerificationRefusesMalleableAndWeakInputs) {
    const auto& c = ed25519_cases()[0];
    // This is the neutral element of the curve: its y is 1, stored as 01 followed by 31 zero
    // bytes.
    const std::string identity = "01" + std::string(62, '0');
    struct Refusal {
        std::string name;
        std::vector<std::uint8_t> public_key;
        std::vector<std::uint8_t> message;
        std::vector<std::uint8_t> signature;
    };
    // With S = 0 and R the neutral element, the equation reduces to hash times key equals neutral
    // element. It holds for each message when the key is neutral too, so such a signature proves
    // nothing about a signer. In the last rows, substr(64) drops R to leave S, and substr(2) drops
    // one leading byte.
    const std::vector<Refusal> refusals = {
        {"non-canonical S (S + L)", hex(c.public_key), hex(c.message),
         with_unreduced_s(hex(c.signature))},
        // Verifies under the cofactorless equation for any message when A and R are small.
        {"small-order public key and R", hex(identity), text_bytes("any message"),
         hex(identity + std::string(64, '0'))},
        {"small-order public key (order 8)",
         hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
         text_bytes("any message"), hex(identity + std::string(64, '0'))},
        {"small-order R", hex(c.public_key), hex(c.message),
         hex(identity + c.signature.substr(64))},
        {"short signature", hex(c.public_key), hex(c.message), hex(c.signature.substr(2))},
        {"short public key", hex(c.public_key.substr(2)), hex(c.message), hex(c.signature)},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(ed25519_verify_strict(r.public_key, r.message, r.signature));
    }
}

TEST(Ed25519Test, OrdinaryVerificationRefusesOnlyWhatTheEquationAndSRefuse) {
    const auto& c = ed25519_cases()[0];
    const std::string identity = "01" + std::string(62, '0');
    struct Row {
        std::string name;
        std::vector<std::uint8_t> public_key;
        std::vector<std::uint8_t> message;
        std::vector<std::uint8_t> signature;
        // The answer expected from ed25519_verify, which may differ from that of the strict form.
        bool ordinary;
    };
    // The rows mark where the two verifiers part: small-order points may pass here, but an
    // unreduced S, a key that is no point and a wrong length still fail. A key of order 8 passes
    // only when the hash is a multiple of 8, about one message in eight, hence the pair of rows
    // that differ just in their message.
    const std::vector<Row> rows = {
        {"test vector", hex(c.public_key), hex(c.message), hex(c.signature), true},
        {"other message", hex(c.public_key), text_bytes("other"), hex(c.signature), false},
        {"non-canonical S (S + L)", hex(c.public_key), hex(c.message),
         with_unreduced_s(hex(c.signature)), false},
        // The strict form refuses these; the equation holds for them.
        {"small-order public key and R", hex(identity), text_bytes("any message"),
         hex(identity + std::string(64, '0')), true},
        // For this message the hash is a multiple of the key's order 8.
        {"small-order public key (order 8)",
         hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
         text_bytes("message 1"), hex(identity + std::string(64, '0')), true},
        {"small-order public key (order 8), other message",
         hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
         text_bytes("message 0"), hex(identity + std::string(64, '0')), false},
        {"key that is not a point",
         hex("0200000000000000000000000000000000000000000000000000000000000000"),
         text_bytes("any message"), hex(identity + std::string(64, '0')), false},
        {"short signature", hex(c.public_key), hex(c.message), hex(c.signature.substr(2)), false},
        {"short public key", hex(c.public_key.substr(2)), hex(c.message), hex(c.signature), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ed25519_verify(r.public_key, r.message, r.signature), r.ordinary);
    }
}

TEST(Ed25519Test, PublicKeyValidity) {
    struct KeyCase {
        std::string name;
        std::string key;
        bool valid;
        bool point; // decodes to a curve point, whatever its order
    };
    // The coordinate y is little-endian and must be below p = 2^255 - 19, which is written ed ff
    // ... 7f. The value one lower, ec ff ... 7f, is y = -1, the point of order 2. The top bit of
    // the last byte is the sign of x; since x = 0 has no sign, setting that bit for y = 1 is
    // refused.
    const std::vector<KeyCase> cases = {
        {"test 1 key", ed25519_cases()[0].public_key, true, true},
        {"identity (order 1)", "01" + std::string(62, '0'), false, true},
        {"order 2", "ec" + std::string(60, 'f') + "7f", false, true},
        {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", false,
         true},
        {"y = 2 is not on the curve", "02" + std::string(62, '0'), false, false},
        {"y = p is not canonical", "ed" + std::string(60, 'f') + "7f", false, false},
        {"x = 0 with the sign bit set", "01" + std::string(60, '0') + "80", false, false},
        {"31 bytes", ed25519_cases()[0].public_key.substr(2), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two checks are separate on purpose of the table: the neutral element and the points
        // of order 2 and 8 are curve points, yet not valid public keys.
        EXPECT_EQ(ed25519_public_key_is_point(hex(c.key)), c.point);
        EXPECT_EQ(ed25519_public_key_is_valid(hex(c.key)), c.valid);
    }
}

// --- ECDSA P-256 -------------------------------------------------------------------------------

const std::string p256_scalar_hex =
    "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// An uncompressed SEC1 point: the marker 04, then x and y with 32 bytes each, 65 bytes in all.
const std::string p256_public_hex =
    "04"
    "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// The fixed DER bytes that precede the point in a SubjectPublicKeyInfo. Its lengths fit a 65-byte
// point only: the bit string has 0x42 = 66 bytes, one for the unused-bit count and 65 for the
// point, and the outer sequence has 0x59 = 89.
const std::string p256_spki_prefix = "3059301306072a8648ce3d020106082a8648ce3d030107034200";

// The two halves of a signature are kept apart because the DER tests frame each as its own
// integer. The raw form is simply r followed by s.
struct P256Case {
    std::string message;
    std::string r;
    std::string s;
};

const std::vector<P256Case>& p256_cases() {
    static const std::vector<P256Case> cases = {
        {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
         "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
        {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
         "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
    };
    return cases;
}

// Builds a new key on each call, so no test depends on what another did with it.
P256PrivateKey rfc6979_key() {
    return p256_private_key_from_scalar(hex(p256_scalar_hex)).value();
}

P256PublicKey rfc6979_public() {
    return p256_public_key_from_sec1(hex(p256_public_hex)).value();
}

TEST(P256Test, Rfc6979KeyAndDeterministicSignatures) {
    auto key = rfc6979_key();
    auto public_key = p256_public_key(key);
    ASSERT_TRUE(public_key.has_value());
    EXPECT_EQ(hex_of(*public_key), p256_public_hex);

    for (const auto& c : p256_cases()) {
        SCOPED_TRACE(c.message);
        // Signing a message must equal signing its SHA-256 digest. Both can be compared with the
        // published r and s because RFC 6979 derives the nonce from the key and digest instead of
        // drawing it at random.
        auto by_message = p256_sign_message(key, bytes_of(c.message));
        ASSERT_TRUE(by_message.has_value());
        EXPECT_EQ(hex_of(*by_message), c.r + c.s);

        auto digest = sha256(c.message);
        auto by_digest = p256_sign_digest(key, digest);
        ASSERT_TRUE(by_digest.has_value());
        EXPECT_EQ(hex_of(*by_digest), c.r + c.s);

        EXPECT_TRUE(p256_verify_message(*public_key, bytes_of(c.message), *by_message));
        EXPECT_TRUE(p256_verify_digest(*public_key, digest, *by_message));
        EXPECT_FALSE(p256_verify_message(*public_key, bytes_of(c.message + "!"), *by_message));
        EXPECT_FALSE(p256_verify_digest(*public_key, sha256(c.message + "!"), *by_message));

        // The signature goes to DER and back. The raw form must return unchanged, and the DER form
        // must verify by message and by digest.
        auto der = p256_signature_to_der(*by_message);
        ASSERT_TRUE(der.has_value());
        EXPECT_TRUE(p256_verify_message_der(*public_key, bytes_of(c.message), *der));
        EXPECT_TRUE(p256_verify_digest_der(*public_key, digest, *der));
        auto back = p256_signature_from_der(*der);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, *by_message);
    }
}

// A digest at or above the group order is reduced once for the nonce's input (bits2octets);
// the expected signature was computed with an independent RFC 6979 implementation.
TEST(P256Test, DigestAboveTheOrderSignsDeterministically) {
    // Thirty-two bytes of 0xff are larger than the group order, which starts ffffffff00000000.
    const auto digest = hex(std::string(64, 'f'));
    auto signature = p256_sign_digest(rfc6979_key(), digest);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(hex_of(*signature),
              "1f2adbc54b88764c279f689fc9505959fc9e73e80dc20889a4e0be91865de75b"
              "9d109b65e2fbfc0ae42ba0b2e5f03670cd458cff4882df6783f3d93d607d1755");
    EXPECT_TRUE(p256_verify_digest(rfc6979_public(), digest, *signature));
}

TEST(P256Test, Sec1PointsAreCheckedAgainstTheCurve) {
    const std::string prime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
    // x = 0 is on the curve with this y; x = p names the same point in a second form.
    const std::string y_at_zero =
        "66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4";
    // Changes the last digit of y while x stays the same. A given x has at most two matching y
    // values, y and p - y, so this neighbour of a valid y is not on the curve.
    std::string off_curve = p256_public_hex;
    off_curve.back() = off_curve.back() == '0' ? '1' : '0';
    struct PointCase {
        std::string name;
        std::string point;
        bool accepted;
    };
    // Coordinates must be below the field prime, so that a point has just one accepted encoding.
    // The hybrid form starts with 06 or 07 and repeats the parity of y in its marker; it is
    // refused although x and y are right. Cutting the hex to 128 digits leaves 64 bytes, one
    // short.
    for (const auto& c : std::vector<PointCase>{
             {"published key", p256_public_hex, true},
             {"x = 0", "04" + std::string(64, '0') + y_at_zero, true},
             {"x = p", "04" + prime + y_at_zero, false},
             {"y = p", "04" + p256_public_hex.substr(2, 64) + prime, false},
             {"off the curve", off_curve, false},
             {"hybrid prefix", "06" + p256_public_hex.substr(2), false},
             {"64 bytes", p256_public_hex.substr(0, 128), false},
         }) {
        SCOPED_TRACE(c.name);
        auto parsed = p256_public_key_from_sec1(hex(c.point));
        EXPECT_EQ(parsed.has_value(), c.accepted);
        if (parsed) {
            EXPECT_EQ(hex_of(*parsed), c.point);
        }
    }
}

// DER integers are signed, so a value whose top bit is set needs a leading zero byte to stay
// positive. For "sample" both halves take 33 bytes and the content is 35 + 35 = 70 = 0x46. For
// "test" only r does, which gives 35 + 34 = 69 = 0x45.
TEST(P256Test, DerFormOfRfc6979Signatures) {
    // r of "sample" has its top bit set, so it gains a zero byte; s of "test" starts with 0x01.
    const auto& sample = p256_cases()[0];
    const auto& test = p256_cases()[1];
    P256Signature raw{};
    auto sample_raw = hex(sample.r + sample.s);
    std::copy(sample_raw.begin(), sample_raw.end(), raw.begin());
    EXPECT_EQ(hex_of(p256_signature_to_der(raw).value()),
              "3046022100" + sample.r + "022100" + sample.s);
    auto test_raw = hex(test.r + test.s);
    std::copy(test_raw.begin(), test_raw.end(), raw.begin());
    EXPECT_EQ(hex_of(p256_signature_to_der(raw).value()), "3045022100" + test.r + "0220" + test.s);
}

TEST(P256Test, NonDerSignaturesRefused) {
    // Uses "test" because its s starts with 0x01 and needs no leading zero, so a row below can add
    // one that is superfluous.
    const auto& c = p256_cases()[1];
    const std::string r = "022100" + c.r;
    const std::string s = "0220" + c.s;
    struct DerCase {
        std::string name;
        std::string der;
    };
    // The valid encoding would be 3045 followed by r and s. Each row breaks one rule while its
    // outer length still matches the integers it holds, for example 35 + 3 = 38 = 0x26 for a zero
    // s. The long form states the same 69 in two bytes, but DER demands the shortest length.
    const std::vector<DerCase> cases = {
        {"long-form length", "308145" + r + s},
        {"extra leading zero on s", "3046" + r + "022100" + c.s},
        {"trailing byte", "3045" + r + s + "00"},
        {"negative r", "3044" + ("0220" + c.r) + s},
        {"r of 33 bytes", "3046" + ("022101" + c.r) + s},
        {"zero s", "3026" + r + "020100"},
        {"one integer only", "3023" + r},
        {"empty", ""},
    };
    auto public_key = rfc6979_public();
    for (const auto& d : cases) {
        SCOPED_TRACE(d.name);
        auto parsed = p256_signature_from_der(hex(d.der));
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), CryptoError::InvalidSignatureEncoding);
        // The verifier has to refuse these as well, even though the first rows carry the right
        // numbers in a wrong wrapping. Otherwise one signature would have several accepted
        // encodings.
        EXPECT_FALSE(p256_verify_message_der(public_key, bytes_of(c.message), hex(d.der)));
    }
}

TEST(P256Test, KeyEncodingsMatchIndependentForms) {
    auto key = rfc6979_key();
    auto public_key = rfc6979_public();

    auto spki = p256_public_key_to_spki(public_key);
    ASSERT_TRUE(spki.has_value());
    EXPECT_EQ(hex_of(*spki), p256_spki_prefix + p256_public_hex);
    EXPECT_EQ(p256_public_key_from_spki(*spki).value(), public_key);

    // PKCS#8 as written by another implementation (RFC 5915 key with the public point).
    auto foreign = hex("308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420" +
                       p256_scalar_hex + "a144034200" + p256_public_hex);
    auto loaded = p256_private_key_from_pkcs8(foreign);
    ASSERT_TRUE(loaded.has_value());
    // The key written elsewhere also carries the public point. Loading it must still give just the
    // scalar.
    EXPECT_EQ(hex_of(loaded->scalar), p256_scalar_hex);

    auto pkcs8 = p256_private_key_to_pkcs8(key);
    ASSERT_TRUE(pkcs8.has_value());
    // Our own export is judged by the scalar that comes back, not by comparing its bytes with the
    // other encoding, since PKCS#8 leaves room for optional parts such as the public point.
    auto reloaded = p256_private_key_from_pkcs8(*pkcs8);
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_EQ(hex_of(reloaded->scalar), p256_scalar_hex);
}

TEST(P256Test, InvalidKeysRefused) {
    const std::string order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
    struct ScalarCase {
        std::string name;
        std::string scalar;
    };
    // A private scalar must lie between 1 and the order minus 1. The order itself is the first
    // value past the top and acts like zero on the curve. The 31-byte row gives InvalidKey too,
    // not InvalidLength.
    for (const auto& c : std::vector<ScalarCase>{{"zero", std::string(64, '0')},
                                                 {"order", order},
                                                 {"all ones", std::string(64, 'f')},
                                                 {"31 bytes", p256_scalar_hex.substr(2)}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p256_private_key_from_scalar(hex(c.scalar)).error(), CryptoError::InvalidKey);
    }
    // Building the struct directly goes around p256_private_key_from_scalar, and SecureBuffer(32)
    // is 32 zero bytes. p256_public_key must therefore check the scalar itself.
    EXPECT_EQ(p256_public_key(P256PrivateKey{SecureBuffer(32)}).error(), CryptoError::InvalidKey);

    auto off_curve = hex(p256_public_hex);
    off_curve.back() ^= 0x01;
    EXPECT_EQ(p256_public_key_from_sec1(off_curve).error(), CryptoError::InvalidKey);
    // A compressed point is a valid SEC1 form, but this loader takes the uncompressed one.
    auto compressed = hex("02" + p256_public_hex.substr(2, 64));
    EXPECT_EQ(p256_public_key_from_sec1(compressed).error(), CryptoError::InvalidKey);
    // The bytes 3000 are an empty DER sequence: well-formed, but without any of the fields a key
    // needs.
    EXPECT_EQ(p256_public_key_from_spki(hex("3000")).error(), CryptoError::InvalidKey);
    EXPECT_EQ(p256_private_key_from_pkcs8(hex("3000")).error(), CryptoError::InvalidKey);
    auto zero_scalar =
        hex("308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420" +
            std::string(64, '0') + "a144034200" + p256_public_hex);
    // The wrapping is the same as in the key that loads in KeyEncodingsMatchIndependentForms; the
    // scalar is what changed, so the refusal comes from the range check and not from the framing.
    EXPECT_EQ(p256_private_key_from_pkcs8(zero_scalar).error(), CryptoError::InvalidKey);
    EXPECT_EQ(p256_sign_digest(rfc6979_key(), repeat(1, 31)).error(), CryptoError::InvalidLength);
}

// A random key has no published answer, so it is judged by its own signature. The last check uses
// another key's public half, which must not accept it.
TEST(P256Test, GeneratedKeyRoundTrips) {
    auto key = p256_generate();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->scalar.size(), 32u);
    auto public_key = p256_public_key(*key);
    ASSERT_TRUE(public_key.has_value());
    auto signature = p256_sign_message(*key, bytes_of("hello"));
    ASSERT_TRUE(signature.has_value());
    EXPECT_TRUE(p256_verify_message(*public_key, bytes_of("hello"), *signature));
    EXPECT_FALSE(p256_verify_message(rfc6979_public(), bytes_of("hello"), *signature));
}

// --- ECDSA secp256k1 ---------------------------------------------------------------------------

const std::string k1_order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// n - s, big-endian.
std::vector<std::uint8_t> negate_s(std::vector<std::uint8_t> signature) {
    // Replacing s by n - s gives a second signature that satisfies the plain ECDSA equation for
    // the same message and key. The tests use it to produce the high form that must be refused.
    auto n = hex(k1_order);
    int borrow = 0;
    // Runs from the last byte to the first because the numbers are big-endian. If a step goes
    // negative, 256 is added and 1 is borrowed: 0x41 - 0x50 = -15 becomes 241. Since s is smaller
    // than n, nothing is left to borrow at the end.
    for (int i = 31; i >= 0; --i) {
        int diff =
            n[static_cast<std::size_t>(i)] - signature[32 + static_cast<std::size_t>(i)] - borrow;
        borrow = diff < 0 ? 1 : 0;
        signature[32 + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(diff + 256 * borrow);
    }
    return signature;
}

bool is_low_s(Bytes signature) {
    // s <= (n - 1) / 2 = 7fffffff ffffffff ffffffff ffffffff 5d576e73 57a4501d dfe92f46 681b20a0
    auto half = hex("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
    // Both numbers have 32 bytes with the top byte first, so comparing them byte by byte orders
    // them by value. The test is "not half < s", so an s equal to half still counts as low.
    return !std::lexicographical_compare(half.begin(), half.end(), signature.begin() + 32,
                                         signature.end());
}

TEST(Secp256k1Test, KnownDeterministicLowSSignature) {
    // Private key 1 signing SHA-256("Satoshi Nakamoto"), a widely used RFC 6979 vector.
    auto key = hex(std::string(63, '0') + "1");
    // For private key 1 the public key is the curve's base point itself. The marker 02 says that y
    // is even, which agrees with the uncompressed form below, where y ends in b8.
    auto public_key = secp256k1_public_key(key);
    ASSERT_TRUE(public_key.has_value());
    EXPECT_EQ(hex_of(*public_key),
              "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    auto uncompressed = secp256k1_public_key(key, false);
    ASSERT_TRUE(uncompressed.has_value());
    EXPECT_EQ(hex_of(*uncompressed),
              "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
              "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8");

    auto digest = sha256("Satoshi Nakamoto");
    auto signature = secp256k1_sign_digest(key, digest);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(hex_of(*signature),
              "934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8"
              "2442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5");
    // Verification takes either form of the public key.
    EXPECT_TRUE(secp256k1_verify_digest(*public_key, digest, *signature));
    EXPECT_TRUE(secp256k1_verify_digest(*uncompressed, digest, *signature));
}

TEST(Secp256k1Test, SignaturesAreLowSDeterministicAndHighSRefused) {
    auto key = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    auto public_key = secp256k1_public_key(key).value();
    // Without a final correction, s would land in the upper half about every second time. Eight
    // messages that all come out low by chance would be a 1 in 256 event.
    for (std::string text : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
        SCOPED_TRACE(text);
        auto digest = sha256(text);
        auto first = secp256k1_sign_digest(key, digest);
        auto second = secp256k1_sign_digest(key, digest);
        ASSERT_TRUE(first.has_value());
        ASSERT_TRUE(second.has_value());
        // Equal results show that the nonce comes from the key and digest and not from a random
        // source.
        EXPECT_EQ(*first, *second);
        EXPECT_TRUE(is_low_s(*first));
        EXPECT_TRUE(secp256k1_verify_digest(public_key, digest, *first));
        std::vector<std::uint8_t> signature(first->begin(), first->end());
        auto high = negate_s(signature);
        EXPECT_FALSE(is_low_s(high));
        // The high form is refused although the equation holds for it, so a third party cannot
        // turn one accepted signature into another.
        EXPECT_FALSE(secp256k1_verify_digest(public_key, digest, high));
        EXPECT_FALSE(secp256k1_verify_digest(public_key, sha256(text + "!"), signature));
    }
}

TEST(Secp256k1Test, InvalidInputsRefused) {
    struct KeyCase {
        std::string name;
        std::string key;
    };
    for (const auto& c : std::vector<KeyCase>{{"zero", std::string(64, '0')},
                                              {"order", k1_order},
                                              {"31 bytes", std::string(61, '0') + "1"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(secp256k1_private_key_is_valid(hex(c.key)));
        EXPECT_EQ(secp256k1_public_key(hex(c.key)).error(), CryptoError::InvalidKey);
        // The digest has the right 32 bytes, so the key is the one thing wrong and InvalidKey must
        // be the answer.
        EXPECT_EQ(secp256k1_sign_digest(hex(c.key), repeat(1, 32)).error(),
                  CryptoError::InvalidKey);
    }
    auto key = hex(std::string(63, '0') + "2");
    EXPECT_TRUE(secp256k1_private_key_is_valid(key));
    EXPECT_EQ(secp256k1_sign_digest(key, repeat(1, 31)).error(), CryptoError::InvalidLength);
    auto public_key = secp256k1_public_key(key).value();
    auto signature = secp256k1_sign_digest(key, repeat(1, 32)).value();
    // Verification returns a plain bool, so malformed input comes out as false and not as an
    // error. The first call passes 33 bytes of 0x02, which have the length and marker of a
    // compressed key. In the second, r and s are both 32 bytes of 0xff and exceed the group order.
    EXPECT_FALSE(secp256k1_verify_digest(repeat(2, 33), repeat(1, 32), signature));
    EXPECT_FALSE(secp256k1_verify_digest(public_key, repeat(1, 32), repeat(0xff, 64)));
}

// --- RSA ---------------------------------------------------------------------------------------

constexpr std::string_view fixture_rsa_pkcs8 =
    "MIIEymMXPQLPKgjyxtqH9d8RFWPIXJCCQAzobsMoVvAFIbHCAXSBxfBqZi74ri4aIh+S9UUDaOBO43P1vODBC3tx"
    "T8lJfAllFX+QYuT8Y07VqpBO4Ewu3bLgPMjIIeer1Bcg7kzkImLY3SBgj/fcVX/BULLJpIxfRpyi+5QllzkXjB25"
    "zarCn5AKX9MJQqwvObMoc/3diKwRlNQWDe9/Fk7P3bquvD+I9qdeKL/QZ+vQ7bHs2wPRCGQaB2LXIas7h4vHnNZG"
    "Zz0E8r8HK2EDYxXCNEtf+7W7mTWtJlWz1rI21TA6/domAvKPuRywOrQAO2Oz5yD+LX8dxk8wWd/kID4p7jnXmHqH"
    "TbgnR+CIhxztcv7Z6Ke+2ruSqyZViRnuTa7mZnwpAgMBAAECggEAFuhpSeUoTrLdmn6gtETxsHWFACSAwXrh8q9E"
    "yjh85jgjb/6MoEde6Hgn6QCHJ+SGzz6/lSgPnCdQUYwdsJmCZpJZCNBy7t6yd9k3IG2Y2nFj2M43K9DhXvomcguc"
    "zlMgrVWQny5FSBBUQlDwpbj5LyI/mmirqnI9QbvkxfKjFoMwPTZ+JakhlRKbx+LDRuUUAejXjPkgqZiZx76i06tu"
    "CiA1zIEq4PuxsQs6bbWIfo/ARo+z+r3EEwzur2giUjQnzB2gXY7wX5K8sIyQqkh6aHIMSitBigtBS9A1W2cJgSMC"
    "iC8CtdKbJgMkjUQzTz92imtzkGfkL+EH3DdjOXTrUQKBgQDtxY/TzBJH2B5+A8WiTk663cPqe6kegvX6g5AgEncd"
    "OYbG8src2bjy1HhIC2icChDY9vX0vTu7ZaK54pWuPnV59Xait9DRsLiqMhW+eulKZYv4ZhYC3SaEIuDDRphTDDvy"
    "R4R2uVR+W0yO7qrJ866LF1cDBSL4QXjYI3invo97JwKBgQDcI5Rb3PSzEfDL2WL9A3UUgKYvURWZKg544GUhtsnm"
    "OitCodWf0Cb7nYXCwdBxUdFtraCziJwJJZXbK50eDWnzTy3tjaWEjbGtdj6FDDtcrU0sqoCdBr/c7SADtfOBQyOB"
    "TekjI0tZIwPMIhXdelQg3Y4cdPWuV5DM+auJAkYgLwKBgQDhQjGobcVD2zPIHrq1sYpU7pQVKWJnTZrL4qhAOj4u"
    "qblN8ebOpFXbd/8cAfLxIXgklJMfcceNGhS4FjnIAdQ53pquPYbPoaTRWPHQq5EosluQ0OY5gFplBMX7On5E72o7"
    "dhXAhIPP0Z8OKn4TJZFOpKYCbnNazmw2GCTOhnJYMQKBgQC+9LoPyaYV410eZu7gDOy1oTcG2m5C02GEZxoy2Y1f"
    "gVvfS+Sz4Wq/XpAWNetrMQ7a9f7tXXYE1S6d1MJQvFAIt8leRD2sswDKOETZQpgHt2i3cxtnmuA5cxQPQ/j7StL0"
    "qjGuwkHtC1uS6opO+XsamzVX5/jph5naxESQ74EHDwKBgDK3IoUVZF2YPL5tyIMjBnpd27UyVTzr+Ve/MgViSQ0v"
    "wNB/YP1P+FoDHyVuo2T7oVJEUsBaa5fZFZ5mcsFdkaIU7ukt8FkJqBvq/sHt7PhPTZ0D4lZGi8w9bf4hY0VKJKJB"
    "1cbz9tOY9dr5vZZdak66WXyx+KHBJ7h+8GYeNfHT";

constexpr std::string_view fixture_rsa_spki =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAzHbTaDbuPLqPXVo/me1VlW0Dxt/Q+oCDwBPI60/JSXwJ"
    "ZRV/kGLk/GNO1aqQTuBMLt2y4DzIyCHnq9QXIO5M5CJi2N0gYI/33FV/wVCyyaSMX0acovuUJZc5F4wduc2qwp+Q"
    "Cl/TCUKsLzmzKHP93YisEZTUFg3vfxZOz926rrw/iPanXii/0Gfr0O2x7NsD0QhkGgdi1yGrO4eLx5zWRmc9BPK/"
    "BythA2MVwjRLX/u1u5k1rSZVs9ayNtUwOv3aJgLyj7kcsDq0ADtjs+cg/i1/HcZPMFnf5CA+Ke4515h6h024J0fg"
    "iIcc7XL+2einvtq7kqsmVYkZ7k2u5mZ8KQIDAQAB";

// Uses SHA-256 both for the OAEP hash and inside the MGF1 mask, which is the combination the
// library opens.
constexpr std::string_view fixture_oaep_sha256_mgf1_sha256 =
    "j50g078nppMPukpdlAj21gFeRugxYM5jnPx17tcr7G+nBd/4yM9qSdB7deGy8dYN2h7G3qbhNptCqe823X+2+Jhp"
    "lkDVlNc2joIG5bp4AnQbPKhpD5q5TpVbl6KmfqHYXQljGPFty+61IKaSWPMefHWfv5mnXCm9E45LRhgIe3jeczlV"
    "+lS4Avre4XAYbn/ZP7vv4P+x7svNjbBEB+y1mfZr8gKoxFq/dRmJbU1MoZbc/LHEhj+vUQv+kwelZYObQ1kZxlrr"
    "ZB77Z7H5TuxCMEP9rhf5HKIXyVVJBLm6sovUDq0GAeu1lKIZh/spOmfG/OiXAx3IwxovPrfOEPV6Fg==";

// Made for the same key, but with SHA-1 inside MGF1. It exists to be refused.
constexpr std::string_view fixture_oaep_sha256_mgf1_sha1 =
    "MdabE/vNjj9eOyCwPRJwlKAM8RMdqpiTjWC3EnR/x7QtH919mp+KZ4Ael8WCIH/ob37/ONWk+cW1KkWfcoSW84vB"
    "C1Pe3ehi9ifgVQshc5v2cQSrBMZnG4RjMmu79eu3kGzDcdeeHeap/hI7KDLZPnhN7WHQJJd4XEtTCMSk+PiWixbP"
    "G8bO8g6rcDlc4I4vI4p00jr1Rqw7Be0i0qiWopYtVwZZRp6/c5evXRwFlZ8RxrOCe9B35+nObikib3TAEl6gOnw0"
    "wPvwSuqabJcsRh48Ef+VQb+wQdAezdd8hwHsbmwStHYYIaaNyPe41P3NRSevW/tRDVJ2sn9WP+orxg==";

// Shares one key pair among the tests, because the search for two large primes makes RSA key
// generation slow. The tests only read the pair, so their order does not matter.
class RsaTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto pair = rsa_generate(2048);
        ASSERT_TRUE(pair.has_value());
        // Held by a raw pointer because static members outlive the single tests; TearDownTestSuite
        // deletes it after the last one.
        generated_ = new RsaKeyPair(std::move(*pair));
    }
    static void TearDownTestSuite() {
        delete generated_;
        generated_ = nullptr;
    }
    static RsaKeyPair* generated_;
};

// A static data member that is not inline needs this definition outside the class. It stays null
// until SetUpTestSuite has run.
RsaKeyPair* RsaTest::generated_ = nullptr;

TEST_F(RsaTest, GeneratedKeyExportsLoadsAndSeals) {
    EXPECT_EQ(rsa_public_key_bits(generated_->public_key_spki).value(), 2048u);
    auto derived = rsa_public_key_from_private(generated_->private_key_pkcs8);
    ASSERT_TRUE(derived.has_value());
    EXPECT_EQ(*derived, generated_->public_key_spki);

    auto sealed = rsa_oaep_sha256_encrypt(generated_->public_key_spki, bytes_of("wrapped key"));
    ASSERT_TRUE(sealed.has_value());
    // An RSA ciphertext is as long as the modulus, 2048 / 8 = 256 bytes, however short the text
    // was.
    EXPECT_EQ(sealed->size(), 256u);
    auto opened = rsa_oaep_sha256_decrypt(generated_->private_key_pkcs8, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->view(), "wrapped key");

    // Works on a copy, so the valid ciphertext stays as it was. One flipped bit scrambles the
    // whole decrypted block, and the OAEP check then fails.
    auto tampered = *sealed;
    tampered[100] ^= 0x01;
    EXPECT_EQ(rsa_oaep_sha256_decrypt(generated_->private_key_pkcs8, tampered).error(),
              CryptoError::DecryptionFailed);
    // Largest input for a 2048-bit key: 256 - 2 * 32 - 2.
    EXPECT_TRUE(rsa_oaep_sha256_encrypt(generated_->public_key_spki, repeat(7, 190)).has_value());
    EXPECT_EQ(rsa_oaep_sha256_encrypt(generated_->public_key_spki, repeat(7, 191)).error(),
              CryptoError::InvalidLength);
}

TEST_F(RsaTest, OpensCiphertextSealedElsewhereWithSha256AndMgf1Sha256Only) {
    auto private_key = base64(fixture_rsa_pkcs8);
    EXPECT_EQ(rsa_public_key_from_private(private_key).value(), base64(fixture_rsa_spki));
    auto opened = rsa_oaep_sha256_decrypt(private_key, base64(fixture_oaep_sha256_mgf1_sha256));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->view(), "sealed by an independent implementation");
    // Key and OAEP hash are right here and just the mask function differs. The decryption must
    // fail rather than try again with SHA-1.
    EXPECT_EQ(rsa_oaep_sha256_decrypt(private_key, base64(fixture_oaep_sha256_mgf1_sha1)).error(),
              CryptoError::DecryptionFailed);
}

TEST_F(RsaTest, WrongKeysRefused) {
    auto p256_pkcs8 = p256_private_key_to_pkcs8(rfc6979_key()).value();
    // These P-256 keys are well-formed PKCS#8 and SPKI, so they get past the outer parsing. It is
    // the key type that has to be checked, and the answer is InvalidKey rather than a failed
    // decryption.
    EXPECT_EQ(rsa_oaep_sha256_decrypt(p256_pkcs8, repeat(1, 256)).error(), CryptoError::InvalidKey);
    EXPECT_EQ(rsa_public_key_from_private(p256_pkcs8).error(), CryptoError::InvalidKey);
    auto p256_spki = p256_public_key_to_spki(rfc6979_public()).value();
    EXPECT_EQ(rsa_oaep_sha256_encrypt(p256_spki, bytes_of("x")).error(), CryptoError::InvalidKey);
    EXPECT_EQ(rsa_public_key_bits(hex("3000")).error(), CryptoError::InvalidKey);
    // Asking for 1024 bits is a wrong size and not a wrong key, hence the other error.
    EXPECT_EQ(rsa_generate(1024).error(), CryptoError::InvalidLength);
}

// SubjectPublicKeyInfo of a 3072-bit RSA key with public exponent 3.
constexpr std::string_view fixture_rsa_exponent_3_spki =
    "MIIBoDANBgkqhkiG9w0BAQEFAAOCAY0AMIIBiAKCAYEA3t43G8/jpEb4UD4/mZzUh+CJ7+ym+OeQ4qM5Es7d"
    "eQiro16idWRDko34OJyhbgjLe8RQdCkQXtsdry19FhJetH+jorKsPoCha36TK2cWOdNvORWqRmPJwlY4ol2z"
    "yS2DN4KI8paTLbW/821X9AnRpHgRxJrK2Qlg8gAT7cT+sd8WpLsYA9RKVSItVZvAtRhdFjE2tye1OSpKJif6"
    "H9oymHQvrGNqEmaRcGJXV4iMUyiug/BKdBspmQI+VCz7GMWdgsEHHahaUmmGbOeMetBCyqAwGiZxinC+PptM"
    "wTcQcNjEwUQPaKj0H6NCcfB0I9P4uYesXqm/dECE7vcbal8NEtm/Z8fN/6LL2afKs8NivRj4oFWzKwKPhCKn"
    "kpFHKp/rinG8M0/NOhte88IhphxOr2+K6vVRqRi05cexex9uJiEZMopwOcvWtrOXMqyGLm3qzbkT3C37XbHh"
    "WPm6It7zCfW9KEVymFaXeP5AOly2u1ETUb/J9bB6YnY1aojzHVcPAgED";

// An exponent of 3 is reported, not refused: the call succeeds and leaves the decision to its
// caller. The 3072-bit key also shows that the size is read from the key and not assumed to be
// 2048. A P-256 key has no modulus and gives an error.
TEST_F(RsaTest, ShapeGivesModulusBitsAndWhetherTheExponentIs65537) {
    const auto generated = rsa_public_key_shape(generated_->public_key_spki).value();
    EXPECT_EQ(generated.modulus_bits, 2048u);
    EXPECT_TRUE(generated.exponent_is_65537);
    const auto small_exponent = rsa_public_key_shape(base64(fixture_rsa_exponent_3_spki)).value();
    EXPECT_EQ(small_exponent.modulus_bits, 3072u);
    EXPECT_FALSE(small_exponent.exponent_is_65537);
    auto p256_spki = p256_public_key_to_spki(rfc6979_public()).value();
    EXPECT_EQ(rsa_public_key_shape(p256_spki).error(), CryptoError::InvalidKey);
}

} // namespace
} // namespace corvanthel::crypto
