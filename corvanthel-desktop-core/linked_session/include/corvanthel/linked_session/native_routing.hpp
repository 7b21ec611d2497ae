// Bearer access tokens and the native routing attestation bound to them: the
// token's form, the pairing of an attestation with its token by the token's
// SHA-256, the routing header that carries the attestation, and the reading of
// both from a session-bootstrap answer. Every refusal is the one
// InvalidStoredSession error; no text ever echoes a token or an attestation.
#pragma once

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/json.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace corvanthel {

// Its value is the attestation in unpadded base64url. Sensitive: never logged.
inline constexpr std::string_view native_routing_header_name =
    "X-Corvanthel-Native-Authority-Routing";
inline constexpr std::string_view native_routing_version = "corvanthel-native-session-route-v1";

// 32 to 16,384 bytes of ASCII letters, digits, "-", ".", "_", "~".
[[nodiscard]] std::expected<void, DesktopCoreError> validate_access_token(std::string_view token);

// No attestation passes. Otherwise 1 to 2,048 bytes of one JSON value whose
// "version" is the route version and whose "claims"."bearerSha256" is the
// token's SHA-256 in lower-case hex. The token's own form is not checked.
[[nodiscard]] std::expected<void, DesktopCoreError>
validate_native_routing_pair(std::string_view token, std::optional<std::string_view> attestation);

// The token's form, then its pairing with the attestation.
[[nodiscard]] std::expected<void, DesktopCoreError>
validate_native_bearer(std::string_view token, std::optional<std::string_view> attestation);

// Checks token and pair, then adds the routing header when there is an
// attestation. On failure the request is dropped.
[[nodiscard]] std::expected<HttpRequest, DesktopCoreError>
with_native_routing_header(HttpRequest request, std::string_view token,
                           std::optional<std::string_view> attestation);

// The answer's "routingAttestation" (a view into `answer`), none when the member
// is absent; present but not a string, or not pairing with the token, refuses.
[[nodiscard]] std::expected<std::optional<std::string_view>, DesktopCoreError>
routing_from_session_response(const json::Value& answer, std::string_view token);

// The assurance class of an enrolled device credential ("dnc_" id), which must
// be "device_key_unattested_desktop".
[[nodiscard]] std::expected<std::string_view, DesktopCoreError>
enrolled_authorization_assurance(const json::Value& answer);

} // namespace corvanthel
