// What the application still waits for on the user's behalf, such as a browser
// sign-in. While any is waiting, closing the window only hides it: the process
// goes on waiting, says so on the terminal, and a later launch or link shows the
// window again; once nothing waits any more, a hidden window closes for good.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace corvanthel::app {

// Registered for its lifetime; `what` names it on the terminal.
class WaitingWork {
  public:
    explicit WaitingWork(std::string what);
    ~WaitingWork();
    WaitingWork(const WaitingWork&) = delete;
    WaitingWork& operator=(const WaitingWork&) = delete;

  private:
    std::uint64_t id_;
};

// What waits now, oldest first.
[[nodiscard]] std::vector<std::string> waiting_work();

// `ended` runs, on the thread that ends it, whenever the last waiting work
// ends. A later call replaces it; an empty function clears it.
void when_waiting_work_ends(std::function<void()> ended);

enum class WindowClose : std::uint8_t { Close, Hide };

// What closing the window does: with nothing waiting it closes; otherwise it
// hides, and `err` says what the application still waits for and how to
// bring the window back.
[[nodiscard]] WindowClose close_window_choice(const std::vector<std::string>& waiting,
                                              std::FILE* err);

} // namespace corvanthel::app
