// The shared forms of the key transfer: canonical JSON (the text every digest, code,
// signature and associated data is computed over), digest references, six-digit codes,
// random identifiers, strict Base64 and RFC 3339 times. Two devices compute these bytes
// independently, so each form is exact.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

namespace corvanthel::key_replication {

template <class T> using Result = std::expected<T, std::string>;

inline constexpr std::string_view metadata_not_encoded =
    "device transfer metadata could not be encoded";
// What every host reference begins with, followed by an app instance id.
inline constexpr std::string_view host_ref_prefix = "lantrove-host:";
inline constexpr std::string_view randomness_unavailable = "secure randomness is unavailable";
inline constexpr std::string_view coordinate_invalid =
    "device transfer source key coordinate is invalid";

[[nodiscard]] inline std::unexpected<std::string> failure(std::string_view message) {
    return std::unexpected(std::string(message));
}

// Members of every object sorted by their UTF-8 bytes at every depth, arrays kept in order.
[[nodiscard]] json::Value canonical_value(const json::OrderedValue& value);
// Compact text of the canonical value; fails only for text that is not UTF-8.
[[nodiscard]] Result<std::string> canonical_json(const json::Value& value);
[[nodiscard]] Result<std::string> canonical_json(const json::OrderedValue& value);

// Text that may carry a secret (an import receipt carries the confirmation proof), held
// in storage wiped on release, so handing it on leaves no copy behind.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::string_view text) : bytes_(text) {}
    explicit SecretText(crypto::SecureBuffer bytes) : bytes_(std::move(bytes)) {}

    [[nodiscard]] std::string_view view() const { return bytes_.view(); }
    [[nodiscard]] bool empty() const { return bytes_.empty(); }
    // A deliberate copy; plain copying is refused like the buffer's.
    [[nodiscard]] SecretText clone() const { return SecretText(bytes_.clone()); }
    void clear() { bytes_.clear(); }
    bool operator==(const SecretText& other) const { return view() == other.view(); }
    bool operator==(std::string_view other) const { return view() == other; }

  private:
    crypto::SecureBuffer bytes_;
};

// As a JSON string. Its tree form is an ordinary copy, for callers that need a tree.
json::OrderedValue encode_json(const SecretText& in);
json::DecodeResult decode_json(const json::Value& value, SecretText& out);
void write_text(json::TextWriter& w, const SecretText& in);

// A record's compact text written straight into a wiping buffer: no value tree of its
// secrets is built, and the buffer's growth leaves no copy. Fails only for text that is
// not UTF-8.
template <class T>
[[nodiscard]] Result<SecretText> written_text(const json::Record<T>& record, const T& in) {
    crypto::SecureBuffer text;
    json::TextWriter writer([&text](std::string_view chunk) { text.append(chunk); });
    record.write_to(writer, in);
    if (!writer.finish()) {
        return failure(metadata_not_encoded);
    }
    return SecretText(std::move(text));
}

// "sha256:" and 64 lower-case hex digits.
[[nodiscard]] std::string sha256_ref_of(crypto::Bytes bytes);
[[nodiscard]] bool sha256_ref(std::string_view text);

[[nodiscard]] bool six_digit_code(std::string_view text);
// The first four bytes of SHA-256, big-endian, modulo 1,000,000, as six digits.
[[nodiscard]] std::string six_digit_digest_code(crypto::Bytes bytes);
[[nodiscard]] std::string six_digit_code_of(const crypto::Sha256Digest& digest);

// 16 fresh random bytes as 32 lower-case hex digits.
[[nodiscard]] Result<std::string> random_hex();
[[nodiscard]] std::string hex(crypto::Bytes bytes);

// The prefix, then `min_suffix` to 252 letters, digits, "_" or "-".
[[nodiscard]] bool opaque_id(std::string_view text, std::string_view prefix,
                             std::size_t min_suffix);

// Canonical padded standard Base64 of `min` to `max` bytes; messages name `label`.
// Decoded bytes are held in a wiping buffer since some are secrets.
[[nodiscard]] Result<crypto::SecureBuffer> decode_standard_base64(std::string_view text,
                                                                  std::size_t min, std::size_t max,
                                                                  std::string_view label);
[[nodiscard]] std::string encode_standard_base64(crypto::Bytes bytes);
// Unpadded base64url of exactly 32 bytes.
[[nodiscard]] Result<std::array<std::uint8_t, 32>>
decode_url_base64_coordinate(std::string_view text);

[[nodiscard]] Result<rfc3339::DateTime> parse_time(std::string_view text, std::string_view label);
// UTC with milliseconds and "Z", the form of every time this subsystem writes.
[[nodiscard]] std::string format_time(rfc3339::Instant instant);

} // namespace corvanthel::key_replication
