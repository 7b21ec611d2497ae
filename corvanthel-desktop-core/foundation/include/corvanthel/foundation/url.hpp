// URL parsing by the WHATWG URL Standard: special schemes (http, https, ws, wss,
// ftp, file) and non-special ones, domain / IPv4 / IPv6 / opaque hosts, percent-
// encoding, dot segments, origins and their ASCII serialisation.
// Domains must be ASCII: internationalised domains (non-ASCII, or "xn--" labels)
// are refused with UrlError::UnsupportedDomain.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanthel {

enum class UrlError : std::uint8_t {
    MissingScheme,     // no scheme and no usable base
    HostMissing,       // a special URL or credentials without a host
    InvalidPort,       // not digits or above 65535
    InvalidDomain,     // forbidden code point in a domain or an opaque host
    UnsupportedDomain, // internationalised domain
    InvalidIpv4,
    InvalidIpv6,
};

[[nodiscard]] std::string_view message(UrlError error);

struct UrlIpv4 {
    std::uint32_t address = 0;
    bool operator==(const UrlIpv4&) const = default;
};
struct UrlIpv6 {
    std::array<std::uint16_t, 8> pieces{};
    bool operator==(const UrlIpv6&) const = default;
};
struct UrlDomain {
    std::string name; // ASCII, lower case
    bool operator==(const UrlDomain&) const = default;
};
struct UrlOpaqueHost {
    std::string text; // as percent-encoded by the parser, case kept
    bool operator==(const UrlOpaqueHost&) const = default;
};
struct UrlEmptyHost {
    bool operator==(const UrlEmptyHost&) const = default;
};

using UrlHost = std::variant<UrlDomain, UrlIpv4, UrlIpv6, UrlOpaqueHost, UrlEmptyHost>;

[[nodiscard]] std::string serialize_host(const UrlHost& host);

// A tuple origin (scheme, host, port) or an opaque one. Opaque origins are
// never the same origin as anything, themselves included.
class UrlOrigin {
  public:
    static UrlOrigin opaque() { return UrlOrigin{}; }
    static UrlOrigin tuple(std::string scheme, UrlHost host, std::optional<std::uint16_t> port);

    [[nodiscard]] bool is_opaque() const { return !tuple_.has_value(); }
    [[nodiscard]] const std::string& scheme() const;
    [[nodiscard]] const UrlHost& host() const;
    // Empty when the URL named no port or its scheme's default port.
    [[nodiscard]] std::optional<std::uint16_t> port() const;
    // "scheme://host[:port]", or "null" for an opaque origin.
    [[nodiscard]] std::string serialize() const;

  private:
    struct Tuple {
        std::string scheme;
        UrlHost host;
        std::optional<std::uint16_t> port;
    };
    UrlOrigin() = default;
    std::optional<Tuple> tuple_;
};

[[nodiscard]] bool same_origin(const UrlOrigin& a, const UrlOrigin& b);

class Url {
  public:
    [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view input,
                                                            const Url* base = nullptr);
    // Parses `base` first; a base that does not parse fails the whole parse.
    [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view input,
                                                            std::string_view base);

    [[nodiscard]] std::string href() const;
    [[nodiscard]] const std::string& scheme() const { return scheme_; }
    [[nodiscard]] std::string protocol() const { return scheme_ + ":"; }
    [[nodiscard]] bool is_special() const;
    [[nodiscard]] const std::string& username() const { return username_; }
    [[nodiscard]] const std::string& password() const { return password_; }
    [[nodiscard]] bool has_credentials() const { return !username_.empty() || !password_.empty(); }
    [[nodiscard]] const std::optional<UrlHost>& host_value() const { return host_; }
    // Host and port as "host[:port]"; empty without a host.
    [[nodiscard]] std::string host() const;
    [[nodiscard]] std::string hostname() const;
    [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
    [[nodiscard]] bool has_opaque_path() const { return opaque_path_; }
    // Path segments; empty for an opaque path.
    [[nodiscard]] const std::vector<std::string>& path_segments() const { return segments_; }
    [[nodiscard]] std::string pathname() const;
    // "?query" / "#fragment"; empty when absent or empty.
    [[nodiscard]] std::string search() const;
    [[nodiscard]] std::string hash() const;
    // An empty query or fragment ("?" or "#" with nothing after) counts as present.
    [[nodiscard]] bool has_query() const { return query_.has_value(); }
    [[nodiscard]] bool has_fragment() const { return fragment_.has_value(); }
    [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
    [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }

    [[nodiscard]] UrlOrigin origin() const;
    [[nodiscard]] std::string serialize_origin() const { return origin().serialize(); }

    bool operator==(const Url&) const = default;

  private:
    friend class UrlParser;
    Url() = default;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<UrlHost> host_;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::string opaque_path_text_;
    std::vector<std::string> segments_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// The scheme's default port for the special schemes that have one.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

} // namespace corvanthel
