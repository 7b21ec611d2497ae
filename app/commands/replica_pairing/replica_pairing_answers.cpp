/*
 * Turns pairing results into the ordered JSON the page receives. Each function keeps one static
 * table that ties JSON keys to struct members, and the order of the table is the order of the
 * keys. Candidate, preview and review answers are built first and then placed, already written,
 * inside a pairing view, which adds the state word.
 */
#include "commands/replica_pairing/replica_pairing_answers.hpp"

namespace corvanthel::app {

namespace {

// Answers are only written: a member that holds a written answer has no reader.
constexpr auto written_only = [](const json::Value&, auto&) -> json::DecodeResult {
    // A record table takes a decoder as well as a writer for such a member. This one refuses at
    // once, so an attempt to read a view back fails with a message and does not fill the member
    // wrongly.
    return std::unexpected(json::JsonError{"an answer is not read back"});
};

// A candidate as the page lists it: the journal's state as its word.
struct PairingCandidateAnswer {
    // Held as a struct of its own because the summary's state is an enum and one name differs; the
    // table below can then map plain members one to one.
    std::string handle;
    std::string state;
    std::string local_role;
    std::int64_t pairing_expires_at = 0;
    bool expired = false;
};

} // namespace

json::OrderedValue replica_pairing_answer(const ReplicaPairingView& view) {
    using A = ReplicaPairingView;
    // Built on the first call and reused after it. Only `state` lacks the `left_out_when_empty`
    // mark, so a view of {.state = "cancelled"} becomes {"state":"cancelled"}, while {.state =
    // "retired", .count = 3} also carries "count". A new optional member needs the mark too, or it
    // would appear in states that do not have it.
    static const auto record = json::Record<A>("ReplicaPairingView")
                                   .field("state", &A::state)
                                   .field("directory", &A::directory)
                                   .left_out_when_empty()
                                   .field("files", &A::files)
                                   .left_out_when_empty()
                                   .field("entries", &A::entries)
                                   .left_out_when_empty()
                                   .field_with("candidate", &A::candidate, written_only)
                                   .left_out_when_empty()
                                   .field_with("candidates", &A::candidates, written_only)
                                   .left_out_when_empty()
                                   .field_with("review", &A::review, written_only)
                                   .left_out_when_empty()
                                   .field("path", &A::path)
                                   .left_out_when_empty()
                                   .field("count", &A::count)
                                   .left_out_when_empty()
                                   .field_with("preview", &A::preview, written_only)
                                   .left_out_when_empty();
    return record.write(view);
}

json::OrderedValue pairing_candidate_answer(const PeerConsentSummary& summary) {
    using A = PairingCandidateAnswer;
    static const auto record = json::Record<A>("PairingCandidate")
                                   .field("handle", &A::handle)
                                   .field("state", &A::state)
                                   .field("localRole", &A::local_role)
                                   .field("pairingExpiresAt", &A::pairing_expires_at)
                                   .field("expired", &A::expired);
    // The enum state becomes its word, and the summary's `pairing_end` goes out as
    // `pairingExpiresAt`. The initializers must stay in the order in which the struct declares its
    // members, as C++ requires.
    return record.write({.handle = summary.handle,
                         .state = std::string(peer_consent_state_word(summary.state)),
                         .local_role = summary.local_role,
                         .pairing_expires_at = summary.pairing_end,
                         .expired = summary.expired});
}

json::OrderedValue pairing_preview_answer(const PeerCandidatePreview& preview) {
    using A = PeerCandidatePreview;
    // Reads the preview's own members with no struct between. None is marked as left out, so the
    // page can count on all nine keys. The key here is `role`, the role named in the candidate,
    // whereas the candidate and review answers use `localRole`.
    static const auto record = json::Record<A>("PeerCandidatePreview")
                                   .field("candidateDigest", &A::candidate_digest)
                                   .field("role", &A::role)
                                   .field("origin", &A::origin)
                                   .field("runtimeFamilyId", &A::runtime_family_id)
                                   .field("runtimeNetworkLaneId", &A::runtime_network_lane_id)
                                   .field("stores", &A::stores)
                                   .field("mode", &A::mode)
                                   .field("pairingExpiresAt", &A::pairing_expires_at)
                                   .field("replicaExpiresAt", &A::replica_expires_at);
    return record.write(preview);
}

json::OrderedValue pairing_review_answer(const PeerConsentReview& review) {
    using A = PeerConsentReview;
    // All twelve keys are written whether or not the comparison has been recorded;
    // `comparisonRecorded` carries that difference. The same table therefore serves the "review"
    // and the "comparison_recorded" states.
    static const auto record = json::Record<A>("PeerConsentReview")
                                   .field("handle", &A::handle)
                                   .field("comparisonRecorded", &A::comparison_recorded)
                                   .field("fingerprint", &A::fingerprint)
                                   .field("sourceOrigin", &A::source_origin)
                                   .field("targetOrigin", &A::target_origin)
                                   .field("localRole", &A::local_role)
                                   .field("stores", &A::stores)
                                   .field("runtimeFamilyId", &A::runtime_family_id)
                                   .field("runtimeNetworkLaneId", &A::runtime_network_lane_id)
                                   .field("mode", &A::mode)
                                   .field("pairingExpiresAt", &A::pairing_expires_at)
                                   .field("replicaExpiresAt", &A::replica_expires_at);
    return record.write(review);
}

} // namespace corvanthel::app
