/*
 * Checks the text shapes the account service accepts, looks for secret-bearing member names in
 * JSON, and derives references from SHA-256 digests. The shape checks are predicates on the raw
 * bytes that answer yes or no, leaving the choice of error to the caller. Validation and parsing
 * of times both pass through the same rewrite of a Unicode minus sign, so they judge the same
 * text. Nothing is kept between calls.
 */
#include "corvanthel/account_service/values/service_values.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace corvanthel::account_service {

namespace {

constexpr bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_lower_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f');
}

// Entries must be lower case and free of separators, because is_secret_key folds a name that way
// before comparing; an entry such as "access_token" could never match.
constexpr std::array<std::string_view, 11> secret_names = {
    "wif",         "seed",        "password",     "mnemonic",     "privatekey",    "accesstoken",
    "bearertoken", "lantrovekey", "refreshtoken", "sessiontoken", "recoveryfactor"};

bool is_secret_key(std::string_view key) {
    // "Access-Token", "access_token" and "ACCESS TOKEN" all fold to "accesstoken". The whole
    // folded name must equal an entry, so "passwordHint" does not match.
    std::string normalised;
    normalised.reserve(key.size());
    for (char c : key) {
        if (c == ' ' || c == '-' || c == '_') {
            continue;
        }
        normalised.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return std::ranges::find(secret_names, normalised) != secret_names.end();
}

} // namespace

bool identifier(std::string_view text) {
    if (text.empty() || text.size() > 128) {
        return false;
    }
    if (!is_letter(text[0]) && !is_digit(text[0])) {
        return false;
    }
    // One table look-up a character: identifiers are checked by the thousand on every vault open.
    static constexpr auto allowed = [] {
        std::array<bool, 256> table{};
        for (int c = 0; c < 256; ++c) {
            const auto ch = static_cast<char>(c);
            table[static_cast<std::size_t>(c)] =
                is_letter(ch) || is_digit(ch) || ch == '-' || ch == '.' || ch == ':' || ch == '_';
        }
        return table;
    }();
    // The cast matters where char is signed: a byte such as 0xE2 would otherwise become a negative
    // number and index outside the table.
    return std::ranges::all_of(text, [](char c) { return allowed[static_cast<unsigned char>(c)]; });
}

bool lower_hex(std::string_view text, std::size_t n) {
    return text.size() == n && std::ranges::all_of(text, is_lower_hex);
}

bool p256_public_key(std::string_view text) {
    return text.starts_with("p256:x963:") && text.size() >= 32 && text.size() <= 4096;
}

namespace {

// The text with a Unicode minus sign before its closing "hh:mm" written as "-",
// the one place the grammar has a sign; `buffer` holds the copy when one is made.
std::string_view ascii_offset_sign(std::string_view text, std::string& buffer) {
    constexpr std::string_view unicode_minus = "\xE2\x88\x92";
    constexpr std::size_t offset_digits = 5;
    const std::size_t tail = unicode_minus.size() + offset_digits;
    // The size test comes first because the subtraction below it would wrap around on a text
    // shorter than eight bytes (three for the sign, five for "hh:mm").
    if (text.size() < tail ||
        text.substr(text.size() - tail, unicode_minus.size()) != unicode_minus) {
        return text;
    }
    buffer.assign(text.substr(0, text.size() - tail));
    buffer += '-';
    buffer += text.substr(text.size() - offset_digits);
    // The result views `buffer`, so the caller must keep it alive and unchanged while using the
    // view.
    return buffer;
}

} // namespace

bool timestamp(std::string_view text) {
    // Only whether it reads: the instant is not worked out.
    std::string buffer;
    return !text.empty() && text.size() <= 64 && rfc3339::valid(ascii_offset_sign(text, buffer));
}

std::optional<rfc3339::DateTime> parsed_timestamp(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return std::nullopt;
    }
    return service_time(text);
}

// Sets no length limit of its own; parsed_timestamp accepts 1 to 64 bytes before coming here.
std::optional<rfc3339::DateTime> service_time(std::string_view text) {
    std::string buffer;
    return rfc3339::parse(ascii_offset_sign(text, buffer));
}

bool closure_operation_identifier(std::string_view text) {
    // The 52 bytes are the four of the prefix plus 48 hex digits.
    return text.size() == 52 && text.starts_with("fic_") && lower_hex(text.substr(4), 48);
}

// Walks arrays and objects to any depth and stops at the first match. Only member names count: the
// string "password" as a value is not a hit.
bool has_secret(const json::Value& value) {
    if (value.is_array()) {
        return std::ranges::any_of(value, [](const json::Value& v) { return has_secret(v); });
    }
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (is_secret_key(it.key()) || has_secret(it.value())) {
                return true;
            }
        }
    }
    return false;
}

std::string stable_audit_ref(std::string_view text) {
    crypto::Sha256Digest digest = crypto::sha256(text);
    // Twelve bytes are 96 bits, which is exactly 16 base64 characters, so the reference is 20
    // characters long with its prefix. Equal texts give equal references.
    return "dav_" + encoding::base64_encode(std::span(digest).first(12),
                                            encoding::Base64Alphabet::UrlSafe,
                                            encoding::Padding::Unpadded);
}

std::string hex_digest(std::string_view bytes) {
    crypto::Sha256Digest digest = crypto::sha256(bytes);
    return encoding::hex_encode_lower(digest);
}

} // namespace corvanthel::account_service
