// Moving this application instance's linked session to a verified replacement
// actor: the prepare request and vidudovu's answer with their checks, the
// expectation that pins the transition, the host key's approval retained
// write-once before it is sent, and the submission that checks the receipt and
// installs the replacement session.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/device_account_records/application_identity.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

namespace corvanthel {
class ProtectedFirstNativeLantroveHostSigner;
}

namespace corvanthel::authority_transition {

inline constexpr std::string_view prepare_request_contract =
    "corvanthel.vidudovu.authority-transition-prepare-request.v1";
inline constexpr std::string_view preparation_contract =
    "corvanthel.vidudovu.authority-transition-preparation.v1";
inline constexpr std::string_view admission_contract =
    "corvanthel.vidudovu.authority-transition-admission.v1";
inline constexpr std::string_view native_approval_contract =
    "corvanthel.vidudovu.authority-transition-native-approval.v1";
inline constexpr std::string_view review_operation =
    "Move this application session to the verified replacement Actor";
inline constexpr std::string_view configuration_domain =
    "corvanthel.protected-failover-configuration.v1";
inline constexpr std::string_view retained_contract =
    "corvanthel.desktop.retained-authority-transition.v1";
inline constexpr std::string_view retained_account_prefix = "authority-transition-pending-v1:";
inline constexpr std::string_view receipt_contract =
    "corvanthel.vidudovu.authority-transition-receipt.v1";
inline constexpr std::string_view replacement_session_contract =
    "corvanthel.vidudovu.authority-transition-session.v1";
inline constexpr std::string_view evidence_contract =
    "corvanthel.desktop.authority-transition-completion-evidence.v1";
inline constexpr std::string_view applied_status = "applied";
inline constexpr std::string_view prepare_path = "/api/device-native/authority-transition/prepare";
inline constexpr std::string_view submit_path = "/api/device-native/authority-transition";
inline constexpr std::string_view rejection_detail = "authority transition rejected";
inline constexpr std::string_view preparation_rejection_detail =
    "authority transition preparation rejected";
inline constexpr std::size_t largest_preparation = 65'536;
inline constexpr std::size_t largest_configuration = 32'768;
inline constexpr std::size_t largest_promotion_evidence = 262'144;
inline constexpr std::size_t largest_signing_message = 393'216;
inline constexpr std::size_t largest_submission = 393'216;
inline constexpr std::size_t largest_receipt = 65'536;
inline constexpr std::int64_t receipt_clock_lead_seconds = 30;
inline constexpr std::int64_t longest_session_seconds = 7 * 86'400 + 5;

// The one error of every refused check here.
[[nodiscard]] DesktopCoreError contract_error();

// An absolute https origin, or http on 127.0.0.1 or localhost, written exactly
// as the URL parser would serialize it, without a trailing "/".
[[nodiscard]] bool exact_origin(std::string_view text);
// The same rule, compared against the origin's own serialization.
[[nodiscard]] bool exact_transition_origin(std::string_view text);
// "sha256:" and 64 lower-case hex digits.
[[nodiscard]] bool hash(std::string_view text);

// Over the compact object {"requestDigest":..,"signingMessage":..}.
[[nodiscard]] std::string preparation_digest(std::string_view request_digest,
                                             std::string_view signing_message);
[[nodiscard]] std::string configuration_digest(std::string_view configuration_json);

// ---- the prepare request and vidudovu's answer -----------------------------------

struct AuthorityTransitionPrepareRequest {
    std::string contract;
    std::string transition_id;
    std::string protected_authority_realm_id;
    std::string new_actor_origin;
    std::string new_actor_runtime_id;
    std::string new_actor_registration_id;
    std::string configuration_json;
    std::string promotion_evidence_json;
    std::string expires_at;

    bool operator==(const AuthorityTransitionPrepareRequest&) const = default;
};
// Object or array of nine strings.
[[nodiscard]] const json::Record<AuthorityTransitionPrepareRequest>& prepare_request_record();
json::DecodeResult decode_json(const json::Value& value, AuthorityTransitionPrepareRequest& out);
json::OrderedValue encode_json(const AuthorityTransitionPrepareRequest& value);
// Contract, identifiers, origin and the two size bounds, in that order.
[[nodiscard]] std::expected<void, DesktopCoreError>
accept_prepare_request(const AuthorityTransitionPrepareRequest& request);

struct AuthorityTransitionReview {
    std::string operation;
    std::string principal_id;
    std::string from_actor_origin;
    std::string to_actor_origin;
    std::string expires_at;

    bool operator==(const AuthorityTransitionReview&) const = default;
};
[[nodiscard]] const json::Record<AuthorityTransitionReview>& review_record();
json::DecodeResult decode_json(const json::Value& value, AuthorityTransitionReview& out);
json::OrderedValue encode_json(const AuthorityTransitionReview& value);

// The six texts that pin a transition from preparation to installation. The
// retained form is the same record, object only.
struct AuthorityTransitionExpectation {
    std::string transition_id;
    std::string request_digest;
    std::string configuration_digest;
    std::string new_actor_runtime_id;
    std::string new_actor_registration_id;
    std::string new_actor_base_url;

    bool operator==(const AuthorityTransitionExpectation&) const = default;
};
using RetainedExpectation = AuthorityTransitionExpectation;
[[nodiscard]] const json::Record<AuthorityTransitionExpectation>& expectation_record();
json::DecodeResult decode_json(const json::Value& value, AuthorityTransitionExpectation& out);
json::OrderedValue encode_json(const AuthorityTransitionExpectation& value);
// Identifier, both digests, identifiers and the origin, in that order.
[[nodiscard]] bool expectation_well_formed(const AuthorityTransitionExpectation& expectation);

// What the transition needs of the protected host signer; the production one
// is `ProtectedTransitionHostSigner`.
class TransitionHostSigner {
  public:
    virtual ~TransitionHostSigner() = default;
    // The 64-byte r-then-s signature over the SHA-256 of the message, verified.
    [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_authority_transition(std::string_view challenge_ref, std::string_view message) const = 0;
};

class ProtectedTransitionHostSigner final : public TransitionHostSigner {
  public:
    explicit ProtectedTransitionHostSigner(const ProtectedFirstNativeLantroveHostSigner& signer)
        : signer_(signer) {}
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_authority_transition(std::string_view challenge_ref,
                              std::string_view message) const override;

  private:
    const ProtectedFirstNativeLantroveHostSigner& signer_;
};

struct PreparedAuthorityTransition {
    AuthorityTransitionReview review;
    std::string request_digest;
    std::string signing_message;
    // The admission document, carried whole.
    json::Value request;

    // vidudovu's answer text for `request` and the linked session; every
    // refusal is the contract error.
    [[nodiscard]] static std::expected<PreparedAuthorityTransition, DesktopCoreError>
    accept(std::string_view answer, const AuthorityTransitionPrepareRequest& request,
           const DesktopLinkedSession& session);

    [[nodiscard]] std::expected<AuthorityTransitionExpectation, DesktopCoreError>
    expectation() const;

    // The admission with the host key's proof added.
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    approve(const TransitionHostSigner& signer) &&;

    // Signs and retains the approved admission write-once; nothing is stored
    // on any failure.
    [[nodiscard]] std::expected<void, DesktopCoreError> approve_and_retain_in(
        const TransitionHostSigner& signer, const AuthorityTransitionExpectation& expectation,
        const DesktopLinkedSession& session, const VerifiedApplicationIdentity& identity,
        const CredentialStore& store) &&;
    [[nodiscard]] std::expected<void, DesktopCoreError> approve_and_retain(
        const TransitionHostSigner& signer, const AuthorityTransitionExpectation& expectation,
        const DesktopLinkedSession& session, const VerifiedApplicationIdentity& identity) &&;
};

// Asks vidudovu (`vidudovu`, its path ignored) to prepare the move of `session`
// with the installed credential's bearer, and accepts the answer. A missing or
// unreadable credential is the not-linked error, checked before anything is sent.
[[nodiscard]] std::expected<PreparedAuthorityTransition, DesktopCoreError>
prepare_from_store(const Url& vidudovu, const AuthorityTransitionPrepareRequest& request,
                   const DesktopLinkedSession& session, const VerifiedApplicationIdentity& identity,
                   const CredentialStore& store);

// ---- the retained approval -------------------------------------------------------

struct RetainedAuthorityTransition {
    std::string contract;
    json::Value request;
    RetainedExpectation expectation;
    std::string principal_id;
    std::string account_space_id;
    std::uint64_t account_space_revision = 0;
    std::string actor_registration_id;
    std::string actor_base_url;
    std::string application_id;
    std::string app_instance_id;
};
[[nodiscard]] std::expected<RetainedAuthorityTransition, json::JsonError>
read_retained_text(std::string_view text);
[[nodiscard]] std::expected<std::string, json::JsonError>
write_retained(const RetainedAuthorityTransition& retained);
[[nodiscard]] std::string retention_account(const DesktopLinkedSession& session);
// Contract and the seven session members.
[[nodiscard]] bool retained_belongs_to(const RetainedAuthorityTransition& retained,
                                       const DesktopLinkedSession& session);

// ---- submission and installation -------------------------------------------------

struct AuthorityTransitionCompletionEvidence {
    std::string contract;
    std::string transition_id;
    std::string request_digest;
    std::string evidence_digest;
    std::string configuration_digest;
    std::uint64_t promotion_term = 0;
    std::uint64_t committed_log_position = 0;
    std::string new_actor_runtime_id;
    std::string source_principal_id;
    std::string new_actor_registration_id;
    std::string new_actor_base_url;
    std::string application_id;
    std::string app_instance_id;
    std::string applied_at;
    std::string session_expires_at;
    std::string routing_attestation;

    bool operator==(const AuthorityTransitionCompletionEvidence&) const = default;
};
[[nodiscard]] const json::Record<AuthorityTransitionCompletionEvidence>& evidence_record();
json::DecodeResult decode_json(const json::Value& value,
                               AuthorityTransitionCompletionEvidence& out);
json::OrderedValue encode_json(const AuthorityTransitionCompletionEvidence& value);

struct InstalledAuthorityTransition {
    DesktopLinkedSession session;
    AuthorityTransitionCompletionEvidence evidence;
};

// The receipt checked against the expectation and session at `now`, then the
// replacement credential written over the installed one.
[[nodiscard]] std::expected<InstalledAuthorityTransition, DesktopCoreError>
install_from_store(std::string_view body, const AuthorityTransitionExpectation& expectation,
                   const DesktopLinkedSession& session, const VerifiedApplicationIdentity& identity,
                   rfc3339::Instant now, const CredentialStore& store);

// Sends the approved admission with the installed credential's bearer, then
// installs. `trust` is the roots that verify vidudovu (the system's by default).
[[nodiscard]] std::expected<InstalledAuthorityTransition, DesktopCoreError>
submit_from_store(const CredentialStore& store, const Url& vidudovu, const json::Value& request,
                  const AuthorityTransitionExpectation& expectation,
                  const DesktopLinkedSession& session, const VerifiedApplicationIdentity& identity);

// The retained approval of this session sent and installed; the entry is
// removed once the replacement is installed. A store that cannot be read is the
// store error; only a missing entry is the not-linked error.
// The retained approval's expectation after the same session, store and
// binding checks as a submission, nothing sent: retry and resume bind the route
// from it before they submit.
[[nodiscard]] std::expected<AuthorityTransitionExpectation, DesktopCoreError>
retained_expectation(const CredentialStore& store, const DesktopLinkedSession& session,
                     const VerifiedApplicationIdentity& identity);

[[nodiscard]] std::expected<InstalledAuthorityTransition, DesktopCoreError>
submit_retained(const CredentialStore& store, const Url& vidudovu,
                const DesktopLinkedSession& session, const VerifiedApplicationIdentity& identity);
[[nodiscard]] std::expected<InstalledAuthorityTransition, DesktopCoreError>
submit_retained_authority_transition_with_evidence(const Url& vidudovu,
                                                   const DesktopLinkedSession& session,
                                                   const VerifiedApplicationIdentity& identity);

} // namespace corvanthel::authority_transition
