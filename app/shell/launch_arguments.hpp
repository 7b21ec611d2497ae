// How a launch's arguments decide what the process does: the one-shot manual
// update verification, or the interactive application with the activations the
// arguments ask for (a web sign-in request, a broker activation, a direct
// destination, a private-object carrier file). Every decision here is made
// before any window-system call, so refusals need no display.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/broker_activation.hpp"

namespace corvanthel::app {

// Entries are byte strings; entry 0 (the executable) is scanned like the rest.
using LaunchArguments = std::span<const std::string>;

struct ManualUpdatePaths {
    std::filesystem::path manifest;
    std::filesystem::path artifact;
    std::filesystem::path installed_record;
    std::filesystem::path installed_executable;
};

// Nothing when the flag is absent; the four paths when it is the only flag, at
// position 1, followed by exactly four entries.
[[nodiscard]] std::expected<std::optional<ManualUpdatePaths>, std::string>
manual_update_paths_from_args(LaunchArguments arguments);

[[nodiscard]] std::expected<std::optional<std::string>, std::string>
native_web_signin_from_args(LaunchArguments arguments);

[[nodiscard]] std::expected<std::optional<BrokerActivation>, std::string>
broker_activation_from_args(LaunchArguments arguments);

// "Lantrove" or "Recovery"; several matching entries are refused.
[[nodiscard]] std::expected<std::optional<std::string>, std::string>
direct_navigation_from_args(LaunchArguments arguments);

[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string>
private_object_file_from_args(LaunchArguments arguments);

struct LaunchActivations {
    std::optional<std::string> web_signin_request_id;
    std::optional<BrokerActivation> broker_activation;
    std::optional<std::string> direct_destination;
    std::optional<std::filesystem::path> private_object_file;
    // A link of the scheme that none of the steps takes.
    bool unknown_link = false;
};

// A refused launch: the standard-error line (prefix and text, no line feed) and
// the exit status.
struct LaunchRefusal {
    std::string line;
    int status = 2;
};

// The four activation steps in order; the first refusal ends routing.
[[nodiscard]] std::expected<LaunchActivations, LaunchRefusal>
route_launch_arguments(LaunchArguments arguments);

// True when the launch asks for "--automation" and this build was made with the
// test option; a release build ignores the flag.
[[nodiscard]] bool automation_requested(LaunchArguments arguments);

// Runs the verification mode: writes the receipt line to `out` and returns 0, or
// writes the failure line to `err` and returns 2. Nothing when the mode does not
// apply.
[[nodiscard]] std::optional<int> run_manual_update_mode(LaunchArguments arguments, std::FILE* out,
                                                        std::FILE* err);

} // namespace corvanthel::app
