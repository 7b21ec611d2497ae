/*
 * Maps bootstrap and actor records to and from JSON. Three schemas tie JSON member names to struct
 * fields: the delivery schema serves both reading and writing, while the assertion and receipt
 * schemas are used here for reading alone. Local bootstrap requests and credential slot records go
 * the other way and are written out by hand, one key at a time.
 */
#include "corvanthel/account_service/ipc_pending_records.hpp"

namespace corvanthel::account_service::interim {
namespace {
using D = BootstrapDelivery;
// Built on the first call and then shared; a function-local static is initialised once even if
// several threads arrive together. Decoding and encoding both go through it, so a name changed
// here changes in both directions.
const json::Record<D>& delivery_schema() {
    static const auto s = json::Record<D>("BootstrapDelivery")
                              .field("localRequestId", &D::local_request_id)
                              .field("grantId", &D::grant_id)
                              .field("deviceAccountId", &D::device_account_id)
                              .field("audienceApplicationId", &D::audience_application_id)
                              .field("audienceAppInstanceId", &D::audience_app_instance_id)
                              .field("audienceSignerIdentity", &D::audience_signer_identity)
                              .field("actorGrantRef", &D::actor_grant_ref)
                              .field("actorGrant", &D::actor_grant)
                              .field("issuedAt", &D::issued_at)
                              .field("expiresAt", &D::expires_at)
                              .field("state", &D::state)
                              .field_or_default("deliveredAt", &D::delivered_at);
    return s;
}
using A = ActorAccountSyncAssertion;
// Each member is declared with plain field, so none has the default that deliveredAt has in the
// delivery schema.
const json::Record<A>& assertion_schema() {
    static const auto s = json::Record<A>("ActorAccountSyncAssertion")
                              .field("contract", &A::contract)
                              .field("assertionId", &A::assertion_id)
                              .field("actorRuntimeId", &A::actor_runtime_id)
                              .field("actorTrustKeyId", &A::actor_trust_key_id)
                              .field("revision", &A::revision)
                              .field("issuedAt", &A::issued_at)
                              .field("expiresAt", &A::expires_at)
                              .field("record", &A::record)
                              .field("actorSignature", &A::actor_signature);
    return s;
}
using L = ActorLifecycleReceipt;
const json::Record<L>& receipt_schema() {
    static const auto s = json::Record<L>("ActorLifecycleReceipt")
                              .field("contract", &L::contract)
                              .field("receiptId", &L::receipt_id)
                              .field("operation", &L::operation)
                              .field("deviceAccountId", &L::device_account_id)
                              .field("enrollmentId", &L::enrollment_id)
                              .field("actorRuntimeId", &L::actor_runtime_id)
                              .field("actorTrustKeyId", &L::actor_trust_key_id)
                              .field("issuedAt", &L::issued_at)
                              .field("expiresAt", &L::expires_at)
                              .field("actorSignature", &L::actor_signature);
    return s;
}
} // namespace

json::DecodeResult decode_json(const json::Value& value, BootstrapDelivery& out) {
    // A null actorGrant is refused before the schema runs, while an absent one is left for the
    // schema to judge. A value that is not an object skips this check and goes straight to
    // read_into, which decides whether its form is acceptable.
    if (value.is_object()) {
        auto it = value.find("actorGrant");
        if (it != value.end() && it->is_null()) return std::unexpected(json::JsonError{"null"});
    }
    return delivery_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, ActorAccountSyncAssertion& out) {
    return assertion_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, ActorLifecycleReceipt& out) {
    return receipt_schema().read_into(value, out);
}
json::OrderedValue encode_json(const BootstrapDelivery& v) {
    auto o = delivery_schema().write(v);
    // An empty delivered_at is left out instead of being written as an empty value. The schema
    // declares the field with field_or_default, so the record can be read back without that
    // member.
    if (v.delivered_at.empty()) o.erase("deliveredAt");
    return o;
}
json::OrderedValue encode_json(const LocalBootstrapRequest& v) {
    // Keys come out in the order of these assignments, so moving a line changes the text even
    // though the object means the same.
    json::OrderedValue o = json::OrderedValue::object();
    o["contract"] = v.contract;
    o["requestId"] = v.request_id;
    o["deviceAccountId"] = v.device_account_id;
    o["enrollmentId"] = v.enrollment_id;
    o["sourceAppInstanceId"] = v.source_app_instance_id;
    o["targetProductId"] = v.target_product_id;
    o["targetPlatform"] = v.target_platform;
    o["targetApplicationId"] = v.target_application_id;
    o["targetAppInstanceId"] = v.target_app_instance_id;
    o["targetSignerIdentity"] = v.target_signer_identity;
    o["targetPublicKey"] = v.target_public_key;
    o["challengeHash"] = v.challenge_hash;
    o["runtimeFamilies"] = v.runtime_families;
    o["state"] = v.state;
    o["createdAt"] = v.created_at;
    o["expiresAt"] = v.expires_at;
    return o;
}
json::OrderedValue encode_json(const FreshIdentityCredentialSlotRecord& v) {
    // Nothing is dropped when it is empty, unlike deliveredAt above, so the pending and completed
    // members have their keys in the output whatever they hold.
    json::OrderedValue o = json::OrderedValue::object();
    o["contract"] = v.contract;
    o["physicalAppInstanceId"] = v.physical_app_instance_id;
    o["activeAppInstanceId"] = v.active_app_instance_id;
    o["pendingCandidateAppInstanceId"] = v.pending_candidate_app_instance_id;
    o["pendingExpiresAt"] = v.pending_expires_at;
    o["completedClosureOperationId"] = v.completed_closure_operation_id;
    o["updatedAt"] = v.updated_at;
    return o;
}
} // namespace corvanthel::account_service::interim
