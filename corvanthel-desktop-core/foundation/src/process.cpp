/*
 * Runs other programs through posix_spawn, either to completion with their streams redirected and
 * collected, or started and left running. For a full run, the streams and environment are prepared
 * first, then one poll loop feeds input and drains output until each pipe has closed, and then the
 * exit status is collected. One deadline, taken right after the start, covers both the loop and
 * the final wait. Once the child exists, the error paths kill and reap it before returning, so no
 * zombie is left. The detached start returns a pid instead, and collecting that child is left to
 * the caller.
 */
#include "corvanthel/foundation/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <vector>

#include "corvanthel/foundation/unique_fd.hpp"

extern char** environ;

namespace corvanthel {

namespace {

// Both ends start in the parent; the child gets its end by a dup2 onto stream 0, 1 or 2.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::optional<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec keeps the parent's ends out of the child. A child holding the write end of its
    // own stdin would never see end-of-file. The dup2 onto a standard stream leaves the flag off
    // on the new descriptor.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Ties the action list to a scope, so each early return in run_process destroys it. Copying is
// barred because two copies would destroy the same underlying storage.
class SpawnActions {
  public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// The wait after SIGKILL removes the zombie. The status is dropped because callers already have an
// error to report.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Blocks until the child ends and returns the raw wait status, which run_process decodes with the
// WIF macros. A signal that interrupts the wait just repeats it.
std::expected<int, ProcessError> reap(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) {
            return status;
        }
        if (errno != EINTR) {
            return std::unexpected(ProcessError::Io);
        }
    }
}

// Sleeps until the child ends or the deadline passes, woken by the kernel
// through a process descriptor rather than by asking again and again.
std::expected<int, ProcessError>
wait_for_exit(pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) {
        return reap(pid);
    }
    // The child is not reaped yet, so the pid cannot name another process here.
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // An empty handle means the kernel could not supply a process descriptor, for example because
    // the call is not supported.
    if (!process) {
        // Without process descriptors, a second thread waits and this one
        // waits on it with the time limit.
        auto waiter = std::async(std::launch::async, [pid] { return reap(pid); });
        // On timeout the child is killed first, so the waiting thread's reap returns. That thread
        // does the reaping, so this branch must not call kill_and_reap and wait for the same pid
        // twice.
        if (waiter.wait_until(*deadline) == std::future_status::ready) {
            return waiter.get();
        }
        ::kill(pid, SIGKILL);
        (void)waiter.get();
        return std::unexpected(ProcessError::TimedOut);
    }
    for (;;) {
        // Rounding up keeps a remainder below one millisecond from counting as expired: 0.4 ms
        // left becomes a 1 ms poll.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill_and_reap(pid);
            return std::unexpected(ProcessError::TimedOut);
        }
        pollfd ended{process.get(), POLLIN, 0};
        // The cap of 1 << 30 ms, about 12 days, keeps the value within int. When a capped poll
        // runs out, the loop measures the time left again.
        int ready = ::poll(&ended, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        // The descriptor becomes readable when the process ends, so this reap does not block.
        if (ready > 0) {
            return reap(pid);
        }
        if (ready < 0 && errno != EINTR) {
            kill_and_reap(pid);
            return std::unexpected(ProcessError::Io);
        }
    }
}

// Builds NAME=value strings from the current environment with the entries of spec laid over it.
// Going through a map leaves one entry per name, sorted by name, and the last value set wins.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // Splitting at the first equals sign keeps later ones in the value: A=b=c gives name A and
        // value b=c.
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    for (const auto& [name, value] : spec.environment) {
        vars[name] = value;
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [name, value] : vars) {
        out.push_back(name + "=" + value);
    }
    return out;
}

} // namespace

// The returned views point at string literals, so they stay valid for the life of the program.
std::string_view message(ProcessError error) {
    switch (error) {
    case ProcessError::StartFailed:
        return "the program could not be started";
    case ProcessError::Io:
        return "the program's input or output failed";
    case ProcessError::TimedOut:
        return "the program did not finish in time";
    case ProcessError::OutputTooLarge:
        return "the program wrote more output than allowed";
    }
    // Reached only for a value outside the cases above.
    return "process failure";
}

// A nonzero exit or a death by signal is still a successful result here; the error side is for
// failures to start, talk to or wait for the child, and for exceeded limits.
std::expected<ProcessResult, ProcessError> run_process(const ProcessSpec& spec) {
    SpawnActions actions;
    // The recorded actions hold bare descriptor numbers, so these pipes and devnull must stay open
    // until posix_spawn has run.
    std::optional<Pipe> in, out, err;
    // Opened for reading and writing so that one descriptor can stand in for stdin as well as for
    // discarded output.
    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull) {
        return std::unexpected(ProcessError::Io);
    }

    // An inherited stdin needs no action. Otherwise missing or empty input maps to /dev/null,
    // which gives the child end-of-file at once without a pipe.
    if (!spec.inherit_stdin) {
        if (spec.stdin_data && !spec.stdin_data->empty()) {
            in = make_pipe();
            if (!in) {
                return std::unexpected(ProcessError::Io);
            }
            ::posix_spawn_file_actions_adddup2(actions.get(), in->read.get(), 0);
        } else {
            ::posix_spawn_file_actions_adddup2(actions.get(), devnull.get(), 0);
        }
    }
    // Sets up one output stream. A mode other than Capture or Discard adds no action, so the child
    // keeps the caller's own stream.
    auto route = [&](StreamMode mode, std::optional<Pipe>& pipe, int target) -> bool {
        if (mode == StreamMode::Capture) {
            pipe = make_pipe();
            if (!pipe) {
                return false;
            }
            ::posix_spawn_file_actions_adddup2(actions.get(), pipe->write.get(), target);
        } else if (mode == StreamMode::Discard) {
            ::posix_spawn_file_actions_adddup2(actions.get(), devnull.get(), target);
        }
        return true;
    };
    if (!route(spec.stdout_mode, out, 1) || !route(spec.stderr_mode, err, 2)) {
        return std::unexpected(ProcessError::Io);
    }

    std::string program = spec.program.string();
    // What is executed and what the child sees as argv[0] are kept apart: with a program_fd the
    // start path changes below, while argv[0] stays spec.program.
    std::string start_path = program;
    UniqueFd program_handle;
    if (spec.program_fd >= 0) {
        // A copy above the standard streams, so redirecting them cannot close it.
        program_handle.reset(::fcntl(spec.program_fd, F_DUPFD_CLOEXEC, 3));
        if (!program_handle) {
            return std::unexpected(ProcessError::StartFailed);
        }
        // Kept open across the start (a script's interpreter reopens it by this name).
        ::posix_spawn_file_actions_adddup2(actions.get(), program_handle.get(),
                                           program_handle.get());
        // The child resolves this name in its own descriptor table, which is why the same number
        // has to remain open there.
        start_path = "/proc/self/fd/" + std::to_string(program_handle.get());
    }
    std::vector<char*> argv;
    argv.push_back(program.data());
    // posix_spawn takes pointers to mutable characters, so the arguments are copied. Neither args
    // nor env may change after their pointers are collected, or argv and envp would dangle.
    std::vector<std::string> args = spec.args;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(spec);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    // A child that exits before reading all its input must not kill us with
    // SIGPIPE; the child itself gets the default disposition back.
    static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, start_path.c_str(), actions.get(), &attributes, argv.data(),
                                envp.data());
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        return std::unexpected(ProcessError::StartFailed);
    }

    // The child holds its own copies; close ours so end-of-file arrives.
    if (in) {
        in->read.reset();
    }
    if (out) {
        out->write.reset();
    }
    if (err) {
        err->write.reset();
    }
    program_handle.reset();

    ProcessResult result;
    std::size_t stdin_offset = 0;
    // A blocking write to a full pipe could deadlock: the child may itself be stuck writing output
    // that this thread is not reading.
    if (in) {
        set_nonblocking(in->write.get());
    }
    const auto deadline = spec.timeout ? std::chrono::steady_clock::now() + *spec.timeout
                                       : std::chrono::steady_clock::time_point::max();
    // On the heap: a small thread's stack has no room to spare for it.
    std::vector<char> buffer(8192);
    for (;;) {
        // Rebuilt on each pass because streams close one by one. With no pipes open the loop ends
        // at once, even if the child is still running.
        std::vector<pollfd> fds;
        if (in && in->write) {
            fds.push_back({in->write.get(), POLLOUT, 0});
        }
        if (out && out->read) {
            fds.push_back({out->read.get(), POLLIN, 0});
        }
        if (err && err->read) {
            fds.push_back({err->read.get(), POLLIN, 0});
        }
        if (fds.empty()) {
            break;
        }
        int wait_ms = -1;
        if (spec.timeout) {
            // This cast rounds down, so less than one whole millisecond left already counts as
            // timed out.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                kill_and_reap(pid);
                return std::unexpected(ProcessError::TimedOut);
            }
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            kill_and_reap(pid);
            return std::unexpected(ProcessError::Io);
        }
        for (const pollfd& p : fds) {
            // Testing for any event, not just POLLIN, lets hangups and errors reach the read or
            // write below, which then closes the stream.
            if (p.revents == 0) {
                continue;
            }
            if (in && p.fd == in->write.get()) {
                const std::string& data = *spec.stdin_data;
                // A write may take only part of the data; stdin_offset remembers where the next
                // one continues.
                ssize_t n = ::write(p.fd, data.data() + stdin_offset, data.size() - stdin_offset);
                if (n > 0) {
                    stdin_offset += static_cast<std::size_t>(n);
                }
                // A child that stops reading is not an error of the run: input ends here while its
                // output is still collected.
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    in->write.reset(); // reader gone
                } else if (stdin_offset == data.size()) {
                    // Closing the write end after the last byte is what gives the child
                    // end-of-file on stdin.
                    in->write.reset();
                }
                continue;
            }
            // Stdin was handled above, so a descriptor that is not stdout's must be stderr's.
            bool is_out = out && p.fd == out->read.get();
            std::string& sink = is_out ? result.stdout_text : result.stderr_text;
            UniqueFd& source = is_out ? out->read : err->read;
            ssize_t n = ::read(p.fd, buffer.data(), buffer.size());
            if (n > 0) {
                sink.append(buffer.data(), static_cast<std::size_t>(n));
                // The limit applies to each stream separately and is checked after appending. With
                // a limit of 10000, a first read of 8192 bytes passes and a second full one makes
                // 16384 and ends the run; exactly 10000 is accepted.
                if (sink.size() > spec.max_output_bytes) {
                    kill_and_reap(pid);
                    return std::unexpected(ProcessError::OutputTooLarge);
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // End-of-file and hard read errors both end just this stream; EAGAIN and EINTR
                // leave it open for the next pass.
                source.reset();
            }
        }
    }

    // Closed pipes do not prove that the child has ended, so the rest of the same deadline still
    // applies to its exit.
    auto status = wait_for_exit(pid, spec.timeout ? std::optional(deadline) : std::nullopt);
    if (!status) {
        return std::unexpected(status.error());
    }
    if (WIFEXITED(*status)) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(*status);
    } else if (WIFSIGNALED(*status)) {
        result.term_signal = WTERMSIG(*status);
    }
    return result;
}

// Follows the kernel's link to the running binary, so the answer does not depend on the working
// directory or argv[0].
std::optional<std::filesystem::path> current_executable_directory() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    return exe.parent_path();
}

// Returns as soon as the program has started, with its streams on /dev/null and the caller's
// environment unchanged.
std::expected<int, ProcessError> start_process(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        return std::unexpected(ProcessError::StartFailed);
    }
    if (::posix_spawnattr_init(&attributes) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(ProcessError::StartFailed);
    }
    // Once one setup step fails the later ones are skipped, and control still reaches the single
    // cleanup below.
    bool prepared = true;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        prepared = prepared &&
                   ::posix_spawn_file_actions_addopen(
                       &actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0) == 0;
    }
    // The child starts with the default dispositions and an empty mask, whatever
    // the caller set up for reaping its children.
    sigset_t defaults;
    sigset_t empty;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGCHLD);
    ::sigaddset(&defaults, SIGPIPE);
    ::sigemptyset(&empty);
    // The signal set and mask take effect only when the flags name them, so all three calls are
    // needed.
    prepared = prepared && ::posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
               ::posix_spawnattr_setsigmask(&attributes, &empty) == 0 &&
               ::posix_spawnattr_setflags(&attributes,
                                          POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    pid_t pid = -1;
    // glibc reports a failed exec as the result of posix_spawn itself.
    const int spawned = prepared ? ::posix_spawn(&pid, words.front().c_str(), &actions, &attributes,
                                                 argv.data(), environ)
                                 : -1;
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return std::unexpected(ProcessError::StartFailed);
    }
    return static_cast<int>(pid);
}

} // namespace corvanthel
