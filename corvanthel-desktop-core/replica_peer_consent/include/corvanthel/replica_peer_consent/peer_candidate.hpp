// The peer candidate one installation hands the other when two installations
// pair for a read-only replica: its own replica binding and the proposed
// replica terms, unsigned. Both sides order the pair as source then target and
// derive from it the same transcript, the fingerprint the users compare and
// the proposal both later approve. Everything here is pure; the caller passes
// the current time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"
#include "corvanthel/replica_enrollment/replica_proposal.hpp"

namespace corvanthel {

inline constexpr std::string_view peer_candidate_contract =
    "corvanthel.lantrove.replica-peer-candidate.v1";
inline constexpr std::string_view peer_candidate_purpose = "first-contact-read-only-replica";
inline constexpr std::string_view peer_transcript_contract =
    "corvanthel.lantrove.replica-peer-transcript.v1";
inline constexpr std::string_view peer_context_tag = "corvanthel.desktop.replica-peer-context.v1";
inline constexpr std::string_view peer_candidate_review_tag =
    "corvanthel.lantrove.replica-peer-candidate-review.v1";
inline constexpr std::string_view peer_fingerprint_tag =
    "corvanthel.lantrove.replica-peer-enrollment.v1";
inline constexpr std::string_view peer_handle_tag = "corvanthel.desktop.replica-peer-handle.v1";

struct Candidate {
    std::string contract;
    std::string purpose;
    std::string role;
    ReplicaEnrollmentBinding binding;
    std::string nonce;                   // canonical base64 of 32 random bytes
    std::int64_t created_at = 0;         // Unix seconds
    std::int64_t pairing_expires_at = 0; // Unix seconds
    std::int64_t replica_expires_at = 0; // Unix seconds
    std::vector<std::string> stores;
    std::string mode;
    bool operator==(const Candidate&) const = default;
};

// Object form (every member required, no others) or the ten values in order;
// written in member order.
json::DecodeResult decode_json(const json::Value& value, Candidate& out);
json::OrderedValue encode_json(const Candidate& in);
[[nodiscard]] json::Value candidate_value(const Candidate& candidate);

struct PeerCandidatePreview {
    std::string candidate_digest;
    std::string role;
    std::string origin;
    std::string runtime_family_id;
    std::string runtime_network_lane_id;
    std::vector<std::string> stores;
    std::string mode;
    std::int64_t pairing_expires_at = 0;
    std::int64_t replica_expires_at = 0;
    bool operator==(const PeerCandidatePreview&) const = default;
};

// The pair as one installation holds it: its own candidate and, once known,
// the peer's.
struct CandidatePair {
    Candidate local;
    std::optional<Candidate> peer;
};

struct OrderedCandidates {
    Candidate source;
    Candidate target;
};

// SHA-256 of the tag, a line feed and the value's canonical text, in hex.
[[nodiscard]] std::string peer_hash(std::string_view tag, const json::Value& value);

// The digest that ties a pairing to this running installation: its linked
// context, once that context names the binding and this application.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
local_context(const ReplicaEnrollmentBinding& binding, const ActorAppContext& context);

[[nodiscard]] std::expected<void, DesktopCoreError> candidate_valid(const Candidate& candidate);
// A received candidate, read strictly (the binding with all thirteen members) and valid.
[[nodiscard]] std::expected<Candidate, DesktopCoreError> parse_candidate(std::string_view bytes);
[[nodiscard]] std::expected<PeerCandidatePreview, DesktopCoreError>
preview_peer_candidate(std::string_view bytes, rfc3339::Instant now);

[[nodiscard]] std::expected<OrderedCandidates, DesktopCoreError> ordered(const CandidatePair& pair);
[[nodiscard]] std::expected<json::Value, DesktopCoreError> transcript(const CandidatePair& pair);
[[nodiscard]] std::expected<std::string, DesktopCoreError> fingerprint(const CandidatePair& pair);
[[nodiscard]] std::expected<ReplicaProposal, DesktopCoreError> proposal(const CandidatePair& pair);

// The transcript and proposal of two candidates a retained preparation holds,
// source first, both inside their pairing window at `now`.
[[nodiscard]] std::expected<std::pair<json::Value, ReplicaProposal>, DesktopCoreError>
preparation_transcript(const json::Value& source, const json::Value& target, rfc3339::Instant now);

} // namespace corvanthel
