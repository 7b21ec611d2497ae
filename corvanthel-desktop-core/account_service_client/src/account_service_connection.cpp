/*
 * Finds out which Account Service the desktop should talk to and checks the form of that answer.
 * Five environment variables can stand in for the installer, but only as a complete set; with none
 * of them readable the installer callback supplies the connection. Overridden values end in
 * validate_account_service_connection, the same check the installer puts its own result through,
 * so both routes obey one rule.
 */
#include "corvanthel/account_service_client/account_service_connection.hpp"

#include <array>
#include <cstdlib>
#include <optional>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/private_files.hpp"

namespace corvanthel {

namespace {

constexpr std::string_view invalid_policy = "Account Service installation policy is invalid";

// A variable set to the empty string counts as present and is left for validation to refuse. Text
// that must be UTF-8 and is not counts as unset.
std::optional<std::string> variable(std::string_view name, bool require_unicode) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string text(value);
    if (require_unicode && !json::is_valid_utf8(text)) {
        return std::nullopt;
    }
    return text;
}

bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool lower = c >= 'a' && c <= 'f';
        const bool upper = c >= 'A' && c <= 'F';
        if (!digit && !lower && !upper) {
            return false;
        }
    }
    return true;
}

} // namespace

std::expected<AccountServiceConnection, DesktopCoreError>
validate_account_service_connection(AccountServiceConnection connection) {
    // Only the form is checked here: nothing opens the executable or compares it with the digest.
    const bool valid = !connection.socket_path.empty() && !connection.installation_id.empty() &&
                       connection.service_executable.is_absolute() &&
                       !connection.server_nonce.empty() && is_hex_digest(connection.service_sha256);
    if (!valid) {
        return std::unexpected(
            DesktopCoreError::account_service_failed(std::string(invalid_policy)));
    }
    return connection;
}

std::filesystem::path account_service_socket_path() {
    return user_runtime_folder_path() / "account-service.sock";
}

std::expected<AccountServiceConnection, DesktopCoreError>
resolve_account_service_connection(const AccountServiceConnectionSource& installer) {
    struct Override {
        std::string_view name;
        bool unicode;
        std::optional<std::string> value;
    };
    // The values are picked by index at the end, so moving a row means changing that initializer
    // too. The executable skips the UTF-8 test because a Linux path may hold other bytes.
    std::array<Override, 5> overrides{{
        {account_service_socket_variable, true, {}},
        {account_service_installation_id_variable, true, {}},
        {account_service_executable_variable, false, {}},
        {account_service_sha256_variable, true, {}},
        {account_service_server_nonce_variable, true, {}},
    }};
    bool any = false;
    for (Override& entry : overrides) {
        entry.value = variable(entry.name, entry.unicode);
        any = any || entry.value.has_value();
    }
    if (!any) {
        return installer();
    }
    // One override demands all five: with only the socket set, the error names the installation
    // id, the next row in the array.
    for (const Override& entry : overrides) {
        if (!entry.value) {
            return std::unexpected(DesktopCoreError::account_service_failed(
                std::string(entry.name) + " is required when Account Service overrides are used"));
        }
    }
    return validate_account_service_connection(AccountServiceConnection{
        .socket_path = *overrides[0].value,
        .installation_id = *overrides[1].value,
        .service_executable = std::filesystem::path(*overrides[2].value),
        .service_sha256 = *overrides[3].value,
        .server_nonce = *overrides[4].value,
    });
}

std::string account_service_rejection_message(std::string_view code) {
    if (code == "installation_identity_recovery_required") {
        return "This older Linux installation needs verified account recovery before it can "
               "connect. Your existing vault and keys have not been changed. Do not delete them "
               "or create a replacement account.";
    }
    return "account-service rejected the request: " + std::string(code);
}

} // namespace corvanthel
