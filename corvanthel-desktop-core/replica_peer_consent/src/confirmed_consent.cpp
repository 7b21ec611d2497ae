/*
 * Re-checks an earlier confirmed consent against the journal on disk before it is relied on.
 * check_current finds the record by handle under the journal's lock and compares its state,
 * context, role, pairing end, proposal and bindings with the values held in this object.
 * verify_pair runs check_current first and only then verifies the two approval texts, so a
 * cancelled or expired record stops it before the approvals are looked at.
 */
#include "corvanthel/replica_peer_consent/confirmed_consent.hpp"

#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/replica_enrollment/replica_review.hpp"
#include "corvanthel/replica_peer_consent/peer_consent_journal.hpp"

#include <chrono>

namespace corvanthel {

std::expected<void, DesktopCoreError>
JournalConfirmedPeerConsent::check_current(const ReplicaEnrollmentBinding& binding,
                                           const ActorAppContext& context,
                                           rfc3339::Instant now) const {
    const std::int64_t seconds =
        std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    return ReplicaPeerConsentJournal::at(journal_).access(
        now, [&](PeerConsentLedger& ledger) -> std::expected<void, DesktopCoreError> {
            // The lookup recomputes the context digest from binding and context, so a caller whose
            // context has changed since confirmation is refused here.
            auto record = peer_consent_record(ledger.records, handle_, binding, context);
            if (!record) {
                return std::unexpected(record.error());
            }
            const PeerConsentRecord& found = **record;
            if (found.state != PeerConsentState::Confirmed ||
                found.context_digest != context_digest_ || found.local.role != local_role_ ||
                seconds >= peer_pairing_end(found)) {
                return std::unexpected(replica::mismatch());
            }
            // The proposal is rebuilt from the stored candidates, which works without the clock,
            // and must equal the one held since confirmation.
            auto made = corvanthel::proposal(CandidatePair{found.local, found.peer});
            if (!made) {
                return std::unexpected(made.error());
            }
            auto both = ordered_record(found);
            if (!both) {
                return std::unexpected(both.error());
            }
            if (*made != proposal_ || both->source.binding != source_binding_ ||
                both->target.binding != target_binding_) {
                return std::unexpected(replica::mismatch());
            }
            return {};
        });
}

std::expected<ReplicaProposal, DesktopCoreError> JournalConfirmedPeerConsent::verify_pair(
    std::string_view source_approval, std::string_view target_approval,
    const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
    rfc3339::Instant now) const {
    if (auto current = check_current(binding, context, now); !current) {
        return std::unexpected(current.error());
    }
    const std::int64_t seconds =
        std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    // The end is exclusive: with an end of 1250, second 1249 passes and 1250 is refused.
    if (seconds >= pairing_expires_at_) {
        return std::unexpected(replica::mismatch());
    }
    auto verified = verify_replica_enrollment_pair(source_approval, target_approval,
                                                   source_binding_, target_binding_, now);
    if (!verified) {
        return std::unexpected(verified.error());
    }
    // Approvals that verify as a pair are still refused unless they yield exactly the confirmed
    // proposal.
    if (*verified != proposal_) {
        return std::unexpected(replica::mismatch());
    }
    return std::move(*verified);
}

} // namespace corvanthel
