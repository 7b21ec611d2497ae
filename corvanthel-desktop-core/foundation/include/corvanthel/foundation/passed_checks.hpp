// Checks that an exact input already passed. A journal checks every record it
// holds on every read, signatures included, so a ledger of many pairings made
// each read cost more; a record whose text is unchanged since it passed need
// not be checked again. An entry is found only by the whole text of every
// input its check read (never a digest of it): a record changed in any byte,
// or read for another binding or context, misses and is checked afresh. Only
// passes are kept, so nothing once refused is taken as passed, and the rules
// that compare a record with the time it is read at are left to the caller,
// which applies them on every read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

namespace corvanthel {

template <class Outcome = std::monostate> class PassedChecks {
  public:
    explicit PassedChecks(std::size_t capacity) : capacity_(capacity) {}

    // What the check gave when `key` passed, while it is remembered.
    [[nodiscard]] std::optional<Outcome> find(const std::string& key) {
        std::lock_guard guard(mutex_);
        auto found = entries_.find(key);
        if (found == entries_.end()) {
            return std::nullopt;
        }
        found->second.second = ++used_;
        return found->second.first;
    }

    // A full table forgets the entry found or remembered longest ago: a record
    // read at every read stays, the texts it had before go.
    void remember(std::string key, Outcome outcome = {}) {
        std::lock_guard guard(mutex_);
        if (!entries_.contains(key) && entries_.size() >= capacity_ && !entries_.empty()) {
            auto oldest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->second.second < oldest->second.second) {
                    oldest = it;
                }
            }
            entries_.erase(oldest);
        }
        entries_.insert_or_assign(std::move(key), std::pair{std::move(outcome), ++used_});
    }

  private:
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::pair<Outcome, std::uint64_t>> entries_;
    std::uint64_t used_ = 0;
};

// One key of several inputs, each after its length, so that no two lists of
// inputs make the same key.
[[nodiscard]] inline std::string check_key(std::initializer_list<std::string_view> inputs) {
    std::size_t total = 0;
    for (std::string_view input : inputs) {
        total += input.size() + 21;
    }
    std::string key;
    key.reserve(total);
    for (std::string_view input : inputs) {
        key += std::to_string(input.size());
        key += ':';
        key += input;
    }
    return key;
}

} // namespace corvanthel
