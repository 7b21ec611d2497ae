// The authority binding the installer left in the account service's private
// folder, handed out only after checking that it belongs to the installed
// release, that the release was installed for the running executable, and that
// nothing changed while the checks ran.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "corvanthel/installation_integrity/authority_binding.hpp"
#include "corvanthel/installation_integrity/broker_installation.hpp"

namespace corvanthel {

// Only reads; takes no lock and caches nothing. A caller told to retry may
// simply call again.
[[nodiscard]] std::expected<VerifiedAuthorityBinding, std::string>
load_installed_macos_authority_binding(const std::filesystem::path& account_service_folder,
                                       const std::filesystem::path& running_executable,
                                       const BrokerInstallationEvidence& evidence);

} // namespace corvanthel
