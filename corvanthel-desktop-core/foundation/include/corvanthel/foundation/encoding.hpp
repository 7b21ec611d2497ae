// Text encodings of bytes: Base64 (standard and URL-safe, padded or not), lower-case hex,
// Base58 and Base58Check. Every decoder is strict: it accepts only the one canonical text of
// the bytes (no white space, no stray characters, no optional padding, no set unused bits), so
// re-encoding a decoded text always gives the text back.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel::encoding {

enum class EncodingError : std::uint8_t {
    InvalidCharacter,
    InvalidLength,
    InvalidPadding,
    NonCanonical,
    InvalidChecksum,
};

[[nodiscard]] std::string_view message(EncodingError error);

enum class Base64Alphabet : std::uint8_t { Standard, UrlSafe };
enum class Padding : std::uint8_t { Padded, Unpadded };
enum class HexCase : std::uint8_t { LowerOnly, AllowUpper };

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes,
                                        Base64Alphabet alphabet = Base64Alphabet::Standard,
                                        Padding padding = Padding::Padded);
[[nodiscard]] std::string base64_encode(std::string_view text,
                                        Base64Alphabet alphabet = Base64Alphabet::Standard,
                                        Padding padding = Padding::Padded);
// Padded: the length must be a multiple of 4 with exactly the needed "=". Unpadded: no "=" at
// all, and a length of 1 mod 4 is refused. Non-zero unused bits are NonCanonical.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, EncodingError>
base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
              Padding padding = Padding::Padded);

[[nodiscard]] std::string hex_encode_lower(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string hex_encode_upper(std::span<const std::uint8_t> bytes);
// Even length; upper-case digits only with AllowUpper.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, EncodingError>
hex_decode(std::string_view text, HexCase letter_case = HexCase::LowerOnly);

// Bitcoin alphabet; each leading zero byte is one leading "1".
[[nodiscard]] std::string base58_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, EncodingError>
base58_decode(std::string_view text);

// payload || first 4 bytes of SHA-256(SHA-256(payload)), in Base58.
[[nodiscard]] std::string base58check_encode(std::span<const std::uint8_t> payload);
// Returns the payload; InvalidChecksum when the check bytes do not match, InvalidLength when
// fewer than 4 bytes decode.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, EncodingError>
base58check_decode(std::string_view text);

} // namespace corvanthel::encoding
