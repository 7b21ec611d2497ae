// The application's only way to sign with its protected host key: every
// signature goes through the signing helper and so through one presence
// prompt. Each operation first checks, without prompting, that what it is
// about to sign belongs to this host (key scope, key reference, contract
// texts, an intent that validates); after the helper answers it verifies the
// signature against the host key again, and an intent is validated once more
// with the time of that moment, so one that expired during the prompt is not
// answered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/actor_hub/first_native_host.hpp"
#include "corvanthel/device_account_records/broker_queue.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/host_presence/signing_helper_client.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"
#include "corvanthel/signing_intents/signing_result.hpp"

namespace corvanthel {

struct ReplicaEnrollmentBinding;
struct ReplicaEnrollmentReview;
struct ReplicaSigningContext;

inline constexpr std::string_view protected_profile_signing_result_contract =
    "corvanthel.lantrove.protected-profile-enrollment-signing-result.v1";
inline constexpr std::string_view host_key_scope_invalid =
    "protected Lantrove key scope is invalid";
inline constexpr std::size_t activation_claims_limit = 16'384;

// SHA-256 of the compact array ["corvanthel.desktop.lantrove-host-key-scope.v1",
// realm, principal, instance] as 64 lower-case hex digits. Each text must be 1
// to 2048 bytes of UTF-8 without control characters.
[[nodiscard]] std::expected<std::string, std::string>
lantrove_host_key_scope(std::string_view actor_realm, std::string_view principal_id,
                        std::string_view app_instance_id);

class ProtectedFirstNativeLantroveHostSigner final : public FirstNativeLantroveHostSigner {
  public:
    // Builds the helper client for "lantrove_host" (which checks the helper
    // file) and reads the key's descriptor; never prompts.
    [[nodiscard]] static std::expected<ProtectedFirstNativeLantroveHostSigner,
                                       host_presence::SigningHelperError>
    create(std::filesystem::path helper_path, std::string expected_digest, std::string platform,
           std::string key_scope, host_presence::HelperTimeLimits limits = {});
    // The same over the helper's "initialize" answer: the key is created first
    // if it is missing (the helper asks the person), in one run of the helper.
    [[nodiscard]] static std::expected<ProtectedFirstNativeLantroveHostSigner,
                                       host_presence::SigningHelperError>
    create_initialized(std::filesystem::path helper_path, std::string expected_digest,
                       std::string platform, std::string key_scope,
                       host_presence::HelperTimeLimits limits = {});

    [[nodiscard]] const std::string& key_scope() const { return key_scope_; }
    // The helper file this signer runs, and the digest it must have.
    [[nodiscard]] const std::filesystem::path& helper_path() const { return client_.helper_path(); }
    [[nodiscard]] const std::string& helper_digest() const { return client_.expected_digest(); }
    [[nodiscard]] const host_presence::ProtectedP256Descriptor& descriptor() const {
        return descriptor_;
    }
    // "pk_desktop_" and the first 24 hex digits of the SHA-256 of the public key text.
    [[nodiscard]] std::string key_ref() const;
    [[nodiscard]] std::string public_key() const override { return descriptor_.public_key; }
    // When the latest helper run that answered a signature verifying against
    // this key began, over this signer and its copies; none before the first.
    // Such a run read this very key from its keychain item.
    [[nodiscard]] std::optional<std::chrono::system_clock::time_point>
    verified_signature_started() const;

    // The activation proof: claims checked as given, signed byte for byte; the
    // 64-byte r-then-s signature.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_after_explicit_user_presence(std::string_view challenge_ref,
                                      std::string_view claims) const;
    // The same, with the challenge reference the claims name.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_after_explicit_user_presence(std::string_view claims) const override;

    [[nodiscard]] std::expected<LantroveSigningResult, DesktopCoreError>
    sign_intent(const LantroveSigningIntent& intent, const ActorAppContext& context,
                const BrokerRequest* broker_request, const TrustedActorKeys& trusted_keys,
                rfc3339::Instant now) const;
    // The common core of the intent members, after their own checks.
    [[nodiscard]] std::expected<LantroveSigningResult, DesktopCoreError>
    sign_checked_intent(const LantroveSigningIntent& intent, const ActorAppContext& context,
                        const BrokerRequest* broker_request, const TrustedActorKeys& trusted_keys,
                        rfc3339::Instant now) const;
    [[nodiscard]] std::expected<LantroveSigningResult, DesktopCoreError>
    sign_contact_point_mutation(const LantroveSigningIntent& intent, const ActorAppContext& context,
                                const TrustedActorKeys& trusted_keys, rfc3339::Instant now) const;
    [[nodiscard]] std::expected<LantroveSigningResult, DesktopCoreError>
    sign_protected_profile_enrollment(const LantroveSigningIntent& intent,
                                      const ActorAppContext& context,
                                      const TrustedActorKeys& trusted_keys,
                                      rfc3339::Instant now) const;

    // The only way the host key signs a replica enrollment intent: the review
    // and the signing context both recheck before the prompt; the answer is the
    // verified approval envelope.
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    sign_replica_enrollment(const ReplicaEnrollmentReview& review, std::string_view review_digest,
                            const LantroveSigningIntent& intent, const ActorAppContext& context,
                            const ReplicaEnrollmentBinding& binding,
                            const ReplicaSigningContext& signing_context,
                            rfc3339::Instant now) const;

    // 64-byte r-then-s signature of the approval text.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_authority_transition(std::string_view challenge_ref, std::string_view approval) const;
    // DER signatures of the authorization texts.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_recovery_promotion_authorization(std::string_view authorization_id,
                                          std::string_view text) const;
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_recovery_promotion_preparation_authorization(std::string_view authorization_id,
                                                      std::string_view text) const;

  private:
    ProtectedFirstNativeLantroveHostSigner(host_presence::InstalledProtectedP256Signer client,
                                           host_presence::ProtectedP256Descriptor descriptor,
                                           std::string key_scope)
        : client_(std::move(client)), descriptor_(std::move(descriptor)),
          key_scope_(std::move(key_scope)) {}

    // One helper run for the digest, the signature verified against the host
    // key; a helper failure is presence-unavailable, a bad signature `mismatch`.
    [[nodiscard]] std::expected<crypto::P256Signature, DesktopCoreError>
    signature_core(std::string_view operation, std::string_view challenge_ref,
                   const crypto::Sha256Digest& digest, const DesktopCoreError& mismatch) const;
    // The intent's scope, from its hub and the context, is this signer's.
    [[nodiscard]] bool scope_matches(const LantroveSigningIntent& intent,
                                     const ActorAppContext& context) const;
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_authorization(std::string_view authorization_id, std::string_view text,
                       std::string_view schema_line) const;

    host_presence::InstalledProtectedP256Signer client_;
    host_presence::ProtectedP256Descriptor descriptor_;
    std::string key_scope_;
    // Nanoseconds since the epoch, 0 for none; shared by the copies.
    std::shared_ptr<std::atomic<std::int64_t>> verified_started_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
};

} // namespace corvanthel
