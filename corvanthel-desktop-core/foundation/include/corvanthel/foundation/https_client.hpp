// The one HTTPS policy of the library: redirects are never followed, every
// request has one total time limit, a request may only go to the origin of the
// service it was built for, header values are checked before sending, and a
// reply body is never read past the caller's byte limit.
#pragma once

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/url.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel {

struct HttpHeader {
    std::string name;
    std::string value;
    // A credential: a request carrying one is sent over HTTP/1.1, which has no
    // header compression table that could index it.
    bool sensitive = false;
};

struct HttpRequest {
    std::string method;
    Url url;
    std::vector<HttpHeader> headers = {};
    std::string body = {};
};

// Names a PEM file of CA certificates trusted beside the system's roots by
// clients built with the system's roots; a file that cannot be read, or holds
// no certificate, fails the build.
inline constexpr std::string_view extra_trust_ca_variable = "CORVANTHEL_TRUST_CA_FILE";

// Roots that verify the server. Production uses the system's trusted roots;
// tests name their own CA (which then is the only root trusted).
struct TrustRoots {
    std::string pem;     // PEM text of CA certificates
    std::string ca_file; // path of a PEM bundle
    [[nodiscard]] bool is_system() const { return pem.empty() && ca_file.empty(); }
};

namespace detail {
struct Transfer;
}

// A reply whose status and headers have arrived; the body is still on the wire
// until bounded_response_bytes reads it. Dropping it closes the connection.
class HttpResponse {
  public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    [[nodiscard]] std::uint16_t status() const;
    [[nodiscard]] const std::vector<HttpHeader>& headers() const;
    // First header of that name, compared without regard to case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // The declared Content-Length, if any.
    [[nodiscard]] std::optional<std::uint64_t> content_length() const;

  private:
    friend class HttpClient;
    friend std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    bounded_response_bytes(HttpResponse response, std::size_t limit);
    explicit HttpResponse(std::unique_ptr<detail::Transfer> transfer);
    std::unique_ptr<detail::Transfer> transfer_;
};

class HttpClient {
  public:
    // Sends the request and waits for the reply's status and headers. A request
    // that fails the origin check or carries an unsafe header is not sent.
    [[nodiscard]] std::expected<HttpResponse, DesktopCoreError>
    send(const HttpRequest& request) const;

    // Zero when the client has no total time limit.
    [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }

  private:
    friend class HttpClientBuilder;
    HttpClient() = default;
    std::chrono::milliseconds timeout_{};
    std::chrono::milliseconds connect_timeout_{};
    std::uint32_t low_speed_bytes_ = 0;
    std::chrono::seconds low_speed_window_{};
    std::vector<HttpHeader> default_headers_;
    TrustRoots trust_;
    std::optional<Url> service_base_;
};

class HttpClientBuilder {
  public:
    explicit HttpClientBuilder(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    HttpClientBuilder& timeout(std::chrono::milliseconds limit);
    // Lets a request run as long as it keeps moving: the stall guards below
    // are then what ends a stalled server.
    HttpClientBuilder& no_total_timeout();
    HttpClientBuilder& connect_timeout(std::chrono::milliseconds limit);
    // Ends a transfer slower than `bytes_per_second` over a whole `window`.
    HttpClientBuilder& low_speed_abort(std::uint32_t bytes_per_second, std::chrono::seconds window);
    HttpClientBuilder& default_header(std::string name, std::string value);
    HttpClientBuilder& trust_roots(TrustRoots roots);
    // Every request of the built client must then pass check_request against `base`.
    HttpClientBuilder& service_base(Url base);

    // Fails with ActorHubRequestFailed when a default header is not safe to send.
    [[nodiscard]] std::expected<HttpClient, DesktopCoreError> build() const;

  private:
    std::chrono::milliseconds timeout_;
    bool no_total_timeout_ = false;
    std::chrono::milliseconds connect_timeout_{};
    std::uint32_t low_speed_bytes_ = 0;
    std::chrono::seconds low_speed_window_{};
    std::vector<HttpHeader> default_headers_;
    TrustRoots trust_;
    std::optional<Url> service_base_;
};

// Guards for exchanges whose answers would otherwise have no size bound or no
// time limit: a stalled or hostile server must not hang a command or exhaust
// memory.
inline constexpr std::chrono::milliseconds stall_connect_timeout{10'000};
inline constexpr std::uint32_t stall_low_speed_bytes = 1;
inline constexpr std::chrono::seconds stall_low_speed_window{30};
inline constexpr std::size_t generous_reply_limit = 1024 * 1024;

// No total time limit, but the connect time-out and the low-speed abort above.
[[nodiscard]] HttpClientBuilder stall_guarded_builder();

// The client for request proofs: a 10 second limit.
[[nodiscard]] std::expected<HttpClient, DesktopCoreError>
native_session_http_client(const TrustRoots& trust = {});
// Builders with the common policy and a 15 second limit.
[[nodiscard]] HttpClientBuilder client_builder();
[[nodiscard]] HttpClientBuilder bounded_builder();

// The request URL must have the base's origin (scheme, host, port; never an
// opaque origin) and no user name, password or fragment. Refusal is
// InvalidBrokerActivation.
[[nodiscard]] std::expected<void, DesktopCoreError> check_request(const Url& base,
                                                                  const Url& request);

// Reads the whole body, at most `limit` bytes: a declared length above the limit
// fails before any body byte is read, a body that grows past it fails as soon as
// it does (both InvalidRuntimeContract); a transport failure or the time limit
// while reading is ActorHubRequestFailed.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DesktopCoreError>
bounded_response_bytes(HttpResponse response, std::size_t limit);

// True when the text is safe as a header value: no CR, LF or other control character.
[[nodiscard]] bool is_safe_header_value(std::string_view value);

// Builds with the tests read this variable on every request: a comma-separated
// list of "name:port:address" that sends requests for that name and port to a
// loopback address, so local services can be reached under domain names. A
// release build ignores it.
inline constexpr const char* test_hosts_variable = "CORVANTHEL_TEST_HOSTS";

// The mappings of such a setting, each "name:port:address". A name must be a
// plain DNS name, a port 1..65535 and an address a loopback one (127.0.0.0/8
// or ::1); anything else refuses the whole setting (ActorHubRequestFailed).
[[nodiscard]] std::expected<std::vector<std::string>, DesktopCoreError>
parse_test_hosts(std::string_view setting);

} // namespace corvanthel
