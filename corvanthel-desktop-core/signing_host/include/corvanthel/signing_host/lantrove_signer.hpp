// The installed trust material every signing feature starts from: the
// authority binding verified for this exact installed executable, and the
// actor keys in it that attest signing intents. Each call reads the files
// again; nothing is cached.
#pragma once

#include "corvanthel/installation_integrity/authority_binding.hpp"
#include "corvanthel/installation_integrity/broker_installation.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel::signing_host {

inline constexpr std::string_view policy_root_unavailable =
    "installed Corvanthel policy root is unavailable";
inline constexpr std::string_view foreground_unavailable = "installed foreground is unavailable";

// Where the installed trust is read from. The installed form reads HOME, the
// broker evidence and /proc/self/exe; the application hands in its own
// evidence check, tests hand in scratch folders.
struct InstalledTrustSources {
    // The user's home folder, absolute.
    std::function<std::expected<std::filesystem::path, std::string>()> home;
    // The broker evidence at the given path, checked against the live system.
    std::function<std::expected<BrokerInstallationEvidence, std::string>(
        const std::filesystem::path&)>
        verified_installation;
    // The path of the running executable, when it can be read.
    std::function<std::optional<std::filesystem::path>()> running_executable;
};

// HOME (set and absolute), the evidence loaded and both executables hashed
// afresh, and /proc/self/exe.
[[nodiscard]] InstalledTrustSources installed_trust_sources();

// The binding from the account service folder beside the broker evidence,
// verified for the running executable.
[[nodiscard]] std::expected<VerifiedAuthorityBinding, std::string>
installed_authority_binding(const InstalledTrustSources& sources);
[[nodiscard]] std::expected<VerifiedAuthorityBinding, std::string> installed_authority_binding();

// A copy of the installed binding's actor keys: key identifier to public key.
[[nodiscard]] std::expected<TrustedActorKeys, std::string>
trusted_actor_keys(const InstalledTrustSources& sources);
[[nodiscard]] std::expected<TrustedActorKeys, std::string> trusted_actor_keys();

} // namespace corvanthel::signing_host
