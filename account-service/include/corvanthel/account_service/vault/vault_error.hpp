// The account service's one error type: sixteen kinds, each with one fixed
// display text, plus the snake-case code each kind is answered with on the
// IPC socket and the code written when a failed request is logged. Payloads
// are constant texts, version numbers, or an operating-system / JSON error,
// never secret material.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace corvanthel::account_service {

// A text that must be a constant of the program (a literal or a constexpr
// view), so no run-time value can slip into an error.
struct ConstantText {
    template <std::size_t N>
    consteval ConstantText(const char (&literal)[N]) : text(literal, N - 1) {}
    consteval ConstantText(std::string_view constant) : text(constant) {}
    std::string_view text;
};

class VaultError {
  public:
    enum class Kind : std::uint8_t {
        InvalidRecord,
        SecretMaterial,
        Unauthorized,
        GrantUnavailable,
        AccountUnavailable,
        AccountChoiceRequired,
        RemoteRevocationRequired,
        IncompatibleProtocol,
        IncompatibleVaultVersion,
        CredentialUnavailable,
        InstallationIdentityRecoveryRequired,
        VaultUnavailable,
        VaultBusy,
        Io,
        Serialization,
        InvalidActorSync,
    };

    // For the kinds that carry nothing (not InvalidRecord,
    // IncompatibleVaultVersion, Io or Serialization).
    explicit VaultError(Kind kind) : kind_(kind) {}

    static VaultError invalid_record(ConstantText what);
    static VaultError incompatible_vault_version(std::uint16_t found, std::uint16_t lowest,
                                                 std::uint16_t highest);
    // An operating-system failure, by its errno.
    static VaultError io(int os_errno);
    static VaultError io(std::error_code code);
    // A failure the vault detects itself ("vault path has no file name", ...).
    static VaultError io_invalid_input(ConstantText message);
    // The JSON reader's or writer's own error text.
    static VaultError serialization(std::string detail);

    [[nodiscard]] Kind kind() const { return kind_; }
    // InvalidRecord: the constant naming what failed; empty otherwise.
    [[nodiscard]] std::string_view record() const { return record_; }
    [[nodiscard]] std::uint16_t found_version() const { return versions_[0]; }
    [[nodiscard]] std::uint16_t lowest_version() const { return versions_[1]; }
    [[nodiscard]] std::uint16_t highest_version() const { return versions_[2]; }
    // Io from the operating system: its errno; 0 otherwise.
    [[nodiscard]] int os_errno() const { return os_errno_; }
    // Io and Serialization: the carried error's own text.
    [[nodiscard]] const std::string& detail() const { return detail_; }

    // The display text.
    [[nodiscard]] std::string message() const;
    [[nodiscard]] std::string to_string() const { return message(); }

    bool operator==(const VaultError&) const = default;

  private:
    Kind kind_;
    std::string_view record_;
    std::uint16_t versions_[3] = {0, 0, 0};
    int os_errno_ = 0;
    std::string detail_;
};

// The code of the IPC error object {"error": code}; decided by the kind alone.
[[nodiscard]] std::string_view ipc_error_code(const VaultError& error);

// The code logged after "account-service request failed: ".
[[nodiscard]] std::string_view public_log_code(const VaultError& error);

} // namespace corvanthel::account_service
