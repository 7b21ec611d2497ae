// The replica approval command: one step of a replica enrollment's local
// approval ceremony on this installation, chosen by the request's action:
// issue, resume, list, approve (the protected host key signs under presence)
// or cancel. Each call captures the operation context afresh and rechecks the
// selected account and the hub's binding around its action; any failure of the
// body is answered with one fixed sentence.
#pragma once

#include <string>
#include <string_view>

#include "commands/replica_approval/replica_approval_answers.hpp"
#include "commands/replica_approval/replica_approval_requests.hpp"
#include "commands/shared/replica_operation.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/replica_ceremony/ceremony_journal.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

inline constexpr std::string_view approval_failed =
    "Native replica approval failed or was denied. Load the current ceremony before retrying; "
    "signing may already have been attempted.";

// The hub's signing intent is still the pending, unconsumed replica intent of
// the review, for this binding's key and actor key, valid at `now`.
[[nodiscard]] SessionResult<void> check_pending(const LantroveSigningIntent& intent,
                                                std::string_view intent_id,
                                                const ReplicaEnrollmentReview& review,
                                                const ReplicaEnrollmentBinding& binding,
                                                rfc3339::Instant now);

// The body without its fixed failure sentence.
[[nodiscard]] SessionResult<json::OrderedValue>
execute_replica_approval(const ReplicaOperationSources& sources, const ApprovalRequest& request,
                         std::string_view expected_device_account_id);

// Binds native_replica_approval over `sources`.
void bind_replica_approval(CommandBindings& bindings, ReplicaOperationSources sources);

} // namespace corvanthel::app
