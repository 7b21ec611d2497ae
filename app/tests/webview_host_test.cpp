#include "shell/webview_host.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace corvanthel::app {
namespace {

// Runs the default main context on this thread until `done` or a generous bound.
void iterate_until(const std::atomic<bool>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < give_up) {
        g_main_context_iteration(g_main_context_default(), FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The page's objects belong to the loop's thread: a job handed over from a
// worker must wait for that thread, even while nobody is iterating the loop
// (the moment between two iterations, when the worker could take it over).
TEST(MainLoopJobs, AJobFromAWorkerRunsOnTheLoopsThreadAndNotInPlace) {
    std::atomic<bool> ran{false};
    std::thread::id ran_on;
    std::thread worker([&] {
        run_on_main_loop([&] {
            ran_on = std::this_thread::get_id();
            ran = true;
        });
    });
    worker.join();
    EXPECT_FALSE(ran);
    iterate_until(ran);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MainLoopJobs, AJobOnTheLoopsOwnThreadRunsAtOnce) {
    GMainContext* loop = g_main_context_default();
    ASSERT_TRUE(g_main_context_acquire(loop));
    bool ran = false;
    run_on_main_loop([&] { ran = true; });
    g_main_context_release(loop);
    EXPECT_TRUE(ran);
}

} // namespace
} // namespace corvanthel::app
