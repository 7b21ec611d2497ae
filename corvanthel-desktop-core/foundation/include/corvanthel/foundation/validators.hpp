// Small pure checks used at every boundary: the guard that keeps secret material
// out of JSON that crosses a boundary, identifier and digest validators, and the
// reference digest of a JSON value ("sha256:" + 64 lower-case hex digits).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"

namespace corvanthel {

// Refuses a value holding a member named like a secret ("privateKey",
// "access_token", "Pass Word", ...) at any depth, with SecretMaterial.
[[nodiscard]] std::expected<void, DesktopCoreError>
reject_secret_material(const json::Value& value);

// True when a member name is refused by reject_secret_material.
[[nodiscard]] bool is_secret_member_name(std::string_view name);

// 3 to 128 bytes of letters, digits, "-", ".", ":", "_", starting with a letter or digit.
[[nodiscard]] bool is_identifier(std::string_view text);
// 3 to `max_bytes` bytes of letters, digits, "+", "-", ".", ":", "@", "_", starting
// with a letter or digit.
[[nodiscard]] bool is_extended_identifier(std::string_view text, std::size_t max_bytes);
// "sha256:" followed by 64 lower-case hex digits.
[[nodiscard]] bool is_sha256_digest(std::string_view text);
[[nodiscard]] bool exact_lower_hex_identifier(std::string_view text, std::string_view prefix,
                                              std::size_t hex_digits);
// The prefix, then 8 to 252 letters, digits, "_" or "-".
[[nodiscard]] bool opaque_prefixed_identifier(std::string_view text, std::string_view prefix);
// Canonical unpadded base64url of exactly 32 bytes.
[[nodiscard]] bool canonical_base64_url_coordinate(std::string_view text);
// "as_" followed by 1 to 252 letters, digits, "_" or "-".
[[nodiscard]] bool is_account_space_identifier(std::string_view text);

// A mandatory, non-empty, single-line text member; every defect is InvalidStoredSession.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
required_json_string(const json::Value& value, std::string_view name);

// "sha256:" + hex SHA-256 of the compact sorted text; absent when the value cannot be written.
[[nodiscard]] std::optional<std::string> canonical_json_digest(const json::Value& value);

// Lower-case hex of the SHA-256 of the bytes.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Exactly 64 hex digits of either case: a SHA-256 written as hex.
[[nodiscard]] bool is_sha256_hex(std::string_view text);

// "sha256:" + lower-case hex of SHA-256 of the bytes.
[[nodiscard]] std::string sha256_reference(std::string_view bytes);

// Only characters of the URL-safe base64 alphabet (letters, digits, "-", "_"); empty passes.
[[nodiscard]] bool is_base64url_text(std::string_view text);

// The pieces between the dots, empty ones included: "a..b" gives three.
[[nodiscard]] std::vector<std::string_view> split_at_dots(std::string_view text);

} // namespace corvanthel
