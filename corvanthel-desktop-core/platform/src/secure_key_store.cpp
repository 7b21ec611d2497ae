#include "corvanthel/platform/secure_key_store.hpp"

#include "corvanthel/foundation/private_files.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace corvanthel::platform {

namespace {

// An item value: this header (which also records the protection the key was
// made for), the 32-byte private scalar, then the 65-byte public point it gives.
constexpr std::string_view item_header = "corvanthel.protected-p256-key.v1 user-presence-per-use\n";
constexpr std::size_t scalar_size = 32;
constexpr std::size_t item_size = item_header.size() + scalar_size + 65;

constexpr ScopedFileLock::Retry creation_wait{.attempts = 200,
                                              .pause = std::chrono::milliseconds(50)};

struct StoredKey {
    crypto::P256PrivateKey private_key;
    crypto::P256PublicKey public_key{};
};

std::expected<StoredKey, SecureKeyError> parse_item(crypto::Bytes value) {
    if (value.size() != item_size ||
        std::memcmp(value.data(), item_header.data(), item_header.size()) != 0) {
        return std::unexpected(SecureKeyError::InvalidKey);
    }
    auto scalar = value.subspan(item_header.size(), scalar_size);
    auto point = value.subspan(item_header.size() + scalar_size);
    auto private_key = crypto::p256_private_key_from_scalar(scalar);
    if (!private_key) {
        return std::unexpected(SecureKeyError::InvalidKey);
    }
    auto public_key = crypto::p256_public_key(*private_key);
    if (!public_key || !std::equal(point.begin(), point.end(), public_key->begin())) {
        return std::unexpected(SecureKeyError::InvalidKey);
    }
    return StoredKey{std::move(*private_key), *public_key};
}

// Nothing when no item exists under the tag.
std::expected<std::optional<StoredKey>, SecureKeyError> load(Keychain& keychain,
                                                             std::string_view tag) {
    auto value = keychain.get(secure_key_label, tag);
    if (!value) {
        if (value.error().code == KeychainError::Missing) {
            return std::nullopt;
        }
        return std::unexpected(SecureKeyError::Unavailable);
    }
    auto key = parse_item(*value);
    if (!key) {
        return std::unexpected(key.error());
    }
    return std::optional<StoredKey>(std::move(*key));
}

} // namespace

std::string_view message(SecureKeyError error) {
    switch (error) {
    case SecureKeyError::Unavailable:
        return "protected key is unavailable";
    case SecureKeyError::InvalidKey:
        return "protected key item is invalid";
    }
    return "protected key failure";
}

SecureKeyStore::SecureKeyStore(std::shared_ptr<Keychain> keychain,
                               std::filesystem::path lock_folder)
    : keychain_(std::move(keychain)), lock_folder_(std::move(lock_folder)) {}

std::expected<std::optional<crypto::P256PublicKey>, SecureKeyError>
SecureKeyStore::find(std::string_view tag) const {
    auto key = load(*keychain_, tag);
    if (!key) {
        return std::unexpected(key.error());
    }
    if (!*key) {
        return std::nullopt;
    }
    return (*key)->public_key;
}

std::expected<crypto::P256PublicKey, SecureKeyError>
SecureKeyStore::create(std::string_view tag) const {
    if (lock_folder_.empty() || !ensure_private_directory(lock_folder_)) {
        return std::unexpected(SecureKeyError::Unavailable);
    }
    auto lock = ScopedFileLock::acquire(lock_folder_ / "creation.lock", creation_wait);
    if (!lock) {
        return std::unexpected(SecureKeyError::Unavailable);
    }
    // Another creator may have finished while this one waited for the lock.
    auto existing = load(*keychain_, tag);
    if (!existing) {
        return std::unexpected(existing.error());
    }
    if (*existing) {
        return (*existing)->public_key;
    }

    auto private_key = crypto::p256_generate();
    if (!private_key) {
        return std::unexpected(SecureKeyError::Unavailable);
    }
    auto public_key = crypto::p256_public_key(*private_key);
    if (!public_key) {
        return std::unexpected(SecureKeyError::Unavailable);
    }
    crypto::SecureBuffer item(item_header);
    item.append(private_key->scalar.span());
    item.append(crypto::Bytes(public_key->data(), public_key->size()));
    if (!keychain_->set(secure_key_label, tag, item)) {
        return std::unexpected(SecureKeyError::Unavailable);
    }
    return *public_key;
}

std::expected<crypto::P256Signature, SecureKeyError>
SecureKeyStore::sign_digest(std::string_view tag, crypto::Bytes digest) const {
    auto key = load(*keychain_, tag);
    if (!key) {
        return std::unexpected(key.error());
    }
    if (!*key || digest.size() != 32) {
        return std::unexpected(SecureKeyError::Unavailable);
    }
    auto signature = crypto::p256_sign_digest((*key)->private_key, digest);
    if (!signature) {
        return std::unexpected(SecureKeyError::Unavailable);
    }
    return *signature;
}

SecureKeyStore default_secure_key_store() {
    std::filesystem::path folder;
    if (const char* home = std::getenv("HOME"); home && *home) {
        folder = std::filesystem::path(home) / "Library/Keychains/corvanthel-protected-keys";
    }
    return SecureKeyStore(default_keychain(), std::move(folder));
}

} // namespace corvanthel::platform
