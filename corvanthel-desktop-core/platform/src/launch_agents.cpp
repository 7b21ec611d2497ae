/*
 * Loads, starts, stops and shows per-user background programs described by launchd property lists,
 * through a launchctl-like command line. bootstrap checks the list and writes it as job.json in a
 * state folder named after the label; for the other commands that record is what makes a job
 * loaded. The program then runs as a systemd user unit where that backend is chosen, or else under
 * a detached supervisor process that restarts it with growing waits. Commands and supervisor meet
 * through the state folder and signals: a held lock says the supervisor lives, pid files say whom
 * to signal, SIGTERM stops the job and SIGUSR1 restarts its program.
 */
#include "corvanthel/platform/launch_agents.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/process.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/platform/property_list.hpp"

// POSIX leaves this declaration to the program; agent_environment copies from it.
extern char** environ;

namespace corvanthel::platform {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Measured from the previous start, not from the exit, so a program that ran longer than this can
// start again at once. It is also the first step of the growing wait.
constexpr auto minimum_restart_interval = 1s;
// A program that ends sooner than this after its start failed at once; each
// such failure in a row doubles the wait before the next start.
constexpr auto quick_exit = 10s;
// Caps the doubling: the waits run 1, 2, 4, 8, 16, 32 and then 60 seconds instead of 64.
constexpr auto longest_restart_wait = 60s;
// The time a program gets between SIGTERM and SIGKILL when its job is stopped. stop_job must wait
// longer than this, or it would give up while the supervisor is still at work.
constexpr auto stop_grace = 5s;
// One MiB, compared only when a supervisor opens the log, so the file may grow past it during a
// long run.
constexpr off_t agent_log_limit = 1 << 20;

// The label becomes a folder name, part of a unit name and the end of a target, so slashes and
// spaces are out. Refusing a leading dot rules out "." and "..". The ranges are spelled out so
// that the locale has no say in what counts as a letter.
bool plain_label(std::string_view label) {
    if (label.empty() || label.size() > 128 || label.front() == '.') {
        return false;
    }
    for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string uid_text() {
    return std::to_string(::geteuid());
}

// "gui/<uid>" naming this user.
bool own_domain(std::string_view domain) {
    return domain == "gui/" + uid_text();
}

// "gui/<uid>/<label>" naming this user; the label or nothing.
std::optional<std::string> own_target(std::string_view target) {
    // For user 1000, "gui/1000/com.example.sync" gives "com.example.sync", while a target for
    // gui/1001 or one with a further slash gives nothing.
    std::string prefix = "gui/" + uid_text() + "/";
    if (!target.starts_with(prefix)) {
        return std::nullopt;
    }
    std::string label(target.substr(prefix.size()));
    if (!plain_label(label)) {
        return std::nullopt;
    }
    return label;
}

// Appends the label as it stands, so callers must have it checked by plain_label first;
// parse_launch_agent and refuse_without_home_or_label both do that.
fs::path job_folder(const std::string& label) {
    return launch_agent_state_root() / label;
}

// An absent, unreadable or malformed record gives the same answer: not loaded. The text passes
// through parse_launch_agent again, so a job returned here has a plain label and at least one
// program argument.
std::optional<LaunchAgentJob> read_job(const fs::path& folder) {
    auto text = read_file_bounded(folder / "job.json", 1 << 20, {.require_owner = true});
    if (!text) {
        return std::nullopt;
    }
    auto value = json::parse(*text);
    if (!value) {
        return std::nullopt;
    }
    auto job = parse_launch_agent(*value);
    if (!job) {
        return std::nullopt;
    }
    return std::move(*job);
}

// Zero and negative numbers are refused because kill would take them as process groups. Text
// without a number, or one too large for long, makes stol throw and ends as nothing.
std::optional<pid_t> read_pid(const fs::path& file) {
    auto text = read_file_bounded(file, 64, {.require_owner = true});
    if (!text) {
        return std::nullopt;
    }
    try {
        long pid = std::stol(*text);
        if (pid > 0) {
            return static_cast<pid_t>(pid);
        }
    } catch (...) {
    }
    return std::nullopt;
}

bool alive(pid_t pid) {
    // Signal 0 is not delivered and only tests whether the process exists; EPERM means that it
    // does but belongs to someone else.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The supervisor holds this lock for its whole life, so a stale pid file never
// makes us signal some unrelated process.
bool supervisor_running(const fs::path& folder) {
    // Probes by trying to take the lock: Busy means a supervisor holds it. If the attempt
    // succeeds, the lock is let go again on return. Other errors, such as a folder that is not
    // there, count as not running.
    auto lock = ScopedFileLock::try_acquire(folder / "supervisor.lock");
    return !lock && lock.error().code == FileError::Busy;
}

bool systemd_available() {
    const char* backend = std::getenv("CORVANTHEL_LAUNCHCTL_BACKEND");
    // When set, the variable decides alone: "systemd" selects that backend and any other value,
    // even an empty one, selects the supervisor.
    if (backend != nullptr) {
        return std::string_view(backend) == "systemd";
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
        return false;
    }
    // The error_code overload keeps an unreadable path from throwing; it just counts as absent.
    std::error_code ec;
    return fs::exists(fs::path(runtime) / "systemd" / "private", ec);
}

// Start, stop and show find the unit by this name alone. A change would cut the commands off from
// units already running under the old one.
std::string unit_name(const std::string& label) {
    return "corvanthel-" + label + ".service";
}

// Talks to the user's manager and gives the exit status. A systemctl that could not be run or was
// ended by a signal counts as 1. Output is captured only when the caller passes a string for it.
int systemctl(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> full{"--user"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = run_process({.program = "/usr/bin/systemctl",
                          .args = full,
                          .stdout_mode = out ? StreamMode::Capture : StreamMode::Discard,
                          .stderr_mode = StreamMode::Discard});
    if (!r) {
        return 1;
    }
    if (out) {
        *out = r->stdout_text;
    }
    return r->exited ? r->exit_status : 1;
}

int supervise(const fs::path& folder);

// Closes every inherited descriptor and points the standard streams at
// /dev/null, so the supervisor holds no pipe or socket of its caller open.
void detach_descriptors() {
    // Copying onto a different number with dup2 clears the close-on-exec flag, so the standard
    // streams carry over to the program spawned later.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd) {
        if (null >= 0) {
            ::dup2(null, fd);
        } else {
            ::close(fd);
        }
    }
    ::close_range(3, ~0U, 0);
}

// Starts the supervisor detached from the caller: a child in a session of its
// own forks the supervisor and exits, so the supervisor is nobody's child and
// outlives the process that loaded the job.
int start_supervisor(const fs::path& folder) {
    pid_t first = ::fork();
    if (first < 0) {
        return 1;
    }
    if (first == 0) {
        ::setsid();
        // The second child is not a session leader, so it cannot pick up a controlling terminal by
        // opening one.
        pid_t second = ::fork();
        // This branch serves the intermediate process after a good fork and after a failed one;
        // its status tells the waiting caller which. _exit is used so that exit handlers and stdio
        // buffers copied from the caller do not run or flush a second time.
        if (second != 0) {
            ::_exit(second < 0 ? 1 : 0);
        }
        detach_descriptors();
        // Ignored signals stay ignored across a fork. With SIGCHLD inherited that way the kernel
        // would discard the program's exit status, and supervise could not tell a success from a
        // failure.
        for (int sig : {SIGTERM, SIGUSR1, SIGCHLD, SIGHUP, SIGINT, SIGPIPE}) {
            ::signal(sig, SIG_DFL);
        }
        // Clears a mask inherited from the caller. The supervisor later saves this empty mask and
        // hands it to the programs it spawns.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::_exit(supervise(folder));
    }
    int status = 0;
    // Reaps the short-lived first child, so no zombie stays with the caller; a signal that
    // interrupts the wait just repeats it.
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return 1;
    }
    // The supervisor takes its lock first thing; wait for that so print sees it.
    for (int i = 0; i < 200 && !supervisor_running(folder); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    return 0;
}

// Every job is a program of ours, which binds every library at start and runs
// itself again to do so unless it is started with this set.
constexpr std::string_view bind_at_start = "LD_BIND_NOW=1";

// Starts the job through whichever backend is in use and gives 0 when it was started or, under the
// supervisor, was already running. Expects job.json to be in place, because the supervisor reads
// the job from there and not from this argument.
int start_job(const fs::path& folder, const LaunchAgentJob& job) {
    if (systemd_available()) {
        // --collect has systemd drop the unit after it ends, even in failure, which frees its name
        // for the next start.
        std::vector<std::string> args{"--user", "--unit=" + unit_name(job.label), "--collect",
                                      "--property=RestartSec=1"};
        // keep_alive wins over restart_unsuccessful when both are set, the same order in which
        // bootstrap writes the record.
        args.push_back(std::string("--property=Restart=") + (job.keep_alive ? "always"
                                                             : job.restart_unsuccessful
                                                                 ? "on-failure"
                                                                 : "no"));
        // TMPDIR is only passed when the folder is known and usable; otherwise the unit keeps what
        // its manager gives it.
        if (auto temporary = launch_agent_temporary_folder();
            temporary && ensure_private_directory(*temporary)) {
            args.push_back("--setenv=TMPDIR=" + temporary->string());
        }
        // The user's manager hands its units its own environment, not the caller's.
        args.push_back("--setenv=" + std::string(bind_at_start));
        // Ends systemd-run's own options, so program arguments that begin with a dash reach the
        // program.
        args.push_back("--");
        args.insert(args.end(), job.program_arguments.begin(), job.program_arguments.end());
        (void)systemctl({"reset-failed", unit_name(job.label)});
        // The reset just before clears a failed state left under this unit name; its result is
        // ignored because there may be no such unit.
        auto r = run_process({.program = "/usr/bin/systemd-run",
                              .args = args,
                              .stdout_mode = StreamMode::Discard,
                              .stderr_mode = StreamMode::Discard});
        return (r && r->success()) ? 0 : 1;
    }
    // With a supervisor in place there is nothing to do: a second one would find the lock held and
    // leave.
    if (supervisor_running(folder)) {
        return 0;
    }
    return start_supervisor(folder);
}

int stop_job(const fs::path& folder, const std::string& label) {
    if (systemd_available()) {
        (void)systemctl({"stop", unit_name(label)});
        return 0;
    }
    if (!supervisor_running(folder)) {
        return 0;
    }
    // The signal goes to the supervisor and not to the program: a program killed on its own would
    // be started again under keep_alive.
    if (auto pid = read_pid(folder / "supervisor.pid")) {
        ::kill(*pid, SIGTERM);
    }
    // Waits up to 2000 times 5 ms, ten seconds in all. That leaves room for the five-second grace
    // and the kill after it, so a program that ignores SIGTERM is normally gone before this gives
    // up.
    for (int i = 0; i < 2000 && supervisor_running(folder); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    return supervisor_running(folder) ? 1 : 0;
}

// Gives the pid of the program itself, never that of the supervisor. Nothing is returned while the
// job waits between two starts.
std::optional<pid_t> running_pid(const fs::path& folder, const std::string& label) {
    if (systemd_available()) {
        std::string out;
        // systemd reports a MainPID of 0 for a unit without a process, which the test for a
        // positive number below turns into nothing.
        if (systemctl({"show", "-p", "MainPID", "--value", unit_name(label)}, &out) != 0) {
            return std::nullopt;
        }
        try {
            long pid = std::stol(out);
            if (pid > 0) {
                return static_cast<pid_t>(pid);
            }
        } catch (...) {
        }
        return std::nullopt;
    }
    if (!supervisor_running(folder)) {
        return std::nullopt;
    }
    // The file is removed after the program has been reaped; the alive test covers the moment
    // between the two.
    auto pid = read_pid(folder / "pid");
    if (pid && alive(*pid)) {
        return pid;
    }
    return std::nullopt;
}

LaunchAgentOutcome failure(int status, std::string message) {
    return {status, std::move(message)};
}

// The state folder lives under HOME, so nothing runs without one.
std::optional<LaunchAgentOutcome> refuse_without_home() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return failure(1, "launchctl: HOME is not set");
    }
    return std::nullopt;
}

// A label names a state folder, so it must be a plain name.
std::optional<LaunchAgentOutcome> refuse_without_home_or_label(std::string_view label) {
    if (!plain_label(label)) {
        return failure(1, "launchctl: the label is not a plain name");
    }
    return refuse_without_home();
}

class UserLaunchAgents final : public LaunchAgents {
  public:
    // Nothing is written until the property list has been read, parsed and accepted. The list is
    // not consulted afterwards: the job runs from the record, so editing the list takes a bootout
    // and a new bootstrap. The statuses follow the numbers shown in the messages: 2 for a file
    // that cannot be read, 22 for a bad list, 5 for a state folder or record problem.
    LaunchAgentOutcome bootstrap(const fs::path& plist_path) const override {
        if (auto refused = refuse_without_home()) {
            return *refused;
        }
        auto bytes = read_file_bounded(plist_path, 1 << 20);
        if (!bytes) {
            return failure(2, "Bootstrap failed: 2: " + bytes.error().message());
        }
        auto plist = read_property_list(*bytes);
        if (!plist) {
            return failure(launch_agent_invalid, "Bootstrap failed: 22: Invalid argument");
        }
        auto job = parse_launch_agent(*plist);
        if (!job) {
            return failure(launch_agent_invalid, "Bootstrap failed: 22: " + job.error());
        }
        fs::path folder = job_folder(job->label);
        if (auto made = ensure_private_directory(folder); !made) {
            return failure(launch_agent_already_loaded,
                           "Bootstrap failed: 5: " + made.error().message());
        }
        // A valid record means the label is taken, whether or not its program runs. A damaged one
        // does not count and is replaced below.
        if (read_job(folder)) {
            return failure(launch_agent_already_loaded, "Bootstrap failed: 5: Input/output error");
        }
        // The record is built from the parsed job instead of copying the list, so keys that were
        // not understood are dropped. Its shape has to stay acceptable to parse_launch_agent,
        // which reads it back.
        json::Value record = {{"Label", job->label},
                              {"ProgramArguments", job->program_arguments},
                              {"RunAtLoad", job->run_at_load}};
        if (job->keep_alive) {
            record["KeepAlive"] = true;
        } else if (job->restart_unsuccessful) {
            record["KeepAlive"] = {{"SuccessfulExit", false}};
        }
        auto text = json::write_compact(record);
        // The record must be on disk before the start: a supervisor that finds no job.json ends
        // without running anything.
        if (!text || !write_file_atomic(folder / "job.json", *text)) {
            return failure(launch_agent_already_loaded, "Bootstrap failed: 5: Input/output error");
        }
        // Without RunAtLoad the job is only loaded, and a later kickstart starts it.
        return {job->run_at_load ? start_job(folder, *job) : 0, ""};
    }

    LaunchAgentOutcome bootout(std::string_view label_view) const override {
        if (auto refused = refuse_without_home_or_label(label_view)) {
            return *refused;
        }
        std::string label(label_view);
        fs::path folder = job_folder(label);
        if (!read_job(folder)) {
            return failure(launch_agent_no_such_process, "Boot-out failed: 3: No such process");
        }
        // The record is removed only once the job has stopped; after a failure the job still
        // counts as loaded and bootout can be tried again.
        if (stop_job(folder, label) != 0) {
            return failure(1, "");
        }
        // Removal errors are dropped, since the pid files may be gone already. The log and the
        // lock file stay in the folder for the next load.
        std::error_code ec;
        fs::remove(folder / "job.json", ec);
        fs::remove(folder / "pid", ec);
        fs::remove(folder / "supervisor.pid", ec);
        return {};
    }

    // A job that is loaded but not running is a success with no pid; only a label without a valid
    // record is an error.
    std::expected<LaunchAgentState, LaunchAgentOutcome>
    print(std::string_view label_view) const override {
        if (auto refused = refuse_without_home_or_label(label_view)) {
            return std::unexpected(*refused);
        }
        std::string label(label_view);
        fs::path folder = job_folder(label);
        auto job = read_job(folder);
        if (!job) {
            return std::unexpected(
                failure(launch_agent_not_loaded, "Could not find service \"" + label +
                                                     "\" in domain for user gui: " + uid_text()));
        }
        // front() needs at least one argument, which holds because read_job only returns jobs that
        // parse_launch_agent accepted.
        LaunchAgentState state{job->program_arguments.front(), std::nullopt};
        if (auto pid = running_pid(folder, label)) {
            state.pid = static_cast<int>(*pid);
        }
        return state;
    }

    // Starts a loaded job that is not running. One that is running is left alone, unless
    // kill_first asks for a fresh start.
    LaunchAgentOutcome kickstart(std::string_view label_view, bool kill_first) const override {
        if (auto refused = refuse_without_home_or_label(label_view)) {
            return *refused;
        }
        std::string label(label_view);
        fs::path folder = job_folder(label);
        auto job = read_job(folder);
        if (!job) {
            return failure(launch_agent_not_loaded, "");
        }
        if (systemd_available()) {
            // The old unit is stopped first because start_job creates a new one under the same
            // name. Without -k, a running unit ends the matter.
            if (kill_first) {
                (void)systemctl({"stop", unit_name(label)});
            } else if (running_pid(folder, label)) {
                return {};
            }
            return {start_job(folder, *job), ""};
        }
        // The lock decides, not the program's pid. With -k the supervisor is asked by SIGUSR1 to
        // replace its program, which keeps the supervisor, its log and its pid file in place.
        if (supervisor_running(folder)) {
            if (kill_first) {
                if (auto pid = read_pid(folder / "supervisor.pid")) {
                    ::kill(*pid, SIGUSR1);
                }
            }
            return {};
        }
        return {start_job(folder, *job), ""};
    }
};

// The supervisor's own record of what it started and why it waits: the
// program's output goes to the same file, so its last words sit beside the
// exit they explain. Lines that say why a program is not serving also go to
// the system log (the user's journal where one runs).
class AgentLog {
  public:
    AgentLog(const fs::path& folder, std::string label) : label_(std::move(label)) {
        const fs::path file = folder / "agent.log";
        struct stat st{};
        // The rename has to come before the open, as an open descriptor would follow the old file.
        // One older log is kept, and a new rename replaces it.
        if (::stat(file.c_str(), &st) == 0 && st.st_size > agent_log_limit) {
            std::error_code ec;
            fs::rename(file, folder / "agent.log.old", ec);
        }
        // O_APPEND lets the supervisor and the program write to one file without overwriting each
        // other, and read access serves last_output_since. Close-on-exec keeps this descriptor
        // from the program, which gets only its copies on stdout and stderr.
        fd_ = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        ::openlog("corvanthel-launch-agents", LOG_PID, LOG_USER);
    }
    ~AgentLog() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        ::closelog();
    }
    // A copy would close the same descriptor a second time.
    AgentLog(const AgentLog&) = delete;
    AgentLog& operator=(const AgentLog&) = delete;

    [[nodiscard]] int fd() const { return fd_; }

    // Also serves as a bookmark: the size before a start marks where the program's own output
    // begins. It is 0 when the log could not be opened.
    [[nodiscard]] off_t size() const {
        struct stat st{};
        return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? st.st_size : 0;
    }

    void note(const std::string& text, bool to_system_log = false) const {
        if (fd_ >= 0) {
            char stamp[32] = "";
            std::time_t now = std::time(nullptr);
            std::tm parts{};
            if (::gmtime_r(&now, &parts) != nullptr) {
                (void)std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
            }
            // The line goes out in a single write, so program output does not land in the middle
            // of it. The time is UTC, and it stays empty if it cannot be worked out.
            std::string line = std::string(stamp) + " supervisor: " + text + "\n";
            (void)!::write(fd_, line.data(), line.size());
        }
        if (to_system_log) {
            ::syslog(LOG_WARNING, "%s: %s", label_.c_str(), text.c_str());
        }
    }

    // The last non-empty line the program wrote since `from`, bounded.
    [[nodiscard]] std::string last_output_since(off_t from) const {
        const off_t end = size();
        // Nothing was written since the bookmark, or there is no log to read.
        if (fd_ < 0 || end <= from) {
            return "";
        }
        // Reads at most the last 4096 bytes but never reaches back past the bookmark: with an end
        // of 10000, a bookmark of 1000 starts at 5904 and one of 8000 at 8000.
        const off_t start = std::max(from, end - 4096);
        std::string text(static_cast<std::size_t>(end - start), '\0');
        // pread leaves the file offset alone, which matters because the program's stdout and
        // stderr share it.
        ssize_t got = ::pread(fd_, text.data(), text.size(), start);
        if (got <= 0) {
            return "";
        }
        text.resize(static_cast<std::size_t>(got));
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
        // Without a newline find_last_of gives npos, and adding 1 wraps it to 0, so the whole text
        // is taken as the line.
        const std::string line = printable_line(text.substr(text.find_last_of('\n') + 1));
        return line.size() > 300 ? line.substr(0, 300) : line;
    }

  private:
    std::string label_;
    int fd_ = -1;
};

// This process's environment with TMPDIR pointing at `temporary` (when given)
// and LD_BIND_NOW set, whatever the process that loaded the job had.
std::vector<std::string> agent_environment(const std::optional<fs::path>& temporary) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // Old entries are left out so that the ones added below are the only ones of their name.
        // TMPDIR is kept when there is no folder to replace it.
        if ((temporary && text.starts_with("TMPDIR=")) || text.starts_with("LD_BIND_NOW=")) {
            continue;
        }
        entries.emplace_back(text);
    }
    if (temporary) {
        entries.push_back("TMPDIR=" + temporary->string());
    }
    entries.emplace_back(bind_at_start);
    return entries;
}

// Gives the pid, or -1 if the program could not be started. The program gets the mask from before
// the supervisor blocked its signals; otherwise it would start with SIGTERM blocked and could not
// be stopped politely.
pid_t spawn_program(const LaunchAgentJob& job, const sigset_t& original_mask, int output_fd,
                    std::vector<std::string> environment) {
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setsigmask(&attributes, &original_mask);
    // Puts signal handling back to the default for the program, so nothing the supervisor ignores
    // is passed on.
    sigset_t defaults;
    ::sigfillset(&defaults);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // Without a log the streams stay as detach_descriptors left them, so the output goes to
    // /dev/null.
    if (output_fd >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, output_fd, STDERR_FILENO);
    }
    // posix_spawn wants writable char pointers, so they point into this copy and into the
    // environment taken by value. Both vectors must stay unchanged until the call returns.
    std::vector<std::string> args = job.program_arguments;
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    // argv[0] is used as a path without a search through PATH, which is why parse_launch_agent
    // insists on an absolute one. The result is an error number, not a value in errno.
    int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    return rc == 0 ? pid : -1;
}

std::string ending_text(int status) {
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "was ended by signal " + std::to_string(WTERMSIG(status));
    }
    return "ended";
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
    // Cuts to whole tenths instead of rounding: 3470 ms gives 34 tenths and the text "3.4 s".
    auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// The supervisor's whole life: take the lock, read the job, then loop over starting the program,
// waiting for a signal or a tick, and reaping. It ends when it was told to stop or when the
// program ended and the job asks for no restart.
int supervise(const fs::path& folder) {
    // Someone probing supervisor_running holds the lock for an instant; only a
    // lock that stays held means another supervisor owns the job.
    auto lock = ScopedFileLock::try_acquire(folder / "supervisor.lock");
    // Tries for up to half a second, 50 times 10 ms, and leaves at once on an error other than
    // Busy.
    for (int i = 0; i < 50 && !lock && lock.error().code == FileError::Busy; ++i) {
        std::this_thread::sleep_for(10ms);
        lock = ScopedFileLock::try_acquire(folder / "supervisor.lock");
    }
    if (!lock) {
        return 0;
    }
    // Read once, so this supervisor keeps to the job it started with; afterwards only the
    // existence of job.json is checked.
    auto job = read_job(folder);
    if (!job) {
        return 1;
    }
    // Written after the lock is held. Readers look at the lock first, so they act on this number
    // only while a supervisor is there.
    if (!write_file_atomic(folder / "supervisor.pid", std::to_string(::getpid()))) {
        return 1;
    }
    AgentLog log(folder, job->label);

    // Blocked signals stay pending until sigtimedwait collects them. Left unblocked, SIGTERM would
    // end the supervisor on the spot and leave its program running. Blocking before the first
    // start also means an early SIGCHLD is not lost.
    sigset_t handled, original;
    ::sigemptyset(&handled);
    ::sigaddset(&handled, SIGTERM);
    ::sigaddset(&handled, SIGUSR1);
    ::sigaddset(&handled, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &handled, &original);

    using Clock = std::chrono::steady_clock;
    // Stays at -1 while no program runs; the loop uses this to tell waiting from running.
    pid_t child = -1;
    bool stopping = false;
    // Says that a start is wanted, while next_start says when it may happen. It is true from the
    // outset so that the first pass starts the program.
    bool restart_now = true;
    int quick_failures = 0;
    // Set back by one interval so that a SIGUSR1 before the first start works out a next_start
    // that has already been reached.
    auto last_start = Clock::now() - minimum_restart_interval;
    auto next_start = Clock::now();
    off_t output_from = 0;
    std::error_code ec;
    // Counts a start that ended (or never began) at once and says when the next comes.
    auto back_off = [&](const std::string& why) {
        ++quick_failures;
        // Doubles with each failure in a row: 1 s after the first, 2 s, 4 s, and 32 s after the
        // sixth. The shift stops at 6, so a long run of failures cannot overflow it, and the
        // resulting 64 s is cut to 60.
        auto wait = std::min<Clock::duration>(minimum_restart_interval *
                                                  (1 << std::min(quick_failures - 1, 6)),
                                              longest_restart_wait);
        // Counted from now and not from the last start, so the full wait passes even if the
        // program ran for several seconds.
        next_start = Clock::now() + wait;
        log.note(why + "; failed at once " + std::to_string(quick_failures) +
                     (quick_failures == 1 ? " time" : " times") + " in a row, next start in " +
                     seconds_text(wait),
                 true);
    };
    for (;;) {
        if (child < 0 && restart_now && !stopping && Clock::now() >= next_start) {
            // Cleared before the attempt, so that when the program ends its status decides anew.
            // The paths that fail to start it set the flag again.
            restart_now = false;
            std::optional<fs::path> temporary = launch_agent_temporary_folder();
            // With no runtime directory an empty result stands in for success, and the program is
            // started with the TMPDIR it inherits.
            auto prepared = temporary ? ensure_private_directory(*temporary) : FileResult<void>{};
            if (!prepared) {
                back_off("the private temporary folder " + temporary->string() + " is unusable (" +
                         std::string(message(prepared.error().code)) + "); " +
                         job->program_arguments.front() + " not started");
                restart_now = true;
            } else {
                if (!temporary) {
                    log.note("XDG_RUNTIME_DIR is not set; the program keeps the inherited TMPDIR");
                }
                log.note("starting " + job->program_arguments.front());
                last_start = Clock::now();
                // Taken after the starting note, so the supervisor's own line is not mistaken for
                // the program's last output.
                output_from = log.size();
                child = spawn_program(*job, original, log.fd(), agent_environment(temporary));
                if (child > 0) {
                    (void)write_file_atomic(folder / "pid", std::to_string(child));
                } else {
                    back_off("cannot start " + job->program_arguments.front());
                    restart_now = true;
                }
            }
        }
        // A pending back-off keeps restart_now true and so does not end the loop here.
        if (child < 0 && !restart_now) {
            break; // nothing to run and nothing to wait for
        }
        // SIGCHLD and requests wake the wait at once. The 200 ms tick is for what sends no signal:
        // next_start being reached and job.json disappearing.
        timespec tick{0, 200'000'000};
        siginfo_t info{};
        int sig = ::sigtimedwait(&handled, &info, &tick);
        // A job whose record is gone (its home removed underneath it) is no
        // one's any more: it stops rather than start its program again.
        if (sig == SIGTERM || (!stopping && !fs::exists(folder / "job.json", ec))) {
            stopping = true;
            if (child > 0) {
                ::kill(child, SIGTERM);
            }
        } else if (sig == SIGUSR1) {
            if (child > 0) {
                ::kill(child, SIGTERM);
            }
            // Marks the coming exit as asked for, so it is not counted as a failure; if no program
            // is running, this cuts a back-off short.
            restart_now = true;
            quick_failures = 0;
            // Even a requested restart keeps one second between starts: if the last one was 0.3 s
            // ago, the next follows after about 0.7 s.
            next_start = last_start + minimum_restart_interval;
        }
        if (child > 0) {
            int status = 0;
            // Checked on each pass and not only after SIGCHLD, because that signal may be merged
            // with another or overtaken by a SIGTERM taken first.
            pid_t done = ::waitpid(child, &status, WNOHANG);
            if (done == child) {
                child = -1;
                fs::remove(folder / "pid", ec);
                bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                // Must be read before restart_now is worked out below; at this point it can only
                // be true because of SIGUSR1.
                bool asked = restart_now;
                if (!restart_now) {
                    // With keep_alive the program returns after any ending. With
                    // restart_unsuccessful, status 0 ends the job, while status 1 or death by a
                    // signal brings the program back.
                    restart_now = job->keep_alive || (job->restart_unsuccessful && !success);
                }
                const auto ran = Clock::now() - last_start;
                std::string ended = job->program_arguments.front() + " " + ending_text(status) +
                                    " after " + seconds_text(ran);
                if (asked || stopping || !restart_now) {
                    log.note(ended);
                } else if (ran < quick_exit) {
                    std::string last = log.last_output_since(output_from);
                    back_off(ended + (last.empty() ? "" : " (its last output: " + last + ")"));
                } else {
                    quick_failures = 0;
                    // The run lasted at least ten seconds, so this moment has already passed and
                    // the program starts on the next pass.
                    next_start = last_start + minimum_restart_interval;
                    log.note(ended + "; starting it again");
                }
            } else if (stopping) {
                auto deadline = Clock::now() + stop_grace;
                while (::waitpid(child, &status, WNOHANG) == 0 && Clock::now() < deadline) {
                    std::this_thread::sleep_for(20ms);
                }
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                child = -1;
                fs::remove(folder / "pid", ec);
            }
        }
        // Stopping goes before a restart that is still wanted, so a job told to stop does not
        // start its program again.
        if (stopping && child < 0) {
            break;
        }
    }
    // Removed while the lock is still held, as the lock is only released on return; otherwise this
    // could delete the pid file of a successor.
    fs::remove(folder / "supervisor.pid", ec);
    return 0;
}

} // namespace

// Writes a property list that parse_launch_agent can read back, with strings escaped for XML.
// ProcessType is in the text but is not a part of the job that the parser keeps.
std::string launch_agent_text(const LaunchAgentJob& job, std::string_view process_type) {
    const auto boolean = [](bool value) { return value ? "<true/>" : "<false/>"; };
    std::string text;
    text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    text += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    text += "<plist version=\"1.0\"><dict>\n";
    text += "<key>Label</key><string>" + xml_escaped(job.label) + "</string>\n";
    text += "<key>ProgramArguments</key><array>";
    for (const std::string& argument : job.program_arguments) {
        text += "<string>" + xml_escaped(argument) + "</string>";
    }
    text += "</array>\n";
    text += "<key>RunAtLoad</key>" + std::string(boolean(job.run_at_load)) + "\n";
    text += "<key>KeepAlive</key>";
    // The dictionary form is written only when keep_alive is off, since a plain true already
    // covers restarts after a failure.
    if (!job.keep_alive && job.restart_unsuccessful) {
        text += "<dict><key>SuccessfulExit</key><false/></dict>\n";
    } else {
        text += std::string(boolean(job.keep_alive)) + "\n";
    }
    text += "<key>ProcessType</key><string>" + xml_escaped(process_type) + "</string>\n";
    text += "</dict></plist>\n";
    return text;
}

// Checks both the property lists given to bootstrap and the job.json records, so a rule added here
// also applies to jobs already loaded. RunAtLoad and KeepAlive may be absent and then keep the
// defaults of LaunchAgentJob; unknown keys are passed over.
std::expected<LaunchAgentJob, std::string> parse_launch_agent(const json::Value& plist) {
    LaunchAgentJob job;
    const json::Value* label = json::member(plist, "Label");
    if (!label || !label->is_string() || !plain_label(label->get<std::string>())) {
        return std::unexpected("the Label is missing or not a plain name");
    }
    job.label = label->get<std::string>();
    const json::Value* program = json::member(plist, "ProgramArguments");
    if (!program || !program->is_array() || program->empty()) {
        return std::unexpected("ProgramArguments is missing or empty");
    }
    for (const auto& a : *program) {
        if (!a.is_string()) {
            return std::unexpected("ProgramArguments holds a non-string");
        }
        job.program_arguments.push_back(a.get<std::string>());
    }
    // The program is spawned without a PATH search and from whatever directory the supervisor is
    // in, so a relative path would have no fixed meaning.
    if (!fs::path(job.program_arguments.front()).is_absolute()) {
        return std::unexpected("the program path is not absolute");
    }
    if (const json::Value* r = json::member(plist, "RunAtLoad")) {
        if (!r->is_boolean()) {
            return std::unexpected("RunAtLoad is not a boolean");
        }
        job.run_at_load = r->get<bool>();
    }
    if (const json::Value* k = json::member(plist, "KeepAlive")) {
        if (k->is_boolean()) {
            job.keep_alive = k->get<bool>();
        } else if (k->is_object()) {
            const json::Value* s = json::member(*k, "SuccessfulExit");
            if (s && s->is_boolean()) {
                // Restarting only after a success cannot be expressed by the two restart flags, so
                // it is refused instead of being silently dropped.
                if (s->get<bool>()) {
                    return std::unexpected("KeepAlive SuccessfulExit true is not supported");
                }
                job.restart_unsuccessful = true;
            }
        } else {
            return std::unexpected("KeepAlive is neither a boolean nor a dictionary");
        }
    }
    return job;
}

fs::path launch_agent_state_root() {
    const char* home = std::getenv("HOME");
    // Without HOME this is a relative path; the commands therefore refuse to run before they get
    // here.
    return fs::path(home ? home : "") / "Library" / "Application Support" / "Corvanthel" /
           "LaunchAgentState";
}

std::optional<fs::path> launch_agent_temporary_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute path is accepted. An empty value fails the same test, because its first
    // character is the terminating NUL.
    if (runtime == nullptr || *runtime != '/') {
        return std::nullopt;
    }
    return fs::path(runtime) / "corvanthel" / "tmp";
}

std::shared_ptr<const LaunchAgents> user_launch_agents() {
    // The object keeps no state of its own, everything lives in the state folders, so one shared
    // instance serves all callers.
    static const auto agents = std::make_shared<const UserLaunchAgents>();
    return agents;
}

namespace {

// Turns an outcome into an exit status and prints its message, if there is one, to stderr.
int report(const LaunchAgentOutcome& outcome) {
    if (!outcome.message.empty()) {
        std::fprintf(stderr, "%s\n", outcome.message.c_str());
    }
    return outcome.status;
}

} // namespace

// Takes the arguments without the program name, so args[0] is the subcommand, and returns the exit
// status. Wrong usage gives 1; otherwise the status comes from the agent call.
int launchctl_main(const LaunchAgents& agents, const std::vector<std::string>& args) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        std::fputs("launchctl: HOME is not set\n", stderr);
        return 1;
    }
    if (args.empty()) {
        return 1;
    }
    const std::string& command = args[0];
    if (command == "bootstrap") {
        // Only the caller's own gui domain is accepted; for user 1000 that is exactly "gui/1000".
        if (args.size() != 3 || !own_domain(args[1])) {
            std::fputs("Usage: launchctl bootstrap gui/<uid> <plist>\n", stderr);
            return 1;
        }
        return report(agents.bootstrap(args[2]));
    }
    if (command == "bootout" || command == "print") {
        // A wrong number of arguments and a target that is malformed or belongs to another user
        // both leave the label empty and lead to the usage text.
        auto label = args.size() == 2 ? own_target(args[1]) : std::nullopt;
        if (!label) {
            std::fprintf(stderr, "Usage: launchctl %s gui/<uid>/<label>\n", command.c_str());
            return 1;
        }
        if (command == "bootout") {
            return report(agents.bootout(*label));
        }
        auto state = agents.print(*label);
        if (!state) {
            return report(state.error());
        }
        std::printf("%s = {\n\tstate = %s\n", args[1].c_str(),
                    state->pid ? "running" : "not running");
        if (state->pid) {
            std::printf("\tpid = %d\n", *state->pid);
        }
        std::printf("\tprogram = %s\n}\n", state->program.c_str());
        return 0;
    }
    if (command == "kickstart") {
        // Three arguments are accepted only with -k in the middle; any other word there leaves
        // kill_first false, and the count then fails the test below.
        bool kill_first = args.size() == 3 && args[1] == "-k";
        auto label = (args.size() == 2 || kill_first) ? own_target(args.back()) : std::nullopt;
        if (!label) {
            std::fputs("Usage: launchctl kickstart [-k] gui/<uid>/<label>\n", stderr);
            return 1;
        }
        return report(agents.kickstart(*label, kill_first));
    }
    std::fprintf(stderr, "Unrecognized subcommand: %s\n", command.c_str());
    return 1;
}

} // namespace corvanthel::platform
