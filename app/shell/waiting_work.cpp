/*
 * Keeps one process-wide list of the work the application waits for, guarded by a mutex. Each
 * WaitingWork object adds an entry when made and removes it when destroyed, and the removal that
 * empties the list runs the stored callback. The window's close handler passes a copy of the list
 * to close_window_choice, which picks between closing and hiding.
 */
#include "shell/waiting_work.hpp"

#include <mutex>
#include <utility>

namespace corvanthel::app {

namespace {

struct Registry {
    std::mutex mutex;
    std::uint64_t next = 0;
    std::vector<std::pair<std::uint64_t, std::string>> waiting;
    std::function<void()> ended;
};

Registry& registry() {
    static Registry shared;
    return shared;
}

} // namespace

WaitingWork::WaitingWork(std::string what) {
    Registry& r = registry();
    std::scoped_lock lock(r.mutex);
    // Ids start at 1 and are not reused, so two entries with the same text stay distinct.
    id_ = ++r.next;
    r.waiting.emplace_back(id_, std::move(what));
}

WaitingWork::~WaitingWork() {
    Registry& r = registry();
    std::function<void()> ended;
    {
        std::scoped_lock lock(r.mutex);
        std::erase_if(r.waiting, [this](const auto& entry) { return entry.first == id_; });
        if (r.waiting.empty()) {
            // Copied under the lock, because when_waiting_work_ends may replace it from another
            // thread.
            ended = r.ended;
        }
    }
    // Outside the lock, so that `ended` may ask what waits.
    if (ended) {
        ended();
    }
}

std::vector<std::string> waiting_work() {
    Registry& r = registry();
    std::scoped_lock lock(r.mutex);
    std::vector<std::string> what;
    for (const auto& entry : r.waiting) {
        what.push_back(entry.second);
    }
    return what;
}

void when_waiting_work_ends(std::function<void()> ended) {
    Registry& r = registry();
    std::scoped_lock lock(r.mutex);
    r.ended = std::move(ended);
}

WindowClose close_window_choice(const std::vector<std::string>& waiting, std::FILE* err) {
    if (waiting.empty()) {
        return WindowClose::Close;
    }
    std::string list;
    for (const auto& what : waiting) {
        // "a" and "b" give "a; b".
        list += list.empty() ? what : "; " + what;
    }
    std::fprintf(err,
                 "Corvanthel's window is closed, but the application is still waiting for %s. "
                 "Run it again or open one of its links to show the window; it ends by itself "
                 "once nothing waits.\n",
                 list.c_str());
    std::fflush(err);
    return WindowClose::Hide;
}

} // namespace corvanthel::app
