// A native web sign-in request as vidudovu presents it to this application:
// the request a web page opened, the envelope that carries it with its state
// and the body to forward to the actor hub, and the few members the page is
// shown. Every envelope is checked before anything is shown or signed; each
// fault is answered with one fixed sentence.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

namespace corvanthel::app {

inline constexpr std::string_view web_signin_request_contract =
    "corvanthel.vidudovu.native-web-signin-request.v1";
inline constexpr std::string_view web_signin_presentation_contract =
    "corvanthel.vidudovu.native-web-signin-presentation.v1";
inline constexpr std::string_view web_signin_audience = "vidudovu_browser_session";

inline constexpr std::string_view web_signin_presentation_invalid =
    "Native web sign-in presentation is invalid.";
inline constexpr std::string_view web_signin_origin_invalid =
    "Native web sign-in origin is invalid.";
inline constexpr std::string_view web_signin_callback_invalid =
    "Native web sign-in callback is invalid.";
inline constexpr std::string_view web_signin_expiry_invalid =
    "Native web sign-in expiry is invalid.";
inline constexpr std::string_view web_signin_expired = "Native web sign-in request has expired.";
inline constexpr std::string_view web_signin_digest_invalid =
    "Native web sign-in request digest is invalid.";

struct NativeWebSigninRequest {
    std::string contract;
    std::string request_id;
    std::string request_digest;
    std::string target_origin;
    std::string callback_url;
    std::string audience;
    std::string actor_realm;
    std::string display_code;
    std::string expires_at;
    bool operator==(const NativeWebSigninRequest&) const = default;
};

struct NativeWebSigninEnvelope {
    std::string contract;
    std::string state;
    NativeWebSigninRequest request;
    // Forwarded to the actor hub unchanged; null is a value like any other.
    json::Value actor_intent;
};

json::DecodeResult decode_json(const json::Value& value, NativeWebSigninRequest& out);
json::OrderedValue encode_json(const NativeWebSigninRequest& request);

// Strict readers: every member required, unknown and repeated members refused,
// the array form in member order accepted.
[[nodiscard]] std::expected<NativeWebSigninRequest, json::JsonError>
read_native_web_signin_request(const json::Value& value);
[[nodiscard]] std::expected<NativeWebSigninEnvelope, json::JsonError>
read_native_web_signin_envelope(const json::Value& value);
[[nodiscard]] json::OrderedValue write_native_web_signin_request(const NativeWebSigninRequest& r);

// The lower-case hex SHA-256 of the request's other members as canonical
// compact JSON; nothing when they cannot be written (text that is not UTF-8).
[[nodiscard]] std::optional<std::string>
native_web_signin_request_digest(const NativeWebSigninRequest& request);

// requestId, targetOrigin, displayCode, expiresAt: what the page shows.
[[nodiscard]] json::OrderedValue native_web_signin_presentation(const NativeWebSigninRequest& r);

// The envelope names the pending request of the installed realm, its origin
// and callback are a web origin's, it has not expired and expires within four
// minutes, and its digest covers it. The clock is read once.
[[nodiscard]] std::expected<void, std::string>
validate_native_web_signin_envelope(const NativeWebSigninEnvelope& envelope,
                                    std::string_view expected_request_id,
                                    std::string_view expected_actor_realm);
[[nodiscard]] std::expected<void, std::string>
validate_native_web_signin_envelope(const NativeWebSigninEnvelope& envelope,
                                    std::string_view expected_request_id,
                                    std::string_view expected_actor_realm, rfc3339::Instant now);

} // namespace corvanthel::app
