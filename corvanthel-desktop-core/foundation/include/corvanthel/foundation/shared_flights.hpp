// Identical reads in flight at the same time share one request: the first sends
// it, the others wait for its answer. A read joins another only when no change
// was sent or answered since that read began, so no caller is handed an answer
// older than a change this process made before the caller started. Nothing is
// kept once a request lands.
#pragma once

#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace corvanthel {

template <class Answer> class SharedFlights {
  public:
    // `send()`'s answer, or that of the identical read (same `key`) in flight.
    template <class Send> Answer read(std::string key, Send&& send) {
        std::promise<Answer> sent;
        std::shared_ptr<Flight> own;
        {
            std::unique_lock lock(mutex_);
            if (auto found = flights_.find(key);
                found != flights_.end() && found->second->changes_at_start == changes_) {
                auto joined = found->second->answer;
                ++joined_;
                lock.unlock();
                return joined.get();
            }
            own = std::make_shared<Flight>(Flight{changes_, sent.get_future().share()});
            flights_.insert_or_assign(key, own);
        }
        // The flight ends however the request ends, so a later read never joins
        // one that will not answer; the reads that joined get what this one gets.
        auto land = [&] {
            std::lock_guard lock(mutex_);
            if (auto found = flights_.find(key); found != flights_.end() && found->second == own) {
                flights_.erase(found);
            }
        };
        try {
            Answer answer = std::forward<Send>(send)();
            land();
            sent.set_value(answer);
            return answer;
        } catch (...) {
            land();
            sent.set_exception(std::current_exception());
            throw;
        }
    }

    // A request that may change what reads answer is about to be sent, or has
    // just been answered: reads that begin after this do not join those begun
    // before. Call it at both ends, as a read begun while the change was on its
    // way may have been answered from before it.
    void changing() {
        std::lock_guard lock(mutex_);
        ++changes_;
    }

    // How many reads joined one in flight instead of sending their own.
    [[nodiscard]] std::uint64_t joined() const {
        std::lock_guard lock(mutex_);
        return joined_;
    }

  private:
    struct Flight {
        std::uint64_t changes_at_start = 0;
        std::shared_future<Answer> answer;
    };
    mutable std::mutex mutex_;
    std::uint64_t joined_ = 0;
    std::uint64_t changes_ = 0;
    std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;
};

} // namespace corvanthel
