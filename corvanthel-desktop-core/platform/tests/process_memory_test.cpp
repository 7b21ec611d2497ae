#include "corvanthel/platform/process_memory.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace corvanthel::platform {
namespace {

// Runs `body` in a child as an ordinary user: root's processes may read any
// memory, so as root both sides become "nobody". Returns the exit status.
template <class Body> int as_ordinary_user(Body body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0) {
            passwd* nobody = ::getpwnam("nobody");
            if (nobody == nullptr || ::setgid(nobody->pw_gid) != 0 ||
                ::setuid(nobody->pw_uid) != 0) {
                ::_exit(99);
            }
            // A change of user makes a process non-dumpable; the baseline is an ordinary one.
            ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What another process of the same user can reach: 0 when nothing, else a
// bit for each of memory, memory map, executable link and attaching.
int reachable(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    int reached = 0;
    if (int fd = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::close(fd);
        reached |= 1;
    }
    if (int fd = ::open((proc + "/maps").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::close(fd);
        reached |= 2;
    }
    char target[4096];
    if (::readlink((proc + "/exe").c_str(), target, sizeof target) > 0) {
        reached |= 4;
    }
    if (::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0) {
        ::waitpid(pid, nullptr, 0);
        ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        reached |= 8;
    }
    return reached;
}

TEST(ProcessMemory, AnotherProcessOfTheUserCannotReachPrivateMemory) {
    for (const bool kept_private : {false, true}) {
        const int status = as_ordinary_user([kept_private] {
            int ready[2];
            if (::pipe(ready) != 0) {
                return 98;
            }
            pid_t holder = ::fork();
            if (holder == 0) {
                if (kept_private && (!keep_memory_private() || !memory_kept_private())) {
                    ::_exit(97);
                }
                (void)!::write(ready[1], "r", 1);
                ::pause();
                ::_exit(0);
            }
            char byte = 0;
            (void)!::read(ready[0], &byte, 1);
            // A sibling, not the parent, reads: the same user and nothing more.
            pid_t reader = ::fork();
            if (reader == 0) {
                ::_exit(reachable(holder));
            }
            int reader_status = 0;
            ::waitpid(reader, &reader_status, 0);
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
            return WIFEXITED(reader_status) ? WEXITSTATUS(reader_status) : 96;
        });
        if (status == 99) {
            GTEST_SKIP() << "no ordinary user to run as";
        }
        // Attaching may be closed further by the system; memory, map and link are not.
        if (kept_private) {
            EXPECT_EQ(status, 0);
        } else {
            EXPECT_EQ(status & 7, 7) << status;
        }
    }
}

} // namespace
} // namespace corvanthel::platform
