// The prepare request one installation posts once both sides approved: both
// peer candidates and both approval envelopes. It is never taken on trust:
// whenever it is built or read back, the evidence rebuilt from it must prove
// that the candidates and the approvals describe one proposal, and the
// preparation is named by the digest of that evidence. The context digest
// ties a preparation to the linked application instance that made it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/replica_enrollment/replica_proposal.hpp"

namespace corvanthel {

inline constexpr std::string_view prepare_request_contract =
    "corvanthel.lantrove.replica-native-prepare.v1";
inline constexpr std::string_view preparation_evidence_contract =
    "corvanthel.lantrove.replica-native-evidence.v1";
inline constexpr std::string_view preparation_operation_tag =
    "corvanthel.lantrove.replica-native-operation.v1";
inline constexpr std::string_view preparation_provenance =
    "local-controller-signed-peer-enrollment";
inline constexpr std::size_t preparation_request_limit = 131'072;

struct PreparationEvidence {
    json::Value evidence;
    ReplicaProposal proposal;
};

// The evidence of a prepare request as judged at `at` by the installation of `local_role`.
[[nodiscard]] std::expected<PreparationEvidence, DesktopCoreError>
preparation_evidence(const json::Value& request, std::string_view local_role, rfc3339::Instant at);

// "sha256:" and the hex SHA-256 of the operation tag line and the canonical evidence.
[[nodiscard]] std::string operation_digest(const json::Value& evidence);

// Hex SHA-256 of the canonical object of the linked context's eight members.
[[nodiscard]] std::string context_digest(const ActorAppContext& context);

} // namespace corvanthel
