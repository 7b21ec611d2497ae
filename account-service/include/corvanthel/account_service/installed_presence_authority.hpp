// The host presence authority the installed service is given. This build has
// no protected custody, so the authority it gets is one without any: it keeps
// the custody record's path and the service's signer identity for the
// authority that will use them, and refuses every enrollment and assertion
// as CredentialUnavailable.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "corvanthel/account_service/device_account_service.hpp"

namespace corvanthel::account_service {

class NoCustodyPresenceAuthority final : public FirstNativeLantroveHostPresenceAuthority {
  public:
    NoCustodyPresenceAuthority(std::filesystem::path custody_record, std::string signer_identity)
        : custody_record_(std::move(custody_record)), signer_identity_(std::move(signer_identity)) {
    }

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

    [[nodiscard]] const std::filesystem::path& custody_record() const { return custody_record_; }
    [[nodiscard]] const std::string& signer_identity() const { return signer_identity_; }

  private:
    std::filesystem::path custody_record_;
    std::string signer_identity_;
};

[[nodiscard]] std::unique_ptr<FirstNativeLantroveHostPresenceAuthority>
installed_presence_authority(std::filesystem::path custody_record, std::string signer_identity);

} // namespace corvanthel::account_service
