// The encrypted backup of a bundle: one JSON document whose public descriptor
// stays readable and is bound, with the rest of its metadata, to the
// ciphertext as associated data. The key comes from the user's passphrase by
// PBKDF2-HMAC-SHA-256; the cipher is AES-256-GCM.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/portable_key_vault/portable_key_records.hpp"

namespace corvanthel::portable_key_vault {

inline constexpr std::string_view envelope_format =
    "corvanthel-lantrove-key-replication-envelope-v1";
inline constexpr std::string_view backup_protection_kind = "user_passphrase";
inline constexpr std::string_view backup_algorithm = "PBKDF2-SHA256+A256GCM";
inline constexpr std::uint32_t backup_iterations = 600000;
inline constexpr std::uint32_t backup_iterations_max = 2000000;
inline constexpr std::size_t backup_envelope_limit = 16777216;

inline constexpr std::string_view passphrase_length_invalid =
    "encrypted key backup passphrase must contain between 12 and 1024 characters";
inline constexpr std::string_view backup_carries_transfer_secret =
    "encrypted file backup must not contain a device-transfer confirmation secret";
inline constexpr std::string_view backup_encryption_setup_failed =
    "encrypted key backup could not initialize encryption";
inline constexpr std::string_view backup_not_sealed = "encrypted key backup could not be sealed";
inline constexpr std::string_view backup_envelope_not_encoded =
    "encrypted key backup envelope could not be encoded";
inline constexpr std::string_view backup_too_large =
    "encrypted key backup envelope exceeds the size limit";
inline constexpr std::string_view backup_json_invalid = "encrypted key backup JSON is invalid";
inline constexpr std::string_view plaintext_bundle_refused =
    "plaintext portable key bundles are not accepted; use an authenticated encrypted backup or "
    "the recipient-bound device-transfer ceremony";
inline constexpr std::string_view backup_envelope_invalid =
    "encrypted key backup envelope is invalid";
inline constexpr std::string_view backup_outside_policy =
    "encrypted key backup envelope is outside policy";
inline constexpr std::string_view backup_not_authenticated =
    "encrypted key backup metadata is not authenticated";
inline constexpr std::string_view backup_decryption_setup_failed =
    "encrypted key backup could not initialize decryption";
inline constexpr std::string_view backup_passphrase_or_modified =
    "backup passphrase is incorrect or encrypted backup was modified";
inline constexpr std::string_view backup_payload_invalid =
    "decrypted key backup payload is invalid";
inline constexpr std::string_view backup_contains_transfer_secret =
    "encrypted file backup contains a device-transfer confirmation secret";

struct EncryptedBackupProtection {
    std::string kind;
    std::string algorithm;
    std::optional<std::uint32_t> iterations;
    std::optional<std::uint32_t> memory_kib;
    std::optional<std::uint32_t> parallelism;
    std::string salt;
    bool operator==(const EncryptedBackupProtection&) const = default;
};

struct EncryptedBackupEnvelope {
    std::string format;
    std::string replication_id;
    PortableKeyBundleDescriptor bundle_descriptor;
    EncryptedBackupProtection protection;
    std::string created_at;
    std::string associated_data;
    std::string iv;
    std::string ciphertext;
    bool operator==(const EncryptedBackupEnvelope&) const = default;
};

// Strict readers: unknown or repeated members refused, object or array form.
[[nodiscard]] const json::Record<EncryptedBackupProtection>& encrypted_backup_protection_schema();
[[nodiscard]] const json::Record<EncryptedBackupEnvelope>& encrypted_backup_envelope_schema();
json::DecodeResult decode_json(const json::Value& value, EncryptedBackupProtection& out);
json::OrderedValue encode_json(const EncryptedBackupProtection& in);

// Compact text in member order; absent protection members are left out.
[[nodiscard]] std::string write_envelope(const EncryptedBackupEnvelope& envelope);

// The passphrase's length in Unicode scalar values must be 12 to 1024.
[[nodiscard]] std::expected<void, std::string> check_backup_passphrase(std::string_view passphrase);

[[nodiscard]] std::expected<crypto::SecureBuffer, std::string>
derive_pbkdf2_backup_key(std::string_view passphrase, crypto::Bytes salt, std::uint32_t iterations);

[[nodiscard]] std::expected<std::string, std::string>
replication_associated_data(std::string_view format, std::string_view replication_id,
                            const PortableKeyBundleDescriptor& descriptor,
                            std::string_view protection_kind);

// Standard alphabet with its padding, in exactly one written form, decoding to
// `min` to `max` bytes; the label names the value in the messages.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string>
decode_canonical_base64_range(std::string_view text, std::size_t min, std::size_t max,
                              std::string_view label);

// The checks that need no passphrase, so listings can show the descriptor.
[[nodiscard]] std::expected<EncryptedBackupEnvelope, std::string>
decode_encrypted_backup(std::string_view text);

} // namespace corvanthel::portable_key_vault
