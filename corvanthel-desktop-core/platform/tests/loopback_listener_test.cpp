/*
 * Tests TCP listening on the loopback address: separate ports, accepts and reads bounded by a
 * deadline, and the refusal of peers from other addresses. Plain blocking sockets from connect_to
 * play the client, while the helpers under test play the server. Both sides run in one thread,
 * which works because the kernel completes a connection and buffers its first bytes while it waits
 * in the backlog.
 */
#include "corvanthel/platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvanthel::platform {
namespace {

// A blocking client connected to 127.0.0.1:`port`, from `source` when given.
UniqueFd connect_to(std::uint16_t port, std::optional<in_addr> source = std::nullopt) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd);
    // Binding before connecting fixes the address the listener sees as the peer. The port stays 0,
    // so the kernel picks a free one.
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr = *source;
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof(from)), 0);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0) << errno;
    return fd;
}

// One of this machine's own IPv4 addresses outside 127.0.0.0/8, if it has one.
std::optional<in_addr> outside_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::optional<in_addr> found;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, and other families share the list,
        // so both are ruled out before the cast.
        if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) {
            const in_addr address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
            if ((ntohl(address.s_addr) >> 24) != 127) {
                found = address;
            }
        }
    }
    ::freeifaddrs(list);
    // Holds a copy of the address, so it stays valid after the list is freed.
    return found;
}

// Turns a wait into the absolute deadline the helpers take, counted from the moment of the call.
SocketClock::time_point in(std::chrono::milliseconds wait) {
    return SocketClock::now() + wait;
}

TEST(LoopbackListener, ListensOnItsOwnLoopbackPort) {
    auto first = listen_loopback(4);
    auto second = listen_loopback(4);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(first->port, 0);
    // Both listeners are still open here, so the two ports cannot be the same.
    EXPECT_NE(first->port, second->port);
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    // Asks the kernel what was really bound, rather than relying on the port the helper reports.
    ASSERT_EQ(::getsockname(first->fd.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(bound.sin_port), first->port);
}

TEST(LoopbackListener, AcceptWaitsOnlyUntilItsDeadline) {
    auto listener = listen_loopback(4);
    ASSERT_TRUE(listener);
    // Nobody has connected yet, so the whole 20 ms pass; the same listener then serves the accept
    // below, so a timeout does not use it up.
    auto none = accept_loopback_before(listener->fd.get(), in(std::chrono::milliseconds(20)));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), ETIMEDOUT);

    const UniqueFd client = connect_to(listener->port);
    auto server = accept_loopback_before(listener->fd.get(), in(std::chrono::seconds(5)));
    ASSERT_TRUE(server) << server.error();
    ASSERT_EQ(::send(client.get(), "GET / HTTP/1.1\r\n", 16, 0), 16);
    // The client keeps its side open, so this read returns what has arrived instead of waiting for
    // the end of the stream.
    auto request = receive_some_before(server->get(), 100, in(std::chrono::seconds(5)));
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, "GET / HTTP/1.1\r\n");
    ASSERT_TRUE(send_before(server->get(), "ok", in(std::chrono::seconds(5))));
    char reply[8] = {};
    EXPECT_EQ(::recv(client.get(), reply, sizeof(reply), 0), 2);
    EXPECT_EQ(std::string(reply, 2), "ok");
}

// A peer from another address is dropped; the loopback one behind it is taken.
TEST(LoopbackListener, ConnectionsFromOtherAddressesAreClosedUnread) {
    const auto outside = outside_address();
    if (!outside) {
        GTEST_SKIP() << "this machine has no IPv4 address outside loopback";
    }
    auto listener = listen_loopback(4);
    ASSERT_TRUE(listener);
    // The order matters: the stranger connects first and so stands ahead of the local client in
    // the queue, and the single accept below has to get past it.
    const UniqueFd stranger = connect_to(listener->port, outside);
    ASSERT_EQ(::send(stranger.get(), "from outside", 12, 0), 12);
    const UniqueFd local = connect_to(listener->port);
    ASSERT_EQ(::send(local.get(), "local", 5, 0), 5);

    auto server = accept_loopback_before(listener->fd.get(), in(std::chrono::seconds(5)));
    ASSERT_TRUE(server) << server.error();
    // The text shows which connection was handed out, as each client sent a different one.
    EXPECT_EQ(receive_some_before(server->get(), 100, in(std::chrono::seconds(5))), "local");
    // The stranger's connection was closed, not kept waiting.
    char byte = 0;
    // Without a receive timeout, a connection left open would block this read forever.
    const timeval wait{.tv_sec = 5, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(stranger.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)), 0);
    EXPECT_LE(::recv(stranger.get(), &byte, 1, 0), 0);
}

// One read holds at most the limit; a quiet peer times out; a peer that ends
// without a word gives an empty read.
TEST(LoopbackListener, ReadsAreBoundedAndStopAtTheDeadlineOrThePeersEnd) {
    const struct {
        std::string sent;
        bool end;
        std::size_t limit;
        // An empty string and no value differ: the first is a peer that closed without sending,
        // the second one that is still connected but silent.
        std::optional<std::string> read; // none: ETIMEDOUT
    } cases[] = {
        {"abcdef", false, 100, "abcdef"},
        {"abcdef", false, 4, "abcd"},
        {"", false, 100, std::nullopt},
        {"", true, 100, ""},
    };
    // One listener serves all cases; each accept takes the client just connected, since the
    // earlier ones have already left the queue.
    auto listener = listen_loopback(4);
    ASSERT_TRUE(listener);
    for (const auto& c : cases) {
        UniqueFd client = connect_to(listener->port);
        auto server = accept_loopback_before(listener->fd.get(), in(std::chrono::seconds(5)));
        ASSERT_TRUE(server);
        if (!c.sent.empty()) {
            ASSERT_EQ(::send(client.get(), c.sent.data(), c.sent.size(), 0),
                      static_cast<ssize_t>(c.sent.size()));
        }
        if (c.end) {
            client.reset();
        }
        // Where data or an end is expected, the long wait only gives a slow machine room. Where a
        // timeout is expected it is spent in full, so it is kept to 30 ms.
        const auto wait = c.read ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(30);
        // With a limit of 4, "abcdef" gives "abcd": the read stops at the limit itself, with no
        // extra byte to mark that more was sent.
        auto read = receive_some_before(server->get(), c.limit, in(wait));
        if (c.read) {
            ASSERT_TRUE(read) << c.sent << ": " << read.error();
            EXPECT_EQ(*read, *c.read);
        } else {
            ASSERT_FALSE(read) << c.sent;
            EXPECT_EQ(read.error(), ETIMEDOUT);
        }
    }
}

} // namespace
} // namespace corvanthel::platform
