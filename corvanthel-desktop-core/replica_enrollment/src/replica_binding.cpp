/*
 * Converts a replica enrollment binding to and from JSON through a single field table, so that
 * reading and writing share the same member names. It settles shape only: key formats, identifiers
 * and the rule on which side carries a recipient key are left to the code that uses the binding.
 */
#include "corvanthel/replica_enrollment/replica_binding.hpp"

namespace corvanthel {
namespace {

const json::Record<ReplicaEnrollmentBinding>& binding_record() {
    // Built on the first call, once even if threads race, and kept until exit, so the returned
    // reference stays valid.
    static const auto record = [] {
        using B = ReplicaEnrollmentBinding;
        json::Record<B> r("ReplicaEnrollmentBinding");
        // `verify_replica_binding_assertion` lists these same names in its own shape check, so a
        // member added here must be added there too.
        r.field("actorRef", &B::actor_ref)
            .field("origin", &B::origin)
            .field("principalId", &B::principal_id)
            .field("controllerKey", &B::controller_key)
            .field("actorKeyId", &B::actor_key_id)
            .field("actorPublicKey", &B::actor_public_key)
            .field("actorRegistrationRef", &B::actor_registration_ref)
            .field("appInstanceId", &B::app_instance_id)
            .field("keyRef", &B::key_ref)
            .field("runtimeFamilyId", &B::runtime_family_id)
            .field("runtimeNetworkLaneId", &B::runtime_network_lane_id)
            .field("replicaSigningKey", &B::replica_signing_key)
            .field_optional("replicaRecipientKeySpki", &B::replica_recipient_key_spki);
        return r;
    }();
    return record;
}

} // namespace

json::DecodeResult decode_json(const json::Value& value, ReplicaEnrollmentBinding& out) {
    return binding_record().read_into(value, out);
}

json::OrderedValue encode_json(const ReplicaEnrollmentBinding& in) {
    return binding_record().write(in);
}

std::expected<ReplicaEnrollmentBinding, json::JsonError>
read_replica_enrollment_binding(const json::Value& value) {
    return binding_record().read(value);
}

} // namespace corvanthel
