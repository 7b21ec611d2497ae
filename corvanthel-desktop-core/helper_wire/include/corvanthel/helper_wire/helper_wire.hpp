// The signing helper's wire contract, shared by the helper and its client: the
// argument names and contracts, the purposes and their signing operations with
// the challenge-reference prefix each requires, and the helper's answer record.
#pragma once

#include "corvanthel/foundation/json.hpp"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel::host_presence {

inline constexpr std::string_view helper_request_contract =
    "corvanthel.desktop.protected-p256-helper-request.v2";
inline constexpr std::string_view helper_response_contract =
    "corvanthel.desktop.protected-p256-helper-response.v2";
inline constexpr std::string_view public_key_prefix = "p256:x963:";

inline constexpr std::string_view purpose_lantrove_host = "lantrove_host";
inline constexpr std::string_view purpose_account_service_presence = "account_service_presence";

// The six argument names, in the order a client sends them.
inline constexpr std::array<std::string_view, 6> helper_argument_names = {
    "--contract", "--purpose", "--operation", "--challenge-ref", "--sha256", "--key-scope"};

// The keychain account the helper keeps the key of a purpose and scope under.
[[nodiscard]] std::string protected_key_tag(std::string_view purpose, std::string_view key_scope);

[[nodiscard]] bool is_helper_purpose(std::string_view purpose);
[[nodiscard]] bool is_key_operation(std::string_view operation); // "describe", "initialize"
// Exactly 64 characters from "0"-"9" and "a"-"f".
[[nodiscard]] bool is_lower_hex64(std::string_view text);

// The challenge-reference prefix a (purpose, signing operation) pair requires;
// nothing when the pair may not sign.
[[nodiscard]] std::optional<std::string_view> signing_prefix(std::string_view purpose,
                                                             std::string_view operation);
// 13 to 128 bytes of ASCII letters, digits, "_" and "-", starting with `prefix`.
[[nodiscard]] bool is_challenge_reference(std::string_view text, std::string_view prefix);

// The helper's answer: eight texts, written in this order.
struct HelperResponse {
    std::string contract{};
    std::string state{};
    std::string purpose{};
    std::string key_scope{};
    std::string public_key{};
    std::string custody_mechanism{};
    std::string user_presence_mechanism{};
    std::string signature{};

    bool operator==(const HelperResponse&) const = default;
};

// Compact JSON, members in declaration order, no trailing newline.
[[nodiscard]] std::expected<std::string, json::JsonError>
write_helper_response(const HelperResponse& response);
// One JSON object and nothing after it but white space; every member a string,
// none unknown or repeated; only `signature` may be left out (it reads empty).
[[nodiscard]] std::expected<HelperResponse, json::JsonError>
read_helper_response(std::string_view text);

} // namespace corvanthel::host_presence
