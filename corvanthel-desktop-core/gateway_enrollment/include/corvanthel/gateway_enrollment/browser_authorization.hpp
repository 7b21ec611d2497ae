// Linking an app instance to an existing account through the system browser:
// an authorize URL on the auth host carrying the instance's identity, a state
// and a code challenge; a one-shot listener on 127.0.0.1 that takes the single
// redirect carrying the code; and the exchange of that code, the verifier and
// a gateway signature for a session, which is then installed.
#pragma once

#include "corvanthel/device_account_records/application_identity.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/unique_fd.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/platform/open_url.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel {

inline constexpr std::string_view browser_authorization_request_contract =
    "corvanthel.vidudovu.desktop-authorization-request.v1";
inline constexpr std::string_view browser_authorization_exchange_contract =
    "corvanthel.vidudovu.desktop-authorization-exchange.v1";
inline constexpr std::string_view desktop_authorize_path = "/api/desktop/authorize";
inline constexpr std::string_view authorization_code_exchange_path =
    "/api/desktop/session-bootstrap/authorization-code";
inline constexpr std::string_view browser_callback_path = "/corvanthel-vidudovu/callback";
inline constexpr std::string_view browser_authorization_audience = "corvanthel-rt-vidudovu";
inline constexpr std::string_view browser_auth_provider = "desktop_browser_authorization";
inline constexpr std::chrono::seconds browser_request_lifetime{300};
inline constexpr std::chrono::seconds browser_callback_limit{300};
// How often the callback wait looks for a stop.
inline constexpr std::chrono::milliseconds callback_stop_poll{100};

// Held in memory only; the waiting worker gets its own clone.
struct DesktopBrowserAuthorization {
    Url authorize_url;
    crypto::SecureBuffer code_verifier; // 64 characters of unpadded base64url
    std::string state;
    std::string redirect_uri;
    std::string target_product_id;
    std::string device_id;
    std::string platform;
    std::string signer_identity;
    std::vector<std::string> runtime_families;

    [[nodiscard]] DesktopBrowserAuthorization clone() const;
    // The raw query of the authorize URL, as sent.
    [[nodiscard]] std::string_view query() const;
};

// The random draws of a preparation: 48 bytes for the verifier, 32 for the state.
struct BrowserAuthorizationDraws {
    crypto::SecureBuffer verifier_bytes;
    crypto::SecureBuffer state_bytes;
};

struct BrowserAuthorizationRequest {
    Url auth_base_url;
    std::string redirect_uri;
    std::string platform;
    std::string signer_identity;
    std::string device_id;
    std::vector<std::string> runtime_families;
};

// No network traffic. Refused inputs are InvalidAlignmentBootstrap; a failing
// entropy source is GatewayProofUnavailable.
[[nodiscard]] std::expected<DesktopBrowserAuthorization, DesktopCoreError>
prepare_browser_authorization(const DesktopLantroveGatewayEnrollment& enrollment,
                              const BrowserAuthorizationRequest& request,
                              rfc3339::Instant now = current_instant());
// The same from given draws.
[[nodiscard]] std::expected<DesktopBrowserAuthorization, DesktopCoreError>
prepare_browser_authorization_from(const DesktopLantroveGatewayEnrollment& enrollment,
                                   const BrowserAuthorizationRequest& request,
                                   BrowserAuthorizationDraws draws, rfc3339::Instant now);

// Unpadded base64url of the SHA-256 of the verifier's text.
[[nodiscard]] std::string browser_code_challenge(std::string_view verifier);

// 32 to 128 ASCII letters, digits, "_" and "-".
[[nodiscard]] bool is_authorization_code(std::string_view code);

// A TCP listener on 127.0.0.1 with a system-chosen port; it takes one callback.
class BrowserAuthorizationListener {
  public:
    [[nodiscard]] const std::string& redirect_uri() const { return redirect_uri_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    friend std::expected<BrowserAuthorizationListener, DesktopCoreError>
    bind_browser_authorization_callback();
    friend std::expected<std::string, DesktopCoreError>
    receive_browser_authorization_callback(BrowserAuthorizationListener listener,
                                           const DesktopBrowserAuthorization& authorization,
                                           std::chrono::milliseconds limit, std::stop_token stop);
    BrowserAuthorizationListener(UniqueFd fd, std::uint16_t port);

    UniqueFd fd_;
    std::uint16_t port_ = 0;
    std::string redirect_uri_;
};

// Failure is BrowserAuthorizationRejected.
[[nodiscard]] std::expected<BrowserAuthorizationListener, DesktopCoreError>
bind_browser_authorization_callback();

// Waits up to `limit` for the first loopback connection, answers it with a
// small page and returns the code; the listener is closed on return. No
// connection in time, or the auth host reporting the request expired, is
// SignInRequestExpired; anything else refused, or a stop requested through
// `stop` while waiting, is BrowserAuthorizationRejected.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
receive_browser_authorization_callback(BrowserAuthorizationListener listener,
                                       const DesktopBrowserAuthorization& authorization,
                                       std::chrono::milliseconds limit, std::stop_token stop = {});

// What the listener makes of the bytes of one request: the page it answers
// with (none for a request that is not a well-formed callback line) and the
// code or the failure.
struct BrowserCallbackAnswer {
    std::optional<std::string> page;
    std::expected<std::string, DesktopCoreError> result;
};
[[nodiscard]] BrowserCallbackAnswer
answer_browser_callback(std::string_view request, const DesktopBrowserAuthorization& authorization);

// Only http and https URLs, handed to `opener` as one argument; a browser that
// fails only after its verdict is reported to `late`.
[[nodiscard]] std::expected<void, DesktopCoreError>
open_system_browser(const Url& url, const platform::UrlOpener& opener = platform::open_url,
                    platform::LateOpenFailure late = {});

// The twelve-line text the enrollment signs for the exchange.
[[nodiscard]] std::string
browser_authorization_exchange_text(const DesktopLantroveGatewayEnrollment& enrollment,
                                    const DesktopBrowserAuthorization& authorization,
                                    std::string_view code);

// Exchanges the code through `http` and installs the session of the answer.
[[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError>
exchange_browser_authorization_code_with(const DesktopLantroveGatewayEnrollment& enrollment,
                                         const DesktopBrowserAuthorization& authorization,
                                         const Url& auth_base_url, std::string_view code,
                                         const HttpClient& http);
// The same through the enrollment's own client.
[[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError>
exchange_browser_authorization_code(const DesktopLantroveGatewayEnrollment& enrollment,
                                    const DesktopBrowserAuthorization& authorization,
                                    const Url& auth_base_url, std::string_view code);

// The whole link: listener, preparation for the verified identity, the browser,
// the wait (on a worker, bounded by `limit`, ended early by `stop` or by the
// browser failing after its verdict) and the exchange.
[[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError>
link_existing_account_through_browser(const DesktopLantroveGatewayEnrollment& enrollment,
                                      const Url& auth_base_url,
                                      const VerifiedApplicationIdentity& identity,
                                      std::string_view device_id,
                                      const platform::UrlOpener& opener = platform::open_url,
                                      std::chrono::milliseconds limit = browser_callback_limit,
                                      std::stop_token stop = {});

} // namespace corvanthel
