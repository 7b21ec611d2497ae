// Hands a URL to the desktop's opener (xdg-open) as its one argument. The
// opener is started and left to run: nothing waits for it, and its handles are
// not kept.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace corvanthel::platform {

// Fails with a short reason when the program cannot be started.
[[nodiscard]] std::expected<void, std::string> open_url(std::string_view url);

// What callers take, so tests can follow the URL themselves.
using UrlOpener = std::function<std::expected<void, std::string>(std::string_view url)>;

} // namespace corvanthel::platform
