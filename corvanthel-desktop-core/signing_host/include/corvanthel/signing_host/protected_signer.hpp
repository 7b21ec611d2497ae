// The one place the application builds a signer for its protected host key,
// and only for the verified installed copy of itself: the running executable
// must be the foreground executable of the verified broker evidence, and the
// protected custody record must still name that executable, its digest and
// release. The key is scoped to the session's realm, principal and app
// instance. Building the signer asks the checked helper file for the key's
// descriptor; with `initialize` the helper first creates (or confirms) the key
// after the user's approval.
#pragma once

#include "corvanthel/host_presence/protected_host_signer.hpp"
#include "corvanthel/host_presence/signing_helper_client.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/signing_host/lantrove_signer.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace corvanthel::signing_host {

inline constexpr std::string_view installed_application_unavailable =
    "The installed application is unavailable.";
inline constexpr std::string_view verified_application_required =
    "Protected signing requires the verified installed Corvanthel application.";
inline constexpr std::string_view custody_policy_stale =
    "The installed protected-custody policy is stale.";

// Where the installation is read from; each failure is the message the caller
// ends with.
struct ProtectedSignerSources {
    // HOME, the verified broker evidence and the running executable.
    InstalledTrustSources installation;
    // The installation identifier of the account service connection.
    std::function<std::expected<std::string, std::string>()> installation_identity;
    // The actor realm of the installed authority binding.
    std::function<std::expected<std::string, std::string>()> actor_realm;
    host_presence::HelperTimeLimits limits{};
};

// What the installation's checks settle before the helper is asked: the
// checked helper file and the key's scope.
struct CheckedProtectedHelper {
    std::filesystem::path path;
    std::string sha256;
    std::string key_scope;

    // `signer` runs this helper for this key.
    [[nodiscard]] bool built(const ProtectedFirstNativeLantroveHostSigner& signer) const;
};

// Every check of protected_signer but the helper's own answer.
[[nodiscard]] std::expected<CheckedProtectedHelper, std::string>
checked_protected_helper(const ProtectedSignerSources& sources,
                         const DesktopLinkedSession& session);

[[nodiscard]] std::expected<ProtectedFirstNativeLantroveHostSigner, std::string>
protected_signer(const ProtectedSignerSources& sources, const DesktopLinkedSession& session,
                 bool initialize);

} // namespace corvanthel::signing_host
