/*
 * Checks that work announced by a scoped object is listed for as long as the object lives, and
 * that a registered callback runs once, when the last such object goes. A second test gives the
 * window-close choice its own lists and captures what it prints through an in-memory stream. The
 * list and callback are shared by the whole process, so the first test has to leave both empty.
 */
#include "shell/waiting_work.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace corvanthel::app {
namespace {

// What the window's close does, and what the terminal reads.
struct Closed {
    WindowClose choice;
    std::string terminal;
};
Closed close_with(const std::vector<std::string>& waiting) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* err = ::open_memstream(&buffer, &size);
    const WindowClose choice = close_window_choice(waiting, err);
    // The stream is closed before its buffer and size are read, because open_memstream settles
    // them on a flush or close; the buffer is then the caller's to free.
    std::fclose(err);
    Closed closed{choice, std::string(buffer, size)};
    std::free(buffer);
    return closed;
}

TEST(WaitingWork, ListsWhatWaitsAndSaysOnceWhenTheLastEnds) {
    int ended = 0;
    when_waiting_work_ends([&ended] { ++ended; });
    {
        std::optional<WaitingWork> sign_in(std::in_place, "the browser sign-in");
        {
            const WaitingWork other("the other device");
            EXPECT_EQ(waiting_work(),
                      (std::vector<std::string>{"the browser sign-in", "the other device"}));
        }
        EXPECT_EQ(ended, 0) << "one still waits";
        EXPECT_EQ(waiting_work(), std::vector<std::string>{"the browser sign-in"});
        sign_in.reset();
        EXPECT_EQ(ended, 1);
        EXPECT_TRUE(waiting_work().empty());
    }
    // The callback holds a reference to the local counter, so it is replaced by an empty one
    // before the test returns. The next object then comes and goes unheard, and the count stays at
    // 1.
    when_waiting_work_ends({});
    {
        const WaitingWork unheard("anything");
    }
    EXPECT_EQ(ended, 1);
}

TEST(WaitingWork, ClosingTheWindowHidesItOnlyWhileSomethingWaits) {
    const Closed idle = close_with({});
    EXPECT_EQ(idle.choice, WindowClose::Close);
    EXPECT_EQ(idle.terminal, "");

    const Closed waiting = close_with({"the browser sign-in", "the other device"});
    EXPECT_EQ(waiting.choice, WindowClose::Hide);
    EXPECT_NE(waiting.terminal.find("still waiting for the browser sign-in; the other device."),
              std::string::npos)
        << waiting.terminal;
    EXPECT_NE(waiting.terminal.find("Run it again or open one of its links to show the window"),
              std::string::npos)
        << waiting.terminal;
}

} // namespace
} // namespace corvanthel::app
