/*
 * Reads five kinds of bootstrap and lifecycle record from JSON, writes three of them back, and
 * checks their contents and Actor signatures. One schema per record type ties JSON keys to struct
 * members, and a type that goes both ways uses the same schema for each, so the names cannot drift
 * apart. The decoders just apply the schema; rules on ranges, states and times sit in the validate
 * functions. For signed records, a payload builder rebuilds the signed text from the decoded
 * fields, and verify_actor_signature checks it against keys gathered by actor_sync_policy. Apart
 * from the schemas, which stay constant once built, no state is kept.
 */
#include "corvanthel/account_service/bootstrap_records.hpp"

#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/account_service/service_values.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <algorithm>

namespace corvanthel::account_service {

namespace {

using LBR = LocalBootstrapRequest;
// The function-local static is built on the first call, which C++ makes thread-safe, and later
// calls return a reference to the same object. The quoted keys are the record's JSON form, so
// changing one changes which stored or received text can be read.
const json::Record<LBR>& request_schema() {
    static const auto schema = json::Record<LBR>("LocalBootstrapRequest")
                                   .field("contract", &LBR::contract)
                                   .field("requestId", &LBR::request_id)
                                   .field("deviceAccountId", &LBR::device_account_id)
                                   .field("enrollmentId", &LBR::enrollment_id)
                                   .field("sourceAppInstanceId", &LBR::source_app_instance_id)
                                   .field("targetProductId", &LBR::target_product_id)
                                   .field("targetPlatform", &LBR::target_platform)
                                   .field("targetApplicationId", &LBR::target_application_id)
                                   .field("targetAppInstanceId", &LBR::target_app_instance_id)
                                   .field("targetSignerIdentity", &LBR::target_signer_identity)
                                   .field("targetPublicKey", &LBR::target_public_key)
                                   .field("challengeHash", &LBR::challenge_hash)
                                   .field("runtimeFamilies", &LBR::runtime_families)
                                   .field("state", &LBR::state)
                                   .field("createdAt", &LBR::created_at)
                                   .field("expiresAt", &LBR::expires_at);
    return schema;
}

using BD = BootstrapDelivery;
// deliveredAt is registered with a default because encode_json leaves the key out for a delivery
// that has not happened yet. Without the default, such a record could not be read back.
const json::Record<BD>& delivery_schema() {
    static const auto schema = json::Record<BD>("BootstrapDelivery")
                                   .field("localRequestId", &BD::local_request_id)
                                   .field("grantId", &BD::grant_id)
                                   .field("deviceAccountId", &BD::device_account_id)
                                   .field("audienceApplicationId", &BD::audience_application_id)
                                   .field("audienceAppInstanceId", &BD::audience_app_instance_id)
                                   .field("audienceSignerIdentity", &BD::audience_signer_identity)
                                   .field("actorGrantRef", &BD::actor_grant_ref)
                                   .field("actorGrant", &BD::actor_grant)
                                   .field("issuedAt", &BD::issued_at)
                                   .field("expiresAt", &BD::expires_at)
                                   .field("state", &BD::state)
                                   .field_or_default("deliveredAt", &BD::delivered_at);
    return schema;
}

using LC = LifecycleCompletion;
const json::Record<LC>& completion_schema() {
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

using ALR = ActorLifecycleReceipt;
// The signature is read here along with the other fields, but actor_lifecycle_receipt_payload
// leaves it out, since a signature cannot cover itself.
const json::Record<ALR>& receipt_schema() {
    static const auto schema = json::Record<ALR>("ActorLifecycleReceipt")
                                   .field("contract", &ALR::contract)
                                   .field("receiptId", &ALR::receipt_id)
                                   .field("operation", &ALR::operation)
                                   .field("deviceAccountId", &ALR::device_account_id)
                                   .field("enrollmentId", &ALR::enrollment_id)
                                   .field("actorRuntimeId", &ALR::actor_runtime_id)
                                   .field("actorTrustKeyId", &ALR::actor_trust_key_id)
                                   .field("issuedAt", &ALR::issued_at)
                                   .field("expiresAt", &ALR::expires_at)
                                   .field("actorSignature", &ALR::actor_signature);
    return schema;
}

using AAS = ActorAccountSyncAssertion;
// The record field holds a nested account value, which actor_account_sync_payload turns back into
// JSON when it rebuilds the signed text.
const json::Record<AAS>& assertion_schema() {
    static const auto schema = json::Record<AAS>("ActorAccountSyncAssertion")
                                   .field("contract", &AAS::contract)
                                   .field("assertionId", &AAS::assertion_id)
                                   .field("actorRuntimeId", &AAS::actor_runtime_id)
                                   .field("actorTrustKeyId", &AAS::actor_trust_key_id)
                                   .field("revision", &AAS::revision)
                                   .field("issuedAt", &AAS::issued_at)
                                   .field("expiresAt", &AAS::expires_at)
                                   .field("record", &AAS::record)
                                   .field("actorSignature", &AAS::actor_signature);
    return schema;
}

bool is_platform(std::string_view word) {
    return word == host_platform_word || word == "linux" || word == "windows";
}

// These are the states a stored request may hold. A new state must be added here, or validate
// refuses the record, and revocable_request_state in the service must then be considered too, as
// it names the states that can still turn into revoked.
constexpr std::array<std::string_view, 7> request_states = {
    "issued", "pending", "expired", "revoked", "rejected", "delivered", "completed"};

constexpr std::string_view grant_ref_prefix = "actor:device-account-bootstrap:";
// Counted in bytes of the compact JSON text, so whitespace in the received grant does not use up
// the limit.
constexpr std::size_t max_actor_grant_bytes = 16384;

} // namespace

// Works from cheap exact checks to costlier ones and stops at the first failure. Every shape or
// time fault gives the same invalid_record error, while a well-formed record that carries a secret
// gives SecretMaterial, so callers can tell the two apart.
std::expected<void, VaultError> LocalBootstrapRequest::validate() const {
    const auto invalid = std::unexpected(VaultError::invalid_record("local bootstrap request"));
    if (contract != local_bootstrap_request_contract)
        return invalid;
    for (const std::string* id :
         {&request_id, &device_account_id, &enrollment_id, &source_app_instance_id,
          &target_product_id, &target_platform, &target_application_id, &target_app_instance_id,
          &target_signer_identity}) {
        if (!identifier(*id))
            return invalid;
    }
    // The platform has already passed as an identifier and must now also be a known word. Between
    // 1 and 8 runtime families are accepted, each of them an identifier; an empty list is refused.
    if (!is_platform(target_platform) || !p256_public_key(target_public_key) ||
        !is_sha256_hex(challenge_hash) || runtime_families.empty() || runtime_families.size() > 8 ||
        !std::ranges::all_of(runtime_families,
                             [](const std::string& f) { return identifier(f); }) ||
        std::ranges::find(request_states, state) == request_states.end()) {
        return invalid;
    }
    auto created = parsed_timestamp(created_at);
    if (!created)
        return invalid;
    auto expires = parsed_timestamp(expires_at);
    // The comparison is strict, so a request that expires at the very instant it was created is
    // invalid. Instants are compared rather than texts, which lets the two times use different
    // offsets.
    if (!expires || !(created->instant < expires->instant))
        return invalid;
    // The scan runs over the encoded form of the whole record, so a field added to the schema is
    // covered without a change here.
    if (has_secret(json::to_value(encode_json(*this)))) {
        return std::unexpected(VaultError(VaultError::Kind::SecretMaterial));
    }
    return {};
}

// Checks the fields one by one and then together: the state, the delivery time and the validity
// window have to agree.
std::expected<void, VaultError> BootstrapDelivery::validate() const {
    const auto invalid = std::unexpected(VaultError::invalid_record("bootstrap delivery"));
    for (const std::string* id :
         {&local_request_id, &grant_id, &device_account_id, &audience_application_id,
          &audience_app_instance_id, &audience_signer_identity}) {
        if (!identifier(*id))
            return invalid;
    }
    // The limit of 256 bytes includes the 31-byte prefix, which leaves 225 for the rest of the
    // reference.
    if (actor_grant_ref.size() > 256 || !actor_grant_ref.starts_with(grant_ref_prefix)) {
        return invalid;
    }
    if (state != "issued" && state != "delivered" && state != "revoked")
        return invalid;
    auto issued = parsed_timestamp(issued_at);
    if (!issued)
        return invalid;
    auto expires = parsed_timestamp(expires_at);
    if (!expires || !(issued->instant < expires->instant))
        return invalid;
    std::optional<rfc3339::DateTime> delivered;
    // An empty text means not delivered yet and leaves the optional unset. A text that is present
    // but does not parse is an error, not a missing time.
    if (!delivered_at.empty()) {
        delivered = parsed_timestamp(delivered_at);
        if (!delivered)
            return invalid;
    }
    // An issued delivery must have no delivery time and a delivered one must have it. A revoked
    // delivery may have either, because it can be revoked before or after it was handed over.
    if (state == "issued" && delivered)
        return invalid;
    if (state == "delivered" && !delivered)
        return invalid;
    // The window includes its start and excludes its end. For a delivery issued at 10:00:00 that
    // expires at 10:05:00, a delivery time of 10:00:00 passes and 10:05:00 is refused.
    if (delivered &&
        (delivered->instant < issued->instant || !(delivered->instant < expires->instant))) {
        return invalid;
    }
    // A grant that cannot be written as text counts as invalid, since its size could not be
    // measured. Exactly 16384 bytes still pass.
    auto grant_text = json::write_compact(actor_grant);
    if (!grant_text || grant_text->size() > max_actor_grant_bytes)
        return invalid;
    if (has_secret(actor_grant))
        return std::unexpected(VaultError(VaultError::Kind::SecretMaterial));
    return {};
}

// The map key has to equal the receipt id inside the entry. The service finds completions by
// receipt id and also erases old ones by it, so an entry under another key would be missed by
// both.
bool completion_entry_is_valid(std::string_view key, const LifecycleCompletion& c) {
    return key == c.receipt_id && identifier(c.receipt_id) &&
           c.operation == device_account_removal && identifier(c.device_account_id) &&
           identifier(c.enrollment_id) && identifier(c.caller_application_id) &&
           identifier(c.caller_app_instance_id) && timestamp(c.completed_at);
}

json::DecodeResult decode_json(const json::Value& value, LocalBootstrapRequest& out) {
    return request_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, BootstrapDelivery& out) {
    return delivery_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, LifecycleCompletion& out) {
    return completion_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, ActorLifecycleReceipt& out) {
    return receipt_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, ActorAccountSyncAssertion& out) {
    return assertion_schema().read_into(value, out);
}

json::OrderedValue encode_json(const LocalBootstrapRequest& record) {
    return request_schema().write(record);
}
json::OrderedValue encode_json(const BootstrapDelivery& record) {
    json::OrderedValue object = delivery_schema().write(record);
    // Removes the key rather than writing an empty text, so that absence is the one written form
    // of not delivered.
    if (record.delivered_at.empty())
        object.erase("deliveredAt");
    return object;
}
json::OrderedValue encode_json(const LifecycleCompletion& record) {
    return completion_schema().write(record);
}

// Rebuilds the text the Actor signed from nine fields of the receipt. The signer must produce the
// same bytes, so adding, dropping or renaming a key here makes existing signatures fail.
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

// Works like the receipt payload: eight fields, without the signature. The nested record is
// converted through to_json_value, so a change in that conversion changes the signed bytes as
// well.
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

// Converts raw key bytes into fixed-size Ed25519 keys. One key of the wrong length rejects the
// whole set, so a caller never gets a partly filled one.
std::expected<ActorTrustKeys, std::string>
actor_sync_policy(const std::map<std::string, std::vector<std::uint8_t>>& keys) {
    ActorTrustKeys out;
    for (const auto& [id, bytes] : keys) {
        // Must come before the copy, which writes as many bytes as the source holds into a fixed
        // 32-byte key.
        if (bytes.size() != 32)
            return std::unexpected("invalid Actor verification key length");
        crypto::Ed25519PublicKey key{};
        std::ranges::copy(bytes, key.begin());
        out.emplace(id, key);
    }
    return out;
}

// Returns false for every kind of failure, without saying which. The expected form is the word
// Ed25519, the key id and the Base64 signature, joined by colons.
bool verify_actor_signature(const ActorTrustKeys& keys, std::string_view key_id,
                            std::string_view signature, std::string_view payload) {
    if (signature.size() > 512)
        return false;
    auto key = keys.find(key_id);
    if (key == keys.end())
        return false;
    // Repeating the key id inside the signature ties it to the key that was looked up. For the id
    // k1 the prefix is "Ed25519:k1:", 11 characters, and the remaining 88 characters are the
    // padded Base64 of 64 bytes.
    const std::string prefix = "Ed25519:" + std::string(key_id) + ":";
    if (!signature.starts_with(prefix))
        return false;
    auto decoded =
        encoding::base64_decode(signature.substr(prefix.size()), encoding::Base64Alphabet::Standard,
                                encoding::Padding::Padded);
    if (!decoded || decoded->size() != 64)
        return false;
    // actor_sync_policy checks length alone, so whether the bytes form a usable public key is
    // decided here, before they are used to verify.
    if (!crypto::ed25519_public_key_is_valid(key->second))
        return false;
    return crypto::ed25519_verify_strict(key->second, crypto::bytes_of(payload), *decoded);
}

} // namespace corvanthel::account_service
