// The replica enrollment records behind the hub client's replica exchanges:
// the strict readers, digests and checks of this subsystem, unchanged.
#pragma once

#include "corvanthel/actor_hub/replica_exchange.hpp"

namespace corvanthel {

class StrictReplicaEnrollmentModel final : public ReplicaEnrollmentModel {
  public:
    [[nodiscard]] std::expected<void, DesktopCoreError>
    validate_expectation(const ReplicaBindingExpectation& expectation) const override;
    [[nodiscard]] std::expected<ReplicaProposalDigests, DesktopCoreError>
    parse_proposal(std::string_view proposal_text, rfc3339::Instant now) const override;
    [[nodiscard]] std::expected<std::string, DesktopCoreError>
    binding_digest(const ReplicaEnrollmentBinding& binding, std::string_view role) const override;
    [[nodiscard]] std::expected<ReplicaEnrollmentBinding, DesktopCoreError>
    verify_binding_assertion(std::string_view answer, const ReplicaBindingExpectation& expectation,
                             std::string_view role, std::string_view challenge,
                             rfc3339::Instant now) const override;
    [[nodiscard]] std::expected<ReplicaEnrollmentReview, DesktopCoreError>
    prepare_enrollment(std::string_view answer, const ReplicaEnrollmentBinding& binding,
                       rfc3339::Instant now) const override;
    [[nodiscard]] std::expected<ReconstructionReview, DesktopCoreError>
    reconstruction_review(std::string_view answer, std::string_view descriptor_digest,
                          std::string_view manifest_digest, const ReplicaEnrollmentBinding& source,
                          const ReplicaEnrollmentBinding& target) const override;
};

} // namespace corvanthel
