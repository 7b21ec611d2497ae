// A replica enrollment request from the hub, turned into a review only once
// it holds against this installation's own binding and the current time: the
// proposal names this side by its binding digest, the intent is the hub's
// attested replica intent for exactly this payload, summary and window. The
// review is derived again from the retained request whenever it is used, and
// `recheck` proves, right before the host key signs, that nothing it covers
// has changed. `envelope` wraps the signed result and verifies it as any
// later holder would.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"
#include "corvanthel/replica_enrollment/replica_proposal.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"
#include "corvanthel/signing_intents/signing_result.hpp"

namespace corvanthel {

inline constexpr std::string_view replica_request_contract =
    "corvanthel.lantrove.replica-enrollment-request.v1";
inline constexpr std::string_view replica_payload_contract =
    "corvanthel.lantrove.replica-enrollment-payload.v1";
inline constexpr std::string_view replica_approval_contract =
    "corvanthel.lantrove.replica-enrollment-approval.v1";

struct ReplicaEnrollmentReview {
    ReplicaProposal proposal;
    ReplicaEnrollmentBinding binding;
    LantroveSigningIntent intent;
    // digest() of the whole request: 64 lower-case hex digits, no prefix.
    std::string review_digest;
    json::Value request;

    // The verified side, "source" or "target".
    [[nodiscard]] std::string role() const;
    // The text the host key signs for this review.
    [[nodiscard]] std::string canonical_intent() const;

    // The trusted actor keys for signing, once the digest, binding, context and
    // retained intent are still the reviewed ones and the request still holds now.
    [[nodiscard]] std::expected<TrustedActorKeys, DesktopCoreError>
    recheck(std::string_view review_digest, const LantroveSigningIntent& intent,
            const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
            rfc3339::Instant now) const;

    // The approval envelope {contract, request, result}, verified before it is returned.
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    envelope(const LantroveSigningResult& result, rfc3339::Instant now) const;
};

// The effect line a replica intent's summary must carry for the proposal;
// nothing when its expiry cannot be written as a date.
[[nodiscard]] std::optional<std::string> replica_enrollment_effect(const ReplicaProposal& proposal);

[[nodiscard]] std::expected<ReplicaEnrollmentReview, DesktopCoreError>
prepare_replica_enrollment(std::string_view request_text, const ReplicaEnrollmentBinding& binding,
                           rfc3339::Instant now);

// The review of the approved request, once the envelope's signing result is
// this binding's key's approval of exactly that intent, decided in its window.
[[nodiscard]] std::expected<ReplicaEnrollmentReview, DesktopCoreError>
verify_replica_enrollment_approval(std::string_view envelope_text,
                                   const ReplicaEnrollmentBinding& binding, rfc3339::Instant now);

// What an approval envelope's own signature says, whatever the time: `Holds`
// when its signing result is `binding`'s controller key's approval of exactly
// the intent its request carries and the signature verifies; `Broken` when the
// result names that key and intent but its signature does not verify (no
// later moment makes it good); `Other` when it is no such result.
enum class ReplicaApprovalSignature : std::uint8_t { Other, Broken, Holds };
[[nodiscard]] ReplicaApprovalSignature
replica_enrollment_approval_signature(std::string_view envelope_text,
                                      const ReplicaEnrollmentBinding& binding);

// Whether a signing result's `signature`, in its one DER form, verifies over
// the intent's canonical text under `controller_key`; a signature or key that
// cannot be read at all is the error of reading it.
[[nodiscard]] std::expected<bool, DesktopCoreError>
replica_result_signature_verifies(std::string_view signature, const LantroveSigningIntent& intent,
                                  std::string_view controller_key);

// The proposal a source approval and a target approval both sign, once each
// verifies against its own side's binding and the two intents are distinct
// (no shared intent id, no shared nonce).
[[nodiscard]] std::expected<ReplicaProposal, DesktopCoreError>
verify_replica_enrollment_pair(std::string_view source_approval, std::string_view target_approval,
                               const ReplicaEnrollmentBinding& source,
                               const ReplicaEnrollmentBinding& target, rfc3339::Instant now);

} // namespace corvanthel
