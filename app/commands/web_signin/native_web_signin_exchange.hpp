// The one exchange of the web sign-in commands with vidudovu: the request's
// own address below the installed vidudovu authority, reached with the linked
// session's bearer, one request per call (GET fetches the envelope, POST
// delivers the approval, DELETE cancels), its answer bounded and read as one
// JSON value. No answer, or a passing status (passing_answers.hpp), fails with
// a passing text; every other answer is handed to the callers to judge, with
// its status first: a body that cannot be read is said as such, not failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/shared/session_clients.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/url.hpp"

namespace corvanthel::app {

inline constexpr std::string_view web_signin_request_invalid =
    "Native web sign-in request is invalid.";
inline constexpr std::string_view web_signin_base_unusable =
    "Installed Vidudovu authority URL cannot carry API paths.";
inline constexpr std::string_view web_signin_credential_invalid =
    "Installed Vidudovu credential is invalid.";
inline constexpr std::string_view web_signin_client_unavailable =
    "Native Vidudovu client is unavailable.";
inline constexpr std::string_view web_signin_vidudovu_unavailable =
    "Installed Vidudovu authority is unavailable.";
inline constexpr std::string_view web_signin_answer_too_large =
    "Installed Vidudovu response exceeds its bounded contract.";
inline constexpr std::string_view web_signin_answer_incomplete =
    "Installed Vidudovu response is incomplete.";
inline constexpr std::string_view web_signin_answer_invalid =
    "Installed Vidudovu response is invalid.";

inline constexpr std::size_t web_signin_answer_limit = 65'536;
inline constexpr std::chrono::milliseconds web_signin_time_limit{20'000};

// The installed authority of the linked session and its bearer token.
struct NativeWebSigninAuthority {
    InstalledSessionAuthority authority;
    crypto::SecureBuffer bearer;
};

struct NativeWebSigninAnswer {
    std::uint16_t status = 0;
    // With a member given twice somewhere, the last one.
    json::Value body;
    std::string actor_realm;
    // The body names some member twice: no record of it is to be read.
    bool repeated_members = false;
    // Why the body could not be read as one JSON value within its bound
    // (`body` is then null); empty when it was read, or left unread.
    std::string unreadable;
};

// Statuses that say all they say without a body: vidudovu refusing this
// computer's session (401, 403), a proxy on the way asking for credentials
// (407). Such a body, often a proxy's or a firewall's page, is not read.
[[nodiscard]] bool web_signin_status_speaks_alone(std::uint16_t status);

enum class WebSigninMethod { Get, Post, Delete };

// Where the exchange gets its authority and how it reaches vidudovu. The
// installed form resolves the authority from the session sources each call.
struct WebSigninExchange {
    std::function<SessionResult<NativeWebSigninAuthority>()> authority;
    TrustRoots trust;
    std::chrono::milliseconds time_limit = web_signin_time_limit;
};

[[nodiscard]] WebSigninExchange
installed_web_signin_exchange(std::shared_ptr<const SessionSources> sources);

// 28 to 128 bytes, "nws_" first, only ASCII letters, digits, "_" and "-".
[[nodiscard]] bool is_native_web_signin_request_id(std::string_view id);

// The verified application's linked session, the authority it belongs to and
// its bearer token.
[[nodiscard]] SessionResult<NativeWebSigninAuthority>
native_web_signin_authority(const SessionSources& sources);

// The base URL's scheme, user information, host and port, with the path
// "/api/auth/lantrove/native/requests/<id>" and no query or fragment.
[[nodiscard]] SessionResult<Url> native_web_signin_endpoint(std::string_view request_id,
                                                            const Url& vidudovu_base);

[[nodiscard]] SessionResult<NativeWebSigninAnswer>
native_web_signin_response(const WebSigninExchange& exchange, std::string_view request_id,
                           const std::optional<json::Value>& body, WebSigninMethod method);

} // namespace corvanthel::app
