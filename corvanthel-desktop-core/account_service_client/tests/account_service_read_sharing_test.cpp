#include "corvanthel/account_service_client/account_service_read_sharing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvanthel {
namespace {

using json::Value;
using Answer = std::expected<Value, std::string>;

// A service that holds every read (and, when told, every change) until the
// test lets it go, and answers each read with the number of changes it has
// made so far, so an answer shows whether it was read before or after a change.
class HeldService final : public AccountServiceTransport {
  public:
    Answer exchange(Value request) override {
        const std::string operation = request["operation"].get<std::string>();
        std::unique_lock lock(mutex_);
        operations.push_back(operation);
        const auto ticket = operations.size();
        if (!account_service_read_only(operation)) {
            if (holding_changes) {
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_ >= ticket; });
            }
            ++changes_;
            changed_.notify_all();
            return Value{{"result", "updated"}};
        }
        const int seen = changes_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ >= ticket; });
        if (throwing) {
            throw std::runtime_error("worker ended");
        }
        if (failing) {
            return std::unexpected(std::string("vault_busy"));
        }
        return Value{{"result", "accounts"}, {"payload", seen}};
    }

    // Lets every request that has arrived go.
    void release() { release_first(requests()); }

    // Lets the first `count` requests that arrived go.
    void release_first(std::size_t count) {
        std::lock_guard lock(mutex_);
        released_ = count;
        changed_.notify_all();
    }

    bool wait_for_requests(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return operations.size() >= count; });
    }

    std::size_t requests() {
        std::lock_guard lock(mutex_);
        return operations.size();
    }

    bool failing = false;
    bool throwing = false;
    bool holding_changes = false;
    std::vector<std::string> operations;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t released_ = 0;
    int changes_ = 0;
};

Value request(std::string operation, Value payload = nullptr) {
    Value made{{"operation", std::move(operation)}};
    if (!payload.is_null()) {
        made["payload"] = std::move(payload);
    }
    return made;
}

struct ReadSharing : ::testing::Test {
    std::future<Answer> send(Value sent) {
        return std::async(std::launch::async, [this, sent = std::move(sent)] {
            return sharing.exchange(service, sent);
        });
    }

    // Waits until `count` requests have reached the service or joined one there.
    bool settled(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (service.requests() + sharing.joined() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

    HeldService service;
    AccountServiceReadSharing sharing;
};

// Two requests at once: only an identical read joins the one in flight.
TEST_F(ReadSharing, OnlyIdenticalReadsInFlightShareARequest) {
    const struct {
        const char* name;
        Value first;
        Value second;
        std::size_t sent;
    } cases[] = {
        {"the same read", request("list_accounts"), request("list_accounts"), 1},
        {"another read", request("list_accounts"), request("describe_caller"), 2},
        {"the same read with another payload",
         request("bootstrap_disposition", {{"preferredSourceApplicationId", "a"}}),
         request("bootstrap_disposition", {{"preferredSourceApplicationId", "b"}}), 2},
        {"a read that may persist", request("list_pending_bootstraps", {{"now", "t"}}),
         request("list_pending_bootstraps", {{"now", "t"}}), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldService held;
        AccountServiceReadSharing shared;
        auto first = std::async(std::launch::async, [&] { return shared.exchange(held, c.first); });
        ASSERT_TRUE(held.wait_for_requests(1));
        auto second =
            std::async(std::launch::async, [&] { return shared.exchange(held, c.second); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (held.requests() + shared.joined() < 2 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        held.release();
        EXPECT_TRUE(first.get());
        EXPECT_TRUE(second.get());
        EXPECT_EQ(held.requests(), c.sent);
    }
}

// A read that starts after a change was sent, or after one landed, never gets
// an answer read before that change.
TEST_F(ReadSharing, AReadStartedAfterAChangeIsSentAfresh) {
    const struct {
        const char* name;
        bool change_in_flight;
    } cases[] = {
        {"first read begun before the change was sent, second after", false},
        {"first read begun while a change is in flight, second read begun after it landed", true},
    };
    const Value change = request("select_account", {{"deviceAccountId", "d"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldService held;
        AccountServiceReadSharing shared;
        held.holding_changes = c.change_in_flight;
        const auto read = [&] {
            return std::async(std::launch::async,
                              [&] { return shared.exchange(held, request("list_accounts")); });
        };
        std::future<Answer> before;
        if (c.change_in_flight) {
            auto changing =
                std::async(std::launch::async, [&] { return shared.exchange(held, change); });
            ASSERT_TRUE(held.wait_for_requests(1));
            before = read();
            ASSERT_TRUE(held.wait_for_requests(2));
            // The change lands; the read that reached the service first is still held.
            held.release_first(1);
            ASSERT_TRUE(changing.get());
        } else {
            before = read();
            ASSERT_TRUE(held.wait_for_requests(1));
            ASSERT_TRUE(shared.exchange(held, change));
        }
        auto after = read();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (held.requests() + shared.joined() < 3 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        held.release();
        EXPECT_EQ(before.get().value()["payload"], 0);
        EXPECT_EQ(after.get().value()["payload"], 1);
        EXPECT_EQ(shared.joined(), 0U);
        EXPECT_EQ(held.requests(), 3U);
    }
}

// Sharing lasts while the request is in flight: an answer is never kept, and a
// failure, or a request that ends abnormally, reaches the reads that joined it
// and no later one.
TEST_F(ReadSharing, NothingOutlivesTheRequestInFlight) {
    service.failing = true;
    auto first = send(request("describe_caller"));
    ASSERT_TRUE(service.wait_for_requests(1));
    auto joined = send(request("describe_caller"));
    const bool both = settled(2);
    service.release();
    ASSERT_TRUE(both);
    EXPECT_EQ(first.get().error(), "vault_busy");
    EXPECT_EQ(joined.get().error(), "vault_busy");

    service.failing = false;
    service.throwing = true;
    auto thrown = send(request("describe_caller"));
    const bool sent_thrown = service.wait_for_requests(2);
    service.release();
    ASSERT_TRUE(sent_thrown);
    EXPECT_THROW((void)thrown.get(), std::runtime_error);

    service.throwing = false;
    auto later = send(request("describe_caller"));
    const bool sent_again = service.wait_for_requests(3);
    service.release();
    ASSERT_TRUE(sent_again);
    EXPECT_TRUE(later.get());
    EXPECT_EQ(service.requests(), 3U);
}

} // namespace
} // namespace corvanthel
