#include "corvanthel/signing_host/lantrove_signer.hpp"

#include "corvanthel/account_service_client/installed_authority_binding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/installation_integrity/broker_launch_agent.hpp"

#include <cstdlib>
#include <system_error>

namespace corvanthel::signing_host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view account_service_folder_name = "AccountService";

} // namespace

InstalledTrustSources installed_trust_sources() {
    InstalledTrustSources sources;
    sources.home = []() -> std::expected<fs::path, std::string> {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            return std::unexpected(
                std::string("HOME is required for the Corvanthel broker helper"));
        }
        if (*home != '/') {
            return std::unexpected(std::string("HOME must be an absolute directory"));
        }
        return fs::path(home);
    };
    sources.verified_installation =
        [](const fs::path& path) -> std::expected<BrokerInstallationEvidence, std::string> {
        auto evidence = BrokerInstallationEvidence::load(path, host_platform_word);
        if (!evidence) {
            return std::unexpected(evidence.error());
        }
        if (auto installed = evidence->verify_installed(
                host_platform_word, evidence->foreground.path, broker_launch_agent_label);
            !installed) {
            return std::unexpected(installed.error());
        }
        return evidence;
    };
    sources.running_executable = []() -> std::optional<fs::path> {
        std::error_code ec;
        auto path = fs::read_symlink("/proc/self/exe", ec);
        if (ec || path.empty()) {
            return std::nullopt;
        }
        return path;
    };
    return sources;
}

std::expected<VerifiedAuthorityBinding, std::string>
installed_authority_binding(const InstalledTrustSources& sources) {
    auto home = sources.home();
    if (!home) {
        return std::unexpected(home.error());
    }
    const fs::path evidence_path = broker_installation_evidence_path(*home);
    auto evidence = sources.verified_installation(evidence_path);
    if (!evidence) {
        return std::unexpected(evidence.error());
    }
    // The "Corvanthel" folder that holds both Broker/ and AccountService/.
    const fs::path broker_folder = evidence_path.parent_path();
    if (!evidence_path.has_parent_path() || !broker_folder.has_parent_path() ||
        broker_folder.parent_path() == broker_folder) {
        return std::unexpected(std::string(policy_root_unavailable));
    }
    const fs::path account_service_folder =
        broker_folder.parent_path() / account_service_folder_name;
    auto running = sources.running_executable();
    if (!running) {
        return std::unexpected(std::string(foreground_unavailable));
    }
    return load_installed_macos_authority_binding(account_service_folder, *running, *evidence);
}

std::expected<VerifiedAuthorityBinding, std::string> installed_authority_binding() {
    return installed_authority_binding(installed_trust_sources());
}

std::expected<TrustedActorKeys, std::string>
trusted_actor_keys(const InstalledTrustSources& sources) {
    auto binding = installed_authority_binding(sources);
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return TrustedActorKeys(binding->actor_keys.begin(), binding->actor_keys.end());
}

std::expected<TrustedActorKeys, std::string> trusted_actor_keys() {
    return trusted_actor_keys(installed_trust_sources());
}

} // namespace corvanthel::signing_host
