// Generic-password items addressed by (service, account), each holding one
// secret value. Three stores share one contract: the desktop's Secret Service,
// an owner-only folder of files for systems without one, and a map in memory
// for tests. Every store tells a missing item apart from every other failure.
#pragma once

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/file_digests.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel::platform {

enum class KeychainError : std::uint8_t {
    Missing,     // no item for the pair (only ever returned by get)
    InvalidName, // empty service or account, or one containing a NUL byte
    Unavailable, // the store could not answer: locked, refused, broken, unreadable
};

[[nodiscard]] std::string_view message(KeychainError code);

struct KeychainFailure {
    KeychainError code = KeychainError::Unavailable;
    // What went wrong, for the log: a path or the store's own error text,
    // never a value.
    std::string detail;

    [[nodiscard]] std::string message() const;
};

template <typename T> using KeychainResult = std::expected<T, KeychainFailure>;

class Keychain {
  public:
    virtual ~Keychain() = default;

    [[nodiscard]] virtual KeychainResult<crypto::SecureBuffer> get(std::string_view service,
                                                                   std::string_view account) = 0;
    // Creates the item or replaces its whole value.
    [[nodiscard]] virtual KeychainResult<void>
    set(std::string_view service, std::string_view account, crypto::Bytes value) = 0;
    // Removing an item that does not exist succeeds.
    [[nodiscard]] virtual KeychainResult<void> remove(std::string_view service,
                                                      std::string_view account) = 0;
    // What identifies the item's stored bytes, told without reading them, so a
    // caller can see that an item it read is still the same. Nothing for a
    // missing item or a store that cannot tell (the Secret Service, memory).
    [[nodiscard]] virtual std::optional<OpenedFileIdentity>
    item_identity(std::string_view /*service*/, std::string_view /*account*/) {
        return std::nullopt;
    }
};

// A map behind one mutex. It answers Unavailable for good once an operation
// failed half-way while holding the lock, as the map may then be inconsistent.
[[nodiscard]] std::shared_ptr<Keychain> make_memory_keychain();

// One file per item in `folder`, which is created 0700 on the first write and
// checked for owner and mode on every use, as is each item file (0600, one
// link, not a symbolic link). Files are replaced atomically. Values are
// protected by the file permissions only. Values up to max_file_keychain_value
// bytes are kept.
inline constexpr std::size_t max_file_keychain_value = 16 * 1024 * 1024;
[[nodiscard]] std::shared_ptr<Keychain> make_file_keychain(std::filesystem::path folder);
// "$HOME/Library/Keychains/corvanthel"; empty when HOME is unset or empty.
[[nodiscard]] std::filesystem::path default_file_keychain_folder();

// Items of our own schema (attributes "service" and "account") in the default
// collection of the session's Secret Service. Unavailable when none answers.
[[nodiscard]] std::shared_ptr<Keychain> make_secret_service_keychain();
// True when the session bus has a Secret Service that opens a session.
[[nodiscard]] bool secret_service_available();

// The store the application uses, chosen afresh: the file store when
// CORVANTHEL_KEYCHAIN is "file" or no Secret Service answers, the Secret
// Service otherwise. Without a usable home folder for the file store, a store
// that answers Unavailable to everything.
[[nodiscard]] std::shared_ptr<Keychain> make_default_keychain();
// make_default_keychain(), chosen once per process and shared.
[[nodiscard]] std::shared_ptr<Keychain> default_keychain();

} // namespace corvanthel::platform
