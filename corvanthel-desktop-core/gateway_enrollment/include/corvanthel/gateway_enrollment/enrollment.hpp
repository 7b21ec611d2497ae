// The app instance's gateway enrollment: its ids, its gateway key, the HTTP
// client its roads send through and the credential store its entries live in.
// Every road to a linked session ends here, by building the session from the
// services' answer and installing it; the device credential id that the
// source-absent road later needs is remembered here too.
#pragma once

#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/gateway_enrollment/gateway_key.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel {

struct SourceAbsentAdmissionTarget;
struct SourceAbsentRecoveryTargetExpectation;

inline constexpr std::string_view source_absent_credential_id_prefix =
    "vidudovu-source-absent-credential-id-v1:";

// The two kinds of session-bootstrap answer a session is built from.
inline constexpr std::string_view alignment_bootstrap_kind = "lantrove_alignment_bootstrap";
inline constexpr std::string_view device_account_bootstrap_kind = "device_account_bootstrap";

class DesktopLantroveGatewayEnrollment {
  public:
    // Bad ids are InvalidAlignmentBootstrap; the key's own failures pass on.
    [[nodiscard]] static std::expected<DesktopLantroveGatewayEnrollment, DesktopCoreError>
    load_or_create(std::string_view application_id, std::string_view app_instance_id);
    // Only with a stored key; every failure is GatewayProofUnavailable.
    [[nodiscard]] static std::expected<DesktopLantroveGatewayEnrollment, DesktopCoreError>
    load_existing(std::string_view application_id, std::string_view app_instance_id);

    // The same over a given store; `trust` replaces the system roots of the
    // enrollment's client (local services, tests).
    [[nodiscard]] static std::expected<DesktopLantroveGatewayEnrollment, DesktopCoreError>
    load_or_create_in(CredentialStore store, std::string_view application_id,
                      std::string_view app_instance_id, const TrustRoots& trust = {});
    [[nodiscard]] static std::expected<DesktopLantroveGatewayEnrollment, DesktopCoreError>
    load_existing_in(CredentialStore store, std::string_view application_id,
                     std::string_view app_instance_id, const TrustRoots& trust = {});

    [[nodiscard]] const std::string& application_id() const { return application_id_; }
    [[nodiscard]] const std::string& app_instance_id() const { return app_instance_id_; }
    [[nodiscard]] const std::string& public_key() const { return public_key_; }
    [[nodiscard]] const GatewaySigningKey& signing_key() const { return key_; }
    [[nodiscard]] const CredentialStore& store() const { return store_; }
    // No total time limit; a connect time-out and a low-speed abort end a stalled server.
    [[nodiscard]] const HttpClient& http() const { return http_; }
    [[nodiscard]] const TrustRoots& trust() const { return trust_; }

    // Padded base64 of the DER signature of the text's bytes.
    [[nodiscard]] std::expected<std::string, DesktopCoreError> sign(std::string_view text) const;

    // Builds, never stores. Every refusal is InvalidStoredSession.
    [[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError>
    linked_session_from_exchange(const json::Value& exchange, const json::Value& assertion,
                                 std::string_view kind,
                                 rfc3339::Instant now = current_instant()) const;

    // Replaces this app instance's stored session.
    [[nodiscard]] std::expected<void, DesktopCoreError> install_linked_session_with_routing(
        std::string_view access_token, std::optional<std::string_view> routing_attestation,
        const DesktopLinkedSession& session, rfc3339::Instant now = current_instant()) const;

    [[nodiscard]] std::expected<void, DesktopCoreError>
    remember_source_absent_credential_id(std::string_view credential_id) const;
    [[nodiscard]] std::expected<std::string, DesktopCoreError> source_absent_credential_id() const;

    // The source-absent road (source_absent_admission.hpp has the records).
    // Keeps a verified target, for this installation's credential, usable at `now`.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    retain_source_absent_target(const SourceAbsentAdmissionTarget& target,
                                rfc3339::Instant now = current_instant()) const;
    [[nodiscard]] std::expected<SourceAbsentAdmissionTarget, DesktopCoreError>
    load_source_absent_target() const;
    // One recovery-target exchange with one authority, verified with its key.
    [[nodiscard]] std::expected<SourceAbsentAdmissionTarget, DesktopCoreError>
    fetch_source_absent_target(const SourceAbsentRecoveryTargetExpectation& expectation,
                               std::string_view issuer_key_id, crypto::Bytes issuer_public_key,
                               std::string_view nonce, rfc3339::Instant now) const;
    // The admission for the retained target; the whole checked answer object.
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    submit_source_absent_admission(std::string_view nonce, rfc3339::Instant now) const;

  private:
    DesktopLantroveGatewayEnrollment(std::string application_id, std::string app_instance_id,
                                     GatewaySigningKey key, CredentialStore store, HttpClient http,
                                     TrustRoots trust);
    [[nodiscard]] static std::expected<DesktopLantroveGatewayEnrollment, DesktopCoreError>
    complete(std::expected<GatewaySigningKey, DesktopCoreError> key, CredentialStore store,
             std::string_view application_id, std::string_view app_instance_id,
             const TrustRoots& trust);

    std::string application_id_;
    std::string app_instance_id_;
    std::string public_key_;
    GatewaySigningKey key_;
    CredentialStore store_;
    HttpClient http_;
    TrustRoots trust_;
};

// "YYYY-MM-DDThh:mm:ss[.fff|.ffffff|.fffffffff]+00:00" with only the fraction
// digits the instant needs.
[[nodiscard]] std::string linked_at_text(rfc3339::Instant now);

} // namespace corvanthel
