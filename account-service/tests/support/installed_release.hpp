// An installed release folder for the account service's tests: a copy of an
// executable under the service's name beside its installation record, its
// executable identity list and the three trust files, owner-only and pinned
// as the installer pins them.
#pragma once

#include <filesystem>
#include <string>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/validators.hpp"

namespace corvanthel::account_service::testing {

inline constexpr const char* release_identity = "corvanthel-local-installation-v1";

class InstalledRelease {
  public:
    // Lays out `folder` (created 0700) with a copy of `executable`.
    InstalledRelease(const std::filesystem::path& folder, const std::filesystem::path& executable,
                     const std::string& identity_policy = "[]");

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path executable() const;
    std::filesystem::path file(const std::string& name) const { return folder_ / name; }

    // Writes a release file (0600); `repin` updates the record's pin for it.
    void put(const std::string& name, const std::string& bytes, bool repin = true);
    // Rewrites the record after a change of `record`.
    void write_record();

    json::Value record;
    std::string binding, actor_trust, receipt_trust;

  private:
    std::filesystem::path folder_;
};

std::string read_release_file(const std::filesystem::path& path);

} // namespace corvanthel::account_service::testing
