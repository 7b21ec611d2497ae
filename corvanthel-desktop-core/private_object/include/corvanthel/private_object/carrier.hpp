// The carrier file the sibling application seals one private object in: a
// manifest of the plaintext, up to four AES-256-GCM chunks of it, and the
// content key wrapped with RSA-OAEP for this computer's recipient key. The
// reader here only accepts or refuses the document; nothing touches a file,
// the keychain or the network.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/crypto.hpp"

namespace corvanthel::private_object {

inline constexpr std::uint64_t carrier_max_bytes = 22'020'096;
inline constexpr std::uint64_t plaintext_max_bytes = 15'728'640;
inline constexpr std::uint64_t chunk_plaintext_bytes = 4'194'304;
inline constexpr std::size_t chunk_overhead_bytes = 28; // nonce and tag
inline constexpr std::size_t wrapped_key_bytes = 256;
inline constexpr std::size_t content_key_bytes = 32;

inline constexpr std::string_view carrier_contract_family = "palavorin-private-attachment-download";
inline constexpr std::string_view carrier_contract_version = "1";
inline constexpr std::string_view encryption_profile = "corvanthel-private-object-aes-gcm-chunk-v1";
inline constexpr std::string_view grant_mode = "lantrove_key_per_participant";
inline constexpr std::string_view chunk_root_label = "corvanthel-cdn-private-chunk-root-v1";
inline constexpr std::string_view recipient_algorithm = "RSA_OAEP_256";
inline constexpr std::string_view recipient_custody = "macos_keychain_this_device";

inline constexpr std::string_view ciphertext_label = "private-object ciphertext";
inline constexpr std::string_view wrapped_key_label = "private-object wrapped key";
inline constexpr std::string_view public_key_invalid =
    "private-object recipient public key is invalid";

struct NativePrivateObjectManifest {
    std::string attachment_manifest_id;
    std::string attachment_kind;
    std::string channel_id;
    std::string chunk_hash_root;
    std::string content_type;
    std::string created_at;
    std::string grant_mode;
    std::string integrity_root;
    std::string original_filename;
    std::uint64_t original_size = 0;
};

struct NativePrivateObjectChunk {
    std::uint64_t ordinal = 0;
    std::string chunk_id;
    std::string ciphertext_hash;
    std::uint64_t ciphertext_bytes = 0;
    std::string ciphertext_base64;
};

struct NativePrivateObjectEnvelope {
    std::string algorithm;
    std::string recipient_key_ref;
    std::string wrapped_content_key;
};

struct NativePrivateObjectCarrier {
    std::string contract_family;
    std::string contract_version;
    std::string encryption_profile;
    NativePrivateObjectManifest manifest;
    std::vector<NativePrivateObjectChunk> chunks;
    NativePrivateObjectEnvelope content_key_envelope;
};

// The public half of a recipient key as it is announced and named.
struct PrivateObjectRecipientDescriptor {
    std::string recipient_ref; // "ckr_" and 24 hex digits of the SPKI's SHA-256
    std::string algorithm;     // recipient_algorithm
    std::string public_key;    // padded standard Base64 of the DER SubjectPublicKeyInfo
    std::string custody;       // recipient_custody
    bool operator==(const PrivateObjectRecipientDescriptor&) const = default;
};

// An RSA private key as PKCS#8 DER, loaded and checked once.
struct RecipientPrivateKey {
    crypto::SecureBuffer pkcs8;
};

// The whole carrier, every rule checked; the first failing rule's message.
[[nodiscard]] std::expected<NativePrivateObjectCarrier, std::string>
decode_carrier(std::string_view bytes);

// Padded standard Base64 that decodes to exactly `expected` bytes and encodes
// back to the same text; otherwise "<label> is invalid".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string>
canonical_base64(std::string_view text, std::size_t expected, std::string_view label);

[[nodiscard]] std::string chunk_root(const std::vector<NativePrivateObjectChunk>& chunks);
// "sha256:" and the lower-case hex SHA-256 of the bytes.
[[nodiscard]] std::string hash_bytes(crypto::Bytes bytes);
[[nodiscard]] std::string digest_hex(crypto::Bytes bytes);
[[nodiscard]] bool hash(std::string_view text);
// The four-byte prefix then 8 to 124 letters, digits, "-", ".", ":" or "_".
[[nodiscard]] bool opaque(std::string_view text, std::string_view prefix);
[[nodiscard]] bool safe_filename(std::string_view name);

// The associated data that binds chunk `ordinal` to its object and size.
[[nodiscard]] std::string chunk_associated_data(std::string_view manifest_id, std::uint64_t ordinal,
                                                std::uint64_t original_size);
// How many chunks a plaintext of `size` bytes takes.
[[nodiscard]] std::uint64_t chunk_count(std::uint64_t size);

[[nodiscard]] std::expected<PrivateObjectRecipientDescriptor, std::string>
descriptor(const RecipientPrivateKey& key);
// The descriptor of a public key alone (DER SubjectPublicKeyInfo).
[[nodiscard]] PrivateObjectRecipientDescriptor descriptor_of_public_key(crypto::Bytes spki);

} // namespace corvanthel::private_object
