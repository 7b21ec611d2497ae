// Where the signed network bootstrap comes from and how it becomes a service's base URL.
// An `InstalledProfile` (document, policy, policy pin, cache folder) comes from the four
// CORVANTHEL_BOOTSTRAP_* variables (all or none) or from the installed resource folder;
// `configured_service_url` verifies the document through the rollback cache and checks
// the selected service against the independently configured authority URL.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/foundation/url.hpp"

namespace corvanthel::network_bootstrap {

inline constexpr std::string_view document_file_name = "network-bootstrap.json";
inline constexpr std::string_view policy_file_name = "network-bootstrap-policy.json";
inline constexpr std::string_view pin_file_name = "network-bootstrap-policy.sha256";

struct InstalledProfile {
    std::string document_file;
    std::string policy_file;
    std::string policy_sha256;
    std::string cache_dir;

    bool operator==(const InstalledProfile&) const = default;

    // Each gives the profile, nothing when none is installed, or an error text.
    [[nodiscard]] static std::expected<std::optional<InstalledProfile>, std::string>
    from_environment();
    [[nodiscard]] static std::expected<std::optional<InstalledProfile>, std::string>
    from_installed_resources();
    // Creates the cache folder (0700, with missing parents) when the resources exist.
    [[nodiscard]] static std::expected<std::optional<InstalledProfile>, std::string>
    from_resource_directory(const std::filesystem::path& resources,
                            const std::filesystem::path& cache);
    [[nodiscard]] static std::expected<std::optional<InstalledProfile>, std::string>
    from_values(const std::optional<std::string>& document,
                const std::optional<std::string>& policy, const std::optional<std::string>& pin,
                const std::optional<std::string>& cache);

    // The selected service's origin, once it matches the configured authority URL.
    [[nodiscard]] std::expected<Url, std::string> resolve(std::string_view selector,
                                                          std::string_view kind,
                                                          std::string_view configured_url,
                                                          std::uint64_t now) const;
    [[nodiscard]] std::expected<Url, std::string> resolve_binding(std::string_view selector,
                                                                  std::string_view kind,
                                                                  std::string_view configured_url,
                                                                  std::uint64_t now) const;
};

// A file shipped with the application: absolute path, no symbolic link, a regular file
// writable by its owner only, owned by the effective user or root, at most 262,144
// bytes of UTF-8.
[[nodiscard]] std::expected<std::string, std::string>
read_public(const std::filesystem::path& path);

// Set once per process by the application's set-up step; a later call must repeat the
// same paths.
[[nodiscard]] std::expected<void, std::string>
configure_installed_locations(const std::filesystem::path& resources,
                              const std::filesystem::path& data);

// The base URL of the service serving `selector`; the configured URL itself when no
// bootstrap is installed at all.
[[nodiscard]] std::expected<Url, std::string>
configured_service_url(std::string_view selector, std::string_view kind,
                       std::string_view configured_url);

} // namespace corvanthel::network_bootstrap
