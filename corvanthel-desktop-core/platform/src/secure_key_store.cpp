/*
 * Keeps P-256 signing keys as keychain items found by tag, with the private part either stored in
 * the item or wrapped by a TPM. An item is read through load and parse_item into a StoredKey, and
 * whether that holds a wrapped part decides if find and sign_digest need the TPM. Creation holds a
 * file lock from the lookup to the store, so creators that share a lock folder settle on one key.
 * TPM work goes through a session opened for a single call, under a second lock when there is a
 * lock folder.
 */
#include "corvanthel/platform/secure_key_store.hpp"

#include "corvanthel/foundation/private_files.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

namespace corvanthel::platform {

namespace {

// A software key's item: this header (which also records the protection the
// key was made for), the 32-byte private scalar, then the 65-byte public point
// it gives.
constexpr std::string_view item_header = "corvanthel.protected-p256-key.v1 user-presence-per-use\n";
constexpr std::size_t scalar_size = 32;
// With the 55-byte header this comes to 55 + 32 + 65 = 152 bytes.
constexpr std::size_t item_size = item_header.size() + scalar_size + 65;
// A TPM key's item: this header, the TPM's wrapped private part and its public
// area (each after its length, two bytes big-endian), then the public point.
constexpr std::string_view tpm_item_header =
    "corvanthel.protected-p256-key.v1 tpm2 user-presence-per-use\n";

// Shared by both locks: 200 attempts with 50 ms between them give up after about ten seconds.
constexpr ScopedFileLock::Retry creation_wait{.attempts = 200,
                                              .pause = std::chrono::milliseconds(50)};

// The parsers fill exactly one of private_key and wrapped. Callers test wrapped and, when it is
// empty, dereference private_key without a further check, so a new kind of item must keep to this.
struct StoredKey {
    std::optional<crypto::P256PrivateKey> private_key{}; // a software key
    std::optional<TpmWrappedKey> wrapped{};              // a TPM key
    crypto::P256PublicKey public_key{};
};

// Whether the stored point is the scalar's is checked before the key signs: a
// key that is only described answers with its stored point, checked to be on
// the curve, without multiplying by the scalar (the helper is a short-lived
// process, and a describe would spend a large part of its run on it).
std::expected<StoredKey, SecureKeyError> parse_software_item(crypto::Bytes value) {
    // The exact size keeps the subspans below in bounds and refuses an item with even one byte
    // missing or added.
    if (value.size() != item_size) {
        return std::unexpected(SecureKeyError::InvalidKey);
    }
    auto scalar = value.subspan(item_header.size(), scalar_size);
    auto point = value.subspan(item_header.size() + scalar_size);
    auto private_key = crypto::p256_private_key_from_scalar(scalar);
    auto public_key = crypto::p256_public_key_from_sec1(point);
    if (!private_key || !public_key) {
        return std::unexpected(SecureKeyError::InvalidKey);
    }
    return StoredKey{.private_key = std::move(*private_key), .public_key = *public_key};
}

// Only for a software key, since private_key is dereferenced unchecked. A failed derivation counts
// as a mismatch.
bool point_matches_scalar(const StoredKey& key) {
    auto derived = crypto::p256_public_key(*key.private_key);
    return derived && *derived == key.public_key;
}

// Takes a two-byte length and that many bytes off the front of `rest`.
std::optional<std::vector<std::uint8_t>> take_blob(crypto::Bytes& rest) {
    if (rest.size() < 2) {
        return std::nullopt;
    }
    // High byte first: 0x01 0x20 gives 288.
    const std::size_t size = (std::size_t{rest[0]} << 8) | rest[1];
    // The check above makes the subtraction unable to wrap below zero. An empty blob is refused as
    // well.
    if (size == 0 || rest.size() - 2 < size) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> blob(rest.begin() + 2, rest.begin() + 2 + static_cast<long>(size));
    // Moves on only after success, so the next call starts at the following field.
    rest = rest.subspan(2 + size);
    return blob;
}

// The caller must have matched the TPM header already, because the subspan below relies on the
// value being at least that long.
std::expected<StoredKey, SecureKeyError> parse_tpm_item(crypto::Bytes value) {
    crypto::Bytes rest = value.subspan(tpm_item_header.size());
    auto private_blob = take_blob(rest);
    auto public_blob = take_blob(rest);
    // After both blobs exactly the 65-byte point may remain, so trailing bytes make the item
    // invalid.
    if (!private_blob || !public_blob || rest.size() != 65 ||
        !crypto::p256_public_key_from_sec1(rest)) {
        return std::unexpected(SecureKeyError::InvalidKey);
    }
    TpmWrappedKey wrapped{std::move(*private_blob), std::move(*public_blob), {}};
    std::copy(rest.begin(), rest.end(), wrapped.public_key.begin());
    // Copied out first, because the initializer below moves from wrapped before it sets
    // public_key.
    const crypto::P256PublicKey point = wrapped.public_key;
    return StoredKey{.wrapped = std::move(wrapped), .public_key = point};
}

bool has_header(crypto::Bytes value, std::string_view header) {
    return value.size() >= header.size() &&
           std::memcmp(value.data(), header.data(), header.size()) == 0;
}

std::expected<StoredKey, SecureKeyError> parse_item(crypto::Bytes value) {
    // The two headers differ right after "v1 ", so neither is a prefix of the other and the order
    // of these tests does not matter.
    if (has_header(value, item_header)) {
        return parse_software_item(value);
    }
    if (has_header(value, tpm_item_header)) {
        return parse_tpm_item(value);
    }
    return std::unexpected(SecureKeyError::InvalidKey);
}

// Must write the fields in the order parse_tpm_item takes them: private blob, public blob, point.
crypto::SecureBuffer tpm_item(const TpmWrappedKey& key) {
    crypto::SecureBuffer item(tpm_item_header);
    for (const auto* blob : {&key.private_blob, &key.public_blob}) {
        const std::array<std::uint8_t, 2> size{static_cast<std::uint8_t>(blob->size() >> 8),
                                               static_cast<std::uint8_t>(blob->size() & 0xff)};
        item.append(crypto::Bytes(size));
        item.append(crypto::Bytes(*blob));
    }
    item.append(crypto::Bytes(key.public_key.data(), key.public_key.size()));
    return item;
}

SecureKeyError from_tpm(TpmError error) {
    switch (error) {
    case TpmError::LockedOut:
        return SecureKeyError::LockedOut;
    case TpmError::InvalidKey:
        return SecureKeyError::InvalidKey;
    case TpmError::Unavailable:
        break;
    }
    return SecureKeyError::Unavailable;
}

SecureKey described(const StoredKey& key) {
    return {key.public_key, key.wrapped ? SecureKeyCustody::Tpm : SecureKeyCustody::Software};
}

// Nothing when no item exists under the tag.
std::expected<std::optional<StoredKey>, SecureKeyError> load(Keychain& keychain,
                                                             std::string_view tag) {
    auto value = keychain.get(secure_key_label, tag);
    if (!value) {
        // Only Missing counts as absent. Were other keychain failures treated the same, create
        // would make a new key while an older one may still exist.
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
    case SecureKeyError::LockedOut:
        return "protected key is locked out";
    }
    return "protected key failure";
}

// An empty lock folder makes create refuse, while TPM sessions then run without a lock. An empty
// opener means that no TPM is used.
SecureKeyStore::SecureKeyStore(std::shared_ptr<Keychain> keychain,
                               std::filesystem::path lock_folder, TpmOpener tpm)
    : keychain_(std::move(keychain)), lock_folder_(std::move(lock_folder)),
      open_tpm_(std::move(tpm)) {}

// Members are destroyed in reverse order of declaration, so the order of these two fields must
// stay. The session moves to the caller, and the lock is held as long as it lives.
struct SecureKeyStore::TpmSession {
    std::optional<ScopedFileLock> lock{};
    std::shared_ptr<Tpm> tpm{}; // dropped (and the connection closed) before the lock
};

std::expected<SecureKeyStore::TpmSession, SecureKeyError> SecureKeyStore::tpm_session() const {
    TpmSession session;
    // Success with a null tpm means there is none to use; each caller decides what that means for
    // its key.
    if (!open_tpm_) {
        return session;
    }
    if (!lock_folder_.empty()) {
        if (!ensure_private_directory(lock_folder_)) {
            return std::unexpected(SecureKeyError::Unavailable);
        }
        auto lock = ScopedFileLock::acquire(lock_folder_ / "tpm.lock", creation_wait);
        if (!lock) {
            return std::unexpected(SecureKeyError::Unavailable);
        }
        session.lock = std::move(*lock);
    }
    // Opened only once the lock is held. The opener may also succeed with a null pointer, which is
    // passed on as it is.
    auto tpm = open_tpm_();
    if (!tpm) {
        return std::unexpected(from_tpm(tpm.error()));
    }
    session.tpm = std::move(*tpm);
    return session;
}

std::expected<std::optional<SecureKey>, SecureKeyError>
SecureKeyStore::find(std::string_view tag) const {
    auto key = load(*keychain_, tag);
    if (!key) {
        return std::unexpected(key.error());
    }
    if (!*key) {
        return std::nullopt;
    }
    if ((*key)->wrapped) {
        // A key made in a TPM is used there or not at all.
        auto session = tpm_session();
        if (!session) {
            return std::unexpected(session.error());
        }
        // The key exists but cannot be used here, so this is an error and not the empty result
        // that means no key.
        if (!session->tpm) {
            return std::unexpected(SecureKeyError::Unavailable);
        }
        // Shows before any signature is asked for whether this TPM accepts the key.
        if (auto checked = session->tpm->check_key(*(*key)->wrapped); !checked) {
            return std::unexpected(from_tpm(checked.error()));
        }
    }
    return described(**key);
}

std::expected<SecureKey, SecureKeyError> SecureKeyStore::create(std::string_view tag) const {
    // Without the lock two creators could both find nothing and each store a different key under
    // the tag.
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
    // Calling create again returns the key already there. Unlike find, this does not ask the TPM
    // about it.
    if (*existing) {
        return described(**existing);
    }

    // Taken while creation.lock is held. The other methods take tpm.lock alone, so the two locks
    // cannot wait on each other in a circle.
    auto session = tpm_session();
    if (!session) {
        return std::unexpected(session.error());
    }
    // Only a null tpm leads to a software key below; a TPM that opens but fails to make a key ends
    // the call with an error.
    if (session->tpm) {
        auto made = session->tpm->create_key();
        if (!made) {
            return std::unexpected(from_tpm(made.error()));
        }
        // The wrapped key is returned to nobody else, so a failed store loses it and the caller
        // must not be given its public key.
        if (!keychain_->set(secure_key_label, tag, tpm_item(*made))) {
            return std::unexpected(SecureKeyError::Unavailable);
        }
        return SecureKey{made->public_key, SecureKeyCustody::Tpm};
    }

    auto private_key = crypto::p256_generate();
    if (!private_key) {
        return std::unexpected(SecureKeyError::Unavailable);
    }
    auto public_key = crypto::p256_public_key(*private_key);
    if (!public_key) {
        return std::unexpected(SecureKeyError::Unavailable);
    }
    // The same layout parse_software_item reads: header, scalar, point.
    crypto::SecureBuffer item(item_header);
    item.append(private_key->scalar.span());
    item.append(crypto::Bytes(public_key->data(), public_key->size()));
    if (!keychain_->set(secure_key_label, tag, item)) {
        return std::unexpected(SecureKeyError::Unavailable);
    }
    return SecureKey{*public_key, SecureKeyCustody::Software};
}

std::expected<crypto::P256Signature, SecureKeyError>
SecureKeyStore::sign_digest(std::string_view tag, crypto::Bytes digest) const {
    auto key = load(*keychain_, tag);
    if (!key) {
        return std::unexpected(key.error());
    }
    // A missing key and a digest that is not 32 bytes give the same error, so callers cannot tell
    // them apart.
    if (!*key || digest.size() != 32) {
        return std::unexpected(SecureKeyError::Unavailable);
    }
    if ((*key)->wrapped) {
        auto session = tpm_session();
        if (!session) {
            return std::unexpected(session.error());
        }
        if (!session->tpm) {
            return std::unexpected(SecureKeyError::Unavailable);
        }
        auto signature = session->tpm->sign_digest(*(*key)->wrapped, digest);
        if (!signature) {
            return std::unexpected(from_tpm(signature.error()));
        }
        return *signature;
    }
    // find reports the stored point unchecked against the scalar. If they differed, the signature
    // would not verify under the public key the caller was given.
    if (!point_matches_scalar(**key)) {
        return std::unexpected(SecureKeyError::InvalidKey);
    }
    auto signature = crypto::p256_sign_digest(*(*key)->private_key, digest);
    if (!signature) {
        return std::unexpected(SecureKeyError::Unavailable);
    }
    return *signature;
}

SecureKeyStore default_secure_key_store(TpmOpener tpm) {
    std::filesystem::path folder;
    // With HOME unset or empty the folder stays empty: create then refuses, but existing keys can
    // still be found and used.
    if (const char* home = std::getenv("HOME"); home && *home) {
        folder = std::filesystem::path(home) / "Library/Keychains/corvanthel-protected-keys";
    }
    return SecureKeyStore(default_keychain(), std::move(folder), std::move(tpm));
}

} // namespace corvanthel::platform
