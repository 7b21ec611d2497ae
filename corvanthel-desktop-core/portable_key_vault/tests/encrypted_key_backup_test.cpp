/*
 * Checks passphrase-sealed key backups end to end: export from one vault, preview and merge into
 * another, refusal of altered envelopes, and agreement with implementations outside the vault. The
 * fixture imports a recovery phrase into a source keychain, and exports are sealed from there.
 * Vaults made by vault() derive keys with far fewer rounds than the envelope states, so a default
 * vault or the OpenSSL helper cannot open their envelopes. The tests of outside agreement
 * therefore build a default vault.
 */
#include "corvanthel/portable_key_vault/encrypted_key_backup.hpp"

#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/portable_key_vault/portable_key_vault.hpp"

namespace corvanthel::portable_key_vault {
namespace {

constexpr std::string_view backup_passphrase = "correct horse battery staple";
constexpr std::string_view backup_phrase = "abandon abandon abandon abandon abandon abandon "
                                           "abandon abandon abandon abandon abandon about";

// Sealed outside this code base with the standard algorithms: salt 00..0f, nonce 64..6f,
// 600000 iterations, the passphrase above.
constexpr std::string_view outside_envelope =
    R"~({"format":"corvanthel-lantrove-key-replication-envelope-v1","replicationId":"krt_ffeeddc)~"
    R"~(cbbaa99887766554433221100","bundleDescriptor":{"bundleId":"pkb_00112233445566778899aabbc)~"
    R"~(cddeeff","createdAt":"2026-02-01T10:00:00.000Z","sourceHostRef":"lantrove-host:fixture",)~"
    R"~("includesSeed":false,"keyCount":1,"keyRefs":["fixture-key"]},"protection":{"kind":"user_)~"
    R"~(passphrase","algorithm":"PBKDF2-SHA256+A256GCM","iterations":600000,"salt":"AAECAwQFBgcI)~"
    R"~(CQoLDA0ODw=="},"createdAt":"2026-02-01T10:00:01.000Z","associatedData":"{\"bundleDescrip)~"
    R"~(tor\":{\"bundleId\":\"pkb_00112233445566778899aabbccddeeff\",\"createdAt\":\"2026-02-01T)~"
    R"~(10:00:00.000Z\",\"includesSeed\":false,\"keyCount\":1,\"keyRefs\":[\"fixture-key\"],\"so)~"
    R"~(urceHostRef\":\"lantrove-host:fixture\"},\"format\":\"corvanthel-lantrove-key-replicatio)~"
    R"~(n-envelope-v1\",\"invitationId\":\"\",\"protectionKind\":\"user_passphrase\",\"replicati)~"
    R"~(onId\":\"krt_ffeeddccbbaa99887766554433221100\"}","iv":"ZGVmZ2hpamtsbW5v","ciphertext":")~"
    R"~(8cLt99JvlADIvT/fUWPXupumhbQ8DgZ5w4Bl3ERx1btuhDVifDtClt4q0Y77jkr0QnDCH7NgQNPybMbupESJByBG)~"
    R"~(ZMuFjabkZSMhyA67za2s608ch5EPTg7WgQDWSoHNMRP9K/TZ588ur4fOHZY1kVv5uLqtl/hpEeFPLYF2nTSODS+C)~"
    R"~(+fLQ+YOs1Iv3SOp75labRN55A0alVmrt2iDKldykBwziP67qZpxi91Uw3TPrvJpy/LoIHtdOlSUOni7LPpqRaNHz)~"
    R"~(kJIxuOHjPyoz+lbkJra6/XadVYqZijiDGSLSI4COeXWDmL1v9lFbKOO1Q7SnEBhDOfRK/LiNDM3xYhCWFXJAVtPH)~"
    R"~(7ju3pGtPmvWzG1J4YrJUQRMfOCgeUQVFKe+A2KmWqEoz/Jjil0AptwNndDAcEK9fhovsJ9k4Ge2W5yEDC4p98pC3)~"
    R"~(XwJV/BC7dPtld46InfSfluRebvfBGWswuAPd/4mRnDvx41t4tjbe+6R/FnhNNQ8c+19MUNAdjaeVAtQOjxHn6BUR)~"
    R"~(o3DJGlOBnkDnbpwr0u4JqYfEGuWApP84qBE2AFJCSk9/K+7tn9uHmBbvRxhO4MkivA2ijaQZWFLlLBZiQd876zU8)~"
    R"~(SsV2FUMYTLTr4+ajvp0YeBJhmhZ56usNTkEmbIktpfCK0Jm8rP7moz8KrFzWsDueibgilO1dz6hWN9oU3zCny2m8)~"
    R"~(3RKZltljobQu3DwG4IpgsBRvcBW1vHDmznbAjAdigUDxf0lNOgSisZNM2Rgyq+NSsUh+d4SbIRRu6oG7+nHPtkEf)~"
    R"~(rmgqbs4BZ4WsXbVLAEWM/xQ/05scJmhhhEoCpoh2DjGZblS7kHqt2niNZ88yy9teGs4BUYT47KqMs4gzBeMPvzbu)~"
    R"~(2YGFtZ0DQsjOcXL9RJOAiDrqjSfAHKGiLClDw33uUMjmHOemEikyHQL//oWTIIpWueppVgrGcgHzIwOCdkZ2keW1)~"
    R"~(HL06bA=="})~";

class EncryptedKeyBackupTest : public ::testing::Test {
  protected:
    // The work factor scaled down, so a changed iteration count still changes the key.
    DesktopPortableKeyVault vault(std::shared_ptr<platform::Keychain> keychain = nullptr) {
        // Without an argument the vault works on source_. The clock is constant but randomness is
        // real, so the tests check shapes and round trips of an export, not fixed ciphertext.
        return DesktopPortableKeyVault(
            keychain ? keychain : source_,
            {.random =
                 [](std::span<std::uint8_t> out) { return crypto::fill_random(out).has_value(); },
             .now = [] { return std::chrono::sys_seconds(std::chrono::seconds(1769850900)); },
             .derive_backup_key =
                 [](std::string_view passphrase, crypto::Bytes salt, std::uint32_t iterations) {
                     // 600000 becomes 6 rounds and 2000000 becomes 20, while the envelope still
                     // records the full number. Sealing and opening must use the same scaling to
                     // reach the same key. Integer division gives equal keys to counts within one
                     // step of 100000, so a test of a changed count has to cross a step.
                     return derive_pbkdf2_backup_key(passphrase, salt, iterations / 100000);
                 }});
    }

    void SetUp() override {
        auto source = vault();
        // This puts both a key and a seed into source_, so a backup can be taken with or without
        // the seed.
        auto added =
            source.import_recovery_phrase({"Backed up", "main", "signin", "signin", "identity"},
                                          backup_phrase, {"abandon", "abandon", "about"});
        ASSERT_TRUE(added) << added.error();
        key_ref_ = added->key_ref;
    }

    std::string sealed() {
        // The seed is included. ASSERT_TRUE cannot be used in a function that returns a value, so
        // a failed export is recorded and the caller gets an empty string.
        auto exported = vault().export_encrypted_backup({key_ref_}, true, "lantrove-host:a", false,
                                                        backup_passphrase);
        EXPECT_TRUE(exported) << exported.error();
        return exported ? exported->envelope_json : std::string();
    }

    std::shared_ptr<platform::Keychain> source_ = platform::make_memory_keychain();
    std::shared_ptr<platform::Keychain> target_ = platform::make_memory_keychain();
    std::string key_ref_;
};

// Turns success into an empty string, so a table can state the expected outcome, good or bad, as
// one error text.
template <class T> std::string backup_error(const VaultResult<T>& result) {
    return result ? std::string() : result.error();
}

TEST_F(EncryptedKeyBackupTest, SealedBackupOpensPreviewsAndImportsIntoAnotherVault) {
    auto exported = vault().export_encrypted_backup({key_ref_}, true, "lantrove-host:a", false,
                                                    backup_passphrase);
    ASSERT_TRUE(exported) << exported.error();
    auto envelope = decode_encrypted_backup(exported->envelope_json);
    ASSERT_TRUE(envelope) << envelope.error();
    EXPECT_EQ(envelope->protection.iterations, 600000u);
    EXPECT_FALSE(exported->envelope_json.contains("memoryKib"));
    EXPECT_FALSE(exported->envelope_json.contains("parallelism"));
    // Sixteen salt bytes encode to 24 base64 characters ending in two padding signs; a 12-byte
    // nonce encodes to exactly 16 characters without padding.
    EXPECT_EQ(envelope->protection.salt.size(), 24u);
    EXPECT_TRUE(envelope->protection.salt.ends_with("=="));
    EXPECT_EQ(envelope->iv.size(), 16u);
    EXPECT_EQ(envelope->bundle_descriptor, exported->descriptor);
    // The text is checked as written, not after parsing, because member order and the lack of
    // white space would be lost by then.
    EXPECT_TRUE(exported->envelope_json.starts_with(
        R"({"format":"corvanthel-lantrove-key-replication-envelope-v1","replicationId":"krt_)"));

    auto opened = vault().open_encrypted_backup(exported->envelope_json, backup_passphrase);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->keys.at(0), vault().read_state()->records.at(0).key);
    EXPECT_EQ(opened->seed_material, vault().read_state()->seed);

    auto target = vault(target_);
    auto preview = target.compare_encrypted_backup_json(exported->envelope_json, backup_passphrase);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->summary.add_count, 1u);
    EXPECT_EQ(preview->summary.seed_effect, "install_missing");
    // The import has to repeat what was approved: the exported descriptor together with the
    // preview's hash, acknowledgements and confirmation text.
    auto receipt = target.import_encrypted_backup_merge_only(
        exported->envelope_json, backup_passphrase, exported->descriptor, preview->comparison_hash,
        preview->required_acknowledgements, preview->confirmation_text);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->added_key_refs, std::vector<std::string>{key_ref_});
    // Records are compared whole, so the descriptors must survive the trip as well as the private
    // keys.
    EXPECT_EQ(target.read_state()->records, vault().read_state()->records);
    EXPECT_EQ(target.read_state()->seed, vault().read_state()->seed);
}

TEST_F(EncryptedKeyBackupTest, PassphraseLengthCountsCharacters) {
    // The runs of 11 and 1025 letters are refused and 1024 is accepted. The second entry has 12
    // characters but takes 24 bytes in UTF-8, so a failure there would print 24, not 12.
    const std::vector<std::pair<std::string, bool>> cases{
        {std::string(11, 'a'), false},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", true},
        {std::string(1024, 'a'), true},
        {std::string(1025, 'a'), false},
    };
    for (const auto& [passphrase, accepted] : cases) {
        auto exported =
            vault().export_encrypted_backup({key_ref_}, false, "host", false, passphrase);
        EXPECT_EQ(backup_error(exported), accepted ? "" : passphrase_length_invalid)
            << passphrase.size();
    }
    // A wrong passphrase derives another key, and the tag check cannot tell that from changed
    // data, so both cases share one error.
    auto wrong = vault().open_encrypted_backup(sealed(), "correct horse battery stapler");
    EXPECT_EQ(backup_error(wrong), backup_passphrase_or_modified);
}

TEST_F(EncryptedKeyBackupTest, ChangedEnvelopesAreRefused) {
    using Edit = std::function<void(json::OrderedValue&)>;
    // Rebuilds the associated data from the edited members so that the two agree again. The
    // comparison between them then passes, and it is left to decryption to notice the change,
    // since the ciphertext was sealed over the old associated data.
    const auto redo_associated_data = [](json::OrderedValue& e) {
        auto descriptor = portable_key_bundle_descriptor_schema().read(
            json::parse(e["bundleDescriptor"].dump()).value());
        e["associatedData"] = replication_associated_data(e["format"].get<std::string>(),
                                                          e["replicationId"].get<std::string>(),
                                                          descriptor.value(), "user_passphrase")
                                  .value();
    };
    struct Case {
        std::string name;
        Edit edit;
        std::string error;
    };
    // The expected error tells which check stops an edit. Counts of 599999 and 2000001 fall just
    // outside the accepted range, while 2000000 is allowed but gives 20 rounds instead of 6 and so
    // fails at decryption. A memoryKib of null counts as absent, whereas 0 is refused.
    const std::vector<Case> cases{
        {"untouched", [](auto&) {}, ""},
        {"associated data reordered",
         [](auto& e) {
             auto data =
                 json::parse_ordered(e["associatedData"].template get<std::string>()).value();
             json::OrderedValue reordered = json::OrderedValue::object();
             // Setting replicationId first gives it the leading place, and the loop later assigns
             // it again without moving it. Members and values equal the original and only the text
             // differs, which is enough for a refusal.
             reordered["replicationId"] = data["replicationId"];
             for (auto it = data.begin(); it != data.end(); ++it) {
                 reordered[it.key()] = it.value();
             }
             e["associatedData"] = json::write_compact(reordered).value();
         },
         std::string(backup_not_authenticated)},
        {"descriptor edited",
         [](auto& e) { e["bundleDescriptor"]["sourceHostRef"] = "lantrove-host:b"; },
         std::string(backup_not_authenticated)},
        {"descriptor and associated data edited",
         [&](auto& e) {
             e["bundleDescriptor"]["sourceHostRef"] = "lantrove-host:b";
             redo_associated_data(e);
         },
         std::string(backup_passphrase_or_modified)},
        {"salt without padding",
         [](auto& e) {
             // Sixteen bytes need 22 characters plus two padding signs, so this removes the
             // padding and nothing else.
             auto salt = e["protection"]["salt"].template get<std::string>();
             e["protection"]["salt"] = salt.substr(0, 22);
         },
         "backup KDF salt is not valid base64"},
        {"salt of 17 bytes",
         [](auto& e) {
             // Seventeen bytes still make well-formed base64, so decoding succeeds and it is the
             // size that gets refused.
             e["protection"]["salt"] = encoding::base64_encode(std::vector<std::uint8_t>(17, 1));
         },
         "backup KDF salt is not canonical or has an invalid size"},
        {"599999 iterations", [](auto& e) { e["protection"]["iterations"] = 599999; },
         std::string(backup_outside_policy)},
        {"2000000 iterations", [](auto& e) { e["protection"]["iterations"] = 2000000; },
         std::string(backup_passphrase_or_modified)},
        {"2000001 iterations", [](auto& e) { e["protection"]["iterations"] = 2000001; },
         std::string(backup_outside_policy)},
        {"no iterations", [](auto& e) { e["protection"].erase("iterations"); },
         std::string(backup_outside_policy)},
        {"memoryKib 0", [](auto& e) { e["protection"]["memoryKib"] = 0; },
         std::string(backup_outside_policy)},
        {"memoryKib null", [](auto& e) { e["protection"]["memoryKib"] = nullptr; }, ""},
        {"extra member", [](auto& e) { e["invitationId"] = "inv"; },
         std::string(backup_envelope_invalid)},
        {"plaintext bundle format",
         [](auto& e) { e["format"] = "corvanthel-lantrove-portable-key-bundle-v1"; },
         std::string(plaintext_bundle_refused)},
        {"ciphertext changed",
         [](auto& e) {
             // Decoding, flipping one bit and encoding again keeps the base64 valid, so the
             // authentication tag is what catches the change.
             auto bytes =
                 encoding::base64_decode(e["ciphertext"].template get<std::string>()).value();
             bytes[0] ^= 1;
             e["ciphertext"] = encoding::base64_encode(bytes);
         },
         std::string(backup_passphrase_or_modified)},
        {"replication id", [](auto& e) { e["replicationId"] = "krt_x"; },
         std::string(backup_outside_policy)},
        {"descriptor refs unsorted",
         [&](auto& e) {
             // The count is set to 2 to agree with the list, which leaves the order as the thing
             // refused.
             e["bundleDescriptor"]["keyRefs"] = {"z", "a"};
             e["bundleDescriptor"]["keyCount"] = 2;
         },
         std::string(public_descriptor_not_canonical)},
    };
    const std::string original = sealed();
    for (const auto& c : cases) {
        // Each case edits its own copy of one sealed envelope. The ordered type keeps the members
        // in place, so the untouched case writes text that still opens.
        auto envelope = json::parse_ordered(original).value();
        c.edit(envelope);
        auto opened =
            vault().open_encrypted_backup(json::write_compact(envelope).value(), backup_passphrase);
        EXPECT_EQ(backup_error(opened), c.error) << c.name;
    }
    EXPECT_EQ(backup_error(vault().open_encrypted_backup("{", backup_passphrase)),
              backup_json_invalid);
    // One byte over the limit and nothing but spaces: parsing this would report invalid JSON, so
    // the size error shows that the length is checked first.
    EXPECT_EQ(backup_error(vault().open_encrypted_backup(
                  std::string(backup_envelope_limit + 1, ' '), backup_passphrase)),
              backup_too_large);
}

TEST_F(EncryptedKeyBackupTest, EnvelopeSealedOutsideOpensWithTheRealWorkFactor) {
    // No callbacks are given, so the default derivation runs all 600000 iterations the envelope
    // names. The keychain is empty, which shows that opening needs no stored key.
    DesktopPortableKeyVault real(target_);
    auto bundle = real.open_encrypted_backup(outside_envelope, backup_passphrase);
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(bundle->bundle_id, "pkb_00112233445566778899aabbccddeeff");
    ASSERT_EQ(bundle->keys.size(), 1u);
    EXPECT_EQ(bundle->keys[0].key_ref, "fixture-key");
    EXPECT_EQ(bundle->keys[0].private_key_wif,
              "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn");
}

// Opens an envelope with OpenSSL alone: PBKDF2-HMAC-SHA-256 over the passphrase,
// then AES-256-GCM with the associated data and the tag at the end.
std::optional<std::string> open_with_openssl(std::string_view envelope_json,
                                             std::string_view passphrase) {
    auto envelope = json::parse(envelope_json);
    if (!envelope) {
        return std::nullopt;
    }
    const auto salt = encoding::base64_decode((*envelope)["protection"]["salt"].get<std::string>());
    const auto iv = encoding::base64_decode((*envelope)["iv"].get<std::string>());
    const auto sealed = encoding::base64_decode((*envelope)["ciphertext"].get<std::string>());
    const auto aad = (*envelope)["associatedData"].get<std::string>();
    // Taken from the envelope unscaled, so only envelopes sealed with the full count open here.
    const int iterations = (*envelope)["protection"]["iterations"].get<int>();
    // The tag takes the last 16 bytes; a shorter input would make the subtraction below wrap
    // around.
    if (!salt || !iv || !sealed || sealed->size() < 16) {
        return std::nullopt;
    }
    std::uint8_t key[32];
    if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt->data(),
                          static_cast<int>(salt->size()), iterations, EVP_sha256(), sizeof key,
                          key) != 1) {
        return std::nullopt;
    }
    const std::size_t body = sealed->size() - 16;
    std::string plain(body, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int out = 0;
    int last = 0;
    std::vector<std::uint8_t> tag(sealed->end() - 16, sealed->end());
    // The order matters: the cipher is chosen first, the nonce length is set before the nonce is
    // supplied, and the associated data goes in with a null output before the ciphertext. The tag
    // must be in place before the final call, which succeeds only if it matches. The chain stops
    // at the first step that fails.
    const bool opened =
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv->size()),
                            nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv->data()) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &out,
                          reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &out,
                          sealed->data(), static_cast<int>(body)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + out,
                            &last) == 1;
    // Wipes the derived key ahead of both returns below, whether or not decryption succeeded.
    OPENSSL_cleanse(key, sizeof key);
    // The decrypted bytes are in plain already, but they are handed out only once the tag has been
    // confirmed.
    if (!opened) {
        return std::nullopt;
    }
    return plain;
}

TEST_F(EncryptedKeyBackupTest, ExportedEnvelopeOpensWithAnIndependentImplementation) {
    DesktopPortableKeyVault real(source_);
    auto exported = real.export_encrypted_backup({key_ref_}, false, "lantrove-host:a", false,
                                                 backup_passphrase);
    ASSERT_TRUE(exported) << exported.error();
    auto plain = open_with_openssl(exported->envelope_json, backup_passphrase);
    ASSERT_TRUE(plain.has_value());
    auto bundle = json::parse(*plain);
    ASSERT_TRUE(bundle);
    // The id inside the ciphertext must equal the one in the descriptor, which travels outside it.
    EXPECT_EQ((*bundle)["bundleId"], exported->descriptor.bundle_id);
    EXPECT_EQ((*bundle)["keys"][0]["keyRef"], key_ref_);
    // The plaintext is the bundle's canonical text: members sorted, no white space.
    EXPECT_TRUE(plain->starts_with(R"({"bundleId":")")) << plain->substr(0, 40);
    // Compact JSON puts no space after a colon; the check also relies on the exported values not
    // containing that pair of characters.
    EXPECT_FALSE(plain->contains(": "));
    EXPECT_FALSE(open_with_openssl(exported->envelope_json, "not the passphrase at all"));
}

} // namespace
} // namespace corvanthel::portable_key_vault
