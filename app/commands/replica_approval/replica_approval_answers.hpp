// The replica approval group's page answers, each written from its one member table.
// A view always names its state and carries only the members that state has.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/replica_approval/replica_approval_requests.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/replica_ceremony/ceremony_journal.hpp"
#include "corvanthel/replica_ceremony/retained_preparations.hpp"
#include "corvanthel/replica_enrollment/replica_review.hpp"

namespace corvanthel::app {

inline constexpr std::string_view replica_controller_fingerprint_domain =
    "corvanthel.desktop.replica-controller-fingerprint.v1";
inline constexpr std::string_view replica_application_fingerprint_domain =
    "corvanthel.desktop.replica-application-fingerprint.v1";

// "sha256:" and the hex SHA-256 of the domain, a line feed and the key text.
[[nodiscard]] std::string public_key_fingerprint(std::string_view domain, std::string_view key);

// {"state"} and, by state: "review" {"review"}, "completed" and "cancelled" {"approval"},
// "ceremonies" {"ceremonies"}.
struct ReplicaApprovalView {
    std::string state;
    std::optional<json::OrderedValue> review = std::nullopt;
    std::optional<json::OrderedValue> approval = std::nullopt;
    std::optional<std::vector<json::OrderedValue>> ceremonies = std::nullopt;
};
[[nodiscard]] json::OrderedValue replica_approval_answer(const ReplicaApprovalView& view);

// {"ceremony":{"ceremonyId","reviewDigest"},"state","createdAt","expiresAt","expired"}.
[[nodiscard]] json::OrderedValue approval_summary(const CeremonySummary& row);
// The review as the page shows it before approval, the four keys as fingerprints.
[[nodiscard]] json::OrderedValue readable_approval(const ReplicaEnrollmentReview& review,
                                                   std::string_view peer_consent_id,
                                                   const ApprovalScope& scope,
                                                   const CeremonySummary& row);

// {"operation","localRole","lifecycle","expiresAt"}.
[[nodiscard]] json::OrderedValue retained_preparation_answer(const PreparationSummary& summary);
// The preparation status list: one retained preparation answer each.
[[nodiscard]] json::OrderedValue
preparation_status_answer(const std::vector<PreparationSummary>& list);

// {"state"} and, by state: "retained" {"preparations"}, "files"
// {"directory","files","entries","incoming"}, "exported" {"path"}, "preview" {"preview"};
// "preparation" with a retained preparation's own members beside it.
struct ReplicaExchangeView {
    std::string state;
    std::optional<std::vector<json::OrderedValue>> preparations = std::nullopt;
    std::optional<std::string> directory = std::nullopt;
    std::optional<std::vector<std::string>> files = std::nullopt;
    // Entries of any name in the folder, `files` among them.
    std::optional<std::uint64_t> entries = std::nullopt;
    // Of `files`, those this installation did not write (for a listing that
    // names a pairing, only those that may be its peer approval, by what they
    // hold), newest first, each {"name","arrivedAt"} (Unix milliseconds).
    std::optional<std::vector<json::OrderedValue>> incoming = std::nullopt;
    std::optional<std::string> path = std::nullopt;
    std::optional<json::OrderedValue> preview = std::nullopt;
    std::optional<std::string> operation = std::nullopt;
    std::optional<std::string> local_role = std::nullopt;
    std::optional<std::string> lifecycle = std::nullopt;
    std::optional<std::int64_t> expires_at = std::nullopt;
};
[[nodiscard]] json::OrderedValue replica_exchange_answer(const ReplicaExchangeView& view);
// The "preparation" view of one retained preparation.
[[nodiscard]] json::OrderedValue exchange_preparation_answer(const PreparationSummary& summary);

// The peer approval's preview; expiries in Unix seconds.
struct PeerApprovalPreview {
    std::string role;
    std::string source_origin;
    std::string target_origin;
    std::vector<std::string> stores;
    std::string mode;
    std::string runtime_family_id;
    std::string runtime_network_lane_id;
    std::int64_t replica_expires_at = 0;
    std::int64_t preparation_expires_at = 0;
    std::string preview_digest;
};
// {"role","sourceOrigin","targetOrigin","stores","mode","runtimeFamilyId",
// "runtimeNetworkLaneId","replicaExpiresAt","preparationExpiresAt","previewDigest"}.
[[nodiscard]] json::OrderedValue peer_approval_preview_answer(const PeerApprovalPreview& preview);

} // namespace corvanthel::app
