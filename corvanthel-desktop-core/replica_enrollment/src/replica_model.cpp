/*
 * Puts the replica enrollment functions behind one object: each method passes its arguments
 * straight on, either to a single free function or to the expectation's own validate. The rules on
 * digests, signatures and time windows therefore live in those functions, and a change of rule
 * belongs there. The methods share no state and need no order among themselves.
 */
#include "corvanthel/replica_enrollment/replica_model.hpp"

#include "corvanthel/replica_enrollment/replica_proposal.hpp"

namespace corvanthel {

std::expected<void, DesktopCoreError>
StrictReplicaEnrollmentModel::validate_expectation(const ReplicaBindingExpectation& e) const {
    return e.validate();
}

std::expected<ReplicaProposalDigests, DesktopCoreError>
StrictReplicaEnrollmentModel::parse_proposal(std::string_view text, rfc3339::Instant now) const {
    // The whole proposal is checked, its time window against now included, so an expired one gives
    // an error and no digests.
    auto proposal = parse_replica_enrollment_proposal(text, now);
    if (!proposal) {
        return std::unexpected(proposal.error());
    }
    // The proposal is a local about to end, so its strings can be moved out; its peers, stores and
    // expiry are dropped here.
    return ReplicaProposalDigests{std::move(proposal->source_binding_digest),
                                  std::move(proposal->target_binding_digest)};
}

std::expected<std::string, DesktopCoreError>
StrictReplicaEnrollmentModel::binding_digest(const ReplicaEnrollmentBinding& binding,
                                             std::string_view role) const {
    // A role other than source or target gives an error, not a digest.
    return replica_enrollment_binding_digest(binding, role);
}

std::expected<ReplicaEnrollmentBinding, DesktopCoreError>
StrictReplicaEnrollmentModel::verify_binding_assertion(std::string_view answer,
                                                       const ReplicaBindingExpectation& expectation,
                                                       std::string_view role,
                                                       std::string_view challenge,
                                                       rfc3339::Instant now) const {
    // Answer, role and challenge are all string views, so the compiler would not notice a swap.
    return verify_replica_binding_assertion(answer, expectation, role, challenge, now);
}

std::expected<ReplicaEnrollmentReview, DesktopCoreError>
StrictReplicaEnrollmentModel::prepare_enrollment(std::string_view answer,
                                                 const ReplicaEnrollmentBinding& binding,
                                                 rfc3339::Instant now) const {
    return prepare_replica_enrollment(answer, binding, now);
}

std::expected<ReconstructionReview, DesktopCoreError>
StrictReplicaEnrollmentModel::reconstruction_review(std::string_view answer,
                                                    std::string_view descriptor_digest,
                                                    std::string_view manifest_digest,
                                                    const ReplicaEnrollmentBinding& source,
                                                    const ReplicaEnrollmentBinding& target) const {
    // The digests share one type and so do the bindings; keep descriptor before manifest and
    // source before target.
    return prepare_reconstruction_review(answer, descriptor_digest, manifest_digest, source,
                                         target);
}

} // namespace corvanthel
