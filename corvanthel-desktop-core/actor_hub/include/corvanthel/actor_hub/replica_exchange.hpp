// The hub side of a replica enrollment: the records its five exchanges hand
// to and take from the replica enrollment model and the ceremony journal, and
// the seams through which the journal is reached. The model (its interface
// and strict readers) lives below, in the replica enrollment records; the
// journal's retained preparations sit above and implement the seams here. The
// exchanges only check identity, bound and prove each request, bound the
// answer, hand it over and compare what it echoes.
#pragma once

#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/installation_integrity/authority_binding.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"
#include "corvanthel/replica_enrollment/replica_expectation.hpp"
#include "corvanthel/replica_enrollment/replica_model.hpp"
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

// The hub's accepted answer to a preparation: its lifecycle word and a copy
// of its receipt, as the ceremony journal records it.
struct LocalPreparationObservation {
    std::string lifecycle;
    json::Value receipt;
    bool operator==(const LocalPreparationObservation&) const = default;
};

// The replica binding this installation expects the hub to assert for it,
// from a ready native host holding exactly this controller key and key
// reference, the installed authority binding and the linked context.
[[nodiscard]] std::expected<ReplicaBindingExpectation, DesktopCoreError>
replica_binding_expectation(const VerifiedAuthorityBinding& authority,
                            const ActorAppContext& context, const NativeHostState& host,
                            std::string_view controller_key, std::string_view key_ref,
                            std::string_view runtime_family_id,
                            std::string_view runtime_network_lane_id);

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
