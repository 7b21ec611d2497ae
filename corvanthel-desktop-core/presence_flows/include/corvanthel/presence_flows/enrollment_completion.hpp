// The application's side of enrolling the account service's presence key with
// vidudovu: the checks on vidudovu's origin and challenge and on the service's
// descriptor and preparation, and the completion that carries two signatures
// over the same challenge, the presence key's and this installation's. Every
// failed check is the one rejection, so no party learns which check failed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/host_presence/presence_records.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

namespace corvanthel::presence_enrollment {

inline constexpr std::string_view challenge_contract_family =
    "vidudovu-lantrove-host-presence-key-enrollment-challenge";
inline constexpr std::string_view completion_contract_family =
    "vidudovu-lantrove-host-presence-key-enrollment-complete-request";
inline constexpr std::string_view completion_path =
    "/api/device-native/lantrove-host-presence-key/complete";

// Vidudovu's challenge, seven texts.
struct Challenge {
    std::string contract_family;
    std::string contract_version;
    std::string challenge_id;
    std::string challenge_ref;
    std::string challenge; // unpadded base64url of 32 bytes
    std::string provider;
    std::string expires_at;
    bool operator==(const Challenge&) const = default;
};

struct CompletionProof {
    std::string app_instance_proof_signature;
    LantroveHostPresenceEnrollmentProof presence_key_proof;
    bool operator==(const CompletionProof&) const = default;
};

// The completion request sent to vidudovu.
struct Completion {
    std::string contract_family;
    std::string contract_version;
    std::string challenge_id;
    LantroveHostPresenceKeyEnrollment enrollment;
    DesktopLantroveHostPresencePolicyEvidence policy_evidence;
    CompletionProof proof;
    bool operator==(const Completion&) const = default;
};

// Strict, object or array form ("struct Challenge", "struct Challenge with 7 elements").
[[nodiscard]] std::expected<Challenge, json::JsonError> read_challenge(const json::Value& value);
[[nodiscard]] std::expected<Challenge, json::JsonError> read_challenge_text(std::string_view text);
// Compact JSON, members in declaration order.
[[nodiscard]] std::string write_completion(const Completion& completion);

// "sha256:" and the lower-case hex SHA-256 of the bytes.
[[nodiscard]] std::string digest(std::string_view bytes);
// "first native Lantrove host user presence is unavailable: lantrove_presence_enrollment_rejected".
[[nodiscard]] DesktopCoreError invalid();

// https anywhere, or http to 127.0.0.1 or localhost; no credentials, query or
// fragment, and the path exactly "/".
[[nodiscard]] std::expected<void, DesktopCoreError> validate_origin(const Url& url);
// Its fixed words and shapes, and an expiry after `now` and at most 125 s away.
[[nodiscard]] std::expected<void, DesktopCoreError>
validate_challenge(const Challenge& challenge, rfc3339::Instant now = current_instant());
// The mechanisms fit the session's platform, the fixed words hold, and the
// presence key is a P-256 key text other than the installation's own.
[[nodiscard]] std::expected<void, DesktopCoreError>
validate_descriptor(const LantroveHostPresenceEnrollmentDescriptor& descriptor,
                    const DesktopLinkedSession& session, std::string_view installation_public_key);

// This installation's stored gateway key; never creates one.
[[nodiscard]] std::expected<DesktopLantroveGatewayEnrollment, DesktopCoreError>
existing_installation_key_from(const DesktopLinkedSession& session, CredentialStore store);
[[nodiscard]] std::expected<DesktopLantroveGatewayEnrollment, DesktopCoreError>
existing_installation_key(const DesktopLinkedSession& session);

// The policy evidence the application expects the service to attest.
[[nodiscard]] DesktopLantroveHostPresencePolicyEvidence
expected_policy_evidence(const DesktopLinkedSession& session,
                         const LantroveHostPresenceEnrollmentDescriptor& descriptor,
                         const Challenge& challenge, std::string_view installation_public_key);

// Checks the challenge again and the preparation against the descriptor and the
// expected evidence, verifies the presence key's proof, then signs the
// completion with the installation key.
[[nodiscard]] std::expected<Completion, DesktopCoreError>
completion(const DesktopLantroveGatewayEnrollment& installation,
           const DesktopLinkedSession& session,
           const LantroveHostPresenceEnrollmentDescriptor& descriptor, const Challenge& challenge,
           const LantroveHostPresenceEnrollmentPreparation& preparation,
           rfc3339::Instant now = current_instant());

} // namespace corvanthel::presence_enrollment
