// A preparation retained in the ceremony ledger: the prepare request exactly
// as posted, who made it (role, local binding, context digest), what it names
// (enrollment, operation digest, local intent and its hash, expiry), when it
// was reserved and the last hub result accepted for it. Every derived member
// is checked again against the request whenever the record is read; results
// only move forward and never change their receipt.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "corvanthel/actor_hub/replica_exchange.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"
#include "corvanthel/replica_peer_consent/confirmed_consent.hpp"

namespace corvanthel {

inline constexpr std::string_view preparation_result_contract =
    "corvanthel.lantrove.replica-native-preparation-result.v1";
inline constexpr std::string_view prepared_receipt_contract =
    "corvanthel.lantrove.replica-native-prepared-receipt.v1";

struct PreparationRecord {
    json::Value body;
    std::string role;
    ReplicaEnrollmentBinding local;
    std::string context_digest;
    std::string enrollment_id;
    std::string operation_digest;
    std::string intent_id;
    std::string intent_hash;
    std::int64_t expires_at = 0;  // Unix seconds
    std::int64_t reserved_at = 0; // Unix milliseconds
    json::Value observation;      // null until a result is accepted

    bool operator==(const PreparationRecord&) const = default;

    // The record belongs to this linked application instance and binding now.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    selected(const ReplicaEnrollmentBinding& binding, const ActorAppContext& context) const;
    // Every derived member still follows from the request, judged as of the reservation.
    [[nodiscard]] std::expected<void, DesktopCoreError> validate(std::string_view key,
                                                                 rfc3339::Instant now) const;
    // The same of a record read from `text`, its exact text in the ledger: what it
    // derives from its request is judged once for that text and key, the rest
    // of its rules at every read.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    validate_read(std::string_view key, std::string_view text, rfc3339::Instant now) const;
    [[nodiscard]] std::expected<LocalPreparationObservation, DesktopCoreError>
    parse_observation(std::string_view result_text, rfc3339::Instant now) const;
};

// Object form (`observation` may be left out) or the eleven values in order;
// written in member order with `observation` always present.
json::DecodeResult decode_json(const json::Value& value, PreparationRecord& out);
json::OrderedValue encode_json(const PreparationRecord& in);

struct ReplicaPreparationSubmission {
    std::shared_ptr<const ConfirmedPeerConsent> consent;
    PreparationRecord record;

    [[nodiscard]] static std::expected<ReplicaPreparationSubmission, DesktopCoreError>
    create(std::shared_ptr<const ConfirmedPeerConsent> consent, const json::Value& source_candidate,
           const json::Value& target_candidate, const json::Value& source_approval,
           const json::Value& target_approval, std::string local_role,
           ReplicaEnrollmentBinding local, const ActorAppContext& context, rfc3339::Instant now);
};

// The submission of a confirmed pairing's two approvals: the pair verified
// against the consent, then both candidates read back from the consent's
// record in one transaction of its journal.
[[nodiscard]] std::expected<ReplicaPreparationSubmission, DesktopCoreError>
prepare_submission(const JournalConfirmedPeerConsent& consent, std::string_view source_approval,
                   std::string_view target_approval, const ReplicaEnrollmentBinding& binding,
                   const ActorAppContext& context, rfc3339::Instant now);

namespace replica {
// Unix milliseconds of an instant, sub-millisecond digits dropped.
[[nodiscard]] std::int64_t unix_millis(rfc3339::Instant instant);
// The instant of a count of Unix milliseconds.
[[nodiscard]] rfc3339::Instant from_unix_millis(std::int64_t millis);
} // namespace replica

} // namespace corvanthel
