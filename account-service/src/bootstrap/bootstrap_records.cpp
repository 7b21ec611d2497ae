/*
 * Checks bootstrap requests, deliveries and lifecycle completions, converts completions to and
 * from JSON, and handles the signed statements of actors. The two validate overloads test shape
 * first and secret content last, and report the first failure as a VaultError. For signatures,
 * actor_sync_policy turns raw key bytes into a lookup table, the payload functions rebuild the
 * JSON text that was signed, and verify_actor_signature checks a signature over such text against
 * that table. Apart from a schema and one cached check result, both static, no state is kept
 * between calls.
 */
#include "corvanthel/account_service/bootstrap/bootstrap_records.hpp"

#include "corvanthel/account_service/values/service_values.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"

#include <algorithm>

namespace corvanthel::account_service {

namespace {

using LC = LifecycleCompletion;
const json::Record<LC>& completion_schema() {
    // Built on the first call and then shared by reading, pulling and both ways of writing, so the
    // four cannot disagree on member names. Renaming a member here changes the JSON that is
    // accepted as well as the JSON that is produced.
    static const auto schema = json::Record<LC>("LifecycleCompletion")
                                   .field("receiptId", &LC::receipt_id)
                                   .field("operation", &LC::operation)
                                   .field("deviceAccountId", &LC::device_account_id)
                                   .field("enrollmentId", &LC::enrollment_id)
                                   .field("callerApplicationId", &LC::caller_application_id)
                                   .field("callerAppInstanceId", &LC::caller_app_instance_id)
                                   .field("completedAt", &LC::completed_at);
    return schema;
}

// The match is exact and case-sensitive. "linux" and "windows" pass on every host;
// host_platform_word only adds to them.
bool is_platform(std::string_view word) {
    return word == host_platform_word || word == "linux" || word == "windows";
}

// Keep the count in step with the list: with a spare slot, the last element would be an empty view
// and a request with an empty state would pass.
constexpr std::array<std::string_view, 7> request_states = {
    "issued", "pending", "expired", "revoked", "rejected", "delivered", "completed"};

constexpr std::string_view grant_ref_prefix = "actor:device-account-bootstrap:";
constexpr std::size_t max_actor_grant_bytes = 16384;

} // namespace

std::expected<void, VaultError> validate(const LocalBootstrapRequest& request) {
    // Every shape check returns this same error, so a caller learns that the request was refused
    // but not which member caused it.
    const auto invalid = std::unexpected(VaultError::invalid_record("local bootstrap request"));
    if (request.contract != local_bootstrap_request_contract) {
        return invalid;
    }
    for (const std::string* id :
         {&request.request_id, &request.device_account_id, &request.enrollment_id,
          &request.source_app_instance_id, &request.target_product_id, &request.target_platform,
          &request.target_application_id, &request.target_app_instance_id,
          &request.target_signer_identity}) {
        if (!identifier(*id)) {
            return invalid;
        }
    }
    // Between one and eight runtime families are accepted, and each must itself be an identifier.
    // Duplicates are not looked for.
    if (!is_platform(request.target_platform) || !p256_public_key(request.target_public_key) ||
        !is_sha256_hex(request.challenge_hash) || request.runtime_families.empty() ||
        request.runtime_families.size() > 8 ||
        !std::ranges::all_of(request.runtime_families,
                             [](const std::string& f) { return identifier(f); }) ||
        std::ranges::find(request_states, request.state) == request_states.end()) {
        return invalid;
    }
    auto created = parsed_timestamp(request.created_at);
    if (!created) {
        return invalid;
    }
    auto expires = parsed_timestamp(request.expires_at);
    // Parsed instants are compared, not their text. The comparison is strict, so a request that
    // expires at the very instant it was created is refused.
    if (!expires || !(created->instant < expires->instant)) {
        return invalid;
    }
    // Every member of a request is text or a list of text, so only the member
    // names could be secret, and they are the same for every request.
    static const bool names_secret =
        has_secret(json::to_value(encode_json(LocalBootstrapRequest{})));
    // The result is computed once from a default request and reused. A new member holding
    // free-form JSON, as actor_grant does in a delivery, would break that reasoning and need a
    // scan on each call.
    if (names_secret) {
        return std::unexpected(VaultError(VaultError::Kind::SecretMaterial));
    }
    return {};
}

std::expected<void, VaultError> validate(const BootstrapDelivery& delivery) {
    const auto invalid = std::unexpected(VaultError::invalid_record("bootstrap delivery"));
    for (const std::string* id :
         {&delivery.local_request_id, &delivery.grant_id, &delivery.device_account_id,
          &delivery.audience_application_id, &delivery.audience_app_instance_id,
          &delivery.audience_signer_identity}) {
        if (!identifier(*id)) {
            return invalid;
        }
    }
    // The 256-byte limit includes the prefix, which takes 31 bytes and so leaves 225 for the rest
    // of the reference.
    if (delivery.actor_grant_ref.size() > 256 ||
        !delivery.actor_grant_ref.starts_with(grant_ref_prefix)) {
        return invalid;
    }
    if (delivery.state != "issued" && delivery.state != "delivered" &&
        delivery.state != "revoked") {
        return invalid;
    }
    auto issued = parsed_timestamp(delivery.issued_at);
    if (!issued) {
        return invalid;
    }
    auto expires = parsed_timestamp(delivery.expires_at);
    if (!expires || !(issued->instant < expires->instant)) {
        return invalid;
    }
    // An empty delivered_at means not yet delivered and leaves this unset; text that is present
    // but does not parse is an error instead.
    std::optional<rfc3339::DateTime> delivered;
    if (!delivery.delivered_at.empty()) {
        delivered = parsed_timestamp(delivery.delivered_at);
        if (!delivered) {
            return invalid;
        }
    }
    // Together with the next check this ties state to delivered_at: "issued" must lack it,
    // "delivered" must have it, and "revoked" may go either way, since a grant can be revoked
    // before or after delivery.
    if (delivery.state == "issued" && delivered) {
        return invalid;
    }
    if (delivery.state == "delivered" && !delivered) {
        return invalid;
    }
    // Delivery must fall in the half-open range from issue to expiry. With issue at 10:00 and
    // expiry at 10:05, 10:00 passes and 10:05 is refused.
    if (delivered &&
        (delivered->instant < issued->instant || !(delivered->instant < expires->instant))) {
        return invalid;
    }
    // The limit applies to the grant as JSON text, so it has to be written out to be measured. A
    // grant that cannot be written is refused too.
    json::TextWriter grant_text;
    grant_text.value(delivery.actor_grant);
    if (grant_text.failed() || grant_text.size() > max_actor_grant_bytes) {
        return invalid;
    }
    if (has_secret(delivery.actor_grant)) {
        return std::unexpected(VaultError(VaultError::Kind::SecretMaterial));
    }
    return {};
}

// The key must repeat the record's own receipt id, so an entry filed under another id is invalid
// even when its members are all well formed.
bool completion_entry_is_valid(std::string_view key, const LifecycleCompletion& c) {
    return key == c.receipt_id && identifier(c.receipt_id) &&
           c.operation == device_account_removal && identifier(c.device_account_id) &&
           identifier(c.enrollment_id) && identifier(c.caller_application_id) &&
           identifier(c.caller_app_instance_id) && timestamp(c.completed_at);
}

json::DecodeResult decode_json(const json::Value& value, LifecycleCompletion& out) {
    return completion_schema().read_into(value, out);
}
bool pull_json(json::PullReader& r, LifecycleCompletion& out) {
    return completion_schema().pull_into(r, out);
}

json::OrderedValue encode_json(const LifecycleCompletion& record) {
    return completion_schema().write(record);
}

void write_text(json::TextWriter& w, const LifecycleCompletion& record) {
    completion_schema().write_to(w, record);
}

// Verification works on the exact bytes, so adding, dropping or renaming a member makes signatures
// over the earlier text fail.
std::string actor_lifecycle_receipt_payload(const ActorLifecycleReceipt& r) {
    json::Value payload = {{"contract", r.contract},
                           {"receiptId", r.receipt_id},
                           {"operation", r.operation},
                           {"deviceAccountId", r.device_account_id},
                           {"enrollmentId", r.enrollment_id},
                           {"actorRuntimeId", r.actor_runtime_id},
                           {"actorTrustKeyId", r.actor_trust_key_id},
                           {"issuedAt", r.issued_at},
                           {"expiresAt", r.expires_at}};
    // Texts read from JSON are UTF-8, so writing cannot fail; an empty payload never verifies.
    return json::write_compact(payload).value_or(std::string());
}

// The whole record is nested in the payload, so a change to any part of its JSON form changes the
// signed text as well.
std::string actor_account_sync_payload(const ActorAccountSyncAssertion& a) {
    json::Value payload = {{"contract", a.contract},
                           {"assertionId", a.assertion_id},
                           {"actorRuntimeId", a.actor_runtime_id},
                           {"actorTrustKeyId", a.actor_trust_key_id},
                           {"revision", a.revision},
                           {"issuedAt", a.issued_at},
                           {"expiresAt", a.expires_at},
                           {"record", to_json_value(a.record)}};
    return json::write_compact(payload).value_or(std::string());
}

std::expected<ActorTrustKeys, std::string>
actor_sync_policy(const std::map<std::string, std::vector<std::uint8_t>>& keys) {
    ActorTrustKeys out;
    for (const auto& [id, bytes] : keys) {
        // The length must be checked before the copy below, which writes as many bytes as the
        // source holds into a fixed-size key. One key of the wrong length rejects the entire set,
        // not just that entry.
        if (bytes.size() != 32) {
            return std::unexpected("invalid Actor verification key length");
        }
        crypto::Ed25519PublicKey key{};
        std::ranges::copy(bytes, key.begin());
        out.emplace(id, key);
    }
    return out;
}

// Expects "Ed25519:", the key id, a colon and then padded standard base64. Each failure gives
// plain false, so an unknown key and a wrong signature look the same to the caller.
bool verify_actor_signature(const ActorTrustKeys& keys, std::string_view key_id,
                            std::string_view signature, std::string_view payload) {
    if (signature.size() > 512) {
        return false;
    }
    auto key = keys.find(key_id);
    if (key == keys.end()) {
        return false;
    }
    // The id inside the signature must equal the one used for the lookup. For key id "k1" the text
    // must start with "Ed25519:k1:", so one labelled "k2" fails before any decoding.
    const std::string prefix = "Ed25519:" + std::string(key_id) + ":";
    if (!signature.starts_with(prefix)) {
        return false;
    }
    auto decoded =
        encoding::base64_decode(signature.substr(prefix.size()), encoding::Base64Alphabet::Standard,
                                encoding::Padding::Padded);
    // An Ed25519 signature is 64 bytes, which is 88 characters in padded base64.
    if (!decoded || decoded->size() != 64) {
        return false;
    }
    // actor_sync_policy checks only the length of a key, so whether its bytes form a usable key is
    // decided here, on each verification.
    if (!crypto::ed25519_public_key_is_valid(key->second)) {
        return false;
    }
    return crypto::ed25519_verify_strict(key->second, crypto::bytes_of(payload), *decoded);
}

} // namespace corvanthel::account_service
