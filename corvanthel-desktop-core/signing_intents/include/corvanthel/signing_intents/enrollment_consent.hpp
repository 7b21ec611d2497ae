// The consent a protected-profile enrollment intent carries: its text rules, its one
// canonical JSON form, the controller key text and the text the controller signs.
// These are pure functions: the binding's own check against its intent sits with the
// other binding checks (intent_validation.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel {

inline constexpr std::string_view enrollment_consent_contract =
    "corvanthel.protected-domain-enrollment-consent.v1";
inline constexpr std::string_view enrollment_consent_intent =
    "authorize_protected_domain_replication_and_failover_writes";
inline constexpr std::size_t enrollment_consent_max_bytes = 32768;

// 1 to 128 bytes of ASCII letters, digits, '-', '.', ':' and '_', any first byte.
[[nodiscard]] bool is_enrollment_identifier(std::string_view text);

// "sha256:" and 64 lower-case hexadecimal digits.
[[nodiscard]] bool sha256_ref(std::string_view text);

// "p256:x963:" and the canonical padded Base64 of a 65-byte uncompressed point (first
// byte 0x04). Whether the point lies on the curve is left to whoever uses the key.
[[nodiscard]] bool p256_key(std::string_view text);

// Members in ascending byte order, no white space, the compact writer's escapes;
// none only for a string that is not valid UTF-8.
[[nodiscard]] std::optional<std::string> canonical(const json::Value& value);

// The consent's "expiresAt" when the text is a JSON object holding it as an i64.
[[nodiscard]] std::optional<std::int64_t> consent_expires_at(std::string_view consent_json);

// What the protected host key signs (through its SHA-256) for the controller.
[[nodiscard]] std::string controller_consent_text(std::string_view consent_json);

} // namespace corvanthel
