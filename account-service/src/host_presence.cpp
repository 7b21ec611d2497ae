#include "corvanthel/account_service/host_presence.hpp"

namespace corvanthel::account_service {

json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentReceipt& record);

namespace {

// Every member required and null refused: the plain decoders already refuse null
// for strings and booleans, and Record refuses unknown and missing members.
using EP = LantroveHostPresenceEnrollmentPreparationRequest;
const json::Record<EP>& preparation_request_schema() {
    static const auto schema = json::Record<EP>("LantroveHostPresenceEnrollmentPreparationRequest")
                                   .field("contract", &EP::contract)
                                   .field("challengeId", &EP::challenge_id)
                                   .field("challengeRef", &EP::challenge_ref)
                                   .field("challenge", &EP::challenge)
                                   .field("expiresAt", &EP::expires_at)
                                   .field("actorRealm", &EP::actor_realm)
                                   .field("principalId", &EP::principal_id)
                                   .field("actorRegistrationId", &EP::actor_registration_id)
                                   .field("platform", &EP::platform)
                                   .field("applicationId", &EP::application_id)
                                   .field("appInstanceId", &EP::app_instance_id)
                                   .field("installationPublicKey", &EP::installation_public_key);
    return schema;
}

using ER = LantroveHostPresenceEnrollmentReceipt;
const json::Record<ER>& receipt_schema() {
    static const auto schema = json::Record<ER>("LantroveHostPresenceEnrollmentReceipt")
                                   .field("contractFamily", &ER::contract_family)
                                   .field("contractVersion", &ER::contract_version)
                                   .field("enrollmentRef", &ER::enrollment_ref)
                                   .field("provider", &ER::provider)
                                   .field("assuranceClass", &ER::assurance_class)
                                   .field("publicKeyDigest", &ER::public_key_digest)
                                   .field("verifiedAt", &ER::verified_at)
                                   .field("state", &ER::state)
                                   .field("idempotent", &ER::idempotent)
                                   .field("sessionRefreshRequired", &ER::session_refresh_required)
                                   .field("authorityKeyId", &ER::authority_key_id)
                                   .field("authoritySignature", &ER::authority_signature);
    return schema;
}

using EC = LantroveHostPresenceEnrollmentCommitRequest;
const json::Record<EC>& commit_request_schema() {
    static const auto schema = json::Record<EC>("LantroveHostPresenceEnrollmentCommitRequest")
                                   .field("contract", &EC::contract)
                                   .field("actorRealm", &EC::actor_realm)
                                   .field("principalId", &EC::principal_id)
                                   .field("actorRegistrationId", &EC::actor_registration_id)
                                   .field("platform", &EC::platform)
                                   .field("applicationId", &EC::application_id)
                                   .field("appInstanceId", &EC::app_instance_id)
                                   .field("installationPublicKey", &EC::installation_public_key)
                                   .field("receipt", &EC::receipt);
    return schema;
}

using RR = LantroveHostPresenceEnrollmentRevocationRequest;
const json::Record<RR>& revocation_request_schema() {
    static const auto schema = json::Record<RR>("LantroveHostPresenceEnrollmentRevocationRequest")
                                   .field("contract", &RR::contract)
                                   .field("actorRegistrationId", &RR::actor_registration_id)
                                   .field("enrollmentRef", &RR::enrollment_ref);
    return schema;
}

} // namespace

json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentReceipt& record) {
    return receipt_schema().write(record);
}
json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentPreparationRequest& record) {
    return preparation_request_schema().write(record);
}
json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentCommitRequest& record) {
    return commit_request_schema().write(record);
}
json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentRevocationRequest& record) {
    return revocation_request_schema().write(record);
}

json::DecodeResult decode_json(const json::Value& value,
                               LantroveHostPresenceEnrollmentPreparationRequest& out) {
    return preparation_request_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value,
                               LantroveHostPresenceEnrollmentReceipt& out) {
    return receipt_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value,
                               LantroveHostPresenceEnrollmentCommitRequest& out) {
    return commit_request_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value,
                               LantroveHostPresenceEnrollmentRevocationRequest& out) {
    return revocation_request_schema().read_into(value, out);
}

json::OrderedValue encode_json(const FirstNativeLantroveHostPresenceOutcome& outcome) {
    json::OrderedValue object =
        first_native_lantrove_host_presence_outcome_record<json::OrderedValue>().write(outcome);
    if (!outcome.assertion)
        object.erase("assertion");
    return object;
}

json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentDescriptor& descriptor) {
    json::OrderedValue object = json::OrderedValue::object();
    object["contract"] = descriptor.contract;
    object["enrollment"] = descriptor.enrollment;
    object["custodyMechanism"] = descriptor.custody_mechanism;
    object["userPresenceMechanism"] = descriptor.user_presence_mechanism;
    return object;
}

json::OrderedValue encode_json(const LantroveHostPresenceEnrollmentPreparation& preparation) {
    json::OrderedValue object = json::OrderedValue::object();
    object["contract"] = preparation.contract;
    object["challengeId"] = preparation.challenge_id;
    object["enrollment"] = preparation.enrollment;
    object["policyEvidence"] = preparation.policy_evidence;
    object["presenceKeyProof"] = preparation.presence_key_proof;
    return object;
}

} // namespace corvanthel::account_service
