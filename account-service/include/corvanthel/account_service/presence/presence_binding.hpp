// The host presence enrollment binding kept in the vault, one per actor
// registration: its record, the rule every stored binding must meet, and the
// store operations the service's operations use.
#pragma once

#include "corvanthel/account_service/vault/record_map.hpp"
#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel::account_service {

// The assurance every binding and assertion of this service's presence key names.
inline constexpr std::string_view presence_assurance_class =
    "desktop_account_service_local_user_presence";

struct LantroveHostPresenceEnrollmentBinding {
    std::string actor_realm;
    std::string principal_id;
    std::string actor_registration_id;
    std::string platform;
    std::string application_id;
    std::string app_instance_id;
    std::string signer_identity;
    std::string installation_public_key;
    std::string presence_public_key;
    std::string enrollment_ref;
    std::string assurance_class;
    std::string custody_mechanism;
    std::string user_presence_mechanism;
    std::string verified_at;
    std::string state;
    bool operator==(const LantroveHostPresenceEnrollmentBinding&) const = default;
};

using PresenceBindings = RecordMap<LantroveHostPresenceEnrollmentBinding>;

json::DecodeResult decode_json(const json::Value& value,
                               LantroveHostPresenceEnrollmentBinding& out);
json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentBinding& binding);
void write_text(json::TextWriter& w, const LantroveHostPresenceEnrollmentBinding& binding);

// "p256:x963:" and the padded Base64 of an uncompressed point on P-256.
[[nodiscard]] bool presence_p256_key(std::string_view text);
// 3 to 512 bytes: an ASCII letter or digit, then letters, digits and "+-.:@_".
[[nodiscard]] bool presence_identifier(std::string_view text);
// RFC 3339 that reads back exactly as its UTC instant with "Z" and whole
// seconds or three fraction digits.
[[nodiscard]] std::optional<rfc3339::Instant> parse_presence_timestamp(std::string_view text);
// The custody and user-presence mechanisms a presence key may have on the platform.
[[nodiscard]] bool presence_mechanisms_fit(std::string_view platform, std::string_view custody,
                                           std::string_view user_presence);
// "phpe_" and 48 lower-case hex digits.
[[nodiscard]] bool presence_enrollment_ref(std::string_view text);

// InvalidRecord "lantrove host presence enrollment binding".
[[nodiscard]] std::expected<void, VaultError>
validate_binding(std::string_view key, const LantroveHostPresenceEnrollmentBinding& binding);

// True when some binding is "active" for exactly this application, instance and signer.
[[nodiscard]] bool active_binding_present(const PresenceBindings& bindings,
                                          std::string_view application_id,
                                          std::string_view app_instance_id,
                                          std::string_view signer_identity);

// Removes every binding of the app instance, whatever its state.
void remove_bindings_of_instance(PresenceBindings& bindings, std::string_view app_instance_id);

} // namespace corvanthel::account_service
