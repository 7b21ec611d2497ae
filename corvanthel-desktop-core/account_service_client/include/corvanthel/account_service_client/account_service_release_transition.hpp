// Whether this build may replace the account service release that is already
// installed: the installed files must match their record, the release order,
// protocol and build digests must allow the step, and the trust pins and
// authority scope must carry over. An older release is first copied into a
// rollback snapshot beside the AccountService folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/account_service_client/account_service_installation.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/installation_integrity/authority_binding.hpp"

namespace corvanthel {

inline constexpr std::uint64_t account_service_release_sequence = 14;
inline constexpr std::uint16_t account_service_installed_protocol_version = 3;
inline constexpr std::uint16_t account_service_vault_schema_version = 3;
inline constexpr std::string_view local_installation_identity = "corvanthel-local-installation-v1";

// The sentence shown whenever the installed release does not match its record.
inline constexpr std::string_view installation_mismatch_text =
    "App version mismatch or incomplete installation: this app cannot verify the shared "
    "Corvanthel Account Service. Install compatible Corvanthel and Palavorin apps from the same "
    "release. Do not delete your account vault or create a replacement account.";

// Nothing, or the text that refuses the step.
[[nodiscard]] std::expected<void, std::string> validate_macos_account_service_release_transition(
    std::optional<std::uint64_t> installed_sequence,
    std::optional<std::uint16_t> installed_protocol, std::string_view installed_service_sha256,
    std::optional<std::string_view> installed_actor_sha256, std::string_view build_service_sha256,
    std::string_view build_actor_sha256);

// Copies the installed release into "AccountService.rollback" through a staging
// folder; refuses while a staging or previous snapshot folder is left over.
[[nodiscard]] std::expected<void, DesktopCoreError>
retain_previous_installation(const std::filesystem::path& account_service_folder,
                             const std::filesystem::path& record_path);

// What this build brings: its three digests and its verified binding.
struct ReleaseCandidate {
    std::string service_sha256;
    std::string actor_trust_sha256;
    std::string presence_trust_sha256;
    const VerifiedAuthorityBinding* binding = nullptr;
};

// The existing-release checks, in order, and the snapshot of an older release.
[[nodiscard]] std::expected<void, DesktopCoreError>
check_existing_release(const InstallationRecord& record, const std::filesystem::path& record_path,
                       const std::filesystem::path& account_service_folder,
                       const ReleaseCandidate& candidate);

} // namespace corvanthel
