// Who is calling the account service: the peer of an accepted unix socket must
// run as the service's own user, run no code from files other than its
// executable and the system's own libraries, its executable must carry a valid
// code signature from a trusted signer, its code-signing identifier must be
// listed in the executable identity list and its running bytes must hash to the
// listed digest. The result is the caller's verified identity, or Unauthorized and
// nothing more.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/account_service/vault/trusted_application_policy.hpp"
#include "corvanthel/account_service/vault/vault_error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/installation_integrity/installation_continuity.hpp"
#include "corvanthel/platform/code_signature.hpp"

namespace corvanthel::account_service {

// The interface the connection handler verifies peers through.
class UnixPeerVerifier {
  public:
    virtual ~UnixPeerVerifier() = default;
    [[nodiscard]] virtual std::expected<VerifiedCaller, VaultError>
    verify(int connection_fd) const = 0;
};

enum class PlatformKind : std::uint8_t { MacOs, Windows, Linux };

[[nodiscard]] std::string_view platform_word(PlatformKind kind);

// What a platform verifier found; each flag is set once its group of checks passed.
struct PlatformPeerEvidence {
    PlatformKind platform = PlatformKind::MacOs;
    bool process_checked = false;
    bool signature_checked = false;
    bool executable_checked = false;
    std::string application_id;
    std::string app_instance_id;
    std::string signer_identity;
};

// The caller the evidence describes, when the policy admits it.
[[nodiscard]] std::expected<VerifiedCaller, VaultError>
verify_peer(const TrustedApplicationPolicy& policy, const PlatformPeerEvidence& evidence);

// One element of the executable identity list.
struct MacOsExecutableIdentity {
    std::string sha256;
    std::string application_id;
    std::string installation_identity;
    std::optional<std::string> executable;
    std::optional<InstallationIdentityAnchor> identity_anchor;
};

// The list as a JSON array; unknown or repeated keys make it unreadable.
[[nodiscard]] std::expected<std::vector<MacOsExecutableIdentity>, json::JsonError>
read_macos_executable_identities(std::string_view bytes);

// "desktop-instance-" + lower-case hex SHA-256 over the four values, each after
// the format label and a zero byte.
[[nodiscard]] std::string derived_app_instance_id(std::string_view platform,
                                                  std::string_view application_id,
                                                  std::string_view installation_identity,
                                                  std::string_view executable_path);

// The app instance id the peer check gives `executable` running as `application_id`
// under the first entry of `identities` for that id: the entry's anchored id when
// it carries an anchor (then its executable must be this one), else the derived
// id. Nothing when no entry names the id or the anchor does not hold.
[[nodiscard]] std::optional<std::string>
listed_app_instance_id(const std::vector<MacOsExecutableIdentity>& identities,
                       std::string_view application_id, const std::filesystem::path& executable);

class MacOsPeerVerifier final : public UnixPeerVerifier {
  public:
    // Unauthorized for an empty list or any element with a malformed digest or
    // an empty application id or installation identity. Signatures are checked
    // in this process through `signatures`, so a connection starts no program.
    [[nodiscard]] static std::expected<MacOsPeerVerifier, VaultError>
    create(TrustedApplicationPolicy policy, std::vector<MacOsExecutableIdentity> identities,
           std::shared_ptr<const platform::CodeSignatures> signatures =
               platform::installed_code_signatures());

    [[nodiscard]] std::expected<VerifiedCaller, VaultError>
    verify(int connection_fd) const override;

  private:
    MacOsPeerVerifier(TrustedApplicationPolicy policy,
                      std::vector<MacOsExecutableIdentity> identities,
                      std::shared_ptr<const platform::CodeSignatures> signatures)
        : policy_(std::move(policy)), identities_(std::move(identities)),
          signatures_(std::move(signatures)) {}

    TrustedApplicationPolicy policy_;
    std::vector<MacOsExecutableIdentity> identities_;
    std::shared_ptr<const platform::CodeSignatures> signatures_;
};

} // namespace corvanthel::account_service
