// The hub side of a replica enrollment: the records its five exchanges hand
// to and take from the replica enrollment model and the ceremony journal, and
// the seams through which they are reached. The model's strict readers and
// the journal's retained preparations live with those subsystems; the
// exchanges only check identity, bound and prove each request, bound the
// answer, hand it over and compare what it echoes.
#pragma once

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/replica_ceremony/preparation_record.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"
#include "corvanthel/replica_enrollment/replica_expectation.hpp"
#include "corvanthel/replica_enrollment/replica_reconstruction.hpp"
#include "corvanthel/replica_enrollment/replica_review.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace corvanthel {

inline constexpr std::string_view replica_binding_path =
    "/actor/desktop/lantrove/replica-enrollment/binding";
inline constexpr std::string_view replica_issue_path =
    "/actor/desktop/lantrove/signing-intents/replica-enrollment";
inline constexpr std::string_view replica_receipt_path =
    "/actor/desktop/lantrove/replica-enrollment/receipt";
inline constexpr std::string_view replica_manifest_path =
    "/actor/desktop/lantrove/replica-reconstruction/manifest";
inline constexpr std::size_t replica_request_limit = 32'768;
inline constexpr std::size_t replica_answer_limit = 32'768;
inline constexpr std::string_view replica_binding_request_contract =
    "corvanthel.lantrove.replica-binding-request.v1";
// 2^53 - 1: the largest sequence every JSON reader keeps exactly.
inline constexpr std::uint64_t replica_sequence_max = 9'007'199'254'740'991ULL;

// The binding digests a parsed proposal names for its two sides.
struct ReplicaProposalDigests {
    std::string source_binding_digest;
    std::string target_binding_digest;
};

// The reviewed reconstruction: the summary the front end is answered with.
using ReconstructionReview = ReconstructionSummary;

// The replica enrollment model's readers and digests.
class ReplicaEnrollmentModel {
  public:
    virtual ~ReplicaEnrollmentModel() = default;
    [[nodiscard]] virtual std::expected<void, DesktopCoreError>
    validate_expectation(const ReplicaBindingExpectation& expectation) const = 0;
    [[nodiscard]] virtual std::expected<ReplicaProposalDigests, DesktopCoreError>
    parse_proposal(std::string_view proposal_text, rfc3339::Instant now) const = 0;
    [[nodiscard]] virtual std::expected<std::string, DesktopCoreError>
    binding_digest(const ReplicaEnrollmentBinding& binding, std::string_view role) const = 0;
    [[nodiscard]] virtual std::expected<ReplicaEnrollmentBinding, DesktopCoreError>
    verify_binding_assertion(std::string_view answer, const ReplicaBindingExpectation& expectation,
                             std::string_view role, std::string_view challenge,
                             rfc3339::Instant now) const = 0;
    [[nodiscard]] virtual std::expected<ReplicaEnrollmentReview, DesktopCoreError>
    prepare_enrollment(std::string_view answer, const ReplicaEnrollmentBinding& binding,
                       rfc3339::Instant now) const = 0;
    [[nodiscard]] virtual std::expected<ReconstructionReview, DesktopCoreError>
    reconstruction_review(std::string_view answer, std::string_view descriptor_digest,
                          std::string_view manifest_digest, const ReplicaEnrollmentBinding& source,
                          const ReplicaEnrollmentBinding& target) const = 0;
};

// A preparation reserved in the ceremony journal, not yet sent.
class ReservedPreparation {
  public:
    virtual ~ReservedPreparation() = default;
    // The retained request; equal values for an unchanged reservation.
    [[nodiscard]] virtual std::expected<json::Value, DesktopCoreError>
    request(const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
            rfc3339::Instant now) const = 0;
    [[nodiscard]] virtual std::expected<LocalPreparationObservation, DesktopCoreError>
    observe(std::string_view answer, const ReplicaEnrollmentBinding& binding,
            const ActorAppContext& context, rfc3339::Instant now) const = 0;
};

// A preparation retained in the ceremony journal after it was sent.
class PreparationLookup {
  public:
    virtual ~PreparationLookup() = default;
    [[nodiscard]] virtual std::expected<json::Value, DesktopCoreError>
    request(const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
            rfc3339::Instant now) const = 0;
    [[nodiscard]] virtual std::expected<LocalPreparationObservation, DesktopCoreError>
    observe(std::string_view answer, const ReplicaEnrollmentBinding& binding,
            const ActorAppContext& context, rfc3339::Instant now) const = 0;
    // The retained source and target bindings.
    [[nodiscard]] virtual std::expected<
        std::pair<ReplicaEnrollmentBinding, ReplicaEnrollmentBinding>, DesktopCoreError>
    reconstruction_bindings(const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                            rfc3339::Instant now) const = 0;
};

} // namespace corvanthel
