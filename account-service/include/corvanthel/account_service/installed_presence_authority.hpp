// The host presence authority of the installed service: it works from the
// protected custody record under the user's home folder and serves the
// service's own signer identity. This build has no protected custody, so it
// refuses every enrollment and answers every assertion as unavailable.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "corvanthel/account_service/device_account_service.hpp"

namespace corvanthel::account_service {

class MacOSInstalledPresenceAuthority final : public FirstNativeLantroveHostPresenceAuthority {
  public:
    MacOSInstalledPresenceAuthority(std::filesystem::path custody_record,
                                    std::string signer_identity)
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
    assertion_for_logical_credential(FirstNativeLantroveHostPresenceRequest request,
                                     const VerifiedCaller& verified, const VerifiedCaller& presence,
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
