// A stored ceremony authenticated again before it is listed or its
// preparations are: the retained request belongs to this installation's
// binding, the intent inside it is the binding's actor's attested replica
// intent for exactly that request, and a stored approval is the binding's
// controller key's canonical P-256 signature of that intent, decided in its
// window and not in the future.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/replica_ceremony/ceremony_ledger.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"

namespace corvanthel {

struct AuthenticatedScope {
    std::string role;
    std::string runtime_family_id;
    std::string runtime_network_lane_id;
    bool operator==(const AuthenticatedScope&) const = default;
};

[[nodiscard]] std::expected<AuthenticatedScope, DesktopCoreError>
authenticated_scope(const CeremonyRecord& record, const ReplicaEnrollmentBinding& binding,
                    const ActorAppContext& context, rfc3339::Instant now);

// The same for a record `record_text` determines exactly (its text as the
// ledger holds it, or the text of what it was made from): one that passed for
// this text, binding and context is not checked again, but for its approval's
// decision not being after now.
[[nodiscard]] std::expected<AuthenticatedScope, DesktopCoreError>
remembered_scope(std::string_view record_text, const CeremonyRecord& record,
                 const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                 rfc3339::Instant now);

// The context's every member, as one input of a check's key.
[[nodiscard]] std::string context_key(const ActorAppContext& context);

} // namespace corvanthel
