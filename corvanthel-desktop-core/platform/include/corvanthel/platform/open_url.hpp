// Hands a URL to the desktop's opener (xdg-open) as its one argument. The
// opener exits at once with a non-zero status when no program handles the URL,
// so its ending is awaited for a short while; one still running then is left
// to run. Its error stream is the caller's, so its own reason reaches our log.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace corvanthel::platform {

inline constexpr std::chrono::milliseconds opener_verdict_wait{2000};

// Fails with a short reason when the program cannot be started or ends within
// the wait with a non-zero status.
[[nodiscard]] std::expected<void, std::string> open_url(std::string_view url);

// What callers take, so tests can follow the URL themselves.
using UrlOpener = std::function<std::expected<void, std::string>(std::string_view url)>;

} // namespace corvanthel::platform
