// This computer's private-object recipient key and what is done with it: the
// carrier file a launch names is checked by path, read through one handle and
// reviewed; once the user typed the confirmation it is decrypted with the key
// from the keychain and the plaintext written beside the carrier as a new
// file. The key itself is made on first use and never replaced.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "corvanthel/platform/keychain.hpp"
#include "corvanthel/private_object/carrier.hpp"

namespace corvanthel::private_object {

inline constexpr std::string_view carrier_extension = "corvanthel-private-object";
inline constexpr std::string_view recipient_key_account = "lantrove-private-object-recipient-v1";
inline constexpr std::string_view confirmation_prefix = "OPEN ";

struct PrivateObjectReview {
    std::string attachment_manifest_id;
    std::string original_filename;
    std::string content_type;
    std::uint64_t original_size = 0;
    std::string recipient_key_ref;
};

struct PrivateObjectDecryptionReceipt {
    std::string attachment_manifest_id;
    std::string original_filename;
    std::filesystem::path output_path;
    std::uint64_t plaintext_bytes = 0;
};

// The text after the last "." of the final path component, when that "." is not
// the component's first character, is valid UTF-8 and is the carrier extension.
[[nodiscard]] bool has_carrier_extension(std::string_view path);

// An absolute path with the carrier extension that names, without following a
// final symbolic link, a regular file of 1 to carrier_max_bytes bytes. Returns
// the canonical path.
[[nodiscard]] std::expected<std::filesystem::path, std::string>
validate_carrier_path(std::string_view path);

// The path checked again, then its canonical form opened once without following
// a link or blocking, the handle checked as the path was and read to one byte
// past the bound; the bytes once they form a valid carrier.
[[nodiscard]] std::expected<std::string, std::string>
read_carrier_file(const std::filesystem::path& path);
// The handle half alone, on a path validate_carrier_path already gave.
[[nodiscard]] std::expected<std::string, std::string>
read_validated_carrier(const std::filesystem::path& canonical);

// The key held in a recipient key item's text (padded Base64 of PKCS#8 DER).
[[nodiscard]] std::expected<RecipientPrivateKey, std::string>
decode_private_key(const crypto::SecureBuffer& text);

class PrivateObjectRecipientVault {
  public:
    explicit PrivateObjectRecipientVault(std::shared_ptr<platform::Keychain> keychain);

    // The facts shown before decryption; the key is not looked at.
    [[nodiscard]] static std::expected<PrivateObjectReview, std::string>
    review(std::string_view carrier_bytes);

    // Decrypts the carrier once `confirmation` is "OPEN " and its manifest id,
    // and writes the plaintext as a new 0600 file beside it. Nothing is left
    // on disk unless the whole plaintext was written and synced.
    [[nodiscard]] std::expected<PrivateObjectDecryptionReceipt, std::string>
    decrypt_file(const std::filesystem::path& carrier_path, std::string_view confirmation) const;

    // The recipient key's descriptor, the key made and stored on first use.
    // Calls in this process are serialised around the first creation, so two
    // first calls give one key.
    [[nodiscard]] std::expected<PrivateObjectRecipientDescriptor, std::string>
    ensure_recipient() const;

  private:
    std::shared_ptr<platform::Keychain> keychain_;
};

} // namespace corvanthel::private_object
