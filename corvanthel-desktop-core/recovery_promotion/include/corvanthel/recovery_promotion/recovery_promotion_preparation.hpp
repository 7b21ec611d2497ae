// The preparation stage of a failover takeover: the hub's preparation intent
// and its checks, the review the user confirms, the signed approval retained
// before it is sent, and the hub's result carrying the promotion evidence that
// the promotion stage submits.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/recovery_promotion/recovery_promotion.hpp"

namespace corvanthel {
// Only references to the client appear in the declarations below, so this forward declaration
// spares includers the hub client's header.
class ActorBrokerClient;
}

namespace corvanthel::recovery_promotion_preparation {

using recovery_promotion::DataClosure;
using recovery_promotion::RecoveryHostSigner;
using recovery_promotion::RecoveryPromotionExpectation;

// Shares its name but not its value with the promotion stage's domain. Because the domain heads
// the signed message, the same canonical text gives different messages in the two stages, and a
// signature for one does not fit the other.
inline constexpr std::string_view authorization_domain =
    "corvanthel.protected-recovery-promotion-preparation-authorization.v1";
inline constexpr std::string_view review_domain =
    "corvanthel.desktop.recovery-promotion-preparation-review.v1";
inline constexpr std::string_view request_contract =
    "corvanthel.actor-protected-profile-takeover-preparation-request.v1";
// The contract of the hub's answer, distinct from request_contract, which names what is asked of
// it.
inline constexpr std::string_view response_contract =
    "corvanthel.lantrove.protected-failover-takeover-preparation-request.v1";
// Differs from the promotion stage's operation kind, so an intent of one stage can be told from an
// intent of the other even where their members look alike.
inline constexpr std::string_view intent_operation_kind = "protected_failover_takeover_preparation";
// The class of every protected host key that signs an intent here.
inline constexpr std::string_view requested_key_class = "device_manager";
inline constexpr std::string_view summary_title = "Prepare protected Actor recovery";
inline constexpr std::string_view authorization_purpose = "manual_actor_takeover_preparation";
inline constexpr std::string_view warning_text =
    "Durable promises may fence the current writer; a second approval is required to install "
    "the candidate.";
inline constexpr std::string_view confirmation_prefix = "PREPARE TAKEOVER AS ";
// Approvals of the two stages have the same four members, so this contract text is what tells them
// apart once they are JSON.
inline constexpr std::string_view approval_contract =
    "corvanthel.lantrove.protected-failover-takeover-preparation-authorization.v1";
inline constexpr std::string_view retained_contract =
    "corvanthel.desktop.retained-recovery-promotion-preparation.v1";
// Not the promotion stage's prefix, so pending approvals of both stages can lie side by side in
// the credential store. The text is part of a stored name: changing it would leave entries already
// retained out of reach.
inline constexpr std::string_view retained_account_prefix =
    "recovery-promotion-preparation-pending-v1:";
inline constexpr std::string_view preparation_path =
    "/actor/desktop/lantrove/signing-intents/protected-failover-takeover-preparation";
inline constexpr std::string_view result_contract =
    "corvanthel.lantrove.protected-failover-takeover-preparation-result.v1";
inline constexpr std::string_view result_state = "evidence_ready";
inline constexpr std::string_view evidence_domain =
    "corvanthel.protected-writer-promotion-evidence.v1";
inline constexpr std::string_view vote_contract = "corvanthel.protected-writer-promotion-vote.v1";
inline constexpr std::size_t largest_votes = 64;

// What the recovery key signs in this stage. Unlike the promotion authorization it names a current
// writer instead of a failed one, has no evidence digest, since the evidence does not exist yet,
// and keeps a signature member of its own.
struct PreparationAuthorization {
    std::string authorization_id;
    std::string authority_realm_id;
    std::string candidate_member_id;
    DataClosure committed_closure;
    std::int64_t committed_log_position = 0;
    std::string committed_operation_digest;
    std::string configuration_digest;
    std::string contract;
    std::int64_t current_term = 0;
    std::string current_writer_fence_digest;
    std::string current_writer_member_id;
    // Seconds since 1970, as is issued_at; both are compared with the `now` that callers pass in.
    std::int64_t expires_at = 0;
    std::int64_t issued_at = 0;
    std::string nonce;
    std::string owner_principal_id;
    std::int64_t proposed_term = 0;
    std::string purpose;
    std::string recovery_authority_id;
    std::string recovery_key_ref;
    // Must be empty for authorization_valid and is left out of the signed text. The real signature
    // travels in PreparationApproval::signature, so do not fill it in here after signing.
    std::string signature;

    bool operator==(const PreparationAuthorization&) const = default;
};
[[nodiscard]] const json::Record<PreparationAuthorization>& authorization_record();
json::DecodeResult decode_json(const json::Value& value, PreparationAuthorization& out);
json::OrderedValue encode_json(const PreparationAuthorization& value);

// A type of its own although its members equal those of RecoveryPromotionApproval, so the compiler
// refuses an approval of one stage where the other stage's is wanted.
struct PreparationApproval {
    std::string contract;
    std::string intent_id;
    std::string authorization_digest;
    std::string signature;

    bool operator==(const PreparationApproval&) const = default;
};
json::DecodeResult decode_json(const json::Value& value, PreparationApproval& out);
json::OrderedValue encode_json(const PreparationApproval& value);
// The request body.
[[nodiscard]] json::Value approval_value(const PreparationApproval& approval);

// Holds the whole authorization, where the promotion stage retains only its id, writers, term and
// expiry. load_retained needs it to check the window again, and validate_promotion needs it to
// compare the hub's evidence member by member.
struct RetainedPreparationApproval {
    std::string contract;
    PreparationApproval approval;
    RecoveryPromotionExpectation expected;
    std::string principal_id;
    std::string actor_registration_id;
    std::string actor_base_url;
    std::string application_id;
    std::string app_instance_id;
    PreparationAuthorization authorization;
};
// Fails with a JSON error rather than a DesktopCoreError; a caller that reports the latter has to
// translate it, as the promotion stage does for its own entries.
[[nodiscard]] std::expected<RetainedPreparationApproval, json::JsonError>
read_retained_text(std::string_view text);
[[nodiscard]] std::expected<std::string, json::JsonError>
write_retained(const RetainedPreparationApproval& retained);

// A retained approval read back: all but its contract.
struct PreparationRetry {
    PreparationApproval approval;
    RecoveryPromotionExpectation expected;
    std::string principal_id;
    std::string actor_registration_id;
    std::string actor_base_url;
    std::string application_id;
    std::string app_instance_id;
    // What the returned evidence is held against, so a result is judged by the terms that were
    // signed and not by a newer intent.
    PreparationAuthorization authorization;
};

// What the user is shown before signing. It uses writer names without the wire's MemberId suffix,
// and the terms, position and closure counts stand beside them so that the effect can be judged
// before the confirmation is typed.
struct RecoveryPromotionPreparationReview {
    std::string handle;
    std::string current_writer;
    std::string proposed_writer;
    std::int64_t current_term = 0;
    std::int64_t proposed_term = 0;
    std::int64_t committed_log_position = 0;
    std::string committed_checkpoint;
    std::int64_t committed_object_count = 0;
    std::int64_t committed_byte_count = 0;
    std::int64_t expires_at = 0;
    std::string warning;
    // True unless someone sets it otherwise: this stage ends with evidence, and the takeover
    // itself needs the promotion intent signed separately, with its own handle and confirmation.
    bool second_approval_required = true;
    std::string confirmation;

    bool operator==(const RecoveryPromotionPreparationReview&) const = default;
};
[[nodiscard]] json::OrderedValue write_review(const RecoveryPromotionPreparationReview& review);

// Ties one checked authorization to its digest, message and review. These are one unit: a member
// changed after parse would leave the user confirming something other than what is signed.
struct PreparedRecoveryPromotionPreparation {
    PreparationAuthorization authorization;
    std::string authorization_digest;
    std::string signing_message;
    std::string intent_id;
    RecoveryPromotionPreparationReview review;

    // The hub's answer text against the expectation at `now`.
    [[nodiscard]] static std::expected<PreparedRecoveryPromotionPreparation, DesktopCoreError>
    parse(std::string_view text, const RecoveryPromotionExpectation& expected, std::int64_t now);

    // The session, key, typed handle and confirmation and the clock, then one
    // signature, retained write-once. Nothing is returned: the retained entry
    // is what gets submitted.
    [[nodiscard]] std::expected<void, DesktopCoreError> approve_and_retain(
        std::string_view handle, std::string_view confirmation, const RecoveryHostSigner& signer,
        const RecoveryPromotionExpectation& expected, const DesktopLinkedSession& session,
        const VerifiedApplicationIdentity& identity, std::int64_t now,
        const CredentialStore& store) const;
};

// Contract, purpose, empty signature, the expectation's four members, forms,
// terms and a window of at most 60 s whose start may lead `now` by 5 s.
[[nodiscard]] bool authorization_valid(const PreparationAuthorization& authorization,
                                       const RecoveryPromotionExpectation& expected,
                                       std::int64_t now);
// Canonical text without `signature`, after the domain line.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
signing_message(const PreparationAuthorization& authorization);
[[nodiscard]] std::expected<std::string, DesktopCoreError>
authorization_digest(const PreparationAuthorization& authorization);

[[nodiscard]] std::string retention_account(const DesktopLinkedSession& session);

// The client and session belong to the expected account, with this device as
// its recovery authority.
[[nodiscard]] std::expected<void, DesktopCoreError> validate_client_binding(
    const ActorBrokerClient& client, const RecoveryPromotionExpectation& expected,
    const DesktopLinkedSession& session, const VerifiedApplicationIdentity& identity);

// Takes the full authorization where the promotion stage's function of this name takes an id and a
// review, because the retained entry here stores all of it.
[[nodiscard]] std::expected<void, DesktopCoreError>
retain_approval(const PreparationApproval& approval, const PreparationAuthorization& authorization,
                const RecoveryPromotionExpectation& expected, const DesktopLinkedSession& session,
                const VerifiedApplicationIdentity& identity, const CredentialStore& store);

// Every rule again, the authorization's window included; the entry is never
// changed.
[[nodiscard]] std::expected<PreparationRetry, DesktopCoreError>
load_retained(const RecoveryPromotionExpectation& expected, const DesktopLinkedSession& session,
              const VerifiedApplicationIdentity& identity, std::int64_t now,
              const CredentialStore& store);

// Needs no expectation, session or identity beside the client, because the retry carries the
// expectation and the session members it was retained with.
[[nodiscard]] std::expected<void, DesktopCoreError>
validate_retry_client_binding(const ActorBrokerClient& client, const PreparationRetry& retry);

// ---- the result ----------------------------------------------------------------

struct PromotionVote {
    std::string authority_realm_id;
    std::string candidate_member_id;
    DataClosure committed_closure;
    std::int64_t committed_log_position = 0;
    std::string committed_operation_digest;
    std::string configuration_digest;
    std::string contract;
    std::int64_t issued_at = 0;
    // The member that casts the vote, as opposed to candidate_member_id, the member voted for.
    // Distinctness among votes is judged on this one, since votes for one takeover share the
    // candidate.
    std::string member_id;
    std::string owner_principal_id;
    std::int64_t proposed_term = 0;
    std::string signature;
};

// A typed view for checking. What goes on to the promotion stage is the JSON value held by
// RecoveryPromotionPreparationResult, not a rewrite of this struct.
struct PromotionEvidence {
    std::string authority_realm_id;
    std::string candidate_member_id;
    std::string candidate_signature;
    DataClosure committed_closure;
    std::int64_t committed_log_position = 0;
    std::string committed_operation_digest;
    std::string configuration_digest;
    std::string contract;
    std::int64_t expires_at = 0;
    std::int64_t issued_at = 0;
    std::string owner_principal_id;
    std::int64_t proposed_term = 0;
    std::vector<PromotionVote> votes;
};
// Reading settles only that the JSON has the record's shape. Agreement with the authorization, the
// window and the votes is the work of validate_promotion, so a value read here must still pass
// through it.
[[nodiscard]] std::expected<PromotionEvidence, json::JsonError>
read_promotion_evidence(const json::Value& value);
[[nodiscard]] json::OrderedValue write_promotion_evidence(const PromotionEvidence& evidence);

// The evidence restates the authorization inside its window, with 1 to 64
// votes of distinct members; vote and candidate signatures are checked for
// form only (the hub verifies them).
[[nodiscard]] std::expected<void, DesktopCoreError>
validate_promotion(const PromotionEvidence& evidence, const PreparationAuthorization& authorization,
                   std::int64_t now);

// Keeps the evidence as the JSON value, so the promotion stage can submit it without a round trip
// through PromotionEvidence.
struct RecoveryPromotionPreparationResult {
    std::string intent_id;
    json::Value promotion_evidence;

    // The && lets this be called only on an expiring object, as in
    // std::move(result).into_recovery_promotion_evidence(). Take intent_id out first if it is
    // still needed, and do not use the evidence left in the result afterwards.
    [[nodiscard]] recovery_promotion::NativeRecoveryPromotionEvidence
    into_recovery_promotion_evidence() &&;
};

// The retry must be the one whose approval was posted, because its authorization is the measure of
// the evidence. The clock is read by the caller, which keeps the outcome a function of the
// arguments.
[[nodiscard]] std::expected<RecoveryPromotionPreparationResult, DesktopCoreError>
parse_result(std::string_view text, const PreparationRetry& retry, std::int64_t now);

} // namespace corvanthel::recovery_promotion_preparation
