// The protected custody installation record: binds the protected signing helper
// to one exact installation (identity, release, application and helper
// executables with their digests, the presence key scope the helper keeps for
// it). Provisioning runs under a non-blocking lock file and only ever replaces
// the record with a newer release of the same installation. Also the bounded
// read and atomic replace of small owner-only records that other modules reuse.
// Failures are plain texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvanthel/foundation/unique_fd.hpp"
#include "corvanthel/installation_integrity/broker_installation.hpp"

namespace corvanthel {

inline constexpr std::string_view protected_custody_contract =
    "corvanthel.desktop.macos-protected-custody-installation.v1";
inline constexpr std::string_view protected_helper_file_name = "corvanthel-protected-p256-helper";
inline constexpr std::string_view foreground_file_name = "corvanthel-desktop-corvanthel";
inline constexpr std::size_t private_record_max_bytes = 16384;

struct MacOSProtectedCustodyInstallation {
    std::string contract;
    std::string installation_identity;
    std::uint64_t release_sequence = 0;
    InstalledBrokerComponent foreground;
    InstalledBrokerComponent protected_helper;
    std::string presence_key_scope;

    // Creates the record, confirms it unchanged, or replaces it for a newer
    // release of the same installation and application path; refuses the rest.
    [[nodiscard]] static std::expected<MacOSProtectedCustodyInstallation, std::string>
    provision(const std::filesystem::path& record_path, const BrokerInstallationEvidence& evidence,
              std::string_view installation_identity);

    // read, then verify.
    [[nodiscard]] static std::expected<MacOSProtectedCustodyInstallation, std::string>
    load_verified(const std::filesystem::path& record_path,
                  std::string_view expected_installation_identity);

    [[nodiscard]] static std::expected<MacOSProtectedCustodyInstallation, std::string>
    read(const std::filesystem::path& record_path);

    // The static rules of the record.
    [[nodiscard]] std::expected<void, std::string> shape() const;

    // shape, then the installed executables and the helper installation.
    [[nodiscard]] std::expected<void, std::string>
    verify(std::string_view expected_installation_identity) const;

    bool operator==(const MacOSProtectedCustodyInstallation&) const = default;
};

// Compact JSON in field order.
[[nodiscard]] std::expected<std::string, std::string>
write_protected_custody_json(const MacOSProtectedCustodyInstallation& record);
// Strict object reader (every field, none unknown or repeated), then shape.
[[nodiscard]] std::expected<MacOSProtectedCustodyInstallation, std::string>
read_protected_custody_json(std::string_view text);

// The parent folder of a record path: a real folder, owned by the effective
// user, with no group or other permission bits.
[[nodiscard]] std::expected<std::filesystem::path, std::string>
private_parent(const std::filesystem::path& path);

// A regular file at an absolute path, not followed through a symbolic link.
// owner_only: owned by the effective user with no group or other bits;
// otherwise owned by the effective user or root and not writable by group or others.
[[nodiscard]] std::expected<void, std::string> protected_file(const std::filesystem::path& path,
                                                              bool owner_only);

// An owner-only, singly linked file of 1 to 16,384 bytes in a private folder,
// checked and read through one no-follow open.
[[nodiscard]] std::expected<std::string, std::string>
read_private_record(const std::filesystem::path& path);

// Replaces the file through a randomly named staging file, a sync, a rename and
// a sync of the folder; an existing file must pass protected_file first.
[[nodiscard]] std::expected<void, std::string>
write_private_record(const std::filesystem::path& path, std::string_view bytes);

// The installation checks the protected signing helper's client makes before it
// runs the helper: the forms of its arguments, the helper file (regular, at most
// 16 MiB, not writable by group or others, owned by root or the effective user)
// and its digest. Purpose "lantrove_host" or "account_service_presence";
// platform "windows" or "macos"; the digest and key scope 64 lower-case hex digits.
[[nodiscard]] std::expected<void, std::string>
check_protected_helper_installation(const std::filesystem::path& helper_path,
                                    std::string_view helper_sha256, std::string_view purpose,
                                    std::string_view platform, std::string_view key_scope);

// The helper file checks above, made on one no-follow open of an absolute path.
// The checked handle is returned, so the file that was hashed is the one started.
[[nodiscard]] std::expected<UniqueFd, std::string>
open_verified_protected_helper(const std::filesystem::path& helper_path,
                               std::string_view helper_sha256);

// `HOME`/Library/Application Support/Corvanthel/Broker/protected-custody.json
[[nodiscard]] std::filesystem::path
protected_custody_record_path(const std::filesystem::path& home);

} // namespace corvanthel
