// The base layer of every replica document: a strict JSON reader (no repeated
// keys, small arrays and objects, integers only within +/-(2^53 - 1)), its
// bounded entry point, the exact key-set check, canonical JSON text and its
// digest, and the text forms replica records carry (canonical base64, replica
// identifiers, P-256 controller keys, Ed25519 keys, HTTPS origins and RSA
// recipient keys). Every failure except the raw reader's is the one
// invalid-intent error, so no caller learns which rule failed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/json_strict.hpp"

namespace corvanthel::replica {

inline constexpr std::size_t document_limit = 32'768;
inline constexpr std::size_t base64_text_limit = 8'192;
inline constexpr std::int64_t safe_integer_max = json::safe_integer_max;

// The raw strict reader (the JSON strict mode with these limits): its messages ("array limit",
// "duplicate key or object limit", "unsafe integer", "invalid type: ..., expected bounded JSON",
// "trailing characters", ...), each followed by the line and column.
[[nodiscard]] std::expected<json::Value, json::JsonError> read_unique_json(std::string_view text);

// A journal's ledger read as read_unique_json reads it, but for its records: each
// container at the third level (a member of one of the ledger's maps) is left
// as its exact text (json::DocumentNode::deferred) for read_unique_record.
[[nodiscard]] std::expected<json::DocumentNode, json::JsonError>
read_unique_ledger(std::string_view text);
// One record left as its text, read as read_unique_json would have read it there.
[[nodiscard]] std::expected<json::Value, json::JsonError> read_unique_record(std::string_view text);

// A record of a journal as it was read from its exact text, and whether that
// text is the one the journal writes for it, so that it can be written again
// as it stands.
template <class Record> struct ReadRecord {
    std::string text;
    Record record;
    bool written_form = false;
};

// At most 32768 bytes, read strictly, at most 512 values and depth 10.
[[nodiscard]] std::expected<json::Value, DesktopCoreError> parse(std::string_view text);

// An object whose keys are exactly `names`.
[[nodiscard]] std::expected<void, DesktopCoreError>
exact(const json::Value& value, std::initializer_list<std::string_view> names);

// Compact text with keys in byte order at every depth.
[[nodiscard]] std::string canonical(const json::Value& value);
// Lower-case hex SHA-256 of the canonical text, no prefix.
[[nodiscard]] std::string digest(const json::Value& value);

// Canonical padded standard base64 of at most 8192 characters.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DesktopCoreError>
bytes(std::string_view text);
// 1 to 128 ASCII letters, digits, "-", ".", ":", "_".
[[nodiscard]] bool identifier(std::string_view text);
// "p256:x963:" and the base64 text of an uncompressed point on P-256.
[[nodiscard]] std::expected<crypto::P256PublicKey, DesktopCoreError>
controller(std::string_view text);
// Base64 text of 32 bytes that decompress to a point of the Ed25519 curve.
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, DesktopCoreError>
ed_key(std::string_view text);
// An HTTPS origin exactly as serialised, with a public multi-label domain host.
[[nodiscard]] std::expected<void, DesktopCoreError> origin(std::string_view text);
// Base64 text of a strict DER RSA SubjectPublicKeyInfo: 2048, 3072 or 4096
// bits, exponent 65537.
[[nodiscard]] std::expected<void, DesktopCoreError> recipient(std::string_view text);

// A JSON integer that fits a signed 64-bit value; nothing for a missing member,
// any other type or a larger integer.
[[nodiscard]] std::optional<std::int64_t> integer(const json::Value* value);
// The member's text, or null when it is missing or not a string.
[[nodiscard]] const std::string* text_member(const json::Value& object, std::string_view name);

// The error every check above reports.
[[nodiscard]] DesktopCoreError mismatch();

} // namespace corvanthel::replica
