// Where the per-user account service listens and what it must prove about
// itself: the connection record, its one validity check, where the record comes
// from (five environment overrides, or the installer), and the text shown when
// the service refuses a request with an error code.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "corvanthel/foundation/error.hpp"

namespace corvanthel {

struct AccountServiceConnection {
    std::string socket_path;
    std::string installation_id;
    std::filesystem::path service_executable;
    std::string service_sha256; // 64 hex digits, either case
    std::string server_nonce;

    bool operator==(const AccountServiceConnection&) const = default;
};

inline constexpr std::string_view account_service_socket_variable =
    "CORVANTHEL_DESKTOP_ACCOUNT_SERVICE_SOCKET";
inline constexpr std::string_view account_service_installation_id_variable =
    "CORVANTHEL_DESKTOP_ACCOUNT_SERVICE_INSTALLATION_ID";
inline constexpr std::string_view account_service_executable_variable =
    "CORVANTHEL_DESKTOP_ACCOUNT_SERVICE_EXECUTABLE";
inline constexpr std::string_view account_service_sha256_variable =
    "CORVANTHEL_DESKTOP_ACCOUNT_SERVICE_SHA256";
inline constexpr std::string_view account_service_server_nonce_variable =
    "CORVANTHEL_DESKTOP_ACCOUNT_SERVICE_SERVER_NONCE";

// Where the installed service listens: "account-service.sock" in the user's
// private runtime folder (user_runtime_folder_path), which keeps the address
// short whatever the home folder's length. The installer, the launch agent it
// writes, the service it starts and the client it answers all take it from here.
[[nodiscard]] std::filesystem::path account_service_socket_path();

// The record unchanged, or AccountServiceFailed "Account Service installation
// policy is invalid". Nothing is looked up on disk.
[[nodiscard]] std::expected<AccountServiceConnection, DesktopCoreError>
validate_account_service_connection(AccountServiceConnection connection);

using AccountServiceConnectionSource =
    std::function<std::expected<AccountServiceConnection, DesktopCoreError>()>;

// The record from the five overrides when any of them is set; otherwise the
// installer's result, returned unchanged. The application's form without an
// argument, which runs the real installer, is in account_service_installer.hpp.
[[nodiscard]] std::expected<AccountServiceConnection, DesktopCoreError>
resolve_account_service_connection(const AccountServiceConnectionSource& installer);

// What the user reads when the service answers {"error": code}.
[[nodiscard]] std::string account_service_rejection_message(std::string_view code);

} // namespace corvanthel
