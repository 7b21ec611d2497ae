/*
 * Keeps the vault key in the OS keychain as unpadded URL-safe base64 text and turns it back into
 * key bytes. Keys are read through load_account, which separates an absent entry (an empty
 * optional) from a failure (an error); creating and storing keys rests on that difference. The
 * current account is read and written, while legacy accounts are only read. Failures inside the
 * store surface as CredentialUnavailable, whatever their cause.
 */
#include "corvanthel/account_service/vault/vault_key_store.hpp"

#include <algorithm>

#include "corvanthel/account_service/values/service_values.hpp"
#include "corvanthel/foundation/encoding.hpp"

namespace corvanthel::account_service {

namespace {

VaultError unavailable() {
    return VaultError(VaultError::Kind::CredentialUnavailable);
}

} // namespace

std::expected<VaultKey, VaultError> decode_vault_key(std::string_view text) {
    auto bytes = encoding::base64_decode(text, encoding::Base64Alphabet::UrlSafe,
                                         encoding::Padding::Unpadded);
    if (!bytes) {
        return std::unexpected(unavailable());
    }
    VaultKey key{crypto::Bytes(*bytes)};
    // The key has been built from these bytes by now, so the decoded buffer is cleared before
    // either return below.
    crypto::wipe(*bytes);
    key.lock_in_memory(); // never swapped out while it opens or seals the vault
    // Decoding alone doesn't prove that the text is in canonical form. For a single byte, "AA" and
    // "AB" both carry zero and differ only in spare bits; encoding again gives "AA", so "AB" would
    // not match. The size test runs first, so a key of the wrong length isn't encoded.
    if (key.size() != vault_key_size || encode_vault_key(key).view() != text) {
        return std::unexpected(unavailable());
    }
    return key;
}

crypto::SecureBuffer encode_vault_key(crypto::Bytes key) {
    std::string text = encoding::base64_encode(key, encoding::Base64Alphabet::UrlSafe,
                                               encoding::Padding::Unpadded);
    crypto::SecureBuffer out{std::string_view(text)};
    crypto::wipe(text);
    return out;
}

std::expected<OsVaultCredentialStore, VaultError>
OsVaultCredentialStore::create(std::shared_ptr<platform::Keychain> keychain, std::string service,
                               std::string account) {
    // A null keychain is refused here, so the other methods use keychain_ without checking it.
    if (!keychain || !identifier(service) || !identifier(account)) {
        return std::unexpected(unavailable());
    }
    return OsVaultCredentialStore(std::move(keychain), std::move(service), std::move(account));
}

std::expected<OsVaultCredentialStore, VaultError>
OsVaultCredentialStore::with_legacy_account(OsVaultCredentialStore store, std::string account) {
    // The current account can't double as a legacy one. A repeated legacy account succeeds without
    // a second entry, and the order of adding is the order load_legacy_key searches.
    if (!identifier(account) || account == store.account_) {
        return std::unexpected(unavailable());
    }
    auto& list = store.legacy_accounts_;
    if (std::find(list.begin(), list.end(), account) == list.end()) {
        list.push_back(std::move(account));
    }
    return store;
}

std::expected<std::optional<VaultKey>, VaultError>
OsVaultCredentialStore::load_account(const std::string& account) {
    auto text = keychain_->get(service_, account);
    if (!text) {
        if (text.error().code == platform::KeychainError::Missing) {
            return std::optional<VaultKey>();
        }
        return std::unexpected(unavailable());
    }
    auto key = decode_vault_key(text->view());
    if (!key) {
        return std::unexpected(key.error());
    }
    return std::optional<VaultKey>(std::move(*key));
}

std::expected<std::optional<VaultKey>, VaultError> OsVaultCredentialStore::load_current_key() {
    return load_account(account_);
}

std::expected<std::optional<VaultKey>, VaultError> OsVaultCredentialStore::load_legacy_key() {
    for (const std::string& account : legacy_accounts_) {
        // The first account that holds a key wins. An error stops the search too, so a broken
        // entry isn't skipped in favour of a later account.
        auto key = load_account(account);
        if (!key) {
            return key;
        }
        if (*key) {
            return key;
        }
    }
    return std::optional<VaultKey>();
}

std::expected<void, VaultError> OsVaultCredentialStore::store_current_key(crypto::Bytes key) {
    if (key.size() != vault_key_size) {
        return std::unexpected(unavailable());
    }
    auto existing = load_current_key();
    if (!existing) {
        return std::unexpected(existing.error());
    }
    if (*existing) {
        // An existing key is never replaced: a vault sealed under it would be lost.
        if (crypto::constant_time_equal(**existing, key)) {
            // Storing the same key again succeeds without a second write.
            return {};
        }
        return std::unexpected(unavailable());
    }
    if (!keychain_->set(service_, account_, encode_vault_key(key))) {
        return std::unexpected(unavailable());
    }
    return {};
}

std::expected<VaultKey, VaultError> OsVaultCredentialStore::load_or_create_key() {
    auto current = load_current_key();
    if (!current) {
        return std::unexpected(current.error());
    }
    if (*current) {
        return std::move(**current);
    }
    auto fresh = crypto::random_bytes(vault_key_size);
    if (!fresh) {
        return std::unexpected(unavailable());
    }
    if (auto stored = store_current_key(*fresh); !stored) {
        return std::unexpected(stored.error());
    }
    // The key returned is the one read back from the keychain, not the fresh bytes, so a write
    // that didn't stick fails here instead of handing out a key that can't be loaded later.
    auto again = load_current_key();
    if (!again) {
        return std::unexpected(again.error());
    }
    if (!*again) {
        return std::unexpected(unavailable());
    }
    return std::move(**again);
}

std::expected<OsVaultCredentialStore, std::string>
credential_store(std::shared_ptr<platform::Keychain> keychain) {
    auto store =
        OsVaultCredentialStore::create(std::move(keychain), std::string(vault_keychain_service),
                                       std::string(vault_keychain_account));
    if (!store) {
        return std::unexpected(store.error().message());
    }
    auto with_legacy = OsVaultCredentialStore::with_legacy_account(
        std::move(*store), std::string(legacy_vault_keychain_account));
    if (!with_legacy) {
        return std::unexpected(with_legacy.error().message());
    }
    return std::move(*with_legacy);
}

} // namespace corvanthel::account_service
