// The host presence authority the installed service is given: it proves that
// the caller is the desktop application of this very installation (through
// the protected custody record), runs the signing helper under the service's
// own presence purpose and key scope, and checks each helper answer before
// anything leaves the service. Nothing is kept between requests: every
// operation builds its helper client afresh and drops it.
#pragma once

#include "corvanthel/account_service/presence/host_presence.hpp"
#include "corvanthel/account_service/requests/peer_verifier.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/host_presence/signing_helper_client.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel::account_service {

using PresenceClock = std::function<rfc3339::Instant()>;

inline constexpr std::string_view presence_provider = "desktop_local_account_service";
inline constexpr std::chrono::seconds presence_assertion_life{120};

// The checks every presence operation shares.
// The caller's own check, then the desktop application on a known platform.
[[nodiscard]] std::expected<void, VaultError> validate_corvanthel_caller(const VerifiedCaller& c);
// An ECDSA signature r || s over the digest itself (not hashed again).
[[nodiscard]] std::expected<void, VaultError>
verify_raw_signature(std::string_view public_key_text, std::span<const std::uint8_t, 32> digest,
                     std::span<const std::uint8_t> signature);
[[nodiscard]] LantroveHostPresenceEnrollmentDescriptor
presence_descriptor(std::string_view public_key, std::string_view custody_mechanism,
                    std::string_view user_presence_mechanism);
[[nodiscard]] std::expected<void, VaultError>
validate_descriptor(const LantroveHostPresenceEnrollmentDescriptor& descriptor,
                    std::string_view platform);
[[nodiscard]] std::expected<void, VaultError>
validate_enrollment_request(const LantroveHostPresenceEnrollmentPreparationRequest& request,
                            const VerifiedCaller& caller, rfc3339::Instant now);
[[nodiscard]] std::expected<void, VaultError>
validate_logical_credential_delegation(const VerifiedCaller& physical,
                                       const VerifiedCaller& logical);
[[nodiscard]] std::expected<void, VaultError>
validate_presence_request(const FirstNativeLantroveHostPresenceRequest& request,
                          const VerifiedCaller& caller);
[[nodiscard]] bool binding_matches(const LantroveHostPresenceEnrollmentBinding& binding,
                                   const FirstNativeLantroveHostPresenceRequest& request,
                                   const VerifiedCaller& caller,
                                   std::string_view presence_public_key);

// The twelve-line text whose digest the presence key signs for a preparation.
[[nodiscard]] std::string
enrollment_proof_text(const LantroveHostPresenceEnrollmentPreparationRequest& request,
                      std::string_view presence_public_key, std::string_view evidence_digest);
// "sha256:" and the lower-case hex SHA-256 of the text.
[[nodiscard]] std::string sha256_reference(std::string_view text);

// The signing helper under the presence purpose and the installation's key scope.
class InstalledHelperLantroveHostPresenceKeyStore {
  public:
    // CredentialUnavailable when the helper file does not pass the client's checks.
    [[nodiscard]] static std::expected<InstalledHelperLantroveHostPresenceKeyStore, VaultError>
    create(const std::filesystem::path& helper_path, std::string helper_sha256,
           std::string key_scope);

    [[nodiscard]] std::expected<host_presence::ProtectedP256Descriptor,
                                host_presence::SigningHelperError>
    describe() const {
        return signer_.descriptor();
    }
    [[nodiscard]] std::expected<host_presence::ProtectedP256Descriptor,
                                host_presence::SigningHelperError>
    initialize() const {
        return signer_.initialize_after_user_approval();
    }
    [[nodiscard]] std::expected<crypto::P256Signature, host_presence::SigningHelperError>
    sign_sha256_digest(std::string_view operation, std::string_view challenge_ref,
                       std::span<const std::uint8_t, 32> digest) const {
        return signer_.sign_sha256_digest(operation, challenge_ref, digest);
    }

  private:
    explicit InstalledHelperLantroveHostPresenceKeyStore(
        host_presence::InstalledProtectedP256Signer signer)
        : signer_(std::move(signer)) {}
    host_presence::InstalledProtectedP256Signer signer_;
};

// The operations over one key store, for a caller already proven to be ours.
class AccountServiceLantroveHostPresenceAuthority {
  public:
    AccountServiceLantroveHostPresenceAuthority(InstalledHelperLantroveHostPresenceKeyStore store,
                                                PresenceClock clock)
        : store_(std::move(store)), clock_(std::move(clock)) {}

    [[nodiscard]] std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
    descriptor(const VerifiedCaller& caller) const;
    [[nodiscard]] std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
    initialize(const VerifiedCaller& caller) const;
    [[nodiscard]] std::expected<LantroveHostPresenceEnrollmentPreparation, VaultError>
    prepare_enrollment(const LantroveHostPresenceEnrollmentPreparationRequest& request,
                       const VerifiedCaller& caller) const;
    [[nodiscard]] std::expected<FirstNativeLantroveHostPresenceOutcome, VaultError>
    assertion(const FirstNativeLantroveHostPresenceRequest& request, const VerifiedCaller& caller,
              const std::optional<LantroveHostPresenceEnrollmentBinding>& binding) const;

  private:
    [[nodiscard]] std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
    checked(std::expected<host_presence::ProtectedP256Descriptor, host_presence::SigningHelperError>
                reported,
            const VerifiedCaller& caller) const;
    [[nodiscard]] std::expected<FirstNativeLantroveHostPresenceOutcome, VaultError>
    issue_assertion(const FirstNativeLantroveHostPresenceRequest& request,
                    std::string_view presence_public_key, rfc3339::Instant now) const;

    InstalledHelperLantroveHostPresenceKeyStore store_;
    PresenceClock clock_;
};

class MacOSInstalledPresenceAuthority final : public FirstNativeLantroveHostPresenceAuthority {
  public:
    // `identities` is the service's executable identity policy: a caller whose
    // entry is anchored is known by its anchored app instance id, as the peer
    // check knows it. Without it the id is derived from the foreground path.
    MacOSInstalledPresenceAuthority(std::filesystem::path custody_record,
                                    std::string signer_identity, PresenceClock clock = {},
                                    std::vector<MacOsExecutableIdentity> identities = {});

    std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
    initialize(const VerifiedCaller& caller) override;
    std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
    descriptor(const VerifiedCaller& caller) override;
    std::expected<LantroveHostPresenceEnrollmentPreparation, VaultError>
    prepare_enrollment_for_logical_credential(
        LantroveHostPresenceEnrollmentPreparationRequest request, const VerifiedCaller& verified,
        const VerifiedCaller& presence) override;
    std::expected<FirstNativeLantroveHostPresenceOutcome, VaultError>
    assertion_for_logical_credential(
        FirstNativeLantroveHostPresenceRequest request, const VerifiedCaller& verified,
        const VerifiedCaller& presence,
        std::optional<LantroveHostPresenceEnrollmentBinding> binding) override;

    // The same without delegation: the caller acts for itself.
    std::expected<LantroveHostPresenceEnrollmentPreparation, VaultError>
    prepare_enrollment(LantroveHostPresenceEnrollmentPreparationRequest request,
                       const VerifiedCaller& caller);
    std::expected<FirstNativeLantroveHostPresenceOutcome, VaultError>
    assertion(FirstNativeLantroveHostPresenceRequest request, const VerifiedCaller& caller,
              std::optional<LantroveHostPresenceEnrollmentBinding> binding);

    // The authority for a caller proven to be this installation's application.
    [[nodiscard]] std::expected<AccountServiceLantroveHostPresenceAuthority, VaultError>
    authority(const VerifiedCaller& caller) const;

    [[nodiscard]] const std::filesystem::path& custody_record() const { return custody_record_; }
    [[nodiscard]] const std::string& signer_identity() const { return signer_identity_; }

  private:
    std::filesystem::path custody_record_;
    std::string signer_identity_;
    PresenceClock clock_;
    std::vector<MacOsExecutableIdentity> identities_;
};

[[nodiscard]] std::unique_ptr<FirstNativeLantroveHostPresenceAuthority>
installed_presence_authority(std::filesystem::path custody_record, std::string signer_identity,
                             std::vector<MacOsExecutableIdentity> identities = {});

} // namespace corvanthel::account_service
