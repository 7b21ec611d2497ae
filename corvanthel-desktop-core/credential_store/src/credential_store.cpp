#include "corvanthel/credential_store/credential_store.hpp"

#include "corvanthel/foundation/validators.hpp"

#include <array>
#include <string>
#include <utility>

namespace corvanthel {

namespace {

DesktopCoreError store_failure() {
    return DesktopCoreError(DesktopCoreError::Kind::GatewayProofUnavailable);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(crypto::Bytes bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            extra = 1;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            extra = 2;
            if (lead == 0xe0) {
                low = 0xa0;
            } else if (lead == 0xed) {
                high = 0x9f;
            }
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            extra = 3;
            if (lead == 0xf0) {
                low = 0x90;
            } else if (lead == 0xf4) {
                high = 0x8f;
            }
        } else {
            return false;
        }
        if (bytes.size() - i <= extra) {
            return false;
        }
        if (bytes[i + 1] < low || bytes[i + 1] > high) {
            return false;
        }
        for (std::size_t k = 2; k <= extra; ++k) {
            if ((bytes[i + k] & 0xc0) != 0x80) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

constexpr std::array<std::string_view, 3> desktop_local_families = {
    "vidudovu-actor-bootstrap-session-v2:",
    "lantrove-alignment-pending-v1:",
    "lantrove-gateway-p256-v1:",
};

} // namespace

std::string_view message(CredentialReadError error) {
    switch (error) {
    case CredentialReadError::Missing:
        return "credential entry is missing";
    case CredentialReadError::Unavailable:
        return "credential store is unavailable";
    }
    return "credential store is unavailable";
}

CredentialStore CredentialStore::keychain() {
    return CredentialStore(nullptr);
}

CredentialStore CredentialStore::in_memory() {
    return CredentialStore(platform::make_memory_keychain());
}

CredentialStore::CredentialStore(std::shared_ptr<platform::Keychain> keychain)
    : keychain_(std::move(keychain)) {}

platform::Keychain& CredentialStore::backend() const {
    if (keychain_) {
        return *keychain_;
    }
    return *platform::default_keychain();
}

std::expected<crypto::SecureBuffer, CredentialReadError>
CredentialStore::get(std::string_view service, std::string_view account) const {
    auto value = backend().get(service, account);
    if (!value) {
        return std::unexpected(value.error().code == platform::KeychainError::Missing
                                   ? CredentialReadError::Missing
                                   : CredentialReadError::Unavailable);
    }
    if (!is_utf8(*value)) {
        return std::unexpected(CredentialReadError::Unavailable);
    }
    return std::move(*value);
}

std::expected<void, DesktopCoreError>
CredentialStore::set_validated(std::string_view service, std::string_view account,
                               crypto::SecureBuffer value) const {
    auto stored = backend().set(service, account, value);
    value.clear();
    if (!stored) {
        return std::unexpected(store_failure());
    }
    return {};
}

std::expected<void, DesktopCoreError> CredentialStore::remove(std::string_view service,
                                                              std::string_view account) const {
    if (!backend().remove(service, account)) {
        return std::unexpected(store_failure());
    }
    return {};
}

std::expected<void, DesktopCoreError> delete_desktop_local_credential(std::string_view service,
                                                                      std::string_view account) {
    // Refused names never reach the keychain, not even its one-time set-up.
    if (!is_identifier(service) || !is_identifier(account)) {
        return std::unexpected(store_failure());
    }
    return delete_desktop_local_credential(*platform::default_keychain(), service, account);
}

std::expected<void, DesktopCoreError> delete_desktop_local_credential(platform::Keychain& keychain,
                                                                      std::string_view service,
                                                                      std::string_view account) {
    if (!is_identifier(service) || !is_identifier(account)) {
        return std::unexpected(store_failure());
    }
    for (std::string_view family : desktop_local_families) {
        std::string name(family);
        name += account;
        if (!keychain.remove(service, name)) {
            return std::unexpected(store_failure());
        }
    }
    return {};
}

} // namespace corvanthel
