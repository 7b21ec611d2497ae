/*
 * Decides which purposes, operations, key scopes and challenge references the helper protocol
 * admits, and turns its answer record into JSON and back. A purpose and operation are looked up
 * together in one table, and the prefix found there is what a challenge reference can then be
 * checked against. Reading and writing go through one shared schema, so they can't drift apart in
 * member names.
 */
#include "corvanthel/helper_wire/helper_wire.hpp"

#include <algorithm>

namespace corvanthel::host_presence {

namespace {

struct SigningRow {
    std::string_view purpose;
    std::string_view operation;
    std::string_view prefix;
};

// A pair without a row may not sign: "assert" under purpose_lantrove_host finds nothing. "pnhc_"
// serves both purposes, so a prefix alone doesn't tell the purpose.
constexpr std::array<SigningRow, 4> signing_rows = {{
    {purpose_account_service_presence, "enroll", "phpc_"},
    {purpose_account_service_presence, "assert", "pnhc_"},
    {purpose_lantrove_host, "host_activate", "pnhc_"},
    {purpose_lantrove_host, "host_sign", "psi_"},
}};

const json::Record<HelperResponse>& response_schema() {
    using R = HelperResponse;
    // Built once, on first use. The order of the field calls is the order written out.
    static const auto schema =
        json::Record<R>("HelperResponse", json::RecordOptions{.forms = json::Forms::ObjectOnly})
            .field("contract", &R::contract)
            .field("state", &R::state)
            .field("purpose", &R::purpose)
            .field("keyScope", &R::key_scope)
            .field("publicKey", &R::public_key)
            .field("custodyMechanism", &R::custody_mechanism)
            .field("userPresenceMechanism", &R::user_presence_mechanism)
            .field_or_default("signature", &R::signature);
    return schema;
}

bool is_reference_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

} // namespace

bool is_helper_purpose(std::string_view purpose) {
    return purpose == purpose_lantrove_host || purpose == purpose_account_service_presence;
}

bool is_key_operation(std::string_view operation) {
    return operation == "describe" || operation == "initialize";
}

bool is_lower_hex64(std::string_view text) {
    // The length test also refuses empty text, for which all_of alone would hold.
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string protected_key_tag(std::string_view purpose, std::string_view key_scope) {
    // Purpose "lantrove_host" with scope "ab" ends the tag in "lantrove_host.ab". Neither part is
    // checked here, and changing the fixed text would make existing keys unfindable.
    std::string tag = "com.tessiverde.desktop.protected-p256.v2.";
    tag.append(purpose).append(".").append(key_scope);
    return tag;
}

std::optional<std::string_view> signing_prefix(std::string_view purpose,
                                               std::string_view operation) {
    for (const SigningRow& row : signing_rows) {
        if (row.purpose == purpose && row.operation == operation) {
            return row.prefix;
        }
    }
    return std::nullopt;
}

bool is_challenge_reference(std::string_view text, std::string_view prefix) {
    // The length counts the prefix, so "psi_" needs at least nine characters after it.
    return text.size() >= 13 && text.size() <= 128 && text.starts_with(prefix) &&
           std::ranges::all_of(text, is_reference_char);
}

std::expected<std::string, json::JsonError> write_helper_response(const HelperResponse& response) {
    return json::write_compact(response_schema().write(response));
}

std::expected<HelperResponse, json::JsonError> read_helper_response(std::string_view text) {
    return response_schema().read_text(text);
}

} // namespace corvanthel::host_presence
