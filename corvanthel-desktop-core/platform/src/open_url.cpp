#include "corvanthel/platform/open_url.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace corvanthel::platform {

namespace {

std::string failure_of(int status) {
    return WIFEXITED(status) ? "xdg-open failed with status " + std::to_string(WEXITSTATUS(status))
                             : std::string("xdg-open was ended by a signal");
}

bool succeeded(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// This process's environment without LD_BIND_NOW: our programs are started
// with it, but the browser the opener starts is the person's, started as their
// desktop would start it.
std::vector<char*> opener_environment() {
    std::vector<char*> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with("LD_BIND_NOW=")) {
            entries.push_back(*entry);
        }
    }
    entries.push_back(nullptr);
    return entries;
}

} // namespace

std::expected<void, std::string> open_url(std::string_view url, LateOpenFailure late) {
    std::string program = "xdg-open";
    std::string argument(url);
    char* argv[] = {program.data(), argument.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    std::vector<char*> environment = opener_environment();
    const int failed =
        ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environment.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        return std::unexpected(std::string("xdg-open could not be started: ") +
                               std::strerror(failed));
    }
    // The opener ends at once when nothing handles the URL; one still running
    // after the wait has handed it on (or is the handler itself).
    const auto deadline = std::chrono::steady_clock::now() + opener_verdict_wait;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done == pid) {
            if (succeeded(status)) {
                return {};
            }
            return std::unexpected(failure_of(status));
        }
        if (done < 0) {
            return std::unexpected(std::string("xdg-open could not be followed: ") +
                                   std::strerror(errno));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reaped in the background when it ends, so it never lingers as a zombie;
    // whoever waits on the browser hears if it gave up after all.
    std::thread([pid, late = std::move(late)] {
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (done == pid && !succeeded(status) && late) {
            late(failure_of(status));
        }
    }).detach();
    return {};
}

} // namespace corvanthel::platform
