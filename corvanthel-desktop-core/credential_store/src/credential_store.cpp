/*
 * Carries credential reads, writes and removals to a keychain and reduces its failures to the few
 * errors callers act on. A store either holds a keychain or holds none, and in the second case
 * each operation looks up the process default. Write-once entries go through a read, a write and a
 * second read. Unlinking an instance checks both names first and then removes a fixed series of
 * entries, stopping at the first failure.
 */
#include "corvanthel/credential_store/credential_store.hpp"

#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace corvanthel {

namespace {

DesktopCoreError store_failure() {
    return DesktopCoreError(DesktopCoreError::Kind::GatewayProofUnavailable);
}

// Both removal loops walk this array, so its order is the order of removal. Each prefix ends in
// its separator and the account is appended directly: account "a1" gives
// "lantrove-gateway-p256-v1:a1".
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
    // Reached only by a value outside the enumeration. Leaving out a default case lets compilers
    // warn when a new enumerator is not handled above.
    return "credential store is unavailable";
}

CredentialStore CredentialStore::keychain() {
    // The null pointer marks the keychain store; the lookup waits until an operation needs it, so
    // making the store touches no keychain.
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
        // Only a definite absence is reported as missing. Every other code becomes unavailable, so
        // a caller does not take an unreadable entry for one that was never written.
        return std::unexpected(value.error().code == platform::KeychainError::Missing
                                   ? CredentialReadError::Missing
                                   : CredentialReadError::Unavailable);
    }
    // An entry with malformed text exists, so it counts as unavailable and not as missing.
    if (!is_valid_utf8(value->view())) {
        return std::unexpected(CredentialReadError::Unavailable);
    }
    return std::move(*value);
}

std::expected<void, DesktopCoreError>
CredentialStore::set_validated(std::string_view service, std::string_view account,
                               crypto::SecureBuffer value) const {
    // The outcome is held until the value has been cleared, so success and failure both pass
    // through the wipe.
    auto stored = backend().set(service, account, value);
    value.clear();
    if (!stored) {
        return std::unexpected(store_failure());
    }
    return {};
}

std::expected<void, WriteOnceRefusal> keep_write_once(platform::Keychain& keychain,
                                                      std::string_view service,
                                                      std::string_view account,
                                                      std::string_view text) {
    auto stored = keychain.get(service, account);
    if (stored) {
        // Finding the same text counts as success without a write, so repeating a finished call
        // changes nothing.
        if (stored->view() == text) {
            return {};
        }
        return std::unexpected(WriteOnceRefusal::Different);
    }
    // Writing goes ahead only when the entry is known to be absent. Any other read failure stops
    // here, since the entry might hold bytes that a write would replace.
    if (stored.error().code != platform::KeychainError::Missing) {
        return std::unexpected(WriteOnceRefusal::Unavailable);
    }
    // Views the caller's text as bytes without making another copy of it.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!keychain.set(service, account, bytes)) {
        return std::unexpected(WriteOnceRefusal::NotWritten);
    }
    // A failed second read and a differing text give the same refusal, and whatever was written
    // stays in place.
    auto again = keychain.get(service, account);
    if (!again || again->view() != text) {
        return std::unexpected(WriteOnceRefusal::NotVerified);
    }
    return {};
}

std::expected<void, WriteOnceRefusal>
CredentialStore::keep_write_once(std::string_view service, std::string_view account,
                                 std::string_view text) const {
    // The namespace is needed: inside the class the bare name finds the three-argument member,
    // which hides the free function.
    return corvanthel::keep_write_once(backend(), service, account, text);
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
    // Checked here as well because callers can reach this overload directly with their own
    // keychain.
    if (!is_identifier(service) || !is_identifier(account)) {
        return std::unexpected(store_failure());
    }
    for (std::string_view family : desktop_local_families) {
        std::string name(family);
        name += account;
        // Nothing is rolled back on failure. If the second removal fails, the first entry is gone
        // and the third is untouched.
        if (!keychain.remove(service, name)) {
            return std::unexpected(store_failure());
        }
    }
    return {};
}

std::expected<void, DesktopCoreError> delete_desktop_local_credential(const CredentialStore& store,
                                                                      std::string_view service,
                                                                      std::string_view account) {
    if (!is_identifier(service) || !is_identifier(account)) {
        return std::unexpected(store_failure());
    }
    for (std::string_view family : desktop_local_families) {
        std::string name(family);
        name += account;
        // The store has already turned a failure into the common error, so it is passed on
        // unchanged. A store without its own keychain looks up the default again for each removal.
        if (auto removed = store.remove(service, name); !removed) {
            return std::unexpected(removed.error());
        }
    }
    return {};
}

} // namespace corvanthel
