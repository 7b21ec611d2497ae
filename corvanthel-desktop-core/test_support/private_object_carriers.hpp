// Private-object carriers as the sibling application seals them for a
// recipient's registered public key, and the recipient keys tests use. The
// carrier comes back as a JSON value so a test can change it; rehashing then
// makes its hashes and chunk root agree with the changed chunks again.
#pragma once

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvanthel::testing {

// 2048-bit keys made once per process: `which` picks one of a few.
[[nodiscard]] const crypto::RsaKeyPair& test_recipient_key(std::size_t which = 0);
// The key's text as the recipient key item holds it.
[[nodiscard]] crypto::SecureBuffer recipient_item_text(const crypto::RsaKeyPair& key);

struct PrivateObjectSealing {
    std::string manifest_id = "att_manifest-0001";
    std::string original_filename = "notes.txt";
    std::string content_type = "text/plain";
    std::string attachment_kind = "file";
    std::string channel_id = "channel-1";
    std::string created_at = "2026-12-01T10:00:00Z";
};

// `public_key` is the DER SubjectPublicKeyInfo, or its padded Base64 text as
// registered with the hub.
[[nodiscard]] json::Value seal_private_object(crypto::Bytes public_key, std::string_view plaintext,
                                              const PrivateObjectSealing& sealing = {});
[[nodiscard]] json::Value seal_private_object_for(std::string_view public_key_base64,
                                                  std::string_view plaintext,
                                                  const PrivateObjectSealing& sealing = {});

// Sets each chunk's length and hash from its Base64 text, then the chunk root.
void rehash_private_object(json::Value& carrier);

// Plaintext of `size` bytes that differs from chunk to chunk.
[[nodiscard]] std::string private_object_plaintext(std::size_t size);

// The carrier as compact text, written to `folder`/`stem` + ".corvanthel-private-object".
[[nodiscard]] std::string carrier_text(const json::Value& carrier);
std::filesystem::path write_private_object_carrier(const std::filesystem::path& folder,
                                                   std::string_view stem,
                                                   const json::Value& carrier);

} // namespace corvanthel::testing
