#include "corvanthel/platform/peer_credentials.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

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

    auto exe = open_process_executable(cred->pid);
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->path, std::filesystem::read_symlink("/proc/self/exe"));

    std::ifstream in(exe->path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto digest = hash_open_file(exe->file.get());
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, crypto::sha256(bytes));
}

TEST(PeerCredentials, Failures) {
    EXPECT_FALSE(peer_credentials(-1));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    UniqueFd r(pipe_fds[0]), w(pipe_fds[1]);
    EXPECT_FALSE(peer_credentials(r.get())); // not a socket
    EXPECT_FALSE(open_process_executable(999999999));
}

} // namespace
} // namespace corvanthel::platform
