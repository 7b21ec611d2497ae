// The reconstruction review command: the target installation compares the
// hub's reconstruction manifest for a retained target preparation with the
// retained bindings and the user's selection, and answers its summary. It
// writes nothing of its own and answers its own failure texts.
#pragma once

#include <string_view>

#include "commands/replica_approval/replica_approval_requests.hpp"
#include "commands/shared/replica_operation.hpp"
#include "corvanthel/replica_enrollment/replica_reconstruction.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

inline constexpr std::string_view reconstruction_target_unavailable =
    "The retained target enrollment is unavailable for this account.";
inline constexpr std::string_view reconstruction_unverified =
    "The selected recovery inventory could not be verified.";
inline constexpr std::string_view reconstruction_binding_changed =
    "The replica binding changed during inventory review.";

[[nodiscard]] SessionResult<ReconstructionSummary>
replica_reconstruction_review(const ReplicaOperationSources& sources,
                              const ReplicaReconstructionSelection& selection);

// Binds native_replica_reconstruction_review over `sources`.
void bind_replica_reconstruction_review(CommandBindings& bindings, ReplicaOperationSources sources);

} // namespace corvanthel::app
