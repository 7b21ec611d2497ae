// The promotion stage of a failover takeover, and what both stages share: the
// canonical JSON text and digests the hub recomputes byte for byte, the form
// checks of identifiers, digests and signature texts, the expectation that ties
// a takeover to one account and authority, the takeover intent's review and
// signed approval, the approval retained before it is sent, and the hub's result.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/device_account_records/application_identity.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

namespace corvanthel {
class ProtectedFirstNativeLantroveHostSigner;
}

namespace corvanthel::recovery_promotion {

inline constexpr std::string_view authorization_domain =
    "corvanthel.protected-recovery-promotion-authorization.v1";
inline constexpr std::string_view review_domain = "corvanthel.desktop.recovery-promotion-review.v1";
inline constexpr std::string_view takeover_request_contract =
    "corvanthel.actor-protected-profile-takeover-request.v1";
inline constexpr std::string_view response_contract =
    "corvanthel.lantrove.protected-failover-takeover-request.v1";
inline constexpr std::string_view intent_contract = "corvanthel.lantrove.signing-intent.v1";
inline constexpr std::string_view intent_operation_kind = "protected_failover_takeover";
inline constexpr std::string_view authorization_purpose = "manual_actor_takeover";
inline constexpr std::string_view approval_contract =
    "corvanthel.lantrove.protected-failover-takeover-authorization.v1";
inline constexpr std::string_view retained_contract =
    "corvanthel.desktop.retained-recovery-promotion.v1";
inline constexpr std::string_view result_contract =
    "corvanthel.lantrove.protected-failover-takeover-result.v1";
inline constexpr std::string_view result_state = "completed";
inline constexpr std::string_view confirmation_prefix = "TAKE OVER AS ";
inline constexpr std::string_view retained_account_prefix = "recovery-promotion-pending-v1:";
inline constexpr std::string_view signing_intents_path = "/actor/desktop/lantrove/signing-intents/";
inline constexpr std::string_view takeover_path =
    "/actor/desktop/lantrove/signing-intents/protected-failover-takeover";
inline constexpr std::size_t largest_response = 65'536;
inline constexpr std::size_t largest_signing_message = 32'768;
inline constexpr std::int64_t largest_lifetime = 60;
inline constexpr std::int64_t allowed_clock_lead = 5;
inline constexpr std::int64_t term_bound = std::int64_t{1} << 53;
inline constexpr std::int64_t largest_object_count = 1'000'000'000;
inline constexpr std::int64_t largest_byte_count = std::int64_t{1} << 50;

// The one error of every refused check here.
[[nodiscard]] DesktopCoreError contract_error();

// ---- canonical text and form checks ------------------------------------------

// Compact JSON, members of every object in byte order, integers only (a float
// or an integer above 2^63 - 1 anywhere is the contract error).
[[nodiscard]] std::expected<std::string, DesktopCoreError>
canonical_value(const json::Value& value);
// "sha256:" and the lower-case hex SHA-256 of domain, a line feed and data.
[[nodiscard]] std::string digest_ref(std::string_view domain, std::string_view data);
// "sha256:" and 64 lower-case hex digits.
[[nodiscard]] bool hash_ref(std::string_view text);
// The object's keys are exactly `names`, in any order.
[[nodiscard]] std::expected<void, DesktopCoreError>
require_exact_keys(const json::Value& value, std::initializer_list<std::string_view> names);
// Standard padded Base64 that re-encodes to itself, of a DER P-256 signature
// whose r and s lie in [1, n-1] and that re-encodes to the same bytes.
[[nodiscard]] bool canonical_der_signature(std::string_view text);
// Standard padded Base64 that re-encodes to itself, of exactly 64 bytes. Only the
// form: the hub signs these, and no key is looked at here.
[[nodiscard]] bool canonical_ed25519_signature_form(std::string_view text);
// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_".
[[nodiscard]] bool recovery_identifier(std::string_view text);
// Whole seconds since 1970, the fraction dropped.
[[nodiscard]] std::int64_t unix_seconds(rfc3339::Instant instant);
// An RFC 3339 text (any offset) as whole seconds; nothing when it does not read.
[[nodiscard]] std::optional<std::int64_t> rfc3339_seconds(std::string_view text);
// The hub path an intent's approval is posted to; nothing when the id would not
// stay a single plain segment of it ("." and ".." are identifiers, yet URL
// joining folds them onto another path).
[[nodiscard]] std::optional<std::string> intent_approval_path(std::string_view intent_id,
                                                              std::string_view action);

// ---- the expectation -----------------------------------------------------------

struct RecoveryPromotionExpectation {
    std::string authority_realm_id;
    std::string owner_principal_id;
    std::string actor_registration_id;
    std::string recovery_authority_id;
    std::string recovery_key_ref;

    bool operator==(const RecoveryPromotionExpectation&) const = default;
};

[[nodiscard]] const json::Record<RecoveryPromotionExpectation>& expectation_record();
json::DecodeResult decode_json(const json::Value& value, RecoveryPromotionExpectation& out);
json::OrderedValue encode_json(const RecoveryPromotionExpectation& value);
[[nodiscard]] std::expected<RecoveryPromotionExpectation, json::JsonError>
read_expectation_text(std::string_view text);
[[nodiscard]] std::expected<std::string, json::JsonError>
write_expectation(const RecoveryPromotionExpectation& value);

// ---- the host key that signs ---------------------------------------------------

// What the takeover stages need of the protected host signer; the production
// one is `ProtectedRecoveryHostSigner`.
class RecoveryHostSigner {
  public:
    virtual ~RecoveryHostSigner() = default;
    [[nodiscard]] virtual std::string key_ref() const = 0;
    // DER signatures over the SHA-256 of the message.
    [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_preparation_authorization(std::string_view authorization_id,
                                   std::string_view message) const = 0;
    [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_promotion_authorization(std::string_view intent_id, std::string_view message) const = 0;
};

class ProtectedRecoveryHostSigner final : public RecoveryHostSigner {
  public:
    explicit ProtectedRecoveryHostSigner(const ProtectedFirstNativeLantroveHostSigner& signer)
        : signer_(signer) {}
    [[nodiscard]] std::string key_ref() const override;
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_preparation_authorization(std::string_view authorization_id,
                                   std::string_view message) const override;
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_promotion_authorization(std::string_view intent_id,
                                 std::string_view message) const override;

  private:
    const ProtectedFirstNativeLantroveHostSigner& signer_;
};

// ---- promotion records ---------------------------------------------------------

struct DataClosure {
    std::string checkpoint;
    std::string digest;
    std::int64_t object_count = 0;
    std::int64_t byte_count = 0;

    bool operator==(const DataClosure&) const = default;
};
[[nodiscard]] const json::Record<DataClosure>& data_closure_record();
json::DecodeResult decode_json(const json::Value& value, DataClosure& out);
json::OrderedValue encode_json(const DataClosure& value);
// Identifier checkpoint, digest reference, counts within their bounds.
[[nodiscard]] bool valid_closure(const DataClosure& closure);

struct RecoveryPromotionAuthorization {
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
    std::int64_t expires_at = 0;
    std::string failed_writer_member_id;
    std::int64_t issued_at = 0;
    std::string nonce;
    std::string owner_principal_id;
    std::string promotion_evidence_digest;
    std::int64_t proposed_term = 0;
    std::string purpose;
    std::string recovery_authority_id;
    std::string recovery_key_ref;
};
[[nodiscard]] const json::Record<RecoveryPromotionAuthorization>& authorization_record();

struct RecoveryPromotionApproval {
    std::string contract;
    std::string intent_id;
    std::string authorization_digest;
    std::string signature;

    bool operator==(const RecoveryPromotionApproval&) const = default;
};
[[nodiscard]] const json::Record<RecoveryPromotionApproval>& approval_record();
json::DecodeResult decode_json(const json::Value& value, RecoveryPromotionApproval& out);
json::OrderedValue encode_json(const RecoveryPromotionApproval& value);
// The four members as the request body.
[[nodiscard]] json::Value approval_value(const RecoveryPromotionApproval& approval);

struct RetainedRecoveryPromotionApproval {
    std::string contract;
    RecoveryPromotionApproval approval;
    RecoveryPromotionExpectation expected;
    std::string principal_id;
    std::string actor_registration_id;
    std::string actor_base_url;
    std::string application_id;
    std::string app_instance_id;
    std::string authorization_id;
    std::string failed_writer_member_id;
    std::string writer_member_id;
    std::int64_t term = 0;
    // The authorization's end (seconds since 1970); absent from entries
    // retained before it was kept.
    std::optional<std::int64_t> expires_at;
};
[[nodiscard]] std::expected<RetainedRecoveryPromotionApproval, json::JsonError>
read_retained_text(std::string_view text);
[[nodiscard]] std::expected<std::string, json::JsonError>
write_retained(const RetainedRecoveryPromotionApproval& retained);

struct RecoveryPromotionRetry {
    RecoveryPromotionApproval approval;
    std::string authorization_id;
    std::string failed_writer_member_id;
    std::string writer_member_id;
    std::int64_t term = 0;
};

struct RecoveryPromotionReview {
    std::string handle;
    std::string failed_writer;
    std::string replacement_writer;
    std::int64_t current_term = 0;
    std::int64_t proposed_term = 0;
    std::int64_t committed_log_position = 0;
    std::string committed_checkpoint;
    std::int64_t committed_object_count = 0;
    std::int64_t committed_byte_count = 0;
    std::int64_t expires_at = 0;
    std::string confirmation;

    bool operator==(const RecoveryPromotionReview&) const = default;
};
[[nodiscard]] json::OrderedValue write_review(const RecoveryPromotionReview& review);

struct RecoveryPromotionResult {
    std::string contract;
    std::string intent_id;
    std::string state;
    std::string authorization_id;
    std::string failed_writer_member_id;
    std::string writer_member_id;
    std::int64_t term = 0;
    std::string evidence_digest;
    std::string consumed_at;

    // Tied to the retry: contract, state, ids and term equal, a digest
    // reference, an RFC 3339 consumption time.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    validate(const RecoveryPromotionRetry& retry) const;
};
[[nodiscard]] std::expected<RecoveryPromotionResult, json::JsonError>
read_result(const json::Value& value);

// The promotion evidence the preparation stage accepted, kept as the value read.
class NativeRecoveryPromotionEvidence {
  public:
    explicit NativeRecoveryPromotionEvidence(json::Value evidence)
        : evidence_(std::move(evidence)) {}
    [[nodiscard]] const json::Value& value() const { return evidence_; }
    // {"contract": the takeover request contract, "promotionEvidence": the evidence}.
    [[nodiscard]] json::Value request_body() const;
    // The two texts accepted evidence always holds; empty otherwise.
    [[nodiscard]] std::string authority_realm_id() const;
    [[nodiscard]] std::string owner_principal_id() const;

  private:
    json::Value evidence_;
};

// The hub's takeover intent, checked, with the review the user confirms.
struct PreparedRecoveryPromotion {
    std::string intent_id;
    std::string authorization_id;
    std::string authorization_digest;
    std::string signing_message;
    RecoveryPromotionReview review;

    // The hub's answer text (compact JSON) against the expectation at `now`.
    [[nodiscard]] static std::expected<PreparedRecoveryPromotion, DesktopCoreError>
    parse(std::string_view text, const RecoveryPromotionExpectation& expected, std::int64_t now);

    // The typed handle and confirmation, the signer's key and the clock, then
    // one signature. Changes nothing.
    [[nodiscard]] std::expected<RecoveryPromotionApproval, DesktopCoreError>
    approve(std::string_view handle, std::string_view confirmation,
            const RecoveryHostSigner& signer, const RecoveryPromotionExpectation& expected,
            std::int64_t now) const;

    // approve, then the write-once retention under the session's app instance (an
    // expired retained approval is dropped first).
    [[nodiscard]] std::expected<void, DesktopCoreError> approve_and_retain(
        std::string_view handle, std::string_view confirmation, const RecoveryHostSigner& signer,
        const RecoveryPromotionExpectation& expected, const DesktopLinkedSession& session,
        const VerifiedApplicationIdentity& identity, std::int64_t now,
        const CredentialStore& store) const;
};

// ---- retention -----------------------------------------------------------------

[[nodiscard]] std::string retention_account(const DesktopLinkedSession& session);

// Write once: an identical text succeeds without a write, another text is the
// contract error and the first stays.
[[nodiscard]] std::expected<void, DesktopCoreError>
retain_approval(const RecoveryPromotionApproval& approval, std::string_view authorization_id,
                const RecoveryPromotionReview& review, const RecoveryPromotionExpectation& expected,
                const DesktopLinkedSession& session, const VerifiedApplicationIdentity& identity,
                const CredentialStore& store);

// The retained approval, every rule checked again; the entry is never changed.
[[nodiscard]] std::expected<RecoveryPromotionRetry, DesktopCoreError>
load_retained(const RecoveryPromotionExpectation& expected, const DesktopLinkedSession& session,
              const VerifiedApplicationIdentity& identity, const CredentialStore& store);

// Deletes the entry once the accepted result names its authorization.
[[nodiscard]] std::expected<void, DesktopCoreError>
clear_retained(std::string_view authorization_id, const RecoveryPromotionExpectation& expected,
               const DesktopLinkedSession& session, const VerifiedApplicationIdentity& identity,
               const CredentialStore& store);

// Removes this session's retained approval once its authorization has expired at
// `now`: the hub refuses it for good, and a kept one would block every later
// takeover. True when one was removed; an absent entry is false.
[[nodiscard]] std::expected<bool, DesktopCoreError>
drop_expired_retained(const DesktopLinkedSession& session,
                      const VerifiedApplicationIdentity& identity, std::int64_t now,
                      const CredentialStore& store);

// The expectation a retained approval was signed under (contract and session
// members checked, nothing else).
[[nodiscard]] std::expected<RecoveryPromotionExpectation, DesktopCoreError>
retained_expectation(const DesktopLinkedSession& session,
                     const VerifiedApplicationIdentity& identity, const CredentialStore& store);

} // namespace corvanthel::recovery_promotion
