// The executable identity policy the installer hands the account service: the
// list of application executables it serves, rebuilt on every install with an
// entry for the running application whose identity anchor ties it to the
// executable it was first trusted with. Legacy entries without an anchor may be
// carried over by a prepared continuity plan, which is checked before use.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "corvanthel/account_service_client/account_service_installation.hpp"
#include "corvanthel/foundation/error.hpp"

namespace corvanthel {

inline constexpr std::string_view identity_policy_file_name = "macos-identities.json";
inline constexpr std::string_view prepared_continuity_file_name =
    "identity-continuity.prepared.json";
inline constexpr std::size_t prepared_continuity_max_bytes = 1048576;

// True for the two applications of the family.
[[nodiscard]] bool accepted_application_id(std::string_view application_id);

// The new list, sorted by application id; every anchor in it has been retained
// in the durable store under the state folder.
[[nodiscard]] std::expected<std::vector<MacIdentity>, DesktopCoreError>
update_executable_identity_policy(std::string_view application_id,
                                  const std::filesystem::path& executable,
                                  std::string_view executable_sha256,
                                  const std::filesystem::path& account_service_folder,
                                  const std::filesystem::path& account_service_state_folder);

} // namespace corvanthel
