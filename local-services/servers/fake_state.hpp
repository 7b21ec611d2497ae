// The state a local fake shares between its routes, which run on the test
// server's threads, and the accessors a test scripts and reads it through.
// A fake keeps it in one struct with a `mutable std::mutex mutex` member; these
// reach one member of it under that lock, so an accessor is one line.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvanthel::testing {

// A copy of one member, taken under the lock: what a test reads back.
template <class State, class Member>
[[nodiscard]] Member snapshot(const State& state, Member State::* member) {
    std::lock_guard lock(state.mutex);
    return state.*member;
}

// Replaces one member under the lock: how a test scripts a fake.
template <class State, class Member, class Value>
void replace(State& state, Member State::* member, Value&& value) {
    std::lock_guard lock(state.mutex);
    state.*member = std::forward<Value>(value);
}

// Runs `work` on the state under the lock and hands back what it returns.
template <class State, class Work> decltype(auto) locked(State& state, Work&& work) {
    std::lock_guard lock(state.mutex);
    return std::forward<Work>(work)(state);
}

// A copy of the record under `key` in one of the state's maps, taken under
// the lock; none when there is no such record (the fake then answers 404).
template <class State, class Key, class Record, class Less, class Wanted>
[[nodiscard]] std::optional<Record>
record_of(const State& state, std::map<Key, Record, Less> State::* records, const Wanted& key) {
    std::lock_guard lock(state.mutex);
    const auto& map = state.*records;
    const auto found = map.find(key);
    if (found == map.end()) {
        return std::nullopt;
    }
    return found->second;
}

// The device each app instance's linked session names, as the local services
// know it; none for an instance they did not link.
using SessionDevices = std::function<std::optional<std::string>(std::string_view)>;

// The device a hub knows an app instance by: the one its session names, else
// `fallback` (a hub scripted without linked sessions).
[[nodiscard]] inline std::string device_named_by(const SessionDevices& devices,
                                                 std::string_view app_instance_id,
                                                 const std::string& fallback) {
    if (devices) {
        if (auto named = devices(app_instance_id)) {
            return *named;
        }
    }
    return fallback;
}

} // namespace corvanthel::testing
