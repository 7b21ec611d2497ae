// Keeps the broker agent installed for the current user: the launch-agent file
// and the installation evidence are (re)written and the agent reloaded when they
// no longer match the executables on disk, a failed attempt puts the previous
// files and agent back, and every start ends with the account service connection
// and the protected-custody record in place. Failures are whole sentences.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/installation_integrity/broker_installation.hpp"
#include "corvanthel/installation_integrity/broker_launch_agent.hpp"
#include "corvanthel/platform/launch_agents.hpp"

namespace corvanthel::app {

inline constexpr std::string_view application_executable_name = "corvanthel-desktop-corvanthel";
inline constexpr std::string_view broker_agent_executable_name =
    "corvanthel-lantrove-broker-helper";
inline constexpr std::string_view broker_agent_label = broker_launch_agent_label;
inline constexpr std::string_view broker_launch_agent_relative_path =
    "Library/LaunchAgents/com.tessiverde.desktop.corvanthel.lantrove-broker.plist";
inline constexpr std::string_view broker_evidence_relative_path =
    "Library/Application Support/Corvanthel/Broker/broker-installation.json";
inline constexpr std::string_view application_release_version = "0.1.18";
inline constexpr std::size_t launch_agent_max_bytes = 65536;

// Installs or verifies the agent for the application at `executable`, then
// resolves the account service connection and provisions the custody record.
[[nodiscard]] std::expected<void, std::string>
ensure_runtime_installation(const std::filesystem::path& executable);
// The same, with the launch agents given (tests pass a recording one).
[[nodiscard]] std::expected<void, std::string>
ensure_runtime_installation(const std::filesystem::path& executable,
                            const platform::LaunchAgents& agents);

// The evidence after the live system has been checked against it: the bundle
// declares exactly the one URL scheme, the launch-agent file is the installer's
// text byte for byte and the user's own, and both executables match their digests.
[[nodiscard]] std::expected<BrokerInstallationEvidence, std::string>
load_verified_installation(const std::filesystem::path& evidence_path);

// HOME as an absolute path; the folder itself is not looked at.
[[nodiscard]] std::expected<std::filesystem::path, std::string> required_directory_environment();
[[nodiscard]] std::expected<std::filesystem::path, std::string> installation_evidence_path();

// Writes both files, reloads the agent and verifies the result; on failure the
// previous files come back and the previous agent is loaded again.
[[nodiscard]] std::expected<void, std::string>
provision_macos_installation(const std::filesystem::path& launch_agent_path,
                             std::string_view launch_agent_text,
                             const std::string& application_path, const std::string& agent_path,
                             const std::filesystem::path& evidence_path, std::string_view label,
                             const platform::LaunchAgents& agents);

// Replaces the file through "<stem>.tmp-<pid>" beside it, in a folder that is
// the user's own and not writable by group or others.
[[nodiscard]] std::expected<void, std::string>
write_private_atomic(const std::filesystem::path& path, std::string_view bytes);
// Puts back the previous bytes, or removes the file when there were none.
[[nodiscard]] std::expected<void, std::string>
restore_private_file(const std::filesystem::path& path, const std::optional<std::string>& previous);

// major × 2^32 + minor × 2^16 + patch, each at most 65,535.
[[nodiscard]] std::expected<std::uint64_t, std::string>
release_sequence_for_version(std::string_view version);

} // namespace corvanthel::app
