/*
 * Turns the hub's enrollment answers from generic JSON values into typed records, checks them, and
 * writes the texts that go back out. Reading and checking are separate steps: a reader settles
 * only the shape, so a record that reads may still break the rules that validate,
 * accept_proposal_list or is_valid_for apply. The flat records share one field table each, built
 * on first use, and where a record is also written the same table serves both directions. A
 * preparation takes the longest path: it is read by hand, validated against the chosen proposal
 * and this client, and then serves as the reference an approval is matched with.
 */
#include "corvanthel/protected_profile_enrollment/enrollment_records.hpp"

#include <algorithm>
#include <array>

#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"

namespace corvanthel {

// Declared in corvanthel itself, not in the unnamed namespace, so argument-dependent lookup on a
// summary can find it.
json::OrderedValue encode_json(const ProtectedProfileEnrollmentProposalSummary& in);

namespace {

using Status = ProtectedProfileEnrollmentWorkflowStatus;
using Summary = ProtectedProfileEnrollmentProposalSummary;
using ProposalList = ProtectedProfileEnrollmentProposalList;
using Review = ProtectedProfileEnrollmentReview;
using Preparation = ProtectedProfileEnrollmentPreparation;
using Approval = ProtectedProfileEnrollmentApproval;

// The one error for a broken rule in a status or a proposal list; it does not say which rule
// failed.
DesktopCoreError enrollment_contract_error() {
    return DesktopCoreError(DesktopCoreError::Kind::InvalidRuntimeContract);
}

// The counterpart for preparations, again the same for each check that fails.
DesktopCoreError enrollment_intent_error() {
    return DesktopCoreError(DesktopCoreError::Kind::InvalidSigningIntent);
}

// The table is a function-local static, so it is built once, on the first call, and concurrent
// first calls wait for it. The order of the field calls is also the key order that body() writes,
// so moving a line changes the text.
const json::Record<Status>& status_record() {
    static const auto r = [] {
        json::Record<Status> rec("ProtectedProfileEnrollmentWorkflowStatus");
        rec.field("contract", &Status::contract)
            .field("enrollmentId", &Status::enrollment_id)
            .field("localMemberId", &Status::local_member_id)
            .field("state", &Status::state)
            .field("expiresAt", &Status::expires_at);
        return rec;
    }();
    return r;
}

// Used for reading the elements of a proposal list and for writing them out again, so a renamed
// key changes both sides at once.
const json::Record<Summary>& summary_record() {
    static const auto r = [] {
        json::Record<Summary> rec("ProtectedProfileEnrollmentProposalSummary");
        rec.field("enrollmentId", &Summary::enrollment_id)
            .field("memberId", &Summary::member_id)
            .field("proposalDigest", &Summary::proposal_digest)
            .field("receivedAt", &Summary::received_at)
            .field("expiresAt", &Summary::expires_at);
        return rec;
    }();
    return r;
}

const json::Record<ProposalList>& proposal_list_record() {
    static const auto r = [] {
        json::Record<ProposalList> rec("ProtectedProfileEnrollmentProposalList");
        rec.field("contract", &ProposalList::contract)
            .field_with("proposals", &ProposalList::proposals,
                        [](const json::Value& v, std::vector<Summary>& out) -> json::DecodeResult {
                            // The elements go through the summary table. The member is assigned
                            // only after the whole list has read, so an element that fails leaves
                            // it untouched and its error becomes the error of the list.
                            auto list = json::read_list(summary_record(), v);
                            if (!list) {
                                return std::unexpected(list.error());
                            }
                            out = std::move(*list);
                            return {};
                        });
        return rec;
    }();
    return r;
}

// Carries two instants that are easy to confuse: expiresAt belongs to the review,
// enrollmentExpiresAt to the enrollment, and is_valid requires the first to be earlier.
const json::Record<Review>& review_record() {
    static const auto r = [] {
        json::Record<Review> rec("ProtectedProfileEnrollmentReview");
        rec.field("enrollmentId", &Review::enrollment_id)
            .field("memberId", &Review::member_id)
            .field("memberRole", &Review::member_role)
            .field("effect", &Review::effect)
            .field("expiresAt", &Review::expires_at)
            .field("enrollmentExpiresAt", &Review::enrollment_expires_at);
        return rec;
    }();
    return r;
}

// The preparation holds the intent, whose reader is its own, so it is read by hand
// under the same rules as the other records: both forms, every member, nothing else.
std::expected<Preparation, json::JsonError> read_preparation_members(const json::Value* contract,
                                                                     const json::Value* intent,
                                                                     const json::Value* review) {
    // The three pointers are dereferenced unchecked, so the caller must have filled them all.
    // Members are read in the order contract, intent, review, and the first that fails decides the
    // error returned.
    Preparation out;
    if (auto r = json::decode_json(*contract, out.contract); !r) {
        return std::unexpected(r.error());
    }
    auto read_intent = read_signing_intent(*intent);
    if (!read_intent) {
        return std::unexpected(read_intent.error());
    }
    out.intent = std::move(*read_intent);
    if (auto r = review_record().read_into(*review, out.review); !r) {
        return std::unexpected(r.error());
    }
    return out;
}

// Reading accepts any text for state and consentDigest; their values are judged later, in
// is_valid_for.
const json::Record<Approval>& approval_record() {
    static const auto r = [] {
        json::Record<Approval> rec("ProtectedProfileEnrollmentApproval");
        rec.field("contract", &Approval::contract)
            .field("state", &Approval::state)
            .field("enrollmentId", &Approval::enrollment_id)
            .field("memberId", &Approval::member_id)
            .field("consentDigest", &Approval::consent_digest);
        return rec;
    }();
    return r;
}

std::string compact_text(const json::OrderedValue& value) {
    // Every text here was read as valid UTF-8, so the writer cannot refuse it.
    auto text = json::write_compact(value);
    // A refusal would reach the caller as an empty string, not as an error.
    return text ? std::move(*text) : std::string();
}

// An exact, case-sensitive match: "writer" passes, "Writer" does not.
bool known_member_role(std::string_view role) {
    return role == "voter" || role == "full-data-replica" || role == "writer";
}

} // namespace

json::OrderedValue encode_json(const ProtectedProfileEnrollmentProposalSummary& in) {
    return summary_record().write(in);
}

std::expected<Status, json::JsonError> read_enrollment_workflow_status(const json::Value& value) {
    return status_record().read(value);
}

std::expected<ProposalList, json::JsonError>
read_enrollment_proposal_list(const json::Value& value) {
    return proposal_list_record().read(value);
}

std::expected<Preparation, json::JsonError> read_enrollment_preparation(const json::Value& value) {
    static constexpr std::array<std::string_view, 3> names{"contract", "intent", "review"};
    // Starts as three null pointers, where null means "not seen yet". The pointers refer into
    // value, so nothing is copied until the members are read.
    std::array<const json::Value*, 3> members{};
    if (value.is_array()) {
        // The array form is positional, so the length must match before indexing: two elements
        // give "invalid length 2", and a fourth is refused as well.
        if (value.size() != names.size()) {
            return std::unexpected(json::JsonError{
                "invalid length " + std::to_string(value.size()) +
                ", expected struct ProtectedProfileEnrollmentPreparation with 3 elements"});
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            members[i] = &value[i];
        }
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // The position of the key in names is its slot, so the object's keys may come in any
            // order: "review" is found at index 2 and fills members[2].
            const auto at = std::find(names.begin(), names.end(), it.key());
            if (at == names.end()) {
                return std::unexpected(
                    json::JsonError{"unknown field `" + it.key() +
                                    "`, expected one of `contract`, `intent`, `review`"});
            }
            members[static_cast<std::size_t>(at - names.begin())] = &it.value();
        }
        // A slot still null is a member that never came. The scan follows names, so an object
        // holding only "review" is reported as missing `contract`, not `intent`.
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (members[i] == nullptr) {
                return std::unexpected(
                    json::JsonError{"missing field `" + std::string(names[i]) + "`"});
            }
        }
    } else {
        return std::unexpected(
            json::invalid_type(value, "struct ProtectedProfileEnrollmentPreparation"));
    }
    // Both forms arrive here with all three slots filled, which read_preparation_members relies
    // on.
    return read_preparation_members(members[0], members[1], members[2]);
}

std::expected<Approval, json::JsonError> read_enrollment_approval(const json::Value& value) {
    return approval_record().read(value);
}

// No clock is consulted: expires_at only has to be 1 or more, so a "pending" status whose instant
// has passed is still accepted.
std::expected<Status, DesktopCoreError> validate(const Status& status) {
    const bool known_state =
        status.state == "pending" || status.state == "expired" || status.state == "completed";
    if (status.contract != enrollment_workflow_contract ||
        !is_enrollment_identifier(status.enrollment_id) ||
        !is_enrollment_identifier(status.local_member_id) || !known_state ||
        status.expires_at < 1) {
        return std::unexpected(enrollment_contract_error());
    }
    return status;
}

// Expiry must be strictly after receipt: received at 100 and expiring at 101 passes, expiring at
// 100 does not.
bool is_valid(const Summary& summary) {
    return is_enrollment_identifier(summary.enrollment_id) &&
           is_enrollment_identifier(summary.member_id) && sha256_ref(summary.proposal_digest) &&
           summary.received_at > 0 && summary.expires_at > summary.received_at;
}

bool is_valid(const Review& review) {
    // The limit counts bytes, not characters: 1024 pass, 1025 do not. Length and encoding are
    // settled before the text is trimmed below.
    if (review.effect.size() > 1024 || !is_valid_utf8(review.effect)) {
        return false;
    }
    // An effect made up only of white space trims to nothing and is refused, so the user is not
    // shown a blank description. The review must also end before the enrollment: 500 against 501
    // passes, 500 against 500 fails.
    return is_enrollment_identifier(review.enrollment_id) &&
           is_enrollment_identifier(review.member_id) && known_member_role(review.member_role) &&
           !trim_unicode_white_space(review.effect).empty() && review.expires_at > 0 &&
           review.enrollment_expires_at > review.expires_at;
}

// All or nothing: one bad summary refuses the whole list instead of being dropped from it. An
// empty list is accepted, as are 256 proposals; 257 are refused before any of them is examined.
std::expected<std::vector<Summary>, DesktopCoreError>
accept_proposal_list(const ProposalList& list) {
    if (list.contract != enrollment_proposals_contract ||
        list.proposals.size() > enrollment_proposals_max) {
        return std::unexpected(enrollment_contract_error());
    }
    for (const Summary& summary : list.proposals) {
        if (!is_valid(summary)) {
            return std::unexpected(enrollment_contract_error());
        }
    }
    return list.proposals;
}

std::expected<Preparation, DesktopCoreError> validate(const Preparation& preparation,
                                                      const ActorAppContext& context,
                                                      std::string_view enrollment_id,
                                                      std::string_view member_id) {
    const LantroveSigningIntent& intent = preparation.intent;
    const auto& binding = intent.protected_profile_enrollment;
    const Review& review = preparation.review;
    // The test for a missing binding has to come first, because the steps below dereference it.
    // The intent must also belong to this client's registration and carry an empty state.
    if (!binding || preparation.contract != enrollment_request_contract ||
        intent.operation_kind != "protected_profile_enrollment" ||
        intent.actor_registration_ref != context.actor_registration_id || !intent.state.empty()) {
        return std::unexpected(enrollment_intent_error());
    }
    // The review is what the user sees and the binding belongs to the intent, so both are held to
    // the chosen ids; checking one alone would let the two name different proposals.
    if (review.enrollment_id != enrollment_id || review.member_id != member_id ||
        binding->enrollment_id != enrollment_id || binding->member_id != member_id) {
        return std::unexpected(enrollment_intent_error());
    }
    // The expiry is taken from the consent text itself and must equal the one in the review: 900
    // in both passes, 900 against 901 fails. An expiry that cannot be obtained also fails. The
    // role is not compared here; consent_names_reviewed_role does that as a separate call.
    const auto consent_expiry = consent_expires_at(binding->consent_json);
    if (!consent_expiry || *consent_expiry != review.enrollment_expires_at || !is_valid(review) ||
        !is_valid(*binding, intent, context)) {
        return std::unexpected(enrollment_intent_error());
    }
    return preparation;
}

// The ids are compared with those of the review, which validate has tied to the chosen proposal,
// so pass a preparation that has been through validate.
bool is_valid_for(const Approval& approval, const Preparation& preparation) {
    return approval.contract == enrollment_result_contract && approval.state == "approved" &&
           approval.enrollment_id == preparation.review.enrollment_id &&
           approval.member_id == preparation.review.member_id &&
           sha256_ref(approval.consent_digest);
}

// Answers false whenever the comparison cannot be made: no binding, consent text that does not
// parse or is not an object, or a memberRole that is absent or not a string. A consent naming
// "writer" under a review showing "voter" is false too.
bool consent_names_reviewed_role(const Preparation& preparation) {
    const auto& binding = preparation.intent.protected_profile_enrollment;
    if (!binding) {
        return false;
    }
    const auto consent = json::parse(binding->consent_json);
    if (!consent || !consent->is_object()) {
        return false;
    }
    const json::Value* role = json::member(*consent, "memberRole");
    // The null and type tests must stay ahead of get, which needs a string.
    return role != nullptr && role->is_string() &&
           role->get<std::string>() == preparation.review.member_role;
}

std::string body(const Status& status) {
    return compact_text(status_record().write(status));
}

std::string body(const Approval& approval) {
    return compact_text(approval_record().write(approval));
}

// Writes a bare array without the contract member of the list it came from, in the order given; no
// summaries give "[]".
std::string write_proposal_summaries(const std::vector<Summary>& summaries) {
    json::OrderedValue list = json::OrderedValue::array();
    for (const Summary& summary : summaries) {
        list.push_back(encode_json(summary));
    }
    return compact_text(list);
}

// The values are matched by position with the members of the result struct. All eight are strings,
// so a swapped pair would still compile; the seventh, signature, becomes controller_signature.
ProtectedProfileEnrollmentSigningResult enrollment_signing_result(const LantroveSigningResult& s) {
    return {s.contract, s.outcome,    s.intent_id, s.intent_hash,
            s.key_ref,  s.public_key, s.signature, s.decided_at};
}

std::string write_signing_result(const ProtectedProfileEnrollmentSigningResult& r) {
    // A generic value keeps its keys in byte order, which is the order sent.
    json::Value object = json::Value::object();
    // The order of these assignments does not matter. The text comes out as contract,
    // controllerSignature, decidedAt, intentHash, intentId, keyRef, outcome, publicKey.
    object["contract"] = r.contract;
    object["outcome"] = r.outcome;
    object["intentId"] = r.intent_id;
    object["intentHash"] = r.intent_hash;
    object["keyRef"] = r.key_ref;
    object["publicKey"] = r.public_key;
    object["controllerSignature"] = r.controller_signature;
    object["decidedAt"] = r.decided_at;
    auto text = json::write_compact(object);
    return text ? std::move(*text) : std::string();
}

} // namespace corvanthel
