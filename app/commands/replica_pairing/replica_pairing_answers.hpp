// The replica pairing group's page answers, each written from its one member table.
// A pairing view always names its state and carries only the members that state has.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/replica_peer_consent/peer_candidate.hpp"
#include "corvanthel/replica_peer_consent/peer_consent_journal.hpp"

namespace corvanthel::app {

// {"state"} and, by state: "files" {"directory","files"}, "started" {"candidate"},
// "candidates" {"candidates"}, "review" and "comparison_recorded" {"review"},
// "exported" {"path"}, "retired" {"count"}, "preview" {"preview"}; "cancelled" alone.
struct ReplicaPairingView {
    std::string state;
    std::optional<std::string> directory = std::nullopt;
    std::optional<std::vector<std::string>> files = std::nullopt;
    // Entries of any name in the folder, `files` among them.
    std::optional<std::uint64_t> entries = std::nullopt;
    std::optional<json::OrderedValue> candidate = std::nullopt;
    std::optional<std::vector<json::OrderedValue>> candidates = std::nullopt;
    std::optional<json::OrderedValue> review = std::nullopt;
    std::optional<std::string> path = std::nullopt;
    std::optional<std::uint64_t> count = std::nullopt;
    std::optional<json::OrderedValue> preview = std::nullopt;
};
[[nodiscard]] json::OrderedValue replica_pairing_answer(const ReplicaPairingView& view);

// {"handle","state","localRole","pairingExpiresAt","expired"}.
[[nodiscard]] json::OrderedValue pairing_candidate_answer(const PeerConsentSummary& summary);
// {"candidateDigest","role","origin","runtimeFamilyId","runtimeNetworkLaneId","stores","mode",
// "pairingExpiresAt","replicaExpiresAt"}.
[[nodiscard]] json::OrderedValue pairing_preview_answer(const PeerCandidatePreview& preview);
// {"handle","comparisonRecorded","fingerprint","sourceOrigin","targetOrigin","localRole",
// "stores","runtimeFamilyId","runtimeNetworkLaneId","mode","pairingExpiresAt",
// "replicaExpiresAt"}.
[[nodiscard]] json::OrderedValue pairing_review_answer(const PeerConsentReview& review);

} // namespace corvanthel::app
