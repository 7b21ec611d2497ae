// The account service's value checks: the grammar of identifiers, digests,
// public keys, closure ids and timestamps stored in the vault or taken from a
// client; the screen for secret-named JSON keys; the short audit reference
// stored in place of an account or instance id; and the hex SHA-256 digest.
// Lengths are in bytes and character classes are ASCII. All are pure.
#pragma once

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel::account_service {

// 1 to 128 bytes; a letter or digit first; then letters, digits, "-", ".", ":", "_".
[[nodiscard]] bool identifier(std::string_view text);
// Exactly 64 hex digits of either case.
// Exactly n lower-case hex digits.
[[nodiscard]] bool lower_hex(std::string_view text, std::size_t n);
// "p256:x963:" and 32 to 4096 bytes in all; the rest is not decoded.
[[nodiscard]] bool p256_public_key(std::string_view text);
// 1 to 64 bytes of RFC 3339 date-time.
[[nodiscard]] bool timestamp(std::string_view text);
[[nodiscard]] std::optional<rfc3339::DateTime> parsed_timestamp(std::string_view text);
// An RFC 3339 text as the service reads its own times: the offset's sign may also
// be the Unicode minus sign. No length bound; parsed_timestamp adds the service's.
[[nodiscard]] std::optional<rfc3339::DateTime> service_time(std::string_view text);
// "fic_" and 48 lower-case hex digits.
[[nodiscard]] bool closure_operation_identifier(std::string_view text);
// True when an object key anywhere in the value names a secret once ASCII
// letters are lower-cased and spaces, "-" and "_" removed.
[[nodiscard]] bool has_secret(const json::Value& value);
// "dav_" and the unpadded URL-safe base64 of the first 12 bytes of SHA-256.
[[nodiscard]] std::string stable_audit_ref(std::string_view text);
// SHA-256 as 64 lower-case hex digits.
[[nodiscard]] std::string hex_digest(std::string_view bytes);

} // namespace corvanthel::account_service
