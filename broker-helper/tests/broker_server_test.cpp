// One connection served in this process: the test program is both the
// installed application of the evidence and the peer on the other end.
#include "corvanthel/broker_helper/broker_agent.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <optional>

#include "corvanthel/installation_integrity/broker_launch_agent.hpp"
#include "installed_broker.hpp"

namespace corvanthel::broker_helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BrokerConnection : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::path agent = temp.path() / "agent";
        testing::write_file(agent, "#!/bin/sh\n# agent\n", 0755);
        // The link resolves to this test program, which holds both socket ends, so the peer
        // matches the application in the evidence.
        auto evidence = create_installation_evidence(fs::read_symlink("/proc/self/exe"), agent);
        ASSERT_TRUE(evidence) << evidence.error();
        state.emplace(ServerState{
            *evidence, {evidence->foreground.path, std::string(broker_launch_agent_label)}, {}});
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server = UniqueFd(fds[0]);
        client = UniqueFd(fds[1]);
    }

    std::string serve() {
        // Gives the server end away, so a test can serve only once.
        auto served = serve_one_unix(std::move(server), *state, {.read_timeout = 200ms});
        return served ? "answered" : served.error();
    }

    testing::TempDir temp;
    // Empty until SetUp has evidence to build it from; a later emplace replaces the whole state.
    std::optional<ServerState> state;
    UniqueFd server, client;
};

// The client end stays open in the fixture, so no end of stream arrives and only the 200 ms limit
// ends the wait.
TEST_F(BrokerConnection, PeerThatSendsNothingIsDroppedAtTheTimeLimit) {
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(serve(), "broker helper frame length is unavailable");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
}

TEST_F(BrokerConnection, PeerThatStopsHalfwayIsDroppedAtTheTimeLimit) {
    // The prefix 0a announces 10 bytes and 4 follow. The count of 8 is given because the data
    // contains zero bytes.
    ASSERT_EQ(::send(client.get(), "\x0a\x00\x00\x00{\"a\"", 8, 0), 8);
    EXPECT_EQ(serve(), "broker helper frame is incomplete");
}

TEST_F(BrokerConnection, PeerRunningTheAgentItselfIsNoClient) {
    fs::path application = temp.path() / "application";
    testing::write_file(application, "#!/bin/sh\n# application\n", 0755);
    // The roles are swapped: this program is now the agent and a script is the application, so the
    // peer is known to the evidence but not as a client.
    auto evidence = create_installation_evidence(application, fs::read_symlink("/proc/self/exe"));
    ASSERT_TRUE(evidence) << evidence.error();
    state.emplace(
        ServerState{*evidence, {application, std::string(broker_launch_agent_label)}, {}});
    // Nothing was sent, yet the error is not the missing length: the peer is judged before a frame
    // is read.
    EXPECT_EQ(serve(), "Corvanthel broker helper peer is not an installed client");
}

} // namespace
} // namespace corvanthel::broker_helper
