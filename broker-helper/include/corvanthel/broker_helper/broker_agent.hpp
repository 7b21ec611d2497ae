// The broker agent process: its two modes (--provision writes and reads back
// its installation evidence; --serve checks the installation and answers
// activation requests on its socket), the checks of the installed platform it
// makes before it trusts anything, and the start of the application.
// Failures are plain texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "corvanthel/foundation/broker_activation.hpp"
#include "corvanthel/foundation/unique_fd.hpp"
#include "corvanthel/installation_integrity/broker_installation.hpp"

namespace corvanthel::broker_helper {

inline constexpr std::string_view broker_helper_release_version = "0.1.18";
inline constexpr std::string_view broker_socket_relative_path =
    "corvanthel-desktop/lantrove-broker.sock";

// The variable's value as an absolute path; the folder need not exist.
[[nodiscard]] std::expected<std::filesystem::path, std::string>
required_directory_environment(std::string_view name);

// major × 2^32 + minor × 2^16 + patch; the patch may carry a "-suffix" without ".".
[[nodiscard]] std::expected<std::uint64_t, std::string>
release_sequence_for_version(std::string_view version);

// Evidence for platform "macos" at this agent's release.
[[nodiscard]] std::expected<BrokerInstallationEvidence, std::string>
create_installation_evidence(const std::string& application_path, const std::string& agent_path);

struct InstalledBrokerObservation {
    std::filesystem::path protocol_handler_path;
    std::string supervision_identifier;
};

// The application bundle must declare exactly the one URL scheme, and the
// launch agent file must be the user's own, not writable by others, and hold
// exactly the text the application writes for the evidence's agent path.
[[nodiscard]] std::expected<InstalledBrokerObservation, std::string>
observe_installed_platform(const BrokerInstallationEvidence& evidence);

// Writes the evidence for the application and this very executable, then reads
// it back and requires the same record.
[[nodiscard]] std::expected<void, std::string>
provision(const std::string& application_path, const std::string& agent_path,
          const std::filesystem::path& evidence_path);

// Starts the evidence's application with the activation link as its only
// argument and the null device as its standard streams; does not wait for it.
[[nodiscard]] std::expected<void, std::string>
launch_foreground(const BrokerInstallationEvidence& evidence, const BrokerActivation& activation);

struct ConnectionLimits {
    std::chrono::milliseconds read_timeout{5000};  // for the whole request frame
    std::chrono::milliseconds write_timeout{5000}; // for the whole response frame
};

// What a serving run holds: the evidence and observation taken at start-up and
// the activations already acted on.
struct ServerState {
    BrokerInstallationEvidence evidence;
    InstalledBrokerObservation observation;
    BrokerActivationReplayWindow window;
};

// Re-checks the installation, verifies the peer (same user, running the
// evidence's application with its recorded digest, the running file itself
// hashed), reads one request, answers it and closes the connection. On any
// failure nothing is written to the peer.
[[nodiscard]] std::expected<void, std::string>
serve_one_unix(UniqueFd connection, ServerState& state, const ConnectionLimits& limits = {});

// Start-up checks, the private socket folder and the socket, then one
// connection after another; returns only with a message.
[[nodiscard]] std::string serve_forever_unix(const std::filesystem::path& evidence_path);

// The whole program on its arguments (the program name first); a failure is one
// line on standard error and status 1.
[[nodiscard]] int broker_main(std::span<const std::string> args);

} // namespace corvanthel::broker_helper
