// A confirmed pairing of two installations as the peer-consent journal hands
// it out for a preparation: the proposal both users confirmed, and the check
// that the pairing is still confirmed, unexpired and unchanged in that
// journal now. The check takes and releases the peer-consent journal's own
// lock, so callers run it before they take the ceremony journal's.
#pragma once

#include <expected>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"
#include "corvanthel/replica_enrollment/replica_proposal.hpp"

namespace corvanthel {

class ConfirmedPeerConsent {
  public:
    virtual ~ConfirmedPeerConsent() = default;
    [[nodiscard]] virtual const ReplicaProposal& proposal() const = 0;
    [[nodiscard]] virtual std::expected<void, DesktopCoreError>
    check_current(const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                  rfc3339::Instant now) const = 0;
};

} // namespace corvanthel
