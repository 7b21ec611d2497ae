/*
 * Decides whether a caller matches a policy of one platform, one signer and a set of application
 * ids. The caller's own fields are checked for form first, and then all three properties must
 * match exactly. Refusals all carry the same Unauthorized kind, so the result does not tell which
 * check failed.
 */
#include "corvanthel/account_service/vault/trusted_application_policy.hpp"

#include "corvanthel/account_service/values/service_values.hpp"
#include "corvanthel/foundation/product_identity.hpp"

#include <utility>

namespace corvanthel::account_service {

std::expected<void, VaultError> VerifiedCaller::validate() const {
    const VaultError refused(VaultError::Kind::Unauthorized);
    for (const std::string* text :
         {&platform, &application_id, &app_instance_id, &signer_identity}) {
        if (!identifier(*text)) {
            return std::unexpected(refused);
        }
    }
    if (platform != host_platform_word && platform != "linux" && platform != "windows") {
        return std::unexpected(refused);
    }
    return {};
}

TrustedApplicationPolicy TrustedApplicationPolicy::corvanthel_desktop(std::string_view platform,
                                                                      std::string signer_identity) {
    // Neither argument is checked here. A platform word that VerifiedCaller::validate refuses
    // gives a policy that no caller can satisfy, because verify runs that check before comparing.
    return TrustedApplicationPolicy{
        .platform = std::string(platform),
        .signer_identity = std::move(signer_identity),
        .application_ids = {"com.tessiverde.desktop.accountservice",
                            std::string(desktop_application_id),
                            "com.tessiverde.desktop.palavorin"},
    };
}

std::expected<void, VaultError>
TrustedApplicationPolicy::verify(const VerifiedCaller& caller) const {
    if (auto valid = caller.validate(); !valid) {
        return valid;
    }
    if (caller.platform == platform && caller.signer_identity == signer_identity &&
        application_ids.contains(caller.application_id)) {
        return {};
    }
    return std::unexpected(VaultError(VaultError::Kind::Unauthorized));
}

} // namespace corvanthel::account_service
