// The account service's per-user launch agent: the property list text (byte for
// byte, values XML-escaped), writing it only when its text changed, and
// bringing the service up from it through the user's launch agents: left alone
// when nothing changed and its socket exists, otherwise stopped completely,
// its stale socket retired, loaded again and waited for.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/platform/launch_agents.hpp"
#include "corvanthel/platform/property_list.hpp"

namespace corvanthel {

inline constexpr std::string_view account_service_launch_agent_label =
    "com.tessiverde.desktop.accountservice";
inline constexpr std::string_view account_service_launch_agent_file =
    "com.tessiverde.desktop.accountservice.plist";
inline constexpr std::string_view account_service_not_started_text =
    "The per-user Account Service did not start";

struct LaunchAgentValues {
    std::filesystem::path service_executable;
    std::filesystem::path socket_path;
    std::filesystem::path vault_path;
    std::filesystem::path legacy_vault_path;
    std::string signer_identity;
    std::filesystem::path identity_policy_path;
    std::filesystem::path actor_trust_keys_path;
};

[[nodiscard]] std::string launch_agent_property_list(const LaunchAgentValues& values);

// Leaves a file that already holds exactly `text`; otherwise writes it in place.
// True when the file was written.
[[nodiscard]] std::expected<bool, DesktopCoreError>
write_launch_agent(const std::filesystem::path& path, std::string_view text);

struct ServiceStartTiming {
    std::chrono::milliseconds pause{200};
    int stop_attempts = 100;
    int socket_probes = 100;
};

// Leaves a service whose socket exists alone unless `installation_changed`.
[[nodiscard]] std::expected<void, DesktopCoreError> ensure_account_service_running(
    bool installation_changed, const std::filesystem::path& launch_agent_path,
    const std::filesystem::path& socket_path, const ServiceStartTiming& timing = {},
    const platform::LaunchAgents& agents = *platform::user_launch_agents());

} // namespace corvanthel
