#include "corvanthel/platform/local_socket.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvanthel::platform {
namespace {

struct Pair {
    UniqueFd near;
    UniqueFd far;
};

Pair socket_pair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(LocalSocket, AddressesFitUpToTheLimitWithoutNul) {
    EXPECT_TRUE(fits_local_socket_address(std::string(local_socket_path_limit, 'a')));
    EXPECT_FALSE(fits_local_socket_address(std::string(local_socket_path_limit + 1, 'a')));
    EXPECT_FALSE(fits_local_socket_address(std::string("/tmp/a\0b", 8)));
    auto too_long = connect_local_socket(std::string(local_socket_path_limit + 1, 'a'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), ENAMETOOLONG);
    EXPECT_FALSE(connect_local_socket("/nonexistent-corvanthel-socket-folder/socket"));
}

// A message reads whole up to its limit; a longer one stops one byte past it.
TEST(LocalSocket, WholeMessagesAreBoundedByTheReader) {
    const struct {
        std::size_t size;
        std::size_t limit;
        std::size_t read;
    } cases[] = {{0, 10, 0}, {10, 10, 10}, {11, 10, 11}, {100000, 10, 11}, {40000, 40000, 40000}};
    for (const auto& c : cases) {
        auto [near, far] = socket_pair();
        const std::string message(c.size, 'm');
        bool sent = false;
        std::thread writer([&, fd = near.get()] { sent = send_whole_message(fd, message); });
        auto received = receive_whole_message(far.get(), c.limit);
        far.reset();
        writer.join();
        // The reader may hang up on an oversized message before it is all sent.
        EXPECT_TRUE(sent || c.size > c.limit) << c.size;
        ASSERT_TRUE(received) << c.size;
        EXPECT_EQ(received->size(), c.read) << c.size;
    }
}

TEST(LocalSocket, SendingToAClosedPeerFailsWithoutASignal) {
    auto [near, far] = socket_pair();
    far.reset();
    EXPECT_FALSE(send_whole_message(near.get(), std::string(1 << 20, 'x')));
}

} // namespace
} // namespace corvanthel::platform
