/*
 * Plays the browser's part in a link: the opener starts a worker that GETs the given URL over
 * HTTPS, takes the Location of a 302 and requests it over a plain loopback socket. The page comes
 * back through page_ under mutex_, and join() waits for the worker before reading it.
 */
#include "following_browser.hpp"

#include "corvanthel/foundation/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace corvanthel::testing {

UniqueFd connect_to(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return UniqueFd();
    }
    return fd;
}

std::string send_raw(std::uint16_t port, std::string_view bytes) {
    UniqueFd fd = connect_to(port);
    if (!fd) {
        return "<no connection>";
    }
    (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    ssize_t got = 0;
    // Reads until the peer closes or the read fails, so the call lasts as long as the connection
    // stays open.
    while ((got = ::recv(fd.get(), buffer, sizeof(buffer), 0)) > 0) {
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    return reply;
}

std::string status_line(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

platform::UrlOpener FollowingBrowser::opener() {
    return [this](std::string_view url,
                  platform::LateOpenFailure) -> std::expected<void, std::string> {
        // Assigning over a joinable std::thread ends the process, so an earlier visit is finished
        // first.
        join();
        // The URL is copied because the view may not outlive this call.
        worker_ = std::thread([this, target = std::string(url)] {
            auto http = client_builder().trust_roots(trust_).build();
            auto parsed = Url::parse(target);
            if (!http || !parsed) {
                return;
            }
            auto reply = http->send({.method = "GET", .url = *parsed});
            if (!reply || reply->status() != 302) {
                return;
            }
            auto location = Url::parse(reply->header("Location").value_or(""));
            if (!location) {
                return;
            }
            std::string page = send_raw(location->port().value_or(80),
                                        "GET " + location->pathname() + location->search() +
                                            " HTTP/1.1\r\nHost: " + location->host() + "\r\n\r\n");
            std::lock_guard lock(mutex_);
            page_ = std::move(page);
        });
        return {};
    };
}

std::string FollowingBrowser::join() {
    if (worker_.joinable()) {
        worker_.join();
    }
    std::lock_guard lock(mutex_);
    return page_;
}

} // namespace corvanthel::testing
