// A stand-in for the system browser in link tests: its opener follows the
// authorize URL to the fake auth host and then the host's redirect to the
// application's loopback listener, on a thread of its own, keeping the page
// the listener answered. Also the raw loopback request it is built on.
#pragma once

#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/unique_fd.hpp"
#include "corvanthel/platform/open_url.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace corvanthel::testing {

// A TCP connection to 127.0.0.1:port; empty when refused.
[[nodiscard]] UniqueFd connect_to(std::uint16_t port);
// Sends the bytes as a browser would and reads the whole answer.
[[nodiscard]] std::string send_raw(std::uint16_t port, std::string_view bytes);
[[nodiscard]] std::string status_line(const std::string& reply);

class FollowingBrowser {
  public:
    explicit FollowingBrowser(TrustRoots trust) : trust_(std::move(trust)) {}
    ~FollowingBrowser() { join(); }
    FollowingBrowser(const FollowingBrowser&) = delete;
    FollowingBrowser& operator=(const FollowingBrowser&) = delete;

    [[nodiscard]] platform::UrlOpener opener();
    // Waits for the visit to end; the page the listener answered, empty when
    // the redirect was never reached.
    std::string join();

  private:
    TrustRoots trust_;
    std::thread worker_;
    std::mutex mutex_;
    std::string page_;
};

} // namespace corvanthel::testing
