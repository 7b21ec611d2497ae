// Source-absent admission: an installation whose source device is gone asks a
// recovery authority's vidudovu service for a signed recovery target, keeps the
// verified target for the last minute of its life, and submits a signed
// admission request against it. Every digest, signature and body is computed
// over one canonical JSON text (members in byte order, compact), which both
// peers reproduce byte for byte.
#pragma once

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvanthel {

class DesktopLantroveGatewayEnrollment;

inline constexpr std::string_view source_absent_target_prefix = "vidudovu-source-absent-target-v1:";
inline constexpr std::string_view source_absent_target_path =
    "/api/device-native/source-absent-recovery-target";
inline constexpr std::string_view source_absent_admission_path =
    "/api/device-native/source-absent-admission";
inline constexpr std::string_view source_absent_target_request_contract =
    "corvanthel.vidudovu.source-absent-recovery-target-request.v1";
inline constexpr std::string_view source_absent_target_contract =
    "corvanthel.vidudovu.source-absent-recovery-target.v1";
inline constexpr std::string_view source_absent_admission_contract =
    "corvanthel.vidudovu.source-absent-native-admission-request";
inline constexpr std::string_view source_absent_admission_answer_contract =
    "corvanthel.actor.source-absent-native-admission-response";
inline constexpr std::string_view vidudovu_audience = "corvanthel-rt-vidudovu";
inline constexpr std::size_t source_absent_target_reply_limit = 65'536;
inline constexpr std::size_t source_absent_admission_reply_limit = 2'097'152;

// The value written compactly with every object's members in byte order (the
// order a json::Value keeps them in); a writer failure is InvalidActorHubContract.
[[nodiscard]] std::expected<std::string, DesktopCoreError> canonical_text(const json::Value& value);
// An https origin, or http on a loopback host; path "/" and nothing else.
[[nodiscard]] bool canonical_origin(const Url& url);
// "sha256:" and 64 hex digits of either case.
[[nodiscard]] bool digest_ref(std::string_view text);
// 1 to 512 bytes, no CR or LF.
[[nodiscard]] bool valid_text(std::string_view text);

struct SourceAbsentRecoveryTargetExpectation {
    Url replacement_vidudovu_origin;
    Url replacement_actor_origin;
    std::string issuer_realm_id;
    std::string issuer_runtime_id;
    std::string source_vidudovu_realm_id;
    std::string principal_id;
    std::string credential_id;
    std::string application_id;
    std::string app_instance_id;
    std::string app_public_key;
    std::string device_id;
    std::string platform;
    std::string signer_identity;
    std::string replacement_actor_runtime_id;
    std::string replacement_actor_trust_key_ref;

    // Every refusal is InvalidAlignmentBootstrap.
    [[nodiscard]] std::expected<void, DesktopCoreError> validate() const;
};

struct SourceAbsentInstallation {
    std::string application_id;
    std::string app_instance_id;
    std::string app_public_key;
    std::string credential_id;
    std::string device_id;
    std::string platform;
    std::string signer_identity;
    bool operator==(const SourceAbsentInstallation&) const = default;
};
json::DecodeResult decode_json(const json::Value& value, SourceAbsentInstallation& out);
json::OrderedValue encode_json(const SourceAbsentInstallation& in);

struct SourceAbsentRecoveryTargetRequest {
    std::string contract;
    std::string contract_version;
    std::string request_path;
    std::string audience;
    std::string source_vidudovu_realm_id;
    std::string principal_id;
    std::string credential_id;
    SourceAbsentInstallation installation;
    std::string nonce;
    std::int64_t issued_at = 0;
    std::int64_t expires_at = 0;
    std::string request_digest;
    std::string application_proof_signature;
    bool operator==(const SourceAbsentRecoveryTargetRequest&) const = default;
};
// Strict reader (the local services read what the installation sends).
[[nodiscard]] std::expected<SourceAbsentRecoveryTargetRequest, json::JsonError>
read_target_request(std::string_view text);

[[nodiscard]] std::expected<SourceAbsentRecoveryTargetRequest, DesktopCoreError>
build_target_request(const DesktopLantroveGatewayEnrollment& enrollment,
                     const SourceAbsentRecoveryTargetExpectation& expectation,
                     std::string_view nonce, rfc3339::Instant now);
[[nodiscard]] std::expected<std::string, DesktopCoreError>
canonical_target_request(const SourceAbsentRecoveryTargetRequest& request);
// "sha256:" + hex of SHA-256(domain line + canonical text of the request
// without its digest and signature), and the five-line proof text over it.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
target_request_digest(const SourceAbsentRecoveryTargetRequest& request);
[[nodiscard]] std::string target_request_proof_text(std::string_view request_digest);

struct SourceAbsentRecoveryTargetRecord {
    std::string contract;
    std::string contract_version;
    std::string credential_id;
    std::string device_id;
    std::int64_t expires_at = 0;
    SourceAbsentInstallation installation;
    std::string principal_id;
    std::string replacement_actor_member_id;
    std::string replacement_actor_origin;
    std::string replacement_actor_runtime_id;
    std::string replacement_actor_trust_key_ref;
    std::string replacement_vidudovu_origin;
    std::int64_t source_loss_boundary_at = 0;
    std::string source_vidudovu_realm_id;
    std::string witness_digest;
    std::string record_digest;
    std::string issuer_realm_id;
    std::string issuer_runtime_id;
    std::string issuer_key_id;
    std::string issuer_public_key;
    std::string signature;
};
[[nodiscard]] json::OrderedValue write_target_record(const SourceAbsentRecoveryTargetRecord& r);
// Over the record without its digest, issuer and signature members.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
target_record_digest(const SourceAbsentRecoveryTargetRecord& record);
// The domain line, then the canonical text of the record without its signature.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
target_signing_message(const SourceAbsentRecoveryTargetRecord& record);

struct PersistedSourceAbsentAdmissionTarget {
    std::string vidudovu_origin;
    std::string source_vidudovu_realm_id;
    std::string replacement_actor_member_id;
    std::string principal_id;
    std::string credential_id;
    std::string device_id;
    std::string platform;
    std::string signer_identity;
    std::int64_t source_loss_boundary_at = 0;
    std::int64_t expires_at = 0;
    bool operator==(const PersistedSourceAbsentAdmissionTarget&) const = default;
};
[[nodiscard]] std::expected<std::string, DesktopCoreError>
write_persisted_target(const PersistedSourceAbsentAdmissionTarget& persisted);
[[nodiscard]] std::expected<PersistedSourceAbsentAdmissionTarget, json::JsonError>
read_persisted_target(std::string_view text);

struct SourceAbsentAdmissionTarget {
    Url vidudovu_origin;
    std::string source_vidudovu_realm_id;
    std::string replacement_actor_member_id;
    std::string principal_id;
    std::string credential_id;
    std::string device_id;
    std::string platform;
    std::string signer_identity;
    rfc3339::Instant source_loss_boundary_at;
    rfc3339::Instant expires_at;
    bool operator==(const SourceAbsentAdmissionTarget&) const = default;

    // Every refusal is InvalidAlignmentBootstrap.
    [[nodiscard]] std::expected<void, DesktopCoreError> validate() const;
    // Usable only from the source-loss boundary on, and only in the last
    // minute before it expires.
    [[nodiscard]] std::expected<void, DesktopCoreError> validate_at(rfc3339::Instant now) const;
    [[nodiscard]] PersistedSourceAbsentAdmissionTarget persisted() const;
    // No time window: an expired target still loads.
    [[nodiscard]] static std::expected<SourceAbsentAdmissionTarget, DesktopCoreError>
    from_persisted(const PersistedSourceAbsentAdmissionTarget& persisted);
};

// Reads and checks the authority's signed record against the expectation,
// the issuer key and `now`.
[[nodiscard]] std::expected<SourceAbsentAdmissionTarget, DesktopCoreError>
verify_target_response(crypto::Bytes body, const SourceAbsentRecoveryTargetExpectation& expectation,
                       std::string_view issuer_key_id, crypto::Bytes issuer_public_key,
                       rfc3339::Instant now);

struct SourceAbsentAdmissionRequest {
    std::string contract;
    std::string contract_version;
    std::string request_path;
    std::string audience;
    std::string source_vidudovu_realm_id;
    std::string replacement_actor_member_id;
    std::string principal_id;
    std::string credential_id;
    SourceAbsentInstallation installation;
    std::string nonce;
    std::string request_digest;
    std::string application_proof_signature;
    std::int64_t issued_at = 0;
    std::int64_t expires_at = 0;
    std::int64_t source_loss_boundary_at = 0;
    bool operator==(const SourceAbsentAdmissionRequest&) const = default;
};
[[nodiscard]] std::expected<SourceAbsentAdmissionRequest, json::JsonError>
read_admission_request(std::string_view text);

[[nodiscard]] std::expected<SourceAbsentAdmissionRequest, DesktopCoreError>
build_request(const DesktopLantroveGatewayEnrollment& enrollment,
              const SourceAbsentAdmissionTarget& target, std::string_view nonce,
              rfc3339::Instant now, rfc3339::Instant clock = current_instant());
// The thirteen members without digest and signature.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
canonical_without_proof(const SourceAbsentAdmissionRequest& request);
// All fifteen members: the body sent.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
canonical_json(const SourceAbsentAdmissionRequest& request);
[[nodiscard]] std::string admission_request_digest(std::string_view canonical_without_proof);
[[nodiscard]] std::string admission_request_proof_text(std::string_view request_digest);

} // namespace corvanthel
