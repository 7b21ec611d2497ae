// Installation identity anchors: the durable record of the first trusted
// installation of an application on this computer (which executable, with which
// digest and size, held an installation identity), the application instance id
// derived from it, and the owner-only store that keeps one anchor per platform,
// application and installation identity, created once and never replaced.
// Every failure is the one continuity message.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel {

inline constexpr std::string_view installation_anchor_contract =
    "corvanthel.desktop.installation-identity-anchor.v1";
inline constexpr std::uint64_t anchor_executable_max_bytes = 536870912;
inline constexpr std::size_t anchor_file_max_bytes = 16384;

// The cause is deliberately not kept: callers only ever show the message.
struct ContinuityFailure {
    [[nodiscard]] std::string_view message() const;
    bool operator==(const ContinuityFailure&) const = default;
};

template <class T> using ContinuityResult = std::expected<T, ContinuityFailure>;

struct InstallationIdentityAnchor {
    std::string contract;
    std::string platform;
    std::string application_id;
    std::string installation_identity;
    std::string original_executable;
    std::string original_sha256;
    std::uint64_t original_byte_count = 0;
    std::string app_instance_id;

    // Hashes the executable (never through a symbolic link) and checks it
    // against the expected digest, given in either case and kept in lower case.
    [[nodiscard]] static ContinuityResult<InstallationIdentityAnchor>
    capture(std::string_view platform, std::string_view application_id,
            std::string_view installation_identity, std::string_view executable_path,
            std::string_view expected_sha256);

    // The anchor's app instance id when it is consistent and belongs to the
    // expected platform, application and installation identity.
    [[nodiscard]] ContinuityResult<std::string>
    resolve(std::string_view platform, std::string_view application_id,
            std::string_view installation_identity) const;

    [[nodiscard]] bool matches_original(std::string_view executable_path,
                                        std::string_view sha256) const;

    bool operator==(const InstallationIdentityAnchor&) const = default;
};

// Compact JSON in field order.
[[nodiscard]] std::expected<std::string, json::JsonError>
write_installation_anchor_json(const InstallationIdentityAnchor& anchor);
// Strict object reader: all eight fields, none unknown or repeated.
[[nodiscard]] std::expected<InstallationIdentityAnchor, json::JsonError>
read_installation_anchor_json(std::string_view text);
// For records that embed an anchor as a nested object (null meaning none, through std::optional).
json::DecodeResult decode_json(const json::Value& value, InstallationIdentityAnchor& out);
json::OrderedValue encode_json(const InstallationIdentityAnchor& in);

class DurableIdentityStore {
  public:
    // Creates the folder (not its parents) with mode 0700 if missing, then
    // requires a real folder owned by the effective user with no group or other bits.
    [[nodiscard]] static ContinuityResult<DurableIdentityStore> open(std::filesystem::path folder);

    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

    [[nodiscard]] std::filesystem::path path(std::string_view platform,
                                             std::string_view application_id,
                                             std::string_view installation_identity) const;

    // No anchor when the file does not exist.
    [[nodiscard]] ContinuityResult<std::optional<InstallationIdentityAnchor>>
    load(std::string_view platform, std::string_view application_id,
         std::string_view installation_identity) const;

    // Writes the anchor once through a staging file and a hard link that never
    // replaces a file; an equal anchor already there is success without a write.
    [[nodiscard]] ContinuityResult<void> retain(const InstallationIdentityAnchor& anchor) const;

  private:
    explicit DurableIdentityStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path folder_;
};

// `HOME`/Library/Application Support/Corvanthel/AccountServiceState/installation-identities
[[nodiscard]] std::filesystem::path
installation_identities_folder(const std::filesystem::path& home);

namespace installation_continuity {

[[nodiscard]] bool scope_valid(std::string_view platform, std::string_view application_id,
                               std::string_view installation_identity,
                               std::string_view executable_path);

// "desktop-instance-" + 32 lower-case hex digits.
[[nodiscard]] std::string legacy_id(std::string_view platform, std::string_view application_id,
                                    std::string_view installation_identity,
                                    std::string_view executable_path, std::uint64_t byte_count);

// The continuity message.
[[nodiscard]] std::string_view invalid();

} // namespace installation_continuity

} // namespace corvanthel
