// Per-user launch agents: the service manager behind `corvanthel-launchctl`.
// A job is loaded from the launch-agent property list the installer wrote and
// runs under the user's systemd manager when one answers, otherwise under a
// small supervisor process of ours that honours RunAtLoad and KeepAlive and is
// tracked through a lock and pid files in a private state folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::platform {

struct LaunchAgentJob {
    std::string label;
    std::vector<std::string> program_arguments;
    bool run_at_load = false;
    bool keep_alive = false;           // restart after every exit
    bool restart_unsuccessful = false; // KeepAlive { SuccessfulExit = false }
};

// Reads Label, ProgramArguments, RunAtLoad and KeepAlive; other keys are ignored.
// The label must be a plain name (it names a state folder).
[[nodiscard]] std::expected<LaunchAgentJob, std::string>
parse_launch_agent(const json::Value& plist);

// "$HOME/Library/Application Support/Corvanthel/LaunchAgentState".
[[nodiscard]] std::filesystem::path launch_agent_state_root();

// The launchctl subcommands the installers use, with launchctl's exit statuses:
//   bootstrap gui/<uid> <plist>     load (and start when RunAtLoad); 5 when already loaded
//   bootout gui/<uid>/<label>       stop and unload; 3 when not loaded
//   print gui/<uid>/<label>         0 while loaded, with "pid = N" while running; 113 otherwise
//   kickstart [-k] gui/<uid>/<label>  start, or with -k kill and restart
// `self` is the tool's own path, re-run as the supervisor.
[[nodiscard]] int launchctl_main(const std::filesystem::path& self,
                                 const std::vector<std::string>& args);

} // namespace corvanthel::platform
