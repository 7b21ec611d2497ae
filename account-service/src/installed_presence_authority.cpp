/*
 * Supplies a presence authority that has no custody: initialize, descriptor, enrollment
 * preparation and assertion each return the same CredentialUnavailable error without looking at
 * their arguments. Callers get it from the factory at the end under the general authority type,
 * and meet the refusal as an ordinary VaultError.
 */
#include "corvanthel/account_service/installed_presence_authority.hpp"

namespace corvanthel::account_service {

namespace {

// Kept in one place so that the four operations cannot drift apart in the error they report.
std::unexpected<VaultError> no_custody() {
    return std::unexpected(VaultError(VaultError::Kind::CredentialUnavailable));
}

} // namespace

std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
NoCustodyPresenceAuthority::initialize(const VerifiedCaller&) {
    return no_custody();
}

std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
NoCustodyPresenceAuthority::descriptor(const VerifiedCaller&) {
    return no_custody();
}

std::expected<LantroveHostPresenceEnrollmentPreparation, VaultError>
NoCustodyPresenceAuthority::prepare_enrollment_for_logical_credential(
    LantroveHostPresenceEnrollmentPreparationRequest, const VerifiedCaller&,
    const VerifiedCaller&) {
    return no_custody();
}

std::expected<FirstNativeLantroveHostPresenceOutcome, VaultError>
NoCustodyPresenceAuthority::assertion_for_logical_credential(
    FirstNativeLantroveHostPresenceRequest, const VerifiedCaller&, const VerifiedCaller&,
    std::optional<LantroveHostPresenceEnrollmentBinding>) {
    return no_custody();
}

std::unique_ptr<FirstNativeLantroveHostPresenceAuthority>
installed_presence_authority(std::filesystem::path custody_record, std::string signer_identity) {
    // The pointer returned is not null; the lack of custody shows when an operation is called.
    return std::make_unique<NoCustodyPresenceAuthority>(std::move(custody_record),
                                                        std::move(signer_identity));
}

} // namespace corvanthel::account_service
