// An installed copy of the application in a temporary home, as the protected
// signer expects it: the foreground and broker agent executables with a copy
// of the real signing helper beside them, the broker evidence for them and
// the protected custody record provisioned from it. The helper keeps its keys
// in the file keychain of that home, and its presence prompts are answered by
// an approver program that logs each prompt and can be told to wait or cancel.
#pragma once

#include "corvanthel/installation_integrity/broker_installation.hpp"
#include "corvanthel/signing_host/protected_signer.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_environment.hpp"

namespace corvanthel::testing {

inline constexpr std::string_view installed_identity = "installation-identity-0001";

class ProtectedHostInstallation {
  public:
    // Sets HOME, the file keychain and the approver in `env`; `helper` is the
    // built signing helper.
    ProtectedHostInstallation(const std::filesystem::path& home, EnvGuard& env,
                              const std::filesystem::path& helper,
                              std::uint64_t release_sequence = 65'554);

    [[nodiscard]] const std::filesystem::path& foreground() const { return foreground_; }
    [[nodiscard]] const BrokerInstallationEvidence& evidence() const { return evidence_; }
    // The evidence as the application would verify it now (a later release
    // changes it), the running executable, the realm.
    BrokerInstallationEvidence verified;
    std::filesystem::path running;
    std::string realm = "actor-hub-local";

    // Sources over this installation and the public fields above.
    [[nodiscard]] signing_host::ProtectedSignerSources sources() const;

    // 0 approves, 1 cancels, 2 answers locked; `seconds` before answering.
    void answer_prompts(int status, int seconds = 0) const;
    [[nodiscard]] std::vector<std::string> prompts() const;

  private:
    std::filesystem::path home_;
    std::filesystem::path foreground_;
    BrokerInstallationEvidence evidence_;
    std::filesystem::path approver_, log_, answer_, delay_;
};

} // namespace corvanthel::testing
