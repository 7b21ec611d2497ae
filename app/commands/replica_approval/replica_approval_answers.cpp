/*
 * Turns approval, preparation and exchange data into the ordered JSON that the page receives. Each
 * record type has a member table that maps C++ members to JSON names and fixes their order.
 * Composite answers are built from the inside out: a ceremony, peer or summary is written to a
 * value first, and the outer record then carries that value through a write-only field. Optional
 * members are left out when they hold nothing, so one view type can serve several states. The
 * tables are function-local statics, built on first use and shared by later calls.
 */
#include "commands/replica_approval/replica_approval_answers.hpp"

#include "corvanthel/foundation/validators.hpp"

namespace corvanthel::app {

namespace {

// Answers are only written: a member that holds a written answer has no reader.
constexpr auto written_only = [](const json::Value&, auto&) -> json::DecodeResult {
    // The codec needs a decoder for each field; this one fails every time, so a record with such a
    // field cannot be rebuilt from JSON.
    return std::unexpected(json::JsonError{"an answer is not read back"});
};

// A record of its own so that the consent id is nested under "peer" and not placed beside the
// review's other members.
struct ReadablePeerAnswer {
    std::string peer_consent_id;
};

// A ceremony under review, its keys already reduced to fingerprints.
struct ReadableApprovalAnswer {
    // Both nested values are already written when they are stored here, which is why the table
    // treats them as write-only.
    json::OrderedValue ceremony;
    json::OrderedValue peer;
    std::string local_role;
    std::string title;
    std::string risk;
    std::string source_actor_realm;
    std::string source_origin;
    // The four fingerprints are hashes from public_key_fingerprint; the key text itself is never
    // put into this record.
    std::string source_controller_fingerprint;
    std::string source_application_fingerprint;
    std::string target_actor_realm;
    std::string target_origin;
    std::string target_controller_fingerprint;
    std::string target_application_fingerprint;
    std::vector<std::string> stores;
    std::string mode;
    std::string runtime_family_id;
    std::string runtime_network_lane_id;
    // Two separate limits: the first is the proposal's own expiry, the second is the expiry of the
    // journal row for the ceremony.
    std::int64_t replica_expires_at = 0;
    std::int64_t intent_expires_at = 0;
};

// Stands between CeremonySummary and the page, because the row holds its state as an enum and its
// handle as a struct, and the answer needs a word and a nested object.
struct ApprovalSummaryAnswer {
    json::OrderedValue ceremony;
    std::string state;
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
    bool expired = false;
};

// The id and the digest travel together because the command selects a ceremony only when both
// match its journal row.
json::OrderedValue approval_ceremony_answer(const CeremonyHandle& handle) {
    using A = CeremonyHandle;
    static const auto record = json::Record<A>("ApprovalCeremony")
                                   .field("ceremonyId", &A::id)
                                   .field("reviewDigest", &A::review_digest);
    return record.write(handle);
}

} // namespace

// With domain "d" and key "k" the hashed text is "d", a line feed, then "k". The domain makes the
// same key give different fingerprints as a controller key and as an application key. The line
// feed marks where the domain ends, so a domain must not contain one. Changing a domain changes
// every fingerprint made under it.
std::string public_key_fingerprint(std::string_view domain, std::string_view key) {
    std::string text(domain);
    text += '\n';
    text += key;
    return sha256_reference(text);
}

// Only "state" is written unconditionally. The caller must fill the member that belongs to the
// state it names, since nothing here checks that the two agree.
json::OrderedValue replica_approval_answer(const ReplicaApprovalView& view) {
    using A = ReplicaApprovalView;
    static const auto record = json::Record<A>("ReplicaApprovalView")
                                   .field("state", &A::state)
                                   .field_with("review", &A::review, written_only)
                                   .left_out_when_empty()
                                   .field_with("approval", &A::approval, written_only)
                                   .left_out_when_empty()
                                   .field_with("ceremonies", &A::ceremonies, written_only)
                                   .left_out_when_empty();
    return record.write(view);
}

json::OrderedValue approval_summary(const CeremonySummary& row) {
    using A = ApprovalSummaryAnswer;
    static const auto record = json::Record<A>("ApprovalSummary")
                                   .field_with("ceremony", &A::ceremony, written_only)
                                   .field("state", &A::state)
                                   .field("createdAt", &A::created_at)
                                   .field("expiresAt", &A::expires_at)
                                   .field("expired", &A::expired);
    // Expiry is copied from the row and not worked out here, so "expired" reflects the time at
    // which the journal was asked for its list.
    return record.write({.ceremony = approval_ceremony_answer(row.handle),
                         .state = std::string(state_word(row.state)),
                         .created_at = row.created_at,
                         .expires_at = row.expires_at,
                         .expired = row.expired});
}

// Draws on four inputs: the review supplies the proposal and the human summary, the scope supplies
// the runtime ids, the row supplies the ceremony handle and the intent expiry, and the consent id
// is passed on its own. The caller must already have matched them to one another, because no check
// is made here.
json::OrderedValue readable_approval(const ReplicaEnrollmentReview& review,
                                     std::string_view peer_consent_id, const ApprovalScope& scope,
                                     const CeremonySummary& row) {
    using P = ReadablePeerAnswer;
    static const auto peer_record =
        json::Record<P>("ReadablePeer").field("peerConsentId", &P::peer_consent_id);
    using A = ReadableApprovalAnswer;
    static const auto record =
        json::Record<A>("ReadableApproval")
            .field_with("ceremony", &A::ceremony, written_only)
            .field_with("peer", &A::peer, written_only)
            .field("localRole", &A::local_role)
            .field("title", &A::title)
            .field("risk", &A::risk)
            .field("sourceActorRealm", &A::source_actor_realm)
            .field("sourceOrigin", &A::source_origin)
            .field("sourceControllerFingerprint", &A::source_controller_fingerprint)
            .field("sourceApplicationFingerprint", &A::source_application_fingerprint)
            .field("targetActorRealm", &A::target_actor_realm)
            .field("targetOrigin", &A::target_origin)
            .field("targetControllerFingerprint", &A::target_controller_fingerprint)
            .field("targetApplicationFingerprint", &A::target_application_fingerprint)
            .field("stores", &A::stores)
            .field("mode", &A::mode)
            .field("runtimeFamilyId", &A::runtime_family_id)
            .field("runtimeNetworkLaneId", &A::runtime_network_lane_id)
            .field("replicaExpiresAt", &A::replica_expires_at)
            .field("intentExpiresAt", &A::intent_expires_at);
    const auto& proposal = review.proposal;
    const auto& summary = review.intent.human_summary;
    // Initialisers follow the declaration order of the struct, as designated initialisers require,
    // so a new member must take the same position in both places. Controller and signing keys are
    // each hashed under their own domain; swapping the domains would still compile but would show
    // wrong fingerprints.
    return record.write({
        .ceremony = approval_ceremony_answer(row.handle),
        .peer =
            json::to_value(peer_record.write({.peer_consent_id = std::string(peer_consent_id)})),
        .local_role = review.role(),
        .title = summary.title,
        .risk = summary.risk,
        .source_actor_realm = proposal.source.actor_ref,
        .source_origin = proposal.source.origin,
        .source_controller_fingerprint = public_key_fingerprint(
            replica_controller_fingerprint_domain, proposal.source.controller_key),
        .source_application_fingerprint = public_key_fingerprint(
            replica_application_fingerprint_domain, proposal.source.signing_key),
        .target_actor_realm = proposal.target.actor_ref,
        .target_origin = proposal.target.origin,
        .target_controller_fingerprint = public_key_fingerprint(
            replica_controller_fingerprint_domain, proposal.target.controller_key),
        .target_application_fingerprint = public_key_fingerprint(
            replica_application_fingerprint_domain, proposal.target.signing_key),
        .stores = proposal.stores,
        .mode = proposal.mode,
        .runtime_family_id = scope.runtime_family_id,
        .runtime_network_lane_id = scope.runtime_network_lane_id,
        .replica_expires_at = proposal.expires_at,
        .intent_expires_at = row.expires_at,
    });
}

// Reads the summary directly, with no answer struct between, and renames on the way out: key
// becomes "operation", role becomes "localRole" and status becomes "lifecycle".
json::OrderedValue retained_preparation_answer(const PreparationSummary& summary) {
    using A = PreparationSummary;
    static const auto record = json::Record<A>("RetainedPreparation")
                                   .field("operation", &A::key)
                                   .field("localRole", &A::role)
                                   .field("lifecycle", &A::status)
                                   .field("expiresAt", &A::expires_at);
    return record.write(summary);
}

json::OrderedValue preparation_status_answer(const std::vector<PreparationSummary>& list) {
    // Starting from an explicit array makes an empty list come out as [] rather than as null.
    json::OrderedValue answer = json::OrderedValue::array();
    for (const auto& summary : list) {
        answer.push_back(retained_preparation_answer(summary));
    }
    return answer;
}

// One flat table covers every exchange state. A member left at nullopt does not appear, so a view
// built with only "state" and "path" yields just those two names.
json::OrderedValue replica_exchange_answer(const ReplicaExchangeView& view) {
    using A = ReplicaExchangeView;
    static const auto record = json::Record<A>("ReplicaExchangeView")
                                   .field("state", &A::state)
                                   .field_with("preparations", &A::preparations, written_only)
                                   .left_out_when_empty()
                                   .field("directory", &A::directory)
                                   .left_out_when_empty()
                                   .field("files", &A::files)
                                   .left_out_when_empty()
                                   .field("entries", &A::entries)
                                   .left_out_when_empty()
                                   .field_with("incoming", &A::incoming, written_only)
                                   .left_out_when_empty()
                                   .field("path", &A::path)
                                   .left_out_when_empty()
                                   .field_with("preview", &A::preview, written_only)
                                   .left_out_when_empty()
                                   .field("operation", &A::operation)
                                   .left_out_when_empty()
                                   .field("localRole", &A::local_role)
                                   .left_out_when_empty()
                                   .field("lifecycle", &A::lifecycle)
                                   .left_out_when_empty()
                                   .field("expiresAt", &A::expires_at)
                                   .left_out_when_empty();
    return record.write(view);
}

// Puts the summary's four members beside "state" instead of nesting them. The names match those of
// a retained preparation answer, so the two tables have to be changed together.
json::OrderedValue exchange_preparation_answer(const PreparationSummary& summary) {
    return replica_exchange_answer({.state = "preparation",
                                    .operation = summary.key,
                                    .local_role = summary.role,
                                    .lifecycle = summary.status,
                                    .expires_at = summary.expires_at});
}

// No field is optional here, so a default-built preview still yields all ten names, with empty
// text and zero expiries.
json::OrderedValue peer_approval_preview_answer(const PeerApprovalPreview& preview) {
    using A = PeerApprovalPreview;
    static const auto record = json::Record<A>("PeerApprovalPreview")
                                   .field("role", &A::role)
                                   .field("sourceOrigin", &A::source_origin)
                                   .field("targetOrigin", &A::target_origin)
                                   .field("stores", &A::stores)
                                   .field("mode", &A::mode)
                                   .field("runtimeFamilyId", &A::runtime_family_id)
                                   .field("runtimeNetworkLaneId", &A::runtime_network_lane_id)
                                   .field("replicaExpiresAt", &A::replica_expires_at)
                                   .field("preparationExpiresAt", &A::preparation_expires_at)
                                   .field("previewDigest", &A::preview_digest);
    return record.write(preview);
}

} // namespace corvanthel::app
