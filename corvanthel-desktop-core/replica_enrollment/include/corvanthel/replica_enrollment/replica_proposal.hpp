// A replica enrollment proposal: both sides by their public view, both
// bindings by their digests, the target's recipient key, the stores to mirror
// and the validity window in Unix seconds. Every proposal text the system
// receives passes `parse_replica_enrollment_proposal`; the binding digest is
// what ties a proposal side to one installation's full binding.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"

namespace corvanthel {

inline constexpr std::string_view replica_proposal_contract =
    "corvanthel.lantrove.replica-enrollment-proposal.v1";
inline constexpr std::string_view replica_binding_digest_contract =
    "corvanthel.lantrove.replica-enrollment-binding.v1";

struct ReplicaPeer {
    std::string actor_ref;
    std::string origin;
    std::string principal_id;
    std::string signing_key;
    std::string controller_key;
    bool operator==(const ReplicaPeer&) const = default;
};

struct ReplicaProposal {
    std::string contract;
    std::string enrollment_id;
    ReplicaPeer source;
    ReplicaPeer target;
    std::string source_binding_digest;
    std::string target_binding_digest;
    std::string recipient_key_spki;
    std::vector<std::string> stores;
    std::int64_t issued_at = 0;  // Unix seconds
    std::int64_t expires_at = 0; // Unix seconds
    std::string mode;
    bool operator==(const ReplicaProposal&) const = default;
};

// Object form or the values in member order; unknown, repeated, missing and
// mistyped members refused. Written in member order.
json::DecodeResult decode_json(const json::Value& value, ReplicaPeer& out);
json::OrderedValue encode_json(const ReplicaPeer& in);
json::DecodeResult decode_json(const json::Value& value, ReplicaProposal& out);
json::OrderedValue encode_json(const ReplicaProposal& in);
[[nodiscard]] std::expected<ReplicaProposal, json::JsonError>
read_replica_proposal(const json::Value& value);

// "sha256:" and the hex SHA-256 of the binding's domain line, the role line and
// the binding's canonical text; the binding's members are checked first, and a
// source carries no recipient key while a target must.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
replica_enrollment_binding_digest(const ReplicaEnrollmentBinding& binding, std::string_view role);

// The proposal of two bindings, built and then read back as any received
// proposal is, at the issue time; stores must already be in ascending order.
[[nodiscard]] std::expected<ReplicaProposal, DesktopCoreError> create_replica_enrollment_proposal(
    const ReplicaEnrollmentBinding& source, const ReplicaEnrollmentBinding& target,
    std::string_view enrollment_id, const std::vector<std::string>& stores,
    rfc3339::Instant expires_at, rfc3339::Instant issued_at);

// A proposal read strictly and valid at `now` (whole seconds).
[[nodiscard]] std::expected<ReplicaProposal, DesktopCoreError>
parse_replica_enrollment_proposal(std::string_view text, rfc3339::Instant now);

namespace replica {
// Whole Unix seconds of an instant, any fraction dropped.
[[nodiscard]] std::int64_t unix_seconds(rfc3339::Instant instant);
} // namespace replica

} // namespace corvanthel
