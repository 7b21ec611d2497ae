// Hands a URL to the desktop's opener (xdg-open) as its one argument. The
// opener exits at once with a non-zero status when no program handles the URL,
// so its ending is awaited for a short while; one still running then is left
// to run, and its failure after that is still reported. Its error stream is
// the caller's, so its own reason reaches our log.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace corvanthel::platform {

inline constexpr std::chrono::milliseconds opener_verdict_wait{2000};

// Told the reason, once and from a thread of its own, when an opener still
// running at the verdict fails afterwards (a browser that gives up late).
using LateOpenFailure = std::function<void(const std::string& reason)>;

// Fails with a short reason when the program cannot be started or ends within
// the wait with a non-zero status; a non-zero status after the wait goes to `late`.
[[nodiscard]] std::expected<void, std::string> open_url(std::string_view url,
                                                        LateOpenFailure late = {});

// What callers take, so tests can follow the URL themselves.
using UrlOpener =
    std::function<std::expected<void, std::string>(std::string_view url, LateOpenFailure late)>;

} // namespace corvanthel::platform
