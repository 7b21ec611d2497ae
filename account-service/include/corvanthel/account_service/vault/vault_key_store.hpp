// The vault's 32-byte key, kept in the keychain as canonical unpadded URL-safe
// base64 text. The current key is never replaced once stored; keys of the
// legacy vault are only read.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/platform/keychain.hpp"

namespace corvanthel::account_service {

// The key's 256 bits fill 42 base64 characters of 6 bits and 4 bits of a 43rd, which is why the
// stored text has 43 characters and no padding.
inline constexpr std::size_t vault_key_size = 32;

using VaultKey = crypto::SecureBuffer;

class VaultCredentialStore {
  public:
    // VaultSession owns its store through a unique_ptr to this base, so deletion has to reach the
    // derived destructor.
    virtual ~VaultCredentialStore() = default;
    [[nodiscard]] virtual std::expected<std::optional<VaultKey>, VaultError> load_current_key() = 0;
    [[nodiscard]] virtual std::expected<void, VaultError> store_current_key(crypto::Bytes key) = 0;
    [[nodiscard]] virtual std::expected<std::optional<VaultKey>, VaultError> load_legacy_key() = 0;
    // The result has no empty case, unlike the two loads. Code that must not create a key, such as
    // diagnosis and repair, has to use load_current_key and handle an empty result.
    [[nodiscard]] virtual std::expected<VaultKey, VaultError> load_or_create_key() = 0;
};

class OsVaultCredentialStore final : public VaultCredentialStore {
  public:
    [[nodiscard]] static std::expected<OsVaultCredentialStore, VaultError>
    create(std::shared_ptr<platform::Keychain> keychain, std::string service, std::string account);
    // Takes the store by value and hands it back, so a caller moves in what `create` gave and goes
    // on with the result.
    [[nodiscard]] static std::expected<OsVaultCredentialStore, VaultError>
    with_legacy_account(OsVaultCredentialStore store, std::string account);

    [[nodiscard]] std::expected<std::optional<VaultKey>, VaultError> load_current_key() override;
    [[nodiscard]] std::expected<void, VaultError> store_current_key(crypto::Bytes key) override;
    [[nodiscard]] std::expected<std::optional<VaultKey>, VaultError> load_legacy_key() override;
    [[nodiscard]] std::expected<VaultKey, VaultError> load_or_create_key() override;

    [[nodiscard]] const std::vector<std::string>& legacy_accounts() const {
        return legacy_accounts_;
    }

  private:
    OsVaultCredentialStore(std::shared_ptr<platform::Keychain> keychain, std::string service,
                           std::string account)
        : keychain_(std::move(keychain)), service_(std::move(service)),
          account_(std::move(account)) {}

    // The account is a parameter rather than read from account_, so one lookup can serve the
    // current account and the legacy ones.
    std::expected<std::optional<VaultKey>, VaultError> load_account(const std::string& account);

    std::shared_ptr<platform::Keychain> keychain_;
    std::string service_;
    std::string account_;
    // Not set by the constructor, so a store starts with no legacy accounts.
    std::vector<std::string> legacy_accounts_;
};

// Service and account together locate the stored key: change either text and a key already stored
// is no longer found, leaving its vault unopenable.
inline constexpr std::string_view vault_keychain_service = "com.tessiverde.desktop.accountservice";
inline constexpr std::string_view vault_keychain_account = "device-account-vault-v3";
inline constexpr std::string_view legacy_vault_keychain_account = "device-account-vault-v2";

// The production store on the given keychain; on failure the error's display text.
[[nodiscard]] std::expected<OsVaultCredentialStore, std::string>
credential_store(std::shared_ptr<platform::Keychain> keychain);

// Key text <-> bytes; anything but the canonical 43-character form is refused.
[[nodiscard]] std::expected<VaultKey, VaultError> decode_vault_key(std::string_view text);
// The text is as secret as the key, hence a buffer wiped on release instead of a std::string.
[[nodiscard]] crypto::SecureBuffer encode_vault_key(crypto::Bytes key);

} // namespace corvanthel::account_service
