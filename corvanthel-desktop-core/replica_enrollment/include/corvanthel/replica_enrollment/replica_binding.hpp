// One installation's side of a replica enrollment: its actor, origin,
// principal, keys and runtime identifiers, as the hub asserts them and as the
// installation expects them. Two bindings are the same only when every member
// is, the recipient key included.
#pragma once

#include "corvanthel/foundation/json.hpp"

#include <expected>
#include <optional>
#include <string>

namespace corvanthel {

struct ReplicaEnrollmentBinding {
    std::string actor_ref;
    std::string origin; // an origin's ASCII serialisation
    std::string principal_id;
    std::string controller_key;
    std::string actor_key_id;
    std::string actor_public_key;
    std::string actor_registration_ref;
    std::string app_instance_id;
    std::string key_ref;
    std::string runtime_family_id;
    std::string runtime_network_lane_id;
    std::string replica_signing_key;
    std::optional<std::string> replica_recipient_key_spki; // a source's binding has none

    bool operator==(const ReplicaEnrollmentBinding&) const = default;
};

// Object form (unknown or repeated members refused; the recipient key absent or
// null means none) or the thirteen values in order; written in member order,
// the absent recipient key as null.
json::DecodeResult decode_json(const json::Value& value, ReplicaEnrollmentBinding& out);
json::OrderedValue encode_json(const ReplicaEnrollmentBinding& in);
[[nodiscard]] std::expected<ReplicaEnrollmentBinding, json::JsonError>
read_replica_enrollment_binding(const json::Value& value);

} // namespace corvanthel
