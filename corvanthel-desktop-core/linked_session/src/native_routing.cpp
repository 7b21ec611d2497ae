/*
 * Checks a bearer token together with its optional routing attestation, and adds the attestation
 * to outgoing requests as a header. The attestation is JSON text tied to one token by a SHA-256
 * digest, so the two are checked as a pair both when a session answer arrives and before a header
 * is added. A missing attestation is valid and simply yields no header. A separate check takes the
 * credential id and assurance class from an enrolment answer.
 */
#include "corvanthel/linked_session/native_routing.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <string>
#include <utility>

namespace corvanthel {

namespace {

// Both token limits are inclusive: 32 and 16384 bytes pass, 31 and 16385 fail.
constexpr std::size_t min_token_bytes = 32;
constexpr std::size_t max_token_bytes = 16384;
constexpr std::size_t max_attestation_bytes = 2048;
constexpr std::string_view enrolled_assurance = "device_key_unattested_desktop";
constexpr std::string_view credential_prefix = "dnc_";

DesktopCoreError routing_invalid_session() {
    return DesktopCoreError(DesktopCoreError::Kind::InvalidStoredSession);
}

// The ASCII ranges are spelled out because std::isalnum depends on the locale and is undefined for
// negative char values.
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// None of these characters needs escaping in JSON. DesktopInstalledSessionCredential::serialize
// relies on that when it writes the token between plain quotes, so don't add a quote, backslash or
// control character.
bool is_token_byte(char c) {
    return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_credential_id(std::string_view text) {
    // The limits include the four-character prefix, which leaves 1 to 128 characters after it;
    // "dnc_" alone has length 4 and fails.
    if (text.size() < 5 || text.size() > 132 || !text.starts_with(credential_prefix)) {
        return false;
    }
    for (char c : text.substr(credential_prefix.size())) {
        if (!is_alnum(c) && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

// A null pointer stands for a missing member and counts as unequal, so lookup results can be
// passed in directly.
bool is_string_equal(const json::Value* value, std::string_view expected) {
    return value != nullptr && value->is_string() &&
           value->get_ref<const std::string&>() == expected;
}

} // namespace

std::expected<void, DesktopCoreError> validate_access_token(std::string_view token) {
    if (token.size() < min_token_bytes || token.size() > max_token_bytes) {
        return std::unexpected(routing_invalid_session());
    }
    for (char c : token) {
        if (!is_token_byte(c)) {
            return std::unexpected(routing_invalid_session());
        }
    }
    return {};
}

std::expected<void, DesktopCoreError>
validate_native_routing_pair(std::string_view token, std::optional<std::string_view> attestation) {
    if (!attestation) {
        return {};
    }
    // An attestation that is present but empty is an error, unlike one that is absent. The size is
    // limited before the text is parsed.
    if (attestation->empty() || attestation->size() > max_attestation_bytes) {
        return std::unexpected(routing_invalid_session());
    }
    auto parsed = json::parse(*attestation);
    if (!parsed) {
        return std::unexpected(routing_invalid_session());
    }
    // Covers the exact bytes of the token and gives 64 lower-case hex digits; the same digest in
    // upper case would not match.
    const std::string digest = encoding::hex_encode_lower(crypto::sha256(token));
    if (!is_string_equal(json::member(*parsed, "version"), native_routing_version)) {
        return std::unexpected(routing_invalid_session());
    }
    const json::Value* claims = json::member(*parsed, "claims");
    if (claims == nullptr || !is_string_equal(json::member(*claims, "bearerSha256"), digest)) {
        return std::unexpected(routing_invalid_session());
    }
    return {};
}

std::expected<void, DesktopCoreError>
validate_native_bearer(std::string_view token, std::optional<std::string_view> attestation) {
    if (auto valid = validate_access_token(token); !valid) {
        return valid;
    }
    return validate_native_routing_pair(token, attestation);
}

std::expected<HttpRequest, DesktopCoreError>
with_native_routing_header(HttpRequest request, std::string_view token,
                           std::optional<std::string_view> attestation) {
    if (auto valid = validate_native_bearer(token, attestation); !valid) {
        return std::unexpected(valid.error());
    }
    if (attestation) {
        // Encodes the text exactly as received. Base64url keeps the quotes and braces of the JSON
        // out of the header value.
        request.headers.push_back(
            {std::string(native_routing_header_name),
             encoding::base64_encode(*attestation, encoding::Base64Alphabet::UrlSafe,
                                     encoding::Padding::Unpadded),
             true});
    }
    return request;
}

std::expected<std::optional<std::string_view>, DesktopCoreError>
routing_from_session_response(const json::Value& answer, std::string_view token) {
    std::optional<std::string_view> attestation;
    if (const json::Value* found = json::member(answer, "routingAttestation")) {
        // A member of another type, such as a number, is an error and not the same as a missing
        // one.
        if (!found->is_string()) {
            return std::unexpected(routing_invalid_session());
        }
        // This view points into the string held by the answer and is returned to the caller, so
        // the answer must outlive the result.
        attestation = found->get_ref<const std::string&>();
    }
    if (auto valid = validate_access_token(token); !valid) {
        return std::unexpected(valid.error());
    }
    if (auto paired = validate_native_routing_pair(token, attestation); !paired) {
        return std::unexpected(paired.error());
    }
    return attestation;
}

std::expected<std::string_view, DesktopCoreError>
enrolled_authorization_assurance(const json::Value& answer) {
    const json::Value* credential = json::member(answer, "deviceCredentialId");
    const json::Value* assurance = json::member(answer, "assuranceClass");
    if (credential == nullptr || assurance == nullptr || !credential->is_string() ||
        !assurance->is_string()) {
        return std::unexpected(routing_invalid_session());
    }
    if (!is_credential_id(credential->get_ref<const std::string&>())) {
        return std::unexpected(routing_invalid_session());
    }
    if (assurance->get_ref<const std::string&>() != enrolled_assurance) {
        return std::unexpected(routing_invalid_session());
    }
    // Returns the constant, not the equal text from the answer, so the view stays valid after the
    // answer is gone.
    return enrolled_assurance;
}

} // namespace corvanthel
