/*
 * Turns the values of a key transfer into text and back: canonical JSON, digest references,
 * six-digit codes, prefixed identifiers, base64 and times. Canonical text comes from sorting a
 * tree's members first and writing it compactly after, so equal content gives equal bytes to
 * digest. The base64 decoders encode their result again and compare it with the input, which
 * leaves one accepted spelling for each value. No state is kept between calls, and bad input comes
 * back as false or as an error result.
 */
#include "corvanthel/key_replication/transfer_forms.hpp"

#include <algorithm>

#include "corvanthel/foundation/encoding.hpp"

namespace corvanthel::key_replication {
namespace {

bool forms_id_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

} // namespace

json::OrderedValue encode_json(const SecretText& in) {
    return std::string(in.view());
}

// The type is checked before out is touched, so a refused value leaves the caller's text as it
// was.
json::DecodeResult decode_json(const json::Value& value, SecretText& out) {
    if (!value.is_string()) {
        return std::unexpected(json::invalid_type(value, "a string"));
    }
    out = SecretText(value.get_ref<const std::string&>());
    return {};
}

void write_text(json::TextWriter& w, const SecretText& in) {
    w.string(in.view());
}

json::Value canonical_value(const json::OrderedValue& value) {
    // A Value keeps object members in byte order, which is the canonical order.
    return json::to_value(value);
}

// Whatever stops the writer, the caller sees metadata_not_encoded; a string that is not UTF-8 is
// one such case.
Result<std::string> canonical_json(const json::Value& value) {
    auto text = json::write_compact(value);
    if (!text) {
        return failure(metadata_not_encoded);
    }
    return std::move(*text);
}

Result<std::string> canonical_json(const json::OrderedValue& value) {
    return canonical_json(canonical_value(value));
}

std::string sha256_ref_of(crypto::Bytes bytes) {
    return "sha256:" + hex(crypto::sha256(bytes));
}

// Seven characters of prefix and 64 hex digits make 71. Upper-case digits are refused, so two
// references to one digest are equal as text.
bool sha256_ref(std::string_view text) {
    return text.size() == 71 && text.starts_with("sha256:") &&
           std::ranges::all_of(text.substr(7), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool six_digit_code(std::string_view text) {
    return text.size() == 6 &&
           std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string six_digit_digest_code(crypto::Bytes bytes) {
    return six_digit_code_of(crypto::sha256(bytes));
}

// Reads the first four digest bytes as a big-endian number and keeps its last six decimal digits.
// Bytes 00 0F 42 41 are 1,000,001, which leaves 1 and gives "000001".
std::string six_digit_code_of(const crypto::Sha256Digest& digest) {
    const std::uint32_t head = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                               (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
    std::string code(6, '0');
    std::uint32_t rest = head % 1'000'000;
    // The test runs before the decrement, so the unsigned index covers 5 down to 0 without
    // wrapping.
    for (std::size_t i = 6; i-- > 0; rest /= 10) {
        code[i] = static_cast<char>('0' + rest % 10);
    }
    return code;
}

Result<std::string> random_hex() {
    auto bytes = crypto::random_bytes(16);
    if (!bytes) {
        return failure(randomness_unavailable);
    }
    return hex(bytes->span());
}

std::string hex(crypto::Bytes bytes) {
    return encoding::hex_encode_lower(bytes);
}

// Only the suffix is held to the identifier characters, so a prefix may contain a colon. With
// min_suffix 0 the bare prefix passes; with a four-character prefix the longest identifier is 256
// characters.
bool opaque_id(std::string_view text, std::string_view prefix, std::size_t min_suffix) {
    if (!text.starts_with(prefix)) {
        return false;
    }
    const auto suffix = text.substr(prefix.size());
    return suffix.size() >= min_suffix && suffix.size() <= 252 &&
           std::ranges::all_of(suffix, forms_id_character);
}

Result<crypto::SecureBuffer> decode_standard_base64(std::string_view text, std::size_t min,
                                                    std::size_t max, std::string_view label) {
    auto decoded = encoding::base64_decode(text);
    if (!decoded) {
        return failure(std::string(label) + " is not valid base64");
    }
    crypto::SecureBuffer bytes(*decoded);
    // Wiped before the size check, so the early return below leaves no decoded bytes in this
    // buffer either.
    crypto::wipe(*decoded);
    if (bytes.size() < min || bytes.size() > max) {
        return failure(std::string(label) + " is not canonical or has an invalid size");
    }
    // The text again, to check it is canonical: it may be a key's, so it is wiped.
    std::string again = encode_standard_base64(bytes);
    const bool canonical = again == text;
#if !defined(CORVANTHEL_LEAK_CONTROL_TRANSFER_KEY_TEXT)
    crypto::wipe(again);
#endif
    if (!canonical) {
        return failure(std::string(label) + " is not canonical or has an invalid size");
    }
    return bytes;
}

std::string encode_standard_base64(crypto::Bytes bytes) {
    return encoding::base64_encode(bytes);
}

// A 32-byte coordinate is 43 characters without padding. One whose leading zero byte was dropped
// has 31 bytes and is refused, not padded.
Result<std::array<std::uint8_t, 32>> decode_url_base64_coordinate(std::string_view text) {
    auto decoded = encoding::base64_decode(text, encoding::Base64Alphabet::UrlSafe,
                                           encoding::Padding::Unpadded);
    if (!decoded || decoded->size() != 32 ||
        encoding::base64_encode(*decoded, encoding::Base64Alphabet::UrlSafe,
                                encoding::Padding::Unpadded) != text) {
        return failure(coordinate_invalid);
    }
    std::array<std::uint8_t, 32> out{};
    std::ranges::copy(*decoded, out.begin());
    return out;
}

Result<rfc3339::DateTime> parse_time(std::string_view text, std::string_view label) {
    auto parsed = rfc3339::parse(text);
    if (!parsed) {
        return failure(std::string(label) + " is invalid");
    }
    return *parsed;
}

std::string format_time(rfc3339::Instant instant) {
    return rfc3339::format_utc(instant, 3);
}

} // namespace corvanthel::key_replication
