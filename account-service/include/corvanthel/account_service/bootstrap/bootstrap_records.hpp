// The bootstrap and actor records the account service keeps in its vault or
// reads from requests: the checks of the shared local bootstrap request,
// bootstrap deliveries (the actor's grant kept as a JSON value), lifecycle
// completions, the account-sync assertion over the service's account record,
// the exact bytes the actor signs for receipts and assertions, and the actor
// trust key map.
#pragma once

#include "corvanthel/account_service/vault/registry_record.hpp"
#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/account_service_wire/wire_contracts.hpp"
#include "corvanthel/account_service_wire/wire_records.hpp"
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
    wire::local_bootstrap_request_contract;
inline constexpr std::string_view lifecycle_receipt_contract = wire::lifecycle_receipt_contract;
inline constexpr std::string_view actor_sync_contract = wire::actor_sync_contract;
inline constexpr std::string_view device_account_removal = "device_account_removal";

// InvalidRecord "local bootstrap request", or SecretMaterial.
[[nodiscard]] std::expected<void, VaultError> validate(const LocalBootstrapRequest& request);

// The delivery as it crosses the wire is also the form the vault keeps; an empty
// `deliveredAt` (not handed over) is left out when the service writes it.
using BootstrapDelivery = AccountBootstrapDelivery;

// InvalidRecord "bootstrap delivery", or SecretMaterial for a secret-named key
// inside the grant.
[[nodiscard]] std::expected<void, VaultError> validate(const BootstrapDelivery& delivery);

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

// The assertion with the account record as the service reads and stores it.
using ActorAccountSyncAssertion = BasicActorAccountSyncAssertion<DeviceAccountRecord>;

json::DecodeResult decode_json(const json::Value& value, LifecycleCompletion& out);
bool pull_json(json::PullReader& r, LifecycleCompletion& out);

json::OrderedValue encode_json(const LifecycleCompletion& record);
void write_text(json::TextWriter& w, const LifecycleCompletion& record);

// Readers from text refuse a repeated member; readers from a value take the parse as it is.
template <class T>
[[nodiscard]] std::expected<T, json::JsonError> read_record(const json::Value& value) {
    T out{};
    if (auto r = decode_json(value, out); !r) {
        return std::unexpected(r.error());
    }
    return out;
}
template <class T>
[[nodiscard]] std::expected<T, json::JsonError> read_record_text(std::string_view text) {
    auto value = json::parse(text, {.duplicates = json::Duplicates::Refuse});
    if (!value) {
        return std::unexpected(value.error());
    }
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
