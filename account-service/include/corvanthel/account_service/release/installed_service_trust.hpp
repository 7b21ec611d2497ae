// The trust the account service starts from: it proves that it runs as the
// exact release installed beside it (record, executable and identity list
// pinned by SHA-256), verifies the release's authority binding against its
// pinned trust files, and refuses a release that changed while it was read.
// Also the pinned read of one public release resource.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/installation_integrity/authority_binding.hpp"

namespace corvanthel::account_service {

inline constexpr std::string_view service_executable_name = "corvanthel-desktop-account-service";
inline constexpr std::string_view installation_record_file = "installation-record.plist";
inline constexpr std::string_view identity_policy_file = "macos-identities.json";
inline constexpr std::string_view actor_trust_keys_file = "actor-trust-keys.json";
inline constexpr std::string_view receipt_trust_keys_file = "lantrove-presence-trust-keys.json";
inline constexpr std::string_view authority_binding_file = "authority-binding.json";

struct InstalledServiceTrust {
    std::string identity_policy_bytes;
    VerifiedAuthorityBinding authority_binding;
    std::map<std::string, std::vector<std::uint8_t>> actor_trust_keys;
    // Each recovery route's actor key under its runtime id and its verification
    // key id, as the primary actor's keys are held: account synchronisation
    // after a recovery or an authority transition is signed by that actor.
    std::map<std::string, std::vector<std::uint8_t>> recovery_actor_keys;
};

// Every file is read from the folder of the canonical executable; the two
// option paths must resolve to their files in that folder.
[[nodiscard]] std::expected<InstalledServiceTrust, std::string> load_installed_unix_service_trust(
    const std::filesystem::path& executable, std::string_view platform,
    const std::filesystem::path& identity_policy, const std::filesystem::path& actor_trust_keys,
    std::string_view expected_signer_identity);

// The file's bytes when their lower-case hex SHA-256 is exactly the pin.
[[nodiscard]] std::expected<std::string, std::string>
read_pinned_release_resource(const std::filesystem::path& path, std::string_view pin);

} // namespace corvanthel::account_service
