#include "corvanthel/platform/open_url.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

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
    const int failed = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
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
