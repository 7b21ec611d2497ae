// The bootstrap and actor records the account service keeps in its vault or
// reads from requests: local bootstrap requests, bootstrap deliveries (the
// actor's grant kept as a JSON value), lifecycle completions, the actor's
// lifecycle receipts and account-sync assertions, the exact bytes the actor
// signs for the last two, and the actor trust key map.
#pragma once

#include "corvanthel/account_service/registry_record.hpp"
#include "corvanthel/account_service/vault_error.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel::account_service {

inline constexpr std::string_view local_bootstrap_request_contract =
    "corvanthel.desktop.local-app-bootstrap-request.v1";
inline constexpr std::string_view lifecycle_receipt_contract =
    "corvanthel.desktop.device-account-lifecycle-receipt.v1";
inline constexpr std::string_view actor_sync_contract =
    "corvanthel.desktop.device-account-actor-sync.v2";
inline constexpr std::string_view device_account_removal = "device_account_removal";

struct LocalBootstrapRequest {
    std::string contract;
    std::string request_id;
    std::string device_account_id;
    std::string enrollment_id;
    std::string source_app_instance_id;
    std::string target_product_id;
    std::string target_platform;
    std::string target_application_id;
    std::string target_app_instance_id;
    std::string target_signer_identity;
    std::string target_public_key;
    std::string challenge_hash;
    std::vector<std::string> runtime_families;
    std::string state;
    std::string created_at;
    std::string expires_at;
    bool operator==(const LocalBootstrapRequest&) const = default;

    // InvalidRecord "local bootstrap request", or SecretMaterial.
    [[nodiscard]] std::expected<void, VaultError> validate() const;
};

struct BootstrapDelivery {
    std::string local_request_id;
    std::string grant_id;
    std::string device_account_id;
    std::string audience_application_id;
    std::string audience_app_instance_id;
    std::string audience_signer_identity;
    std::string actor_grant_ref;
    json::Value actor_grant; // any JSON value, null included
    std::string issued_at;
    std::string expires_at;
    std::string state;
    std::string delivered_at; // empty: not handed over, and left out when written
    bool operator==(const BootstrapDelivery&) const = default;

    // InvalidRecord "bootstrap delivery", or SecretMaterial for a secret-named
    // key inside the grant.
    [[nodiscard]] std::expected<void, VaultError> validate() const;
};

struct LifecycleCompletion {
    std::string receipt_id;
    std::string operation;
    std::string device_account_id;
    std::string enrollment_id;
    std::string caller_application_id;
    std::string caller_app_instance_id;
    std::string completed_at;
    bool operator==(const LifecycleCompletion&) const = default;
};

// The rule every stored completion must meet under its map key.
[[nodiscard]] bool completion_entry_is_valid(std::string_view key,
                                             const LifecycleCompletion& completion);

struct ActorLifecycleReceipt {
    std::string contract;
    std::string receipt_id;
    std::string operation;
    std::string device_account_id;
    std::string enrollment_id;
    std::string actor_runtime_id;
    std::string actor_trust_key_id;
    std::string issued_at;
    std::string expires_at;
    std::string actor_signature;
    bool operator==(const ActorLifecycleReceipt&) const = default;
};

struct ActorAccountSyncAssertion {
    std::string contract;
    std::string assertion_id;
    std::string actor_runtime_id;
    std::string actor_trust_key_id;
    std::uint64_t revision = 0;
    std::string issued_at;
    std::string expires_at;
    DeviceAccountRecord record;
    std::string actor_signature;
    bool operator==(const ActorAccountSyncAssertion&) const = default;
};

json::DecodeResult decode_json(const json::Value& value, LocalBootstrapRequest& out);
json::DecodeResult decode_json(const json::Value& value, BootstrapDelivery& out);
json::DecodeResult decode_json(const json::Value& value, LifecycleCompletion& out);
json::DecodeResult decode_json(const json::Value& value, ActorLifecycleReceipt& out);
json::DecodeResult decode_json(const json::Value& value, ActorAccountSyncAssertion& out);

json::OrderedValue encode_json(const LocalBootstrapRequest& record);
json::OrderedValue encode_json(const BootstrapDelivery& record);
json::OrderedValue encode_json(const LifecycleCompletion& record);
void write_text(json::TextWriter& w, const LocalBootstrapRequest& record);
void write_text(json::TextWriter& w, const BootstrapDelivery& record);
void write_text(json::TextWriter& w, const LifecycleCompletion& record);

// Readers from text refuse a repeated member; readers from a value take the parse as it is.
template <class T>
[[nodiscard]] std::expected<T, json::JsonError> read_record(const json::Value& value) {
    T out{};
    if (auto r = decode_json(value, out); !r)
        return std::unexpected(r.error());
    return out;
}
template <class T>
[[nodiscard]] std::expected<T, json::JsonError> read_record_text(std::string_view text) {
    auto value = json::parse(text, {.duplicates = json::Duplicates::Refuse});
    if (!value)
        return std::unexpected(value.error());
    return read_record<T>(*value);
}

// The bytes the actor signed: the members other than the signature as compact
// JSON with members in byte order of their names at every level.
[[nodiscard]] std::string actor_lifecycle_receipt_payload(const ActorLifecycleReceipt& receipt);
[[nodiscard]] std::string actor_account_sync_payload(const ActorAccountSyncAssertion& assertion);

using ActorTrustKeys = std::map<std::string, crypto::Ed25519PublicKey, std::less<>>;

// Fails with "invalid Actor verification key length" on any key that is not 32 bytes.
[[nodiscard]] std::expected<ActorTrustKeys, std::string>
actor_sync_policy(const std::map<std::string, std::vector<std::uint8_t>>& keys);

// Checks "Ed25519:<keyId>:<standard padded base64 of 64 bytes>" (at most 512
// bytes) over the payload with the trust key named by key_id.
[[nodiscard]] bool verify_actor_signature(const ActorTrustKeys& keys, std::string_view key_id,
                                          std::string_view signature, std::string_view payload);

} // namespace corvanthel::account_service
