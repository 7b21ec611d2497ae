// A protected custody installation for the presence tests: the desktop
// application's executable with a copy of the real signing helper beside it,
// the custody record naming both in a temporary home, and an approver
// program that answers each presence prompt as told and logs its reason.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "corvanthel/account_service/vault/trusted_application_policy.hpp"

namespace corvanthel::account_service::testing {

struct PresenceCustody {
    std::filesystem::path foreground;
    std::filesystem::path helper;
    std::filesystem::path record;
};

// Copies the real helper (the bundle's own, or the build `helper` names)
// beside `foreground` (named as the installed application) and writes the
// record under `home` for `identity`.
PresenceCustody install_presence_custody(const std::filesystem::path& home,
                                         const std::filesystem::path& foreground,
                                         const std::string& identity,
                                         const std::filesystem::path& helper = {});

// The desktop application of that installation as the service sees it.
VerifiedCaller installed_desktop_caller(const PresenceCustody& custody,
                                        const std::string& identity);

class PresenceApprover {
  public:
    // Writes the program into `folder`; it approves until told otherwise.
    explicit PresenceApprover(const std::filesystem::path& folder);

    const std::filesystem::path& program() const { return program_; }
    // 0 approves, 1 cancels, 2 answers locked.
    void answer_with(int status) const;
    std::vector<std::string> prompts() const;

  private:
    std::filesystem::path program_, log_, answer_;
};

} // namespace corvanthel::account_service::testing
