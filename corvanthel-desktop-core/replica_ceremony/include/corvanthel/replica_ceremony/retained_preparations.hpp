// Preparations retained in the ceremony ledger: reserved before the hub is
// called, so a request whose answer was lost can be found, verified and sent
// again; listed with their status; looked up to refresh a receipt or to read
// the bindings a reconstruction review needs. The handles hold only the
// journal's folder and the preparation key; every call reads the ledger again
// under its lock and checks the record against the binding and linked context
// of that moment.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanthel/actor_hub/replica_exchange.hpp"
#include "corvanthel/replica_ceremony/ceremony_journal.hpp"
#include "corvanthel/replica_ceremony/preparation_record.hpp"
#include "corvanthel/replica_peer_consent/confirmed_consent.hpp"

namespace corvanthel {

inline constexpr std::string_view receipt_request_contract =
    "corvanthel.lantrove.replica-native-receipt-request.v1";

struct PreparationSummary {
    std::string key;
    std::string role;
    std::string status;          // "unknown", "prepared", "expired", "revoked"
    std::int64_t expires_at = 0; // Unix seconds
    bool operator==(const PreparationSummary&) const = default;
};

class JournalPreparationLookup : public PreparationLookup {
  public:
    JournalPreparationLookup(ReplicaCeremonyJournal journal, std::string key)
        : journal_(std::move(journal)), key_(std::move(key)) {}

    [[nodiscard]] const std::string& key() const { return key_; }
    [[nodiscard]] const ReplicaCeremonyJournal& journal() const { return journal_; }

    [[nodiscard]] std::expected<PreparationRecord, DesktopCoreError>
    record(const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
           rfc3339::Instant now) const;
    // The receipt request for the retained preparation.
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    request(const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
            rfc3339::Instant now) const override;
    [[nodiscard]] std::expected<LocalPreparationObservation, DesktopCoreError>
    observe(std::string_view answer, const ReplicaEnrollmentBinding& binding,
            const ActorAppContext& context, rfc3339::Instant now) const override;
    // Source first; only the target reviews a reconstruction.
    [[nodiscard]] std::expected<std::pair<ReplicaEnrollmentBinding, ReplicaEnrollmentBinding>,
                                DesktopCoreError>
    reconstruction_bindings(const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                            rfc3339::Instant now) const override;

  private:
    ReplicaCeremonyJournal journal_;
    std::string key_;
};

class JournalReservedPreparation : public ReservedPreparation {
  public:
    JournalReservedPreparation(JournalPreparationLookup lookup,
                               std::shared_ptr<const ConfirmedPeerConsent> consent)
        : lookup_(std::move(lookup)), consent_(std::move(consent)) {}

    [[nodiscard]] const JournalPreparationLookup& lookup() const { return lookup_; }

    // The prepare request to post, while the pairing is current, the request
    // still proves its proposal and no answer is recorded.
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    request(const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
            rfc3339::Instant now) const override;
    [[nodiscard]] std::expected<LocalPreparationObservation, DesktopCoreError>
    observe(std::string_view answer, const ReplicaEnrollmentBinding& binding,
            const ActorAppContext& context, rfc3339::Instant now) const override;

  private:
    JournalPreparationLookup lookup_;
    std::shared_ptr<const ConfirmedPeerConsent> consent_;
};

[[nodiscard]] std::expected<JournalReservedPreparation, DesktopCoreError>
reserve_preparation(const ReplicaCeremonyJournal& journal, const CeremonyHandle& handle,
                    ReplicaPreparationSubmission submission,
                    const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                    rfc3339::Instant now);
[[nodiscard]] std::expected<std::vector<PreparationSummary>, DesktopCoreError>
preparation_list(const ReplicaCeremonyJournal& journal, const ReplicaEnrollmentBinding& binding,
                 const ActorAppContext& context, rfc3339::Instant now);
[[nodiscard]] std::expected<JournalPreparationLookup, DesktopCoreError>
preparation_lookup(const ReplicaCeremonyJournal& journal, std::string_view key,
                   const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                   rfc3339::Instant now);
[[nodiscard]] std::expected<JournalReservedPreparation, DesktopCoreError>
resume_preparation(const ReplicaCeremonyJournal& journal, std::string_view key,
                   std::shared_ptr<const ConfirmedPeerConsent> consent,
                   const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                   rfc3339::Instant now);
[[nodiscard]] std::expected<std::vector<PreparationSummary>, DesktopCoreError>
preparation_list_for_ceremony(const ReplicaCeremonyJournal& journal, const CeremonyHandle& handle,
                              const ReplicaEnrollmentBinding& binding,
                              const ActorAppContext& context, rfc3339::Instant now);
[[nodiscard]] std::expected<JournalReservedPreparation, DesktopCoreError>
resume_preparation_for_ceremony(const ReplicaCeremonyJournal& journal, const CeremonyHandle& handle,
                                std::string_view key,
                                std::shared_ptr<const ConfirmedPeerConsent> consent,
                                const ReplicaEnrollmentBinding& binding,
                                const ActorAppContext& context, rfc3339::Instant now);

} // namespace corvanthel
