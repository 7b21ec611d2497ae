/*
 * Checks, converts and searches the records that tie a presence key to one actor registration on
 * one app instance. A single JSON schema serves decoding, encoding and text writing, but it lists
 * only names and members. What the values must satisfy is decided in validate_binding, which
 * combines the small predicates for identifiers, timestamps, keys, mechanisms and references. The
 * last two functions work on a whole map of records and save nothing themselves.
 */
#include "corvanthel/account_service/presence/presence_binding.hpp"

#include "corvanthel/account_service/values/service_values.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace corvanthel::account_service {

namespace {

using B = LantroveHostPresenceEnrollmentBinding;
// Built once, on the first call, and shared by the three JSON functions below, so reading and
// writing use the same names. A new struct member needs a field here or it is lost on a round
// trip.
const json::Record<B>& binding_schema() {
    static const auto schema = json::Record<B>("LantroveHostPresenceEnrollmentBinding")
                                   .field("actorRealm", &B::actor_realm)
                                   .field("principalId", &B::principal_id)
                                   .field("actorRegistrationId", &B::actor_registration_id)
                                   .field("platform", &B::platform)
                                   .field("applicationId", &B::application_id)
                                   .field("appInstanceId", &B::app_instance_id)
                                   .field("signerIdentity", &B::signer_identity)
                                   .field("installationPublicKey", &B::installation_public_key)
                                   .field("presencePublicKey", &B::presence_public_key)
                                   .field("enrollmentRef", &B::enrollment_ref)
                                   .field("assuranceClass", &B::assurance_class)
                                   .field("custodyMechanism", &B::custody_mechanism)
                                   .field("userPresenceMechanism", &B::user_presence_mechanism)
                                   .field("verifiedAt", &B::verified_at)
                                   .field("state", &B::state);
    return schema;
}

struct MechanismRow {
    std::string_view platform;
    std::string_view custody;
    std::string_view presence;
};
// A row matches only as a whole: "linux" with its own custody value but the Windows presence value
// fits nothing. The array size is written out, so raising it without adding a row would leave a
// row of empty strings that matches three empty inputs.
constexpr std::array<MechanismRow, 4> mechanisms = {{
    {host_platform_word, "macos_secure_enclave_p256_non_exportable",
     "macos_local_authentication_per_use"},
    {host_platform_word, "macos_keychain_access_control_p256",
     "macos_local_authentication_per_use"},
    {"linux", "linux_tpm2_p256_non_exportable", "linux_polkit_pam_one_use"},
    {"windows", "windows_tpm_cng_p256_non_exportable", "windows_cng_high_protection_per_use"},
}};

} // namespace

bool presence_identifier(std::string_view text) {
    return is_extended_identifier(text, 512);
}

std::optional<rfc3339::Instant> parse_presence_timestamp(std::string_view text) {
    auto parsed = service_time(text);
    // Comparing the text with its own re-rendering leaves one spelling per precision, with 0 or 3
    // fraction digits: a time ending "10:00:00.250Z" passes, "10:00:00.25Z" does not.
    if (!parsed || (text != rfc3339::format_utc(parsed->instant, 0) &&
                    text != rfc3339::format_utc(parsed->instant, 3))) {
        return std::nullopt;
    }
    return parsed->instant;
}

bool presence_p256_key(std::string_view text) {
    constexpr std::string_view prefix = "p256:x963:";
    if (!text.starts_with(prefix)) {
        return false;
    }
    auto point = encoding::base64_decode(
        text.substr(prefix.size()), encoding::Base64Alphabet::Standard, encoding::Padding::Padded);
    // An uncompressed P-256 point is the tag byte 0x04 and two 32-byte coordinates, 1 + 32 + 32 =
    // 65 bytes. The size is tested first, so the tag is never read from an empty result.
    if (!point || point->size() != 65 || (*point)[0] != 0x04) {
        return false;
    }
    return crypto::p256_public_key_from_sec1(*point).has_value();
}

bool presence_mechanisms_fit(std::string_view platform, std::string_view custody,
                             std::string_view user_presence) {
    return std::ranges::any_of(mechanisms, [&](const MechanismRow& row) {
        return row.platform == platform && row.custody == custody && row.presence == user_presence;
    });
}

bool presence_enrollment_ref(std::string_view text) {
    // The prefix takes 5 characters and the hex digits 48, 53 in total. The size test must stay
    // first, because substr(5) throws on shorter text.
    return text.size() == 53 && text.starts_with("phpe_") && lower_hex(text.substr(5), 48);
}

json::DecodeResult decode_json(const json::Value& value,
                               LantroveHostPresenceEnrollmentBinding& out) {
    return binding_schema().read_into(value, out);
}

json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentBinding& binding) {
    return binding_schema().write(binding);
}

void write_text(json::TextWriter& w, const LantroveHostPresenceEnrollmentBinding& binding) {
    binding_schema().write_to(w, binding);
}

std::expected<void, VaultError> validate_binding(std::string_view key,
                                                 const LantroveHostPresenceEnrollmentBinding& b) {
    const bool mechanism_ok =
        presence_mechanisms_fit(b.platform, b.custody_mechanism, b.user_presence_mechanism);
    // The map key must repeat the record's own registration id, and the two public keys must
    // differ. Every failed test ends in the same error, which does not tell which field was at
    // fault.
    const bool valid =
        mechanism_ok && b.actor_registration_id == key && presence_identifier(b.actor_realm) &&
        presence_identifier(b.principal_id) && presence_identifier(b.actor_registration_id) &&
        presence_identifier(b.app_instance_id) && presence_identifier(b.signer_identity) &&
        b.application_id == desktop_application_id &&
        presence_p256_key(b.installation_public_key) && presence_p256_key(b.presence_public_key) &&
        b.installation_public_key != b.presence_public_key &&
        presence_enrollment_ref(b.enrollment_ref) &&
        b.assurance_class == presence_assurance_class &&
        parse_presence_timestamp(b.verified_at).has_value() &&
        (b.state == "active" || b.state == "revoked");
    if (!valid) {
        return std::unexpected(
            VaultError::invalid_record("lantrove host presence enrollment binding"));
    }
    return {};
}

bool active_binding_present(const PresenceBindings& bindings, std::string_view application_id,
                            std::string_view app_instance_id, std::string_view signer_identity) {
    // The map is keyed by registration id, not by these three values, hence the scan. A revoked
    // record never counts.
    return std::ranges::any_of(bindings, [&](const auto& entry) {
        const auto& b = entry.second;
        return b.state == "active" && b.application_id == application_id &&
               b.app_instance_id == app_instance_id && b.signer_identity == signer_identity;
    });
}

// Erases active and revoked records alike, so a later commit for one of those registrations finds
// no stored record to conflict with.
void remove_bindings_of_instance(PresenceBindings& bindings, std::string_view app_instance_id) {
    std::erase_if(bindings, [&](const auto& entry) {
        return entry.second.app_instance_id == app_instance_id;
    });
}

} // namespace corvanthel::account_service
