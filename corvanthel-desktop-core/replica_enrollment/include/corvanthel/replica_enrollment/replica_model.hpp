// The replica enrollment model the hub client's replica exchanges reach: its
// interface, with the records it answers, and the strict implementation over
// this subsystem's readers, digests and checks.
#pragma once

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"
#include "corvanthel/replica_enrollment/replica_expectation.hpp"
#include "corvanthel/replica_enrollment/replica_reconstruction.hpp"
#include "corvanthel/replica_enrollment/replica_review.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvanthel {

// The binding digests a parsed proposal names for its two sides.
struct ReplicaProposalDigests {
    // Both digests are tied to a role, so a source digest and a target digest differ even when
    // taken over the same binding. Compare each with `binding_digest` for the matching role.
    std::string source_binding_digest;
    std::string target_binding_digest;
};

// The reviewed reconstruction: the summary the front end is answered with.
using ReconstructionReview = ReconstructionSummary;

// The replica enrollment model's readers and digests.
class ReplicaEnrollmentModel {
  public:
    // Lets an implementation be destroyed through a pointer to this interface, which would be
    // undefined behaviour without a virtual destructor.
    virtual ~ReplicaEnrollmentModel() = default;
    // Success carries no value, so the returned `expected` has to be tested before the expectation
    // is relied on.
    [[nodiscard]] virtual std::expected<void, DesktopCoreError>
    validate_expectation(const ReplicaBindingExpectation& expectation) const = 0;
    // The caller supplies the time, here and below, so one exchange can be judged against a single
    // instant. Only the two digests come back, not the peers, stores or window.
    [[nodiscard]] virtual std::expected<ReplicaProposalDigests, DesktopCoreError>
    parse_proposal(std::string_view proposal_text, rfc3339::Instant now) const = 0;
    // `role` is part of what is hashed, so it has to be the side the binding is used for, "source"
    // or "target".
    [[nodiscard]] virtual std::expected<std::string, DesktopCoreError>
    binding_digest(const ReplicaEnrollmentBinding& binding, std::string_view role) const = 0;
    // `challenge` and `role` must be the ones the answer was asked for.
    // `verify_replica_binding_assertion`, which takes the same arguments, compares both as exact
    // text.
    [[nodiscard]] virtual std::expected<ReplicaEnrollmentBinding, DesktopCoreError>
    verify_binding_assertion(std::string_view answer, const ReplicaBindingExpectation& expectation,
                             std::string_view role, std::string_view challenge,
                             rfc3339::Instant now) const = 0;
    // The review keeps the request and a copy of the binding, so `recheck` can later compare them
    // with the state at signing time.
    [[nodiscard]] virtual std::expected<ReplicaEnrollmentReview, DesktopCoreError>
    prepare_enrollment(std::string_view answer, const ReplicaEnrollmentBinding& binding,
                       rfc3339::Instant now) const = 0;
    // Source and target are two separate bindings of the same type, so the compiler will not
    // notice if a caller swaps them.
    [[nodiscard]] virtual std::expected<ReconstructionReview, DesktopCoreError>
    reconstruction_review(std::string_view answer, std::string_view descriptor_digest,
                          std::string_view manifest_digest, const ReplicaEnrollmentBinding& source,
                          const ReplicaEnrollmentBinding& target) const = 0;
};

// Holds no data members, so a call has only its arguments to work from and one instance can serve
// any number of exchanges. A new check that needs remembered state would change that.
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
