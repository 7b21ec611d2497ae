// Interim forms of the bootstrap, actor and slot records that requests and
// answers carry, kept in their own namespace until the vault's record module
// provides them.
#pragma once

#include "corvanthel/account_service/registry_record.hpp"
#include "corvanthel/json.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace corvanthel::account_service::interim {

// Both read from JSON and written back, so a member added here has to be handled in decode_json
// and encode_json alike.
struct BootstrapDelivery {
    std::string local_request_id, grant_id, device_account_id, audience_application_id,
        audience_app_instance_id, audience_signer_identity, actor_grant_ref;
    // Held as a plain JSON value instead of a typed record, so its inner members are not declared
    // or checked by this struct.
    json::Value actor_grant;
    std::string issued_at, expires_at, state, delivered_at;
    bool operator==(const BootstrapDelivery&) const = default;
};
// This record has an encoder and no decoder here: it is written into answers and not read from a
// message.
struct LocalBootstrapRequest {
    std::string contract, request_id, device_account_id, enrollment_id, source_app_instance_id,
        target_product_id, target_platform, target_application_id, target_app_instance_id,
        target_signer_identity, target_public_key, challenge_hash;
    // Equality is order-sensitive: the families {a, b} and {b, a} make two unequal requests.
    std::vector<std::string> runtime_families;
    std::string state, created_at, expires_at;
    bool operator==(const LocalBootstrapRequest&) const = default;
};
// Decoded only. The actor's signature travels beside the account record it accompanies, and
// decoding alone says nothing about whether that signature verifies.
struct ActorAccountSyncAssertion {
    std::string contract, assertion_id, actor_runtime_id, actor_trust_key_id;
    // Zero until decoded, so a default-built assertion compares predictably.
    std::uint64_t revision = 0;
    std::string issued_at, expires_at;
    DeviceAccountRecord record;
    std::string actor_signature;
    bool operator==(const ActorAccountSyncAssertion&) const = default;
};
struct ActorLifecycleReceipt {
    std::string contract, receipt_id, operation, device_account_id, enrollment_id,
        actor_runtime_id, actor_trust_key_id, issued_at, expires_at, actor_signature;
    bool operator==(const ActorLifecycleReceipt&) const = default;
};
// Times are text here, so equality compares spelling: the same instant written with "Z" and with
// "+00:00" gives unequal records.
struct FreshIdentityCredentialSlotRecord {
    std::string contract, physical_app_instance_id, active_app_instance_id,
        pending_candidate_app_instance_id, pending_expires_at, completed_closure_operation_id,
        updated_at;
    bool operator==(const FreshIdentityCredentialSlotRecord&) const = default;
};

// The decoded record goes into the caller's object and the outcome into the result, so check the
// result before using out.
json::DecodeResult decode_json(const json::Value& value, BootstrapDelivery& out);
json::DecodeResult decode_json(const json::Value& value, ActorAccountSyncAssertion& out);
json::DecodeResult decode_json(const json::Value& value, ActorLifecycleReceipt& out);
json::OrderedValue encode_json(const BootstrapDelivery& v);
json::OrderedValue encode_json(const LocalBootstrapRequest& v);
json::OrderedValue encode_json(const FreshIdentityCredentialSlotRecord& v);

} // namespace corvanthel::account_service::interim
