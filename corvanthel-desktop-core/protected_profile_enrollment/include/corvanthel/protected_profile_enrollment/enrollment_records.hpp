// The records of the hub's protected profile enrollment API: the workflow of this
// device, the proposals of member devices, a prepared proposal (review and intent),
// the hub's approval and the controller's signed result that is sent to it. Plain
// values; the checks compare instants only with other instants of the same answer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/signing_intents/enrollment_consent.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"
#include "corvanthel/signing_intents/signing_result.hpp"

namespace corvanthel {

inline constexpr std::string_view enrollment_workflow_contract =
    "corvanthel.actor-protected-profile-enrollment-workflow.v1";
inline constexpr std::string_view enrollment_proposals_contract =
    "corvanthel.lantrove.protected-profile-enrollment-proposals.v1";
inline constexpr std::string_view enrollment_request_contract =
    "corvanthel.lantrove.protected-profile-enrollment-request.v1";
inline constexpr std::string_view enrollment_result_contract =
    "corvanthel.lantrove.protected-profile-enrollment-result.v1";
inline constexpr std::string_view enrollment_signing_result_contract =
    "corvanthel.lantrove.protected-profile-enrollment-signing-result.v1";
inline constexpr std::size_t enrollment_proposals_max = 256;

struct ProtectedProfileEnrollmentWorkflowStatus {
    std::string contract;
    std::string enrollment_id;
    std::string local_member_id;
    std::string state;
    std::int64_t expires_at = 0;
    bool operator==(const ProtectedProfileEnrollmentWorkflowStatus&) const = default;
};

struct ProtectedProfileEnrollmentProposalSummary {
    std::string enrollment_id;
    std::string member_id;
    std::string proposal_digest;
    std::int64_t received_at = 0;
    std::int64_t expires_at = 0;
    bool operator==(const ProtectedProfileEnrollmentProposalSummary&) const = default;
};

struct ProtectedProfileEnrollmentProposalList {
    std::string contract;
    std::vector<ProtectedProfileEnrollmentProposalSummary> proposals;
    bool operator==(const ProtectedProfileEnrollmentProposalList&) const = default;
};

struct ProtectedProfileEnrollmentReview {
    std::string enrollment_id;
    std::string member_id;
    std::string member_role;
    std::string effect;
    std::int64_t expires_at = 0;
    std::int64_t enrollment_expires_at = 0;
    bool operator==(const ProtectedProfileEnrollmentReview&) const = default;
};

struct ProtectedProfileEnrollmentPreparation {
    std::string contract;
    LantroveSigningIntent intent;
    ProtectedProfileEnrollmentReview review;
    bool operator==(const ProtectedProfileEnrollmentPreparation&) const = default;
};

struct ProtectedProfileEnrollmentApproval {
    std::string contract;
    std::string state;
    std::string enrollment_id;
    std::string member_id;
    std::string consent_digest;
    bool operator==(const ProtectedProfileEnrollmentApproval&) const = default;
};

struct ProtectedProfileEnrollmentSigningResult {
    std::string contract;
    std::string outcome;
    std::string intent_id;
    std::string intent_hash;
    std::string key_ref;
    std::string public_key;
    std::string controller_signature;
    std::string decided_at;
    bool operator==(const ProtectedProfileEnrollmentSigningResult&) const = default;
};

// Readers of a hub answer's generic value (already screened for secret material).
[[nodiscard]] std::expected<ProtectedProfileEnrollmentWorkflowStatus, json::JsonError>
read_enrollment_workflow_status(const json::Value& value);
[[nodiscard]] std::expected<ProtectedProfileEnrollmentProposalList, json::JsonError>
read_enrollment_proposal_list(const json::Value& value);
[[nodiscard]] std::expected<ProtectedProfileEnrollmentPreparation, json::JsonError>
read_enrollment_preparation(const json::Value& value);
[[nodiscard]] std::expected<ProtectedProfileEnrollmentApproval, json::JsonError>
read_enrollment_approval(const json::Value& value);

// Refuses a status that breaks its rules with the invalid-runtime-contract error.
[[nodiscard]] std::expected<ProtectedProfileEnrollmentWorkflowStatus, DesktopCoreError>
validate(const ProtectedProfileEnrollmentWorkflowStatus& status);
[[nodiscard]] bool is_valid(const ProtectedProfileEnrollmentProposalSummary& summary);
[[nodiscard]] bool is_valid(const ProtectedProfileEnrollmentReview& review);
// The proposals of an accepted list, in the hub's order; the invalid-runtime-contract
// error otherwise.
[[nodiscard]] std::expected<std::vector<ProtectedProfileEnrollmentProposalSummary>,
                            DesktopCoreError>
accept_proposal_list(const ProtectedProfileEnrollmentProposalList& list);
// The preparation of the proposal the user chose, bound to this client; the
// invalid-signing-intent error otherwise, whichever check failed.
[[nodiscard]] std::expected<ProtectedProfileEnrollmentPreparation, DesktopCoreError>
validate(const ProtectedProfileEnrollmentPreparation& preparation, const ActorAppContext& context,
         std::string_view enrollment_id, std::string_view member_id);
[[nodiscard]] bool is_valid_for(const ProtectedProfileEnrollmentApproval& approval,
                                const ProtectedProfileEnrollmentPreparation& preparation);
// True when the consent the controller would sign names the role the review shows.
[[nodiscard]] bool
consent_names_reviewed_role(const ProtectedProfileEnrollmentPreparation& preparation);

// Command answers: compact JSON with the keys in record order.
[[nodiscard]] std::string body(const ProtectedProfileEnrollmentWorkflowStatus& status);
[[nodiscard]] std::string body(const ProtectedProfileEnrollmentApproval& approval);
[[nodiscard]] std::string
write_proposal_summaries(const std::vector<ProtectedProfileEnrollmentProposalSummary>& summaries);

// The host signer's answer in the enrollment record's terms.
[[nodiscard]] ProtectedProfileEnrollmentSigningResult
enrollment_signing_result(const LantroveSigningResult& signed_result);
// The request body sent to the hub: the keys in ascending byte order, so a retry
// resends the same bytes.
[[nodiscard]] std::string write_signing_result(const ProtectedProfileEnrollmentSigningResult& r);

} // namespace corvanthel
