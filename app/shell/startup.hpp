// The process entry of the application: the manual update verification mode,
// or argument routing, the single-instance hand-over, the pending records, the
// dispatcher and the application context built on a thread of its own.
#pragma once

#include <cstdio>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "shell/embedded_assets.hpp"

namespace corvanthel::app {

inline constexpr std::size_t context_thread_stack_bytes = 8388608;

// Runs `job` on a new thread with an 8 MiB stack and waits for it. Fails with
// "unable to create thread with 8MiB stack" when the thread cannot start, and
// with the context failure text when `job` ends by an exception.
[[nodiscard]] std::expected<void, std::string>
run_on_context_thread(const std::function<void()>& job);

// Returns the exit status: 0 after a verification or a hand-over to the running
// instance, 2 for refused arguments, 101 for a failure to start or run.
[[nodiscard]] int run_application(const std::vector<std::string>& arguments,
                                  const EmbeddedAssetTable& assets, std::FILE* out, std::FILE* err);

} // namespace corvanthel::app
