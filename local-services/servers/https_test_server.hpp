// An in-process HTTPS server for tests: it makes a fresh CA and a server
// certificate for 127.0.0.1 and localhost on every start, listens on an
// ephemeral port of 127.0.0.1 only, answers the routes a test registers, and
// records every request it receives. Hand-shaped replies (a declared length
// that the body does not meet, a body that stalls, a chunked body) serve the
// tests of reply limits and time limits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanthel::testing {

struct RecordedRequest {
    std::string method;
    std::string path;   // without the query
    std::string target; // as sent: path and query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First header of that name (any case).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct TestReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
    std::string content_type = "application/json";
};

// A reply written piece by piece. With a declared length the server sends that
// Content-Length whatever the pieces add up to; without one the body is sent
// chunked, one chunk per piece. With `stall` the server stops after the pieces
// and keeps the connection open until the client gives up or the server stops.
struct ShapedReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::optional<std::size_t> declared_length = std::nullopt;
    std::vector<std::string> pieces = {};
    bool stall = false;
};

class HttpsTestServer {
  public:
    using Handler = std::function<TestReply(const RecordedRequest&)>;

    HttpsTestServer();
    // A server served under `host_name` as well: its certificate names it and
    // its origin uses it. Clients reach it by mapping the name onto 127.0.0.1
    // (host_mapping()).
    explicit HttpsTestServer(std::string host_name);
    // A server whose certificate comes from `issuer`'s CA, so that one root
    // trusts both; with a host name, served under it as above.
    explicit HttpsTestServer(const HttpsTestServer& issuer, int /*same_ca*/,
                             std::optional<std::string> host_name = std::nullopt);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    // Routes match the method and the exact path; anything else gets 404. A
    // route replaces whatever was registered for its method and path before.
    void route(std::string method, std::string path, Handler handler);
    void reply(std::string method, std::string path, TestReply reply);
    void shaped(std::string method, std::string path, ShapedReply reply);
    // Paths below `prefix` that no exact route takes; the longest prefix wins.
    void route_below(std::string method, std::string prefix, Handler handler);

    [[nodiscard]] std::uint16_t port() const;
    // "https://127.0.0.1:<port>", or "https://<host name>:<port>" when served under a name.
    [[nodiscard]] std::string origin() const;
    // "<host name>:<port>:127.0.0.1" for a server served under a name, else empty.
    [[nodiscard]] std::string host_mapping() const;
    [[nodiscard]] std::string url(std::string_view path) const;
    // The PEM of this run's CA: the only root a client needs to trust this server.
    [[nodiscard]] const std::string& ca_pem() const;

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    // How many requests were recorded, without copying them.
    [[nodiscard]] std::size_t request_count() const;

  private:
    void start();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace corvanthel::testing
