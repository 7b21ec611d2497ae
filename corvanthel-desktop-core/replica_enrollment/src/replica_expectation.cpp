#include "corvanthel/replica_enrollment/replica_expectation.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"

namespace corvanthel {
namespace {

const json::Record<ReplicaBindingExpectation>& expectation_record() {
    static const auto record = [] {
        using E = ReplicaBindingExpectation;
        json::Record<E> r("ReplicaBindingExpectation");
        r.field("actorRef", &E::actor_ref)
            .field("origin", &E::origin)
            .field("principalId", &E::principal_id)
            .field("controllerKey", &E::controller_key)
            .field("actorKeyId", &E::actor_key_id)
            .field("actorPublicKey", &E::actor_public_key)
            .field("actorRegistrationRef", &E::actor_registration_ref)
            .field("appInstanceId", &E::app_instance_id)
            .field("keyRef", &E::key_ref)
            .field("runtimeFamilyId", &E::runtime_family_id)
            .field("runtimeNetworkLaneId", &E::runtime_network_lane_id);
        return r;
    }();
    return record;
}

} // namespace

json::DecodeResult decode_json(const json::Value& value, ReplicaBindingExpectation& out) {
    return expectation_record().read_into(value, out);
}
json::OrderedValue encode_json(const ReplicaBindingExpectation& in) {
    return expectation_record().write(in);
}
std::expected<ReplicaBindingExpectation, json::JsonError>
read_replica_binding_expectation(const json::Value& value) {
    return expectation_record().read(value);
}

std::expected<ReplicaBindingExpectation, DesktopCoreError>
ReplicaBindingExpectation::from_verified_native_host(
    const VerifiedAuthorityBinding& authority, const ActorAppContext& context,
    const NativeHostState& host, std::string_view controller_key, std::string_view key_ref,
    std::string_view runtime_family_id, std::string_view runtime_network_lane_id) {
    if (context.application_id != desktop_application_id ||
        !is_account_space_identifier(context.account_space_id) ||
        context.account_space_revision == 0 || host.state != "ready")
        return std::unexpected(replica::mismatch());
    if (auto valid = host.validate(context); !valid)
        return std::unexpected(valid.error());
    if (auto held = host.require_key(controller_key, key_ref); !held)
        return std::unexpected(held.error());
    const auto trusted = authority.actor_keys.find(authority.actor.verification_key_id);
    if (trusted == authority.actor_keys.end())
        return std::unexpected(replica::mismatch());
    auto base = Url::parse(authority.actor.base_url);
    if (!base)
        return std::unexpected(replica::mismatch());
    ReplicaBindingExpectation expectation{
        .actor_ref = authority.actor.runtime_id,
        .origin = base->serialize_origin(),
        .principal_id = context.principal_id,
        .controller_key = std::string(controller_key),
        .actor_key_id = authority.actor.verification_key_id,
        .actor_public_key = encoding::base64_encode(trusted->second),
        .actor_registration_ref = context.actor_registration_id,
        .app_instance_id = context.app_instance_id,
        .key_ref = std::string(key_ref),
        .runtime_family_id = std::string(runtime_family_id),
        .runtime_network_lane_id = std::string(runtime_network_lane_id),
    };
    if (auto valid = expectation.validate(); !valid)
        return std::unexpected(valid.error());
    return expectation;
}

std::expected<void, DesktopCoreError> ReplicaBindingExpectation::validate() const {
    for (const std::string* text :
         {&actor_ref, &principal_id, &actor_key_id, &actor_registration_ref, &app_instance_id,
          &key_ref, &runtime_family_id, &runtime_network_lane_id}) {
        if (!replica::identifier(*text))
            return std::unexpected(replica::mismatch());
    }
    if (auto fits = replica::origin(origin); !fits)
        return std::unexpected(fits.error());
    if (auto key = replica::controller(controller_key); !key)
        return std::unexpected(key.error());
    if (auto key = replica::ed_key(actor_public_key); !key)
        return std::unexpected(key.error());
    return {};
}

} // namespace corvanthel
