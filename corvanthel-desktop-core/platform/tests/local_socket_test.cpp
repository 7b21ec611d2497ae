/*
 * Tests the Unix-domain socket helpers: address length, whole-message transfer, listening,
 * accepting, and reads or writes that stop at a deadline. The byte-level cases run over a
 * connected pair, where resetting one end plays a peer that hangs up; the listening cases use a
 * real socket file in the runtime folder. Whether a stream has ended decides most results, so the
 * tests differ mainly in who closes which end and when.
 */
#include "corvanthel/platform/local_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvanthel::platform {
namespace {

struct Pair {
    UniqueFd near;
    UniqueFd far;
};

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value; if the
// call fails, both ends carry -1.
Pair socket_pair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(LocalSocket, AddressesFitUpToTheLimitWithoutNul) {
    EXPECT_TRUE(fits_local_socket_address(std::string(local_socket_path_limit, 'a')));
    EXPECT_FALSE(fits_local_socket_address(std::string(local_socket_path_limit + 1, 'a')));
    // The explicit length keeps the NUL inside the string: six characters of path, the NUL and "b"
    // make 8. Without it the string would stop at "/tmp/a" and fit.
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
        // Bytes the reader returns, the smaller of size and limit + 1: 11 and 100000 both give 11
        // for a limit of 10, so a result longer than the limit means the message was too long.
        std::size_t read;
    } cases[] = {{0, 10, 0}, {10, 10, 10}, {11, 10, 11}, {100000, 10, 11}, {40000, 40000, 40000}};
    for (const auto& c : cases) {
        auto [near, far] = socket_pair();
        const std::string message(c.size, 'm');
        bool sent = false;
        // Sending needs its own thread, since a large message can fill the socket buffer and block
        // until someone reads. The lambda copies the descriptor number while near keeps ownership
        // and stays open, so the reader learns of the message's end from send_whole_message
        // itself.
        std::thread writer([&, fd = near.get()] { sent = send_whole_message(fd, message); });
        auto received = receive_whole_message(far.get(), c.limit);
        // Must come before the join: after 11 of 100000 bytes nobody reads any more, and a writer
        // blocked on a full buffer returns only once this end closes.
        far.reset();
        // Joined before any ASSERT, because returning with a joinable thread would terminate the
        // process; it also makes sent readable without a race.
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
    // Reaching the check is half the test, as an unhandled SIGPIPE would end the process.
    EXPECT_FALSE(send_whole_message(near.get(), std::string(1 << 20, 'x')));
}

// A socket path in this test process's own runtime folder.
std::string listening_path(std::string_view name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::filesystem::path folder =
        runtime != nullptr ? runtime : std::filesystem::temp_directory_path();
    std::filesystem::remove(folder / name);
    return (folder / name).string();
}

TEST(LocalSocket, ListenerIsOwnerOnlyAndAnswersUntilClosed) {
    const std::string path = listening_path("listener.sock");
    EXPECT_FALSE(local_socket_answers(path));
    {
        // The inner scope closes the listener but leaves its file, the state checked right after
        // it.
        auto listener = listen_local_socket(path, 4);
        ASSERT_TRUE(listener) << listener.error();
        struct stat info{};
        // lstat looks at the entry itself, so a symbolic link to a socket would not pass.
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_TRUE(local_socket_answers(path));
        // A second listener cannot take a path that is in use.
        auto second = listen_local_socket(path, 4);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), EADDRINUSE);
    }
    // The file outlives its listener, but nobody answers there any more.
    EXPECT_FALSE(local_socket_answers(path));
    std::filesystem::remove(path);
    EXPECT_FALSE(listen_local_socket(std::string(local_socket_path_limit + 1, 'a'), 4));
}

TEST(LocalSocket, AcceptWaitsOnlyUntilItsDeadline) {
    const std::string path = listening_path("accept.sock");
    auto listener = listen_local_socket(path, 4);
    ASSERT_TRUE(listener);
    auto none = accept_local_connection(listener->get(), std::chrono::milliseconds(20));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), ETIMEDOUT);

    // Connecting succeeds before anyone accepts, because the kernel queues the client in the
    // backlog; one thread can therefore play both sides.
    auto client = connect_local_socket(path);
    ASSERT_TRUE(client);
    auto server = accept_local_connection(listener->get(), std::chrono::seconds(5));
    ASSERT_TRUE(server);
    // Ends the client's sending side only: the server sees a whole message, and the client can
    // still read the reply.
    ASSERT_TRUE(send_whole_message(client->get(), "hello"));
    auto request = receive_whole_message_before(server->get(), 100,
                                                SocketClock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, "hello");
    ASSERT_TRUE(send_before(server->get(), "ok", SocketClock::now() + std::chrono::seconds(5)));
    // Closing the server's end marks the end of the reply, which the client's read, given no
    // deadline here, needs in order to return.
    server->reset();
    EXPECT_EQ(receive_whole_message(client->get(), 100), "ok");
    std::filesystem::remove(path);
}

// A peer that goes quiet or ends early is never waited for past the deadline.
TEST(LocalSocket, DeadlinedReadsStopAtTheDeadlineOrThePeersEnd) {
    // A lambda, so that each call counts its 30 ms from its own start.
    const auto soon = [] { return SocketClock::now() + std::chrono::milliseconds(30); };
    {
        auto [near, far] = socket_pair();
        // A plain send leaves the stream open, so "part" may still grow and is not handed over as
        // a whole message.
        ASSERT_EQ(::send(near.get(), "part", 4, 0), 4);
        auto whole = receive_whole_message_before(far.get(), 100, soon());
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error(), ETIMEDOUT);
    }
    {
        auto [near, far] = socket_pair();
        ASSERT_EQ(::send(near.get(), "ab", 2, 0), 2);
        char out[4] = {};
        // Four bytes are wanted and two were sent: the first call fails at the deadline, the
        // second because the peer has closed.
        EXPECT_FALSE(receive_exact_before(far.get(), out, soon()));
        near.reset();
        EXPECT_FALSE(receive_exact_before(far.get(), out, soon()));
    }
    {
        auto [near, far] = socket_pair();
        ASSERT_EQ(::send(near.get(), "abcd", 4, 0), 4);
        // The array's size sets how many bytes are read, so the fourth byte sent is not part of
        // the result.
        char out[3] = {};
        EXPECT_TRUE(receive_exact_before(far.get(), out, soon()));
        EXPECT_EQ(std::string(out, 3), "abc");
    }
}

TEST(LocalSocket, AvailableBytesCompleteAtThePeersEndOrPastTheLimit) {
    const struct {
        std::string sent;
        bool end;
        bool complete;
        std::size_t kept;
    } cases[] = {
        {"", false, false, 0},
        {"abc", false, false, 3},
        {"abc", true, true, 3},
        {"abcdef", false, true, 5}, // one past a limit of 4
    };
    for (const auto& c : cases) {
        auto [near, far] = socket_pair();
        if (!c.sent.empty()) {
            ASSERT_EQ(::send(near.get(), c.sent.data(), c.sent.size(), 0),
                      static_cast<ssize_t>(c.sent.size()));
        }
        if (c.end) {
            near.reset();
        }
        std::string message;
        auto complete = receive_available(far.get(), message, 4);
        // The outer value says the read had no error, the inner one whether the message is
        // finished; an open, silent peer gives success with false.
        ASSERT_TRUE(complete) << c.sent;
        EXPECT_EQ(*complete, c.complete) << c.sent;
        EXPECT_EQ(message.size(), c.kept) << c.sent;
    }
}

TEST(LocalSocket, SendingBeforeADeadlineToAClosedPeerFails) {
    auto [near, far] = socket_pair();
    far.reset();
    auto sent = send_before(near.get(), "x", SocketClock::now() + std::chrono::seconds(1));
    ASSERT_FALSE(sent);
    // The closed peer is reported as an error value, well before the one-second deadline matters.
    EXPECT_EQ(sent.error(), EPIPE);
}

} // namespace
} // namespace corvanthel::platform
