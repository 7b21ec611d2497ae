// The replica binding this installation expects the hub to assert for it: the
// eleven shared binding members, built only from what has been verified (the
// installed authority binding, the linked context and a ready native host
// holding exactly this controller key and key reference; the hub client's
// `replica_binding_expectation` checks that host, which is its record).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/installation_integrity/authority_binding.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"

namespace corvanthel {

inline constexpr std::string_view replica_binding_assertion_contract =
    "corvanthel.lantrove.replica-binding-assertion.v1";

struct ReplicaBindingExpectation {
    std::string actor_ref;
    std::string origin;
    std::string principal_id;
    std::string controller_key;
    std::string actor_key_id;
    std::string actor_public_key;
    std::string actor_registration_ref;
    std::string app_instance_id;
    std::string key_ref;
    std::string runtime_family_id;
    std::string runtime_network_lane_id;

    // The members from the installed authority and the linked context, once
    // the native host was found ready and holding this key.
    [[nodiscard]] static std::expected<ReplicaBindingExpectation, DesktopCoreError>
    from_verified_authority(const VerifiedAuthorityBinding& authority,
                            const ActorAppContext& context, std::string_view controller_key,
                            std::string_view key_ref, std::string_view runtime_family_id,
                            std::string_view runtime_network_lane_id);
    // The linked context a replica binding may come from.
    [[nodiscard]] static bool usable_context(const ActorAppContext& context);
    // The text forms: replica identifiers, an origin, a controller key, an Ed25519 key.
    [[nodiscard]] std::expected<void, DesktopCoreError> validate() const;

    bool operator==(const ReplicaBindingExpectation&) const = default;
};

// Eleven strings in member order; read strictly like every replica record.
json::DecodeResult decode_json(const json::Value& value, ReplicaBindingExpectation& out);
json::OrderedValue encode_json(const ReplicaBindingExpectation& in);
[[nodiscard]] std::expected<ReplicaBindingExpectation, json::JsonError>
read_replica_binding_expectation(const json::Value& value);

// The binding the hub asserts for this installation, once the assertion names
// the role, the 32-byte challenge and this app instance, lives at most 60
// seconds around `now`, agrees with the expectation in all eleven shared
// members, carries the replica keys its role needs, and is signed by the
// expected actor key under strict Ed25519 (small-order key or R refused).
[[nodiscard]] std::expected<ReplicaEnrollmentBinding, DesktopCoreError>
verify_replica_binding_assertion(std::string_view assertion_text,
                                 const ReplicaBindingExpectation& expectation,
                                 std::string_view role, std::string_view challenge,
                                 rfc3339::Instant now);

// The text the actor key signs: the contract line and the canonical text of
// the assertion without its signature.
[[nodiscard]] std::string replica_binding_assertion_signed_text(const json::Value& assertion);

} // namespace corvanthel
