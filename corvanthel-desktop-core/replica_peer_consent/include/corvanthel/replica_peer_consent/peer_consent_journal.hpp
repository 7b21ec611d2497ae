// One installation's pairing records: a private folder holding the ledger
// "peers.json" and its lock file "peers.lock". Every operation is one
// transaction: take the lock without waiting, read and validate the whole
// ledger, stamp it with now and write it, make the operation's change, check
// every record again and write once more. A held lock fails the call at once;
// nothing waits or retries. Every refusal of this module is the one
// invalid-intent error, so no caller learns which rule failed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/replica_enrollment/replica_proposal.hpp"
#include "corvanthel/replica_peer_consent/confirmed_consent.hpp"
#include "corvanthel/replica_peer_consent/peer_candidate.hpp"

namespace corvanthel {

inline constexpr std::string_view peer_consent_contract =
    "corvanthel.desktop.replica-peer-consent.v1";
inline constexpr std::string_view peer_consent_ledger_name = "peers.json";
inline constexpr std::string_view peer_consent_lock_name = "peers.lock";
inline constexpr std::size_t peer_consent_ledger_limit = 2'097'152;
inline constexpr std::size_t peer_consent_record_limit = 32;
inline constexpr std::size_t peer_candidate_export_limit = 32'768;
inline constexpr std::string_view peer_candidate_mode = "read-only-mirror";

enum class PeerConsentState : std::uint8_t { Candidate, Reviewing, Confirmed, Cancelled };
[[nodiscard]] std::string_view peer_consent_state_word(PeerConsentState state);
json::OrderedValue encode_json(PeerConsentState state);

struct PeerConsentRecord {
    Candidate local;
    std::string context_digest;
    std::optional<Candidate> peer;
    PeerConsentState state = PeerConsentState::Candidate;
    std::optional<std::int64_t> confirmed_at; // Unix milliseconds
    std::optional<std::string> confirmed_fingerprint;

    bool operator==(const PeerConsentRecord&) const = default;
};

json::DecodeResult decode_json(const json::Value& value, PeerConsentRecord& out);
json::OrderedValue encode_json(const PeerConsentRecord& in);

// The exact text each record of a ledger was read from, with what it gave: one
// still the same needs no second check and is written out as it stood. It
// plays no part in comparing ledgers.
struct PeerConsentLedgerTexts {
    std::map<std::string, std::shared_ptr<const replica::ReadRecord<PeerConsentRecord>>> records;
    bool operator==(const PeerConsentLedgerTexts&) const { return true; }
};

struct PeerConsentLedger {
    std::string contract;
    std::uint32_t owner_uid = 0;
    std::int64_t observed_at = 0;           // Unix milliseconds
    std::int64_t retired_created_floor = 0; // Unix milliseconds
    std::map<std::string, PeerConsentRecord> records;
    PeerConsentLedgerTexts texts = {};

    bool operator==(const PeerConsentLedger&) const = default;
};

// Strict reading (object or array form), then the value rules of each member;
// the ledger-wide rules (owner, clock, limits, records) are the journal's.
[[nodiscard]] std::expected<PeerConsentLedger, DesktopCoreError>
read_peer_consent_ledger(std::string_view text);
// Compact, members in record order, records by handle.
[[nodiscard]] std::string write_peer_consent_ledger(const PeerConsentLedger& ledger);
// The text the ledger was read from for the record under `handle`, while it is
// still exactly what that text gave.
[[nodiscard]] const replica::ReadRecord<PeerConsentRecord>*
as_read(const PeerConsentLedger& ledger, const std::string& handle,
        const PeerConsentRecord& record);

struct PeerConsentHandle {
    std::string handle;
    bool operator==(const PeerConsentHandle&) const = default;
};

struct PeerConsentSummary {
    std::string handle;
    std::string local_role;
    std::int64_t pairing_end = 0; // Unix seconds
    bool expired = false;
    PeerConsentState state = PeerConsentState::Candidate;
    bool operator==(const PeerConsentSummary&) const = default;
};

struct PeerConsentReview {
    std::string handle;
    std::string fingerprint;
    std::string source_origin;
    std::string target_origin;
    std::string local_role;
    std::vector<std::string> stores;
    std::string runtime_family_id;
    std::string runtime_network_lane_id;
    std::string mode;
    std::int64_t pairing_expires_at = 0; // Unix seconds
    std::int64_t replica_expires_at = 0; // Unix seconds
    bool comparison_recorded = false;
    bool operator==(const PeerConsentReview&) const = default;
};

// Which records a retirement may take: those of this binding and context digest.
struct PeerConsentSelector {
    ReplicaEnrollmentBinding binding;
    std::string context_digest;
};

// The held "peers.lock"; dropping it lets go.
class PeerConsentLock {
  public:
    explicit PeerConsentLock(ScopedFileLock lock) : lock_(std::move(lock)) {}

  private:
    ScopedFileLock lock_;
};

class ReplicaPeerConsentJournal {
  public:
    using Change = std::function<std::expected<void, DesktopCoreError>(PeerConsentLedger&)>;

    // Creates the folder (its parent must exist), the lock file and an empty ledger.
    [[nodiscard]] static std::expected<ReplicaPeerConsentJournal, DesktopCoreError>
    initialize(const std::filesystem::path& folder, rfc3339::Instant now);
    // An existing journal, proven readable and valid at now in one transaction.
    [[nodiscard]] static std::expected<ReplicaPeerConsentJournal, DesktopCoreError>
    open(const std::filesystem::path& folder, rfc3339::Instant now);

    // Names the journal of a folder opened before; each operation still reads
    // and validates the ledger under the lock.
    [[nodiscard]] static ReplicaPeerConsentJournal at(std::filesystem::path folder) {
        return ReplicaPeerConsentJournal(std::move(folder));
    }

    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

    [[nodiscard]] std::expected<PeerConsentLock, DesktopCoreError> lock() const;
    // The validated ledger; call with the lock held.
    [[nodiscard]] std::expected<PeerConsentLedger, DesktopCoreError>
    read(rfc3339::Instant now) const;
    // Replaces the ledger atomically; call with the lock held.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    write(const PeerConsentLedger& ledger) const;
    // One whole transaction around `change`. A failing change leaves only the
    // refreshed stamp.
    [[nodiscard]] std::expected<void, DesktopCoreError> access(rfc3339::Instant now,
                                                               const Change& change) const;

    [[nodiscard]] std::expected<std::vector<PeerConsentSummary>, DesktopCoreError>
    list(const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
         rfc3339::Instant now) const;
    [[nodiscard]] std::expected<void, DesktopCoreError>
    cancel(std::string_view handle, const ReplicaEnrollmentBinding& binding,
           const ActorAppContext& context, rfc3339::Instant now) const;
    // Retires every record past its later pairing end, whichever binding or
    // context made it: records of an older account-space revision or host key
    // would otherwise stay for good and fill the journal.
    [[nodiscard]] std::expected<std::size_t, DesktopCoreError>
    retire_expired_for(const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                       rfc3339::Instant now) const;
    [[nodiscard]] std::expected<std::size_t, DesktopCoreError>
    retire_matching(const std::optional<PeerConsentSelector>& selector, rfc3339::Instant now) const;

    // The pairing steps, one for each thing the user does on either machine.
    [[nodiscard]] std::expected<PeerConsentHandle, DesktopCoreError>
    begin(std::string_view role, const ReplicaEnrollmentBinding& binding,
          const ActorAppContext& context, const std::vector<std::string>& stores,
          rfc3339::Instant pairing_expires_at, rfc3339::Instant replica_expires_at,
          rfc3339::Instant now) const;
    [[nodiscard]] std::expected<PeerConsentReview, DesktopCoreError>
    begin_source_from_peer(std::string_view candidate_bytes, std::string_view expected_digest,
                           const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                           rfc3339::Instant now) const;
    [[nodiscard]] std::expected<std::string, DesktopCoreError>
    export_candidate(std::string_view handle, const ReplicaEnrollmentBinding& binding,
                     const ActorAppContext& context, rfc3339::Instant now) const;
    [[nodiscard]] std::expected<PeerConsentReview, DesktopCoreError>
    import_candidate(std::string_view handle, std::string_view candidate_bytes,
                     const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                     rfc3339::Instant now) const;
    [[nodiscard]] std::expected<PeerConsentReview, DesktopCoreError>
    review(std::string_view handle, const ReplicaEnrollmentBinding& binding,
           const ActorAppContext& context, rfc3339::Instant now) const;
    [[nodiscard]] std::expected<void, DesktopCoreError>
    confirm_comparison(std::string_view handle, std::string_view displayed_fingerprint,
                       std::string_view compared_fingerprint,
                       const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                       rfc3339::Instant now) const;
    [[nodiscard]] std::expected<JournalConfirmedPeerConsent, DesktopCoreError>
    confirmed(std::string_view handle, const ReplicaEnrollmentBinding& binding,
              const ActorAppContext& context, rfc3339::Instant now) const;

  private:
    explicit ReplicaPeerConsentJournal(std::filesystem::path folder) : folder_(std::move(folder)) {}
    // The locked part of a transaction: read, stamp, change, check, write.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    locked_transaction(rfc3339::Instant now, const Change& change) const;

    std::filesystem::path folder_;
};

// Now in Unix milliseconds; refused unless its whole seconds are positive.
[[nodiscard]] std::expected<std::int64_t, DesktopCoreError> peer_consent_time(rfc3339::Instant now);
// The record's handle: the tagged hash of its local candidate and context digest.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
peer_record_id(const PeerConsentRecord& record);
// Every rule a stored record keeps, judged at `at_ms`.
[[nodiscard]] std::expected<void, DesktopCoreError>
valid_peer_record(std::string_view handle, const PeerConsentRecord& record, std::int64_t at_ms);
// The record under `handle` made under this binding and context.
[[nodiscard]] std::expected<PeerConsentRecord*, DesktopCoreError>
peer_consent_record(std::map<std::string, PeerConsentRecord>& records, std::string_view handle,
                    const ReplicaEnrollmentBinding& binding, const ActorAppContext& context);
// The smaller pairing end of the two candidates (the local one alone without a peer).
[[nodiscard]] std::int64_t peer_pairing_end(const PeerConsentRecord& record);
[[nodiscard]] std::expected<OrderedCandidates, DesktopCoreError>
ordered_record(const PeerConsentRecord& record);
[[nodiscard]] std::expected<PeerConsentReview, DesktopCoreError>
review_record(std::string_view handle, const PeerConsentRecord& record);

} // namespace corvanthel
