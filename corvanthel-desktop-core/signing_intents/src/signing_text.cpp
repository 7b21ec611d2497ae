/*
 * Builds the exact text that an intent's attestation signs and its hash covers. The common lines
 * come first, then those of the contact-point binding and then those of the enrollment binding,
 * and an absent binding adds nothing. A change in order, key or encoding changes the hash and
 * breaks existing signatures.
 */
#include "corvanthel/signing_intents/signing_text.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

namespace corvanthel {

// The key goes in as it is, but the value is encoded, so a line break or equals sign inside a
// value cannot be taken for the structure of the text. The key a with the value hi gives a=aGk and
// a line feed.
void append_signing_line(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += '=';
    out += encoding::base64_encode(value, encoding::Base64Alphabet::UrlSafe,
                                   encoding::Padding::Unpadded);
    out += '\n';
}

// Writes the JSON by hand with the keys in alphabetical order and no spaces, so equal scopes give
// equal bytes. An absent context id is written as null and its key is kept.
std::string canonical_scope_text(const ContactPointMutationScope& scope) {
    std::string out = "{\"contextId\":";
    if (scope.context_id) {
        signing_intents::append_json_string(out, *scope.context_id);
    } else {
        out += "null";
    }
    out += ",\"kind\":";
    signing_intents::append_json_string(out, scope.kind);
    out += ",\"runtimeFamilyId\":";
    signing_intents::append_json_string(out, scope.runtime_family_id);
    out += ",\"runtimeNetworkLaneId\":";
    signing_intents::append_json_string(out, scope.runtime_network_lane_id);
    out += '}';
    return out;
}

std::string canonical_signing_data(const LantroveSigningIntent& intent) {
    std::string out;
    append_common_signing_lines(out, intent);
    if (const auto& b = intent.contact_point_mutation) {
        append_contact_point_lines(out, *b, canonical_scope_text(b->scope));
    }
    if (const auto& b = intent.protected_profile_enrollment) {
        for (const auto& [key, value] : canonical_fields(*b)) {
            append_signing_line(out, key, value);
        }
    }
    return out;
}

// The 32-byte digest becomes 64 lower-case hex digits. matches_broker_request compares this text
// exactly, so an upper-case copy would not match.
std::string intent_hash(const LantroveSigningIntent& intent) {
    return encoding::hex_encode_lower(crypto::sha256(canonical_signing_data(intent)));
}

} // namespace corvanthel
