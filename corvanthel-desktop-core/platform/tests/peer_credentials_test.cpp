/*
 * Identifies the process at the other end of a Unix socket and judges the code that a process has
 * mapped, using the test process and its forked children as subjects. The socket tests hold both
 * ends of a socketpair, so the expected ids are the test's own. The tests that load libraries do
 * it in a forked child, which reports by exit status or through a pipe. The library tests depend
 * on a system copy of libz at a fixed path and are skipped without it.
 */
#include "corvanthel/platform/peer_credentials.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "scratch_environment.hpp"

namespace corvanthel::platform {
namespace {

TEST(PeerCredentials, ReportsThePeerProcessAndItsExecutable) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    UniqueFd a(fds[0]), b(fds[1]);
    auto cred = peer_credentials(a.get());
    ASSERT_TRUE(cred);
    EXPECT_EQ(cred->pid, ::getpid());
    EXPECT_EQ(cred->uid, ::geteuid());

    // The pid from the socket is the only link to the executable here: it must lead to the same
    // path as this process's own link and to an open file that can be hashed.
    auto exe = open_process_executable(cred->pid);
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->path, std::filesystem::read_symlink("/proc/self/exe"));

    // The expected digest comes from reading the path afresh, the actual one from the descriptor,
    // so the two agree only if both name the same contents.
    std::ifstream in(exe->path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto digest = hash_open_file(exe->file.get());
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, crypto::sha256(bytes));
}

// Each input fails for its own reason: no descriptor, a descriptor that has no peer, and a pid
// above the largest that Linux hands out (4194304), so no process can have it.
TEST(PeerCredentials, Failures) {
    EXPECT_FALSE(peer_credentials(-1));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    UniqueFd r(pipe_fds[0]), w(pipe_fds[1]);
    EXPECT_FALSE(peer_credentials(r.get())); // not a socket
    EXPECT_FALSE(open_process_executable(999999999));
}

TEST(PeerCredentials, PeerProcessIsTheConnectedProcessAsAHandle) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    UniqueFd a(fds[0]), b(fds[1]);
    auto peer = peer_process(a.get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->credentials.pid, ::getpid());
    EXPECT_TRUE(process_still_running(peer->process.get()));

    // A process that ended is told apart from any later one given its id.
    int go[2];
    // The child blocks reading this pipe, which keeps it running until the parent writes a byte;
    // the first check below cannot race with its exit.
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    if (child == 0) {
        char byte = 0;
        ::_exit(::read(go[0], &byte, 1) == 1 ? 0 : 1);
    }
    // The handle is opened while the child is still unreaped, so the number cannot have passed to
    // another process by then.
    UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    ASSERT_TRUE(handle);
    EXPECT_TRUE(process_still_running(handle.get()));
    // The byte lets the child exit, and the wait after it reaps it. Only then is the handle asked
    // again, when the pid itself could already be reused.
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::waitpid(child, nullptr, 0);
    ::close(go[0]);
    ::close(go[1]);
    EXPECT_FALSE(process_still_running(handle.get()));
}

// The test executable runs only its own code and the system's libraries; a
// library loaded from elsewhere is found, in a child so this process stays clean.
TEST(PeerCredentials, CodeFromFilesOtherThanTheExecutableAndTheSystemsIsFound) {
    const std::filesystem::path system_library = "/usr/lib/x86_64-linux-gnu/libz.so.1";
    if (!std::filesystem::exists(system_library)) {
        GTEST_SKIP() << "no system library to load";
    }
    UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(self);
    // The process must pass before any library is added, or a refusal in the children below would
    // say nothing about the library.
    ASSERT_TRUE(check_process_code(::getpid(), self.get()));

    testing::TempDir scratch;
    passwd* nobody = ::getpwnam("nobody");
    // As root every file is the user's to write: a copy owned by another user
    // stands for a library in the user's own folders.
    auto users_copy = [&](const std::filesystem::path& folder) {
        // Each copy has the same file name and copy_file does not overwrite, so every case needs a
        // folder of its own.
        std::filesystem::create_directories(folder);
        const auto copy = folder / "libcopy.so";
        std::filesystem::copy_file(system_library, copy);
        if (::geteuid() == 0 && nobody != nullptr) {
            EXPECT_EQ(::chown(copy.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        return copy;
    };
    auto roots_copy_in_open_folder = [&](const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        // Setting the mode explicitly avoids the umask, which would have taken write permission
        // for others away from a newly made folder.
        std::filesystem::permissions(folder, std::filesystem::perms::all);
        const auto copy = folder / "libcopy.so";
        std::filesystem::copy_file(system_library, copy);
        return copy;
    };
    struct Case {
        const char* name;
        std::filesystem::path library;
        bool remove_after_loading;
        bool refused;
    };
    const Case cases[] = {
        {"a system library", system_library, false, false},
        {"a library of the user's", users_copy(scratch.path() / "own"), false, true},
        {"a library in a folder others may write",
         roots_copy_in_open_folder(scratch.path() / "open"), false, true},
        {"a library removed once loaded", users_copy(scratch.path() / "removed"), true, true},
    };
    // The child's exit status keeps the outcomes apart: 0 accepted, 1 refused with EPERM, 2
    // another error, 3 library not loaded. A failed dlopen therefore cannot pass for a refusal.
    for (const Case& c : cases) {
        pid_t child = ::fork();
        if (child == 0) {
            void* handle = ::dlopen(c.library.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                ::_exit(3);
            }
            // The mapping outlives the name: the code stays loaded while its path no longer leads
            // to a file.
            if (c.remove_after_loading) {
                ::unlink(c.library.c_str());
            }
            auto checked = check_process_code(::getpid(), self.get());
            ::_exit(checked ? 0 : checked.error() == EPERM ? 1 : 2);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.refused ? 1 : 0) << c.name;
    }
}

// The kernel's query and the text of the maps file name the same files mapped
// executable, a library loaded after start and one since removed included (the
// text alone lists the vsyscall page, which no file backs).
TEST(PeerCredentials, TheMapsQueryAndTheMapsTextAgree) {
    const std::filesystem::path system_library = "/usr/lib/x86_64-linux-gnu/libz.so.1";
    if (!std::filesystem::exists(system_library)) {
        GTEST_SKIP() << "no system library to load";
    }
    testing::TempDir scratch;
    const auto copy = scratch.path() / "libremoved.so";
    std::filesystem::copy_file(system_library, copy);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // The order matters: the copy is unlinked only after it is loaded, so both listings have
        // to deal with a mapped file that has no name left.
        const bool loaded = ::dlopen(system_library.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr &&
                            ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr &&
                            ::unlink(copy.c_str()) == 0;
        auto queried = executable_mappings(::getpid(), MapsSource::Query);
        auto read = executable_mappings(::getpid(), MapsSource::Text);
        std::string out;
        auto line = [&](const char* what, const auto& mappings) {
            out += what;
            for (const MappedCode& m : *mappings) {
                if (m.inode != 0) {
                    out += " " + std::to_string(m.device) + ":" + std::to_string(m.inode) + ":" +
                           m.path;
                }
            }
            out += "\n";
        };
        // If anything failed, nothing is written; the parent then finds no separator and its
        // assertion fails.
        if (loaded && queried && read) {
            line("query", queried);
            line("text", read);
        }
        (void)!::write(report[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(report[1]);
    // Reading ends when the child exits, as the parent has closed its own write end. Reading
    // before waiting also keeps a long report from filling the pipe and blocking the child.
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    // For "query A B\ntext A B\n" the split falls on the first newline, giving " A B" and " A
    // B\n"; hence the newline added in the comparison.
    const auto split = out.find("\ntext");
    ASSERT_NE(split, std::string::npos) << out;
    const std::string queried =
        out.substr(std::string_view("query").size(), split - std::string_view("query").size());
    const std::string read = out.substr(split + std::string_view("\ntext").size());
    EXPECT_EQ(queried + "\n", read);
    EXPECT_NE(queried.find(system_library.string()), std::string::npos) << queried;
    // The kernel adds this suffix to the path of a mapped file that has been unlinked.
    EXPECT_NE(queried.find(copy.string() + " (deleted)"), std::string::npos) << queried;
}

} // namespace
} // namespace corvanthel::platform
