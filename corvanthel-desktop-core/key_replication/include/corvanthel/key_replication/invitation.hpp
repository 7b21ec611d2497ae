// The receive invitation: the target's one-use recipient key with the identity of the
// transfer, shown as carrier frames beside a six-digit comparison code, and the checks
// both devices apply to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/key_replication/transfer_forms.hpp"

namespace corvanthel::key_replication {

inline constexpr std::string_view invitation_format =
    "corvanthel-lantrove-key-replication-invitation-v1";
inline constexpr std::string_view recipient_algorithm = "RSA_OAEP_3072_SHA256";

inline constexpr std::string_view invitation_invalid = "device transfer invitation is invalid";
inline constexpr std::string_view invitation_expired_or_modified =
    "device transfer invitation is expired or modified";
inline constexpr std::string_view recipient_invalid = "device transfer recipient is invalid";
inline constexpr std::string_view recipient_key_invalid =
    "device transfer recipient key is invalid";
inline constexpr std::string_view recipient_shape_refused =
    "device transfer recipient must be RSA-3072 with exponent 65537";
inline constexpr std::string_view recipient_fingerprint_mismatch =
    "device transfer recipient fingerprint does not match";

struct KeyReplicationRecipient {
    std::string recipient_id;
    std::string algorithm;
    std::string public_key_spki;
    bool operator==(const KeyReplicationRecipient&) const = default;
};

struct KeyReplicationInvitation {
    std::string format;
    std::string invitation_id;
    std::string target_host_ref;
    KeyReplicationRecipient recipient;
    std::string pairing_nonce;
    std::vector<std::string> transports;
    std::string created_at;
    std::string expires_at;
    std::string comparison_code;
    bool operator==(const KeyReplicationInvitation&) const = default;
};

[[nodiscard]] const json::Record<KeyReplicationRecipient>& recipient_record();
[[nodiscard]] const json::Record<KeyReplicationInvitation>& invitation_record();
json::DecodeResult decode_json(const json::Value& value, KeyReplicationRecipient& out);
json::DecodeResult decode_json(const json::Value& value, KeyReplicationInvitation& out);
json::OrderedValue encode_json(const KeyReplicationRecipient& in);
json::OrderedValue encode_json(const KeyReplicationInvitation& in);

// One invitation from text: repeated members refused, nothing but white space around it.
[[nodiscard]] std::expected<KeyReplicationInvitation, json::JsonError>
read_invitation_text(std::string_view text);

// "krr_" and the hex of the first 12 bytes of SHA-256 over the DER.
[[nodiscard]] std::string recipient_fingerprint(crypto::Bytes spki_der);

[[nodiscard]] Result<std::string>
invitation_comparison_code(const KeyReplicationInvitation& invitation);
[[nodiscard]] Result<void> validate_invitation(const KeyReplicationInvitation& invitation,
                                               rfc3339::Instant now);
// The recipient's SubjectPublicKeyInfo DER once it is an RSA-3072 key with exponent 65537
// that its identifier names.
[[nodiscard]] Result<std::vector<std::uint8_t>>
decode_recipient_public_key(const KeyReplicationRecipient& recipient);

} // namespace corvanthel::key_replication
