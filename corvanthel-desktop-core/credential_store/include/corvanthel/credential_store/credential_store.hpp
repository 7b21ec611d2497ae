// The application's small secret items (linked sessions, signing keys, pending
// records, journals) kept as keychain items: one UTF-8 text per (service,
// account). No cache: every call goes to the keychain. A store over a private
// in-memory map gives the same results without touching the keychain.
#pragma once

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/platform/keychain.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "corvanthel/foundation/product_identity.hpp"

namespace corvanthel {

// The service of every entry the application keeps.
inline constexpr std::string_view credential_service = desktop_application_id;

enum class CredentialReadError : std::uint8_t {
    Missing,     // no entry for the pair
    Unavailable, // the store could not answer, or the entry is not UTF-8 text
};

[[nodiscard]] std::string_view message(CredentialReadError error);

// Why a write-once entry was not kept.
enum class WriteOnceRefusal : std::uint8_t {
    Unavailable, // the store could not say what the entry holds
    Different,   // the entry already holds other bytes
    NotWritten,  // the write failed
    NotVerified, // the entry read back is not what was written
};

// Writes `text` into the entry unless it already holds exactly that text;
// other bytes there are refused, and the written entry is read back, so a
// store that answers success without keeping the bytes does not pass.
[[nodiscard]] std::expected<void, WriteOnceRefusal> keep_write_once(platform::Keychain& keychain,
                                                                    std::string_view service,
                                                                    std::string_view account,
                                                                    std::string_view text);

class CredentialStore {
  public:
    // The keychain store: every call reaches the process's keychain.
    [[nodiscard]] static CredentialStore keychain();
    // A private in-memory map, shared by every copy of the returned store.
    [[nodiscard]] static CredentialStore in_memory();
    // Over a given keychain, e.g. the file store in a temporary home.
    explicit CredentialStore(std::shared_ptr<platform::Keychain> keychain);

    // The caller owns the returned copy.
    [[nodiscard]] std::expected<crypto::SecureBuffer, CredentialReadError>
    get(std::string_view service, std::string_view account) const;

    // Creates or replaces the entry. The value is not inspected; it is wiped
    // once written, or once the write failed. Any failure is
    // GatewayProofUnavailable.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    set_validated(std::string_view service, std::string_view account,
                  crypto::SecureBuffer value) const;

    // `keep_write_once` on this store's keychain.
    [[nodiscard]] std::expected<void, WriteOnceRefusal>
    keep_write_once(std::string_view service, std::string_view account,
                    std::string_view text) const;

    // Removing an entry that does not exist succeeds. Any failure is
    // GatewayProofUnavailable.
    [[nodiscard]] std::expected<void, DesktopCoreError> remove(std::string_view service,
                                                               std::string_view account) const;

  private:
    [[nodiscard]] platform::Keychain& backend() const;

    // Empty for the keychain store, which looks the keychain up per call.
    std::shared_ptr<platform::Keychain> keychain_;
};

// Removes the three entries tying one application instance to its linked
// account ("vidudovu-actor-bootstrap-session-v2:", "lantrove-alignment-pending-v1:",
// "lantrove-gateway-p256-v1:", each followed by `account`), in that order, from
// the keychain. Both names must be identifiers, checked before anything is
// touched; the first failed removal stops the sequence, keeping what was
// already removed. Every failure is GatewayProofUnavailable.
[[nodiscard]] std::expected<void, DesktopCoreError>
delete_desktop_local_credential(std::string_view service, std::string_view account);
// The same on a given keychain.
[[nodiscard]] std::expected<void, DesktopCoreError>
delete_desktop_local_credential(platform::Keychain& keychain, std::string_view service,
                                std::string_view account);
// The same through a credential store.
[[nodiscard]] std::expected<void, DesktopCoreError>
delete_desktop_local_credential(const CredentialStore& store, std::string_view service,
                                std::string_view account);

} // namespace corvanthel
