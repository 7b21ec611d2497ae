/*
 * Builds the context a replica signs under, and does so only when an enrollment binding agrees
 * with what the authority, app context, native host and signer imply. The binding is compared with
 * an expectation computed from those sources, then its origin and the signer's key scope are
 * checked. A later recheck repeats the whole construction from the stored authority and host and
 * requires an equal result.
 */
#include "corvanthel/host_presence/replica_signing_context.hpp"

#include "corvanthel/actor_hub/replica_exchange.hpp"
#include "corvanthel/host_presence/protected_host_signer.hpp"
#include "corvanthel/replica_enrollment/replica_expectation.hpp"

namespace corvanthel {
namespace {

std::unexpected<DesktopCoreError> context_invalid_intent() {
    return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidSigningIntent));
}

} // namespace

std::expected<ReplicaSigningContext, DesktopCoreError>
ReplicaSigningContext::from_verified_authority(const VerifiedAuthorityBinding& authority,
                                               const ActorAppContext& context,
                                               const NativeHostState& native_host,
                                               const ProtectedFirstNativeLantroveHostSigner& signer,
                                               const ReplicaEnrollmentBinding& binding) {
    auto expected = replica_binding_expectation(
        authority, context, native_host, signer.public_key(), signer.key_ref(),
        binding.runtime_family_id, binding.runtime_network_lane_id);
    if (!expected) {
        return std::unexpected(expected.error());
    }
    // Both records go through the same JSON encoding so that they can be compared by member name.
    const json::Value expected_value = json::to_value(encode_json(*expected));
    const json::Value binding_value = json::to_value(encode_json(binding));
    if (!expected_value.is_object()) {
        return context_invalid_intent();
    }
    // Members the expectation does not name (the replica keys) are the hub's to assert.
    for (auto it = expected_value.begin(); it != expected_value.end(); ++it) {
        // A member absent from the binding is a mismatch, not something to skip.
        const json::Value* held = json::member(binding_value, it.key());
        if (!held || !json::same_value(*held, it.value())) {
            return context_invalid_intent();
        }
    }
    // The expectation's origin is the authority's actor origin.
    if (binding.origin != expected->origin) {
        return context_invalid_intent();
    }
    // The scope is derived again from realm, principal and app instance, so a signer holding a key
    // for another scope is refused even though its public key went into the expectation.
    auto scope = lantrove_host_key_scope(authority.actor.realm_id, context.principal_id,
                                         context.app_instance_id);
    if (!scope || *scope != signer.key_scope()) {
        return context_invalid_intent();
    }
    return ReplicaSigningContext{
        .authority = authority,
        .binding = binding,
        .native_host = native_host,
        .account_space = context.account_space_id,
        .application_identity = {context.platform, context.application_id, context.signer_identity},
        .account_space_revision = static_cast<std::int64_t>(context.account_space_revision),
    };
}

std::expected<void, DesktopCoreError>
ReplicaSigningContext::recheck(const ProtectedFirstNativeLantroveHostSigner& signer,
                               const ReplicaEnrollmentBinding& given,
                               const ActorAppContext& context) const {
    // The authority and native host are the stored ones, while the binding, signer and app context
    // are the caller's current ones. Passing the checks again is not enough, because the new
    // context must also equal this one.
    auto fresh = from_verified_authority(authority, context, native_host, signer, given);
    if (!fresh) {
        return std::unexpected(fresh.error());
    }
    if (*fresh != *this) {
        return context_invalid_intent();
    }
    return {};
}

} // namespace corvanthel
