#include "shell/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "corvanthel/platform/local_socket.hpp"
#include "scratch_environment.hpp"
#include "shell/deep_links.hpp"
#include "shell_executable.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;
using corvanthel::testing::EnvGuard;
using corvanthel::testing::TempDir;

std::unique_ptr<SingleInstance> claim_first(const fs::path& folder) {
    auto claimed = claim_single_instance(folder, {});
    EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error());
    auto* running = claimed ? std::get_if<std::unique_ptr<SingleInstance>>(&*claimed) : nullptr;
    return running != nullptr ? std::move(*running) : nullptr;
}

TEST(RuntimeFolder, IsPrivateAndChecked) {
    TempDir scratch;
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", scratch.path().string());
    auto folder = private_runtime_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, scratch.path() / "corvanthel");
    struct stat info{};
    ASSERT_EQ(::stat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    ::chmod(folder->c_str(), 0755);
    EXPECT_FALSE(private_runtime_folder());
}

TEST(LaterLaunchMessage, RoundTripsAndRefusesDamagedInput) {
    const LaterLaunch launch{{"/opt/exe", "corvanthel://recovery", std::string("\xff\0x", 3)},
                             "/home/u"};
    const std::string bytes = encode_later_launch(launch);
    auto decoded = decode_later_launch(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->arguments, launch.arguments);
    EXPECT_EQ(decoded->working_folder, launch.working_folder);

    LaterLaunch too_many;
    too_many.arguments.assign(later_launch_max_arguments + 1, "x");
    for (const std::string& damaged :
         {std::string(), bytes.substr(0, bytes.size() - 1), bytes + "x", bytes.substr(0, 6),
          encode_later_launch(too_many)}) {
        EXPECT_FALSE(decode_later_launch(damaged)) << damaged.size();
    }
}

TEST(SingleInstance, ALaterClaimHandsItsLaunchToTheRunningInstance) {
    TempDir scratch;
    auto running = claim_first(scratch.path());
    ASSERT_TRUE(running);
    std::promise<LaterLaunch> received;
    running->serve([&](const LaterLaunch& later) { received.set_value(later); });

    auto later = claim_single_instance(scratch.path(), {{"exe", "corvanthel://backup"}, "/w"});
    ASSERT_TRUE(later) << later.error();
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*later));
    const auto got = received.get_future().get();
    EXPECT_EQ(got.arguments, (std::vector<std::string>{"exe", "corvanthel://backup"}));
    EXPECT_EQ(got.working_folder, "/w");

    // Once the running instance is gone, the next launch runs instead.
    running.reset();
    EXPECT_TRUE(claim_first(scratch.path()));
}

class RealSecondLaunch : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("XDG_RUNTIME_DIR", scratch_.path().string());
        auto folder = private_runtime_folder();
        ASSERT_TRUE(folder);
        running_ = claim_first(*folder);
        ASSERT_TRUE(running_);
        running_->serve([this](const LaterLaunch& later) {
            if (on_served_) {
                on_served_();
            }
            handle_secondary_instance({state_, host_}, later.arguments);
            ++handed_over_;
        });
    }

    TempDir scratch_;
    EnvGuard env_;
    PendingState state_;
    testing::RecordingHost host_;
    std::atomic<int> handed_over_{0};
    // Runs on the serving thread as a launch is handed over; set before any launch.
    std::function<void()> on_served_;
    std::unique_ptr<SingleInstance> running_;
};

TEST_F(RealSecondLaunch, HandsABrokerLinkToTheRunningInstance) {
    const auto result =
        testing::run_shell({"corvanthel://lantrove/requests/req-42"}, scratch_.path());
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    EXPECT_EQ(result.stderr_text, "");
    EXPECT_EQ(handed_over_, 1);
    auto pending = state_.broker_activation.with([](auto& v) { return v; }).value();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->request_id(), "req-42");
    EXPECT_EQ(host_.focus_count, 1);
    EXPECT_EQ(host_.event_count, 1);
}

// Peers of the same user that connect and say nothing, more of them than the
// running instance keeps waiting at once, and more coming until the launch is
// served, so that however slowly the launch starts it finds silent peers
// ahead of it. It must be served while they still wait, not after their time.
TEST_F(RealSecondLaunch, SilentPeersDoNotHoldUpALaterLaunch) {
    using Clock = std::chrono::steady_clock;
    struct Silent {
        Clock::time_point connected;
        bool arriving; // after the first crowd, which the bound thins out
        UniqueFd fd;
    };
    std::mutex mutex;
    std::vector<Silent> silent;
    std::atomic<bool> served{false};
    // Arriving peers that connected at most this long before the launch was
    // served, well within the time a silent peer is given; they come slowly
    // enough that the bound never drops one of them.
    constexpr auto recent = std::chrono::seconds(2);
    constexpr auto arrival = std::chrono::milliseconds(200);
    std::size_t recent_peers = 0;
    std::size_t recent_peers_open = 0;
    const auto connect_silent = [&](bool arriving) {
        auto peer = platform::connect_local_socket(running_->socket_path().string());
        if (peer) {
            std::scoped_lock lock(mutex);
            silent.push_back({Clock::now(), arriving, std::move(*peer)});
        }
        return peer.has_value();
    };
    on_served_ = [&] {
        served = true;
        const auto now = Clock::now();
        std::scoped_lock lock(mutex);
        for (const Silent& peer : silent) {
            if (!peer.arriving || now - peer.connected > recent) {
                continue;
            }
            ++recent_peers;
            char byte = 0;
            // Still connected and told nothing: the read would have to wait.
            if (::recv(peer.fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
                (errno == EAGAIN || errno == EWOULDBLOCK)) {
                ++recent_peers_open;
            }
        }
    };
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(connect_silent(false));
    }
    ASSERT_TRUE(connect_silent(true));
    std::jthread arriving([&](std::stop_token stop) {
        while (!stop.stop_requested() && !served) {
            std::this_thread::sleep_for(arrival);
            (void)connect_silent(true);
        }
    });

    // The only bound is the run's own, far beyond any load.
    const auto result =
        testing::run_shell({"corvanthel://lantrove/requests/req-7"}, scratch_.path());
    arriving.request_stop();
    arriving.join();
    ASSERT_TRUE(result.exited) << "the launch was not served within 30 s";
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    EXPECT_EQ(handed_over_, 1);
    std::scoped_lock lock(mutex);
    EXPECT_GT(recent_peers, 0u) << "no silent peer had just connected when the launch was served";
    EXPECT_EQ(recent_peers_open, recent_peers)
        << "the launch was served only after silent peers were dropped";
}

TEST_F(RealSecondLaunch, RefusedArgumentsEndTheLaterLaunchBeforeAnyHandOver) {
    const auto result = testing::run_shell(
        {"corvanthel://lantrove/requests/req-42", "corvanthel://recovery"}, scratch_.path());
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.stderr_text, "Corvanthel Lantrove activation failed: Corvanthel broker "
                                  "activation arguments are invalid.\n");
    EXPECT_EQ(handed_over_, 0);
    EXPECT_EQ(host_.focus_count, 0);
}

} // namespace
} // namespace corvanthel::app
