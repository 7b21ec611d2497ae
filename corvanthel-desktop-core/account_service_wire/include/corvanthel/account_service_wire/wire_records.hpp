// Records that cross the account service's socket in both directions, defined once
// with their member tables: the local bootstrap request, the actor's lifecycle
// receipt and account-sync assertion. Both ends read them strictly (every member
// required, unknown members and null refused, object or array form); repeated
// members are refused by whoever parses the text.
//
// The assertion carries a device account record, which the two ends hold
// differently (the application keeps the display as received, the service reads
// it into its display record), so it is a template over that record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel {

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
};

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

template <class Record> struct BasicActorAccountSyncAssertion {
    std::string contract;
    std::string assertion_id;
    std::string actor_runtime_id;
    std::string actor_trust_key_id;
    std::uint64_t revision = 0;
    std::string issued_at;
    std::string expires_at;
    Record record;
    std::string actor_signature;

    bool operator==(const BasicActorAccountSyncAssertion&) const = default;
};

[[nodiscard]] const json::Record<LocalBootstrapRequest>& local_bootstrap_request_record();
[[nodiscard]] const json::Record<ActorLifecycleReceipt>& actor_lifecycle_receipt_record();

template <class R>
[[nodiscard]] const json::Record<BasicActorAccountSyncAssertion<R>>&
actor_account_sync_assertion_record() {
    using A = BasicActorAccountSyncAssertion<R>;
    static const auto record = json::Record<A>("ActorAccountSyncAssertion")
                                   .field("contract", &A::contract)
                                   .field("assertionId", &A::assertion_id)
                                   .field("actorRuntimeId", &A::actor_runtime_id)
                                   .field("actorTrustKeyId", &A::actor_trust_key_id)
                                   .field("revision", &A::revision)
                                   .field("issuedAt", &A::issued_at)
                                   .field("expiresAt", &A::expires_at)
                                   .field("record", &A::record)
                                   .field("actorSignature", &A::actor_signature);
    return record;
}

json::DecodeResult decode_json(const json::Value& value, LocalBootstrapRequest& out);
json::DecodeResult decode_json(const json::Value& value, ActorLifecycleReceipt& out);
json::OrderedValue encode_json(const LocalBootstrapRequest& request);
json::OrderedValue encode_json(const ActorLifecycleReceipt& receipt);
// The same text as encode_json, written straight out without building a tree.
void write_text(json::TextWriter& w, const LocalBootstrapRequest& request);

template <class R>
json::DecodeResult decode_json(const json::Value& value, BasicActorAccountSyncAssertion<R>& out) {
    return actor_account_sync_assertion_record<R>().read_into(value, out);
}
template <class R> json::OrderedValue encode_json(const BasicActorAccountSyncAssertion<R>& in) {
    return actor_account_sync_assertion_record<R>().write(in);
}

} // namespace corvanthel
