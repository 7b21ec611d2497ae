/*
 * Checks the texts an enrollment consent is built from, and turns a consent value into the compact
 * JSON text that gets signed. The expiry is read back out of that text, and the controller's text
 * is the same JSON under a heading line.
 */
#include "corvanthel/signing_intents/enrollment_consent.hpp"

#include <limits>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"

namespace corvanthel {

namespace {

bool enrollment_identifier_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
}

} // namespace

bool is_enrollment_identifier(std::string_view text) {
    if (text.empty() || text.size() > 128) {
        return false;
    }
    for (char c : text) {
        if (!enrollment_identifier_byte(c)) {
            return false;
        }
    }
    return true;
}

bool sha256_ref(std::string_view text) {
    return is_sha256_digest(text);
}

bool p256_key(std::string_view text) {
    constexpr std::string_view prefix = "p256:x963:";
    if (!text.starts_with(prefix)) {
        return false;
    }
    const std::string_view body = text.substr(prefix.size());
    auto point = encoding::base64_decode(body);
    // The decoded point must be 65 bytes starting with 0x04, the uncompressed form. Encoding it
    // again and comparing refuses a second Base64 spelling of the same key.
    return point && point->size() == 65 && (*point)[0] == 0x04 &&
           encoding::base64_encode(*point) == body;
}

std::optional<std::string> canonical(const json::Value& value) {
    // A Value keeps object members in byte order and the compact writer uses exactly
    // the escapes and number forms the consent is held to.
    auto text = json::write_compact(value);
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

std::optional<std::int64_t> consent_expires_at(std::string_view consent_json) {
    auto value = json::parse(consent_json);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    const json::Value* expires = json::member(*value, "expiresAt");
    if (expires == nullptr) {
        return std::nullopt;
    }
    std::int64_t out = 0;
    // The integer test comes first so that a fraction or a string gives no expiry instead of being
    // converted.
    if (!expires->is_number_integer() || !json::decode_json(*expires, out)) {
        return std::nullopt;
    }
    return out;
}

std::string controller_consent_text(std::string_view consent_json) {
    // The heading line makes these bytes differ from the bare consent, so a signature over one
    // does not verify for the other.
    std::string text = "corvanthel.protected-domain-enrollment-consent.controller.v1\n";
    text += consent_json;
    return text;
}

} // namespace corvanthel
