// Per-user launch agents: load a job from the launch-agent property list the
// installer wrote, start, restart, report and unload it. A job runs under the
// user's systemd manager when one answers, otherwise under a small supervisor
// of ours that detaches from the caller, honours RunAtLoad and KeepAlive, and is
// tracked through a lock and pid files in a private state folder.
// `corvanthel-launchctl` is a thin program over the same operations.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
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

// The XML property list of `job`, one key a line, ending in a line feed: what
// parse_launch_agent reads back. Arguments are UTF-8 (callers replace invalid
// bytes first) and are XML-escaped here, once. `process_type` is written as
// ProcessType ("Background", "Interactive").
[[nodiscard]] std::string launch_agent_text(const LaunchAgentJob& job,
                                            std::string_view process_type);

// "$HOME/Library/Application Support/Corvanthel/LaunchAgentState".
[[nodiscard]] std::filesystem::path launch_agent_state_root();

// The private temporary folder every job gets as TMPDIR, as an agent's session
// elsewhere always has one: "$XDG_RUNTIME_DIR/corvanthel/tmp", made 0700 and
// checked before each start. None without an absolute XDG_RUNTIME_DIR (the job
// then keeps the TMPDIR it inherits). A job's output and the supervisor's
// account of its starts, exits and waits go to "agent.log" in the job's state
// folder; why it keeps failing also goes to the system log.
[[nodiscard]] std::optional<std::filesystem::path> launch_agent_temporary_folder();

// launchctl's exit statuses for the outcomes callers tell apart.
inline constexpr int launch_agent_no_such_process = 3;
inline constexpr int launch_agent_already_loaded = 5;
inline constexpr int launch_agent_invalid = 22;
inline constexpr int launch_agent_not_loaded = 113;

// The exit status launchctl would give (0 for success) and, on failure, the
// line it would write to its error stream (empty where it writes none).
struct LaunchAgentOutcome {
    int status = 0;
    std::string message;

    [[nodiscard]] bool ok() const { return status == 0; }
};

// A loaded job as `print` reports it.
struct LaunchAgentState {
    std::string program;
    std::optional<int> pid; // while running
};

class LaunchAgents {
  public:
    virtual ~LaunchAgents() = default;
    // Loads the job and starts it when RunAtLoad; already loaded is status 5.
    [[nodiscard]] virtual LaunchAgentOutcome
    bootstrap(const std::filesystem::path& plist) const = 0;
    // Stops and unloads; not loaded is status 3.
    [[nodiscard]] virtual LaunchAgentOutcome bootout(std::string_view label) const = 0;
    // Not loaded is status 113.
    [[nodiscard]] virtual std::expected<LaunchAgentState, LaunchAgentOutcome>
    print(std::string_view label) const = 0;
    // Starts a loaded job that is not running; with `kill_first`, restarts it.
    [[nodiscard]] virtual LaunchAgentOutcome kickstart(std::string_view label,
                                                       bool kill_first) const = 0;
};

// This user's launch agents, called in-process.
[[nodiscard]] std::shared_ptr<const LaunchAgents> user_launch_agents();

// The launchctl subcommands the installers use, as the tool takes them:
//   bootstrap gui/<uid> <plist>       print gui/<uid>/<label>
//   bootout gui/<uid>/<label>         kickstart [-k] gui/<uid>/<label>
// Writes what launchctl would and returns its exit status.
[[nodiscard]] int launchctl_main(const LaunchAgents& agents, const std::vector<std::string>& args);

} // namespace corvanthel::platform
