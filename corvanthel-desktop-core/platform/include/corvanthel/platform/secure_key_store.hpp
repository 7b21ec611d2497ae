// P-256 signing keys kept as keychain items, one per application tag. The
// private key never leaves this module: callers get the public point and
// signatures of digests. A key is only ever created, never replaced or
// deleted; an item under a tag that does not hold a well-formed key of ours is
// reported as invalid and left exactly as it is.
#pragma once

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/platform/keychain.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace corvanthel::platform {

enum class SecureKeyError : std::uint8_t {
    Unavailable, // the keychain or the creation lock could not be used, or no key exists
    InvalidKey,  // an item under the tag that is not an intact key of ours
};

[[nodiscard]] std::string_view message(SecureKeyError error);

// The keychain service under which every key item is kept; the tag is the account.
inline constexpr std::string_view secure_key_label = "Corvanthel protected approval key";

class SecureKeyStore {
  public:
    // Creation is serialised through a lock file in `lock_folder` (made private
    // on first use), so concurrent creators across processes end with one key.
    SecureKeyStore(std::shared_ptr<Keychain> keychain, std::filesystem::path lock_folder);

    // The public point of the key under `tag`, or nothing when there is none.
    [[nodiscard]] std::expected<std::optional<crypto::P256PublicKey>, SecureKeyError>
    find(std::string_view tag) const;

    // Makes a fresh key under `tag`, unless a key appeared there meanwhile: then
    // that key is the result and nothing is written.
    [[nodiscard]] std::expected<crypto::P256PublicKey, SecureKeyError>
    create(std::string_view tag) const;

    // ECDSA over a 32-byte digest that is not hashed again; r || s.
    [[nodiscard]] std::expected<crypto::P256Signature, SecureKeyError>
    sign_digest(std::string_view tag, crypto::Bytes digest) const;

  private:
    std::shared_ptr<Keychain> keychain_;
    std::filesystem::path lock_folder_;
};

// The user's keychain (default_keychain()) with its lock folder
// "$HOME/Library/Keychains/corvanthel-protected-keys".
[[nodiscard]] SecureKeyStore default_secure_key_store();

} // namespace corvanthel::platform
