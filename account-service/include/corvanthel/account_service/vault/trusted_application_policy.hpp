// Who may call the account service: the verified caller of one request (its
// platform, application id, app instance id and signer identity) and the
// trusted application policy that admits only the product family's own
// applications signed by the expected identity.
#pragma once

#include "corvanthel/account_service/vault/vault_error.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>

namespace corvanthel::account_service {

struct VerifiedCaller {
    std::string platform;
    std::string application_id;
    std::string app_instance_id;
    std::string signer_identity;

    // Unauthorized unless each text is an identifier and the platform is
    // "macos", "linux" or "windows".
    [[nodiscard]] std::expected<void, VaultError> validate() const;

    bool operator==(const VerifiedCaller&) const = default;
};

struct TrustedApplicationPolicy {
    std::string platform;
    std::string signer_identity;
    std::unordered_set<std::string> application_ids;

    // The service's own policy: the account service, the desktop application
    // and its sibling, whatever the arguments.
    [[nodiscard]] static TrustedApplicationPolicy corvanthel_desktop(std::string_view platform,
                                                                     std::string signer_identity);

    // The caller's own validation error, else Unauthorized unless platform and
    // signer identity match byte for byte and the application id is allowed.
    [[nodiscard]] std::expected<void, VaultError> verify(const VerifiedCaller& caller) const;
};

} // namespace corvanthel::account_service
