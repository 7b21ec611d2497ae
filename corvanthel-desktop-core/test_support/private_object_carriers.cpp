/*
 * Builds encrypted private-object carriers for tests and can write them to disk. A random content
 * key encrypts the plaintext chunk by chunk and is then wrapped with RSA-OAEP for the recipient.
 * The ciphertext hashes, lengths and chunk root start as placeholders and are filled in last from
 * the finished chunks, through the same rehash step a test calls after changing a chunk. Key pairs
 * live in a process-wide cache, because generating RSA keys is slow.
 */
#include "private_object_carriers.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/private_object/carrier.hpp"

#include <array>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace corvanthel::testing {

namespace po = corvanthel::private_object;

const crypto::RsaKeyPair& test_recipient_key(std::size_t which) {
    static std::mutex lock;
    static std::array<std::optional<crypto::RsaKeyPair>, 3> keys;
    // Held through both generation and return, so two threads cannot fill the same slot. The
    // returned reference stays valid after unlocking because the array is static and a filled slot
    // is not replaced.
    std::lock_guard held(lock);
    // An index of 3 or more throws std::out_of_range here.
    auto& key = keys.at(which);
    if (!key) {
        auto made = crypto::rsa_generate(2048);
        // Throwing leaves the slot empty, so a later call tries again.
        if (!made) {
            throw std::runtime_error("test recipient key generation failed");
        }
        key = std::move(*made);
    }
    return *key;
}

crypto::SecureBuffer recipient_item_text(const crypto::RsaKeyPair& key) {
    return crypto::SecureBuffer(encoding::base64_encode(key.private_key_pkcs8.span()));
}

json::Value seal_private_object(crypto::Bytes public_key, std::string_view plaintext,
                                const PrivateObjectSealing& sealing) {
    auto content_key = crypto::random_bytes(po::content_key_bytes).value();
    const auto wrapped = crypto::rsa_oaep_sha256_encrypt(public_key, content_key).value();
    json::Value chunks = json::Value::array();
    const std::uint64_t size = plaintext.size();
    // Text of exactly one chunk size gives one chunk, one byte more gives a second chunk holding
    // that byte, and empty text gives an empty chunk list.
    for (std::uint64_t i = 0; i * po::chunk_plaintext_bytes < size; ++i) {
        const auto part =
            plaintext.substr(i * po::chunk_plaintext_bytes, po::chunk_plaintext_bytes);
        // Each chunk needs its own nonce because they share one content key, and repeating a nonce
        // under the same key breaks AES-GCM.
        const auto nonce = crypto::random_bytes(crypto::aes256_gcm_nonce_size).value();
        // Ties the chunk to its manifest, position and total size: decryption with other
        // associated data fails authentication.
        const std::string associated = po::chunk_associated_data(sealing.manifest_id, i, size);
        const auto sealed = crypto::aes256_gcm_encrypt(content_key, nonce, crypto::bytes_of(part),
                                                       crypto::bytes_of(associated))
                                .value();
        // The nonce goes in front of the sealed bytes, so hash, length and Base64 text all cover
        // nonce and ciphertext together.
        std::vector<std::uint8_t> whole(nonce.span().begin(), nonce.span().end());
        whole.insert(whole.end(), sealed.begin(), sealed.end());
        chunks.push_back({{"ordinal", i},
                          {"chunkId", "chk_chunk-" + std::to_string(i) + "-0001"},
                          {"ciphertextHash", ""},
                          {"ciphertextBytes", 0},
                          {"ciphertextBase64", encoding::base64_encode(whole)}});
    }
    // Derived from the same key that wrapped the content key, so reference and envelope name one
    // recipient.
    const auto spki_ref = po::descriptor_of_public_key(public_key).recipient_ref;
    json::Value carrier = {
        {"contractFamily", po::carrier_contract_family},
        {"contractVersion", po::carrier_contract_version},
        {"encryptionProfile", po::encryption_profile},
        {"manifest",
         {{"attachmentManifestId", sealing.manifest_id},
          {"attachmentKind", sealing.attachment_kind},
          {"channelId", sealing.channel_id},
          {"chunkHashRoot", ""},
          {"contentType", sealing.content_type},
          {"createdAt", sealing.created_at},
          {"grantMode", po::grant_mode},
          {"integrityRoot", po::hash_bytes(crypto::bytes_of(plaintext))},
          {"originalFilename", sealing.original_filename},
          {"originalSize", size}}},
        {"chunks", std::move(chunks)},
        {"contentKeyEnvelope",
         {{"algorithm", po::recipient_algorithm},
          {"recipientKeyRef", spki_ref},
          {"wrappedContentKey", encoding::base64_encode(wrapped)}}},
    };
    // Has to come after the chunks are in place. The integrity root is a hash of the plaintext and
    // is not touched by this step.
    rehash_private_object(carrier);
    return carrier;
}

json::Value seal_private_object_for(std::string_view public_key_base64, std::string_view plaintext,
                                    const PrivateObjectSealing& sealing) {
    const auto spki = encoding::base64_decode(public_key_base64).value();
    return seal_private_object(spki, plaintext, sealing);
}

void rehash_private_object(json::Value& carrier) {
    std::vector<po::NativePrivateObjectChunk> listed;
    for (json::Value& chunk : carrier["chunks"]) {
        const auto bytes =
            encoding::base64_decode(chunk["ciphertextBase64"].get<std::string>()).value();
        chunk["ciphertextBytes"] = bytes.size();
        chunk["ciphertextHash"] = po::hash_bytes(bytes);
        // The ordinal comes from the position in the array, not from the chunk's own "ordinal"
        // member. After a test reorders or removes chunks, the root follows the new order while
        // those members keep their old values.
        listed.push_back({.ordinal = listed.size(),
                          .chunk_id = chunk["chunkId"].get<std::string>(),
                          .ciphertext_hash = chunk["ciphertextHash"].get<std::string>(),
                          .ciphertext_bytes = bytes.size(),
                          .ciphertext_base64 = {}});
    }
    carrier["manifest"]["chunkHashRoot"] = po::chunk_root(listed);
}

std::string private_object_plaintext(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Bytes run 0, 131, 6 (262 & 0xFF) and so on, repeating every 256. The second term adds 7
        // per chunk, so chunks differ even where the chunk size is a multiple of 256.
        text[i] = static_cast<char>((i * 131 + i / po::chunk_plaintext_bytes * 7) & 0xFF);
    }
    return text;
}

std::string carrier_text(const json::Value& carrier) {
    return json::write_compact(carrier).value();
}

std::filesystem::path write_private_object_carrier(const std::filesystem::path& folder,
                                                   std::string_view stem,
                                                   const json::Value& carrier) {
    const auto path = folder / (std::string(stem) + ".corvanthel-private-object");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << carrier_text(carrier);
    // Flushing brings out a buffered write error before the path is handed back.
    if (!out.flush()) {
        throw std::runtime_error("carrier could not be written");
    }
    return path;
}

} // namespace corvanthel::testing
