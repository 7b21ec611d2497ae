// Gets the application from its own bundle to a running, verified per-user
// account service: installs (or upgrades to) the bundle's service release in
// the private AccountService folder, or attaches to the release already there
// when the bundle carries none, then writes the launch agent, starts or restarts
// the service and returns where it listens. A call with nothing changed writes
// no file and leaves the running service alone.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/account_service_client/account_service_connection.hpp"
#include "corvanthel/account_service_client/account_service_installation.hpp"
#include "corvanthel/account_service_client/account_service_launch_agent.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/platform/code_signature.hpp"

namespace corvanthel {

inline constexpr std::string_view account_service_server_nonce = "unix-socket-peer-authenticated";

struct AccountServiceInstallerOptions {
    // The running application's executable; the process's own when absent.
    std::optional<std::filesystem::path> executable{};
    ServiceStartTiming timing{};
    // The installed trusted signers when absent.
    std::shared_ptr<const platform::CodeSignatures> code_signatures{};
    // The user's launch agents when absent.
    std::shared_ptr<const platform::LaunchAgents> launch_agents{};
};

// Install or attach, using HOME and the platform layer.
[[nodiscard]] std::expected<AccountServiceConnection, DesktopCoreError>
install_account_service(const AccountServiceInstallerOptions& options);

[[nodiscard]] std::expected<AccountServiceConnection, DesktopCoreError>
platform_account_service_connection();

// The environment overrides when any is set, otherwise the installer.
[[nodiscard]] std::expected<AccountServiceConnection, DesktopCoreError>
resolve_account_service_connection();

// The helpers of the installer, for its tests.
[[nodiscard]] std::expected<void, DesktopCoreError>
private_directory(const std::filesystem::path& folder);
// True when the destination was replaced.
[[nodiscard]] std::expected<bool, DesktopCoreError>
install_file(const std::filesystem::path& source, const std::filesystem::path& destination,
             mode_t mode);
[[nodiscard]] std::expected<InstallationRecord, DesktopCoreError>
read_installation_record(const std::filesystem::path& path);

} // namespace corvanthel
