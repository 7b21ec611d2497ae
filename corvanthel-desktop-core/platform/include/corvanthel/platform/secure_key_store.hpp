// P-256 signing keys kept as keychain items, one per application tag. The
// private key never leaves this module: callers get the public point and
// signatures of digests. Where a TPM is usable a new key is made inside it and
// the item holds only the TPM's wrapped key; elsewhere the key is made in
// software and the item holds it. A key is only ever created, never replaced,
// moved or deleted; an item under a tag that does not hold a well-formed key of
// ours is reported as invalid and left exactly as it is.
#pragma once

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "corvanthel/platform/tpm_keys.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace corvanthel::platform {

enum class SecureKeyError : std::uint8_t {
    Unavailable, // the keychain or the creation lock could not be used, or no key exists
    InvalidKey,  // an item under the tag that is not an intact key of ours
    LockedOut,   // the TPM holding the key refuses it while in dictionary-attack lockout
};

// Where a key was made and is used.
enum class SecureKeyCustody : std::uint8_t {
    Software, // made in software; the item holds the private key
    Tpm,      // made in the TPM; the item holds only its wrapped blob
};

struct SecureKey {
    crypto::P256PublicKey public_key{};
    SecureKeyCustody custody = SecureKeyCustody::Software;

    bool operator==(const SecureKey&) const = default;
};

// Opens the TPM when a key needs one: null when no TPM is usable.
using TpmOpener = std::function<std::expected<std::shared_ptr<Tpm>, TpmError>()>;

[[nodiscard]] std::string_view message(SecureKeyError error);

// The keychain service under which every key item is kept; the tag is the account.
inline constexpr std::string_view secure_key_label = "Corvanthel protected approval key";

class SecureKeyStore {
  public:
    // Creation is serialised through a lock file in `lock_folder` (made private
    // on first use), so concurrent creators across processes end with one key.
    // Without `tpm`, keys are made in software, and a TPM key is unavailable.
    SecureKeyStore(std::shared_ptr<Keychain> keychain, std::filesystem::path lock_folder,
                   TpmOpener tpm = {});

    // The key under `tag`, or nothing when there is none. A TPM key is loaded
    // into the TPM, which takes only a key it made itself.
    [[nodiscard]] std::expected<std::optional<SecureKey>, SecureKeyError>
    find(std::string_view tag) const;

    // TPM work is taken in turn with every other store over the same lock
    // folder: a TPM without a resource manager (the simulator, a bare device)
    // serves one connection at a time and holds only a few objects.
    //
    // Makes a fresh key under `tag` (in the TPM when one is usable), unless a
    // key appeared there meanwhile: then that key is the result and nothing is
    // written. A TPM that is there but fails makes no key at all.
    [[nodiscard]] std::expected<SecureKey, SecureKeyError> create(std::string_view tag) const;

    // ECDSA over a 32-byte digest that is not hashed again; r || s. A software
    // key's nonce follows RFC 6979; a TPM key's nonce is the TPM's own.
    [[nodiscard]] std::expected<crypto::P256Signature, SecureKeyError>
    sign_digest(std::string_view tag, crypto::Bytes digest) const;

  private:
    // A connection to the TPM (null when none is usable) and the lock that
    // gives it to this process alone while it lasts.
    struct TpmSession;
    [[nodiscard]] std::expected<TpmSession, SecureKeyError> tpm_session() const;

    std::shared_ptr<Keychain> keychain_;
    std::filesystem::path lock_folder_;
    TpmOpener open_tpm_;
};

// The user's keychain (default_keychain()) with its lock folder
// "$HOME/Library/Keychains/corvanthel-protected-keys", and the user's TPM
// (open_user_tpm(), unless the tests' helper build opens it otherwise).
[[nodiscard]] SecureKeyStore default_secure_key_store(TpmOpener tpm = open_user_tpm);

} // namespace corvanthel::platform
