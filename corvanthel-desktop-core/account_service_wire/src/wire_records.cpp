#include "corvanthel/account_service_wire/wire_records.hpp"

namespace corvanthel {

const json::Record<LocalBootstrapRequest>& local_bootstrap_request_record() {
    using R = LocalBootstrapRequest;
    static const auto record = json::Record<R>("LocalBootstrapRequest")
                                   .field("contract", &R::contract)
                                   .field("requestId", &R::request_id)
                                   .field("deviceAccountId", &R::device_account_id)
                                   .field("enrollmentId", &R::enrollment_id)
                                   .field("sourceAppInstanceId", &R::source_app_instance_id)
                                   .field("targetProductId", &R::target_product_id)
                                   .field("targetPlatform", &R::target_platform)
                                   .field("targetApplicationId", &R::target_application_id)
                                   .field("targetAppInstanceId", &R::target_app_instance_id)
                                   .field("targetSignerIdentity", &R::target_signer_identity)
                                   .field("targetPublicKey", &R::target_public_key)
                                   .field("challengeHash", &R::challenge_hash)
                                   .field("runtimeFamilies", &R::runtime_families)
                                   .field("state", &R::state)
                                   .field("createdAt", &R::created_at)
                                   .field("expiresAt", &R::expires_at);
    return record;
}

const json::Record<ActorLifecycleReceipt>& actor_lifecycle_receipt_record() {
    using R = ActorLifecycleReceipt;
    static const auto record = json::Record<R>("ActorLifecycleReceipt")
                                   .field("contract", &R::contract)
                                   .field("receiptId", &R::receipt_id)
                                   .field("operation", &R::operation)
                                   .field("deviceAccountId", &R::device_account_id)
                                   .field("enrollmentId", &R::enrollment_id)
                                   .field("actorRuntimeId", &R::actor_runtime_id)
                                   .field("actorTrustKeyId", &R::actor_trust_key_id)
                                   .field("issuedAt", &R::issued_at)
                                   .field("expiresAt", &R::expires_at)
                                   .field("actorSignature", &R::actor_signature);
    return record;
}

json::DecodeResult decode_json(const json::Value& value, LocalBootstrapRequest& out) {
    return local_bootstrap_request_record().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, ActorLifecycleReceipt& out) {
    return actor_lifecycle_receipt_record().read_into(value, out);
}
json::OrderedValue encode_json(const LocalBootstrapRequest& request) {
    return local_bootstrap_request_record().write(request);
}
void write_text(json::TextWriter& w, const LocalBootstrapRequest& request) {
    local_bootstrap_request_record().write_to(w, request);
}
json::OrderedValue encode_json(const ActorLifecycleReceipt& receipt) {
    return actor_lifecycle_receipt_record().write(receipt);
}

} // namespace corvanthel
