// The software signer of installations whose session is not device-native: a
// P-256 key kept as one keychain item, its public key text and key reference,
// and the signed answer to a signing intent. Also the installed trust material
// every signing feature starts from: the authority binding verified for this
// exact installed executable, and the actor keys in it that attest signing
// intents. Each call reads the keychain and the files again; nothing is cached.
#pragma once

#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/installation_integrity/authority_binding.hpp"
#include "corvanthel/installation_integrity/broker_installation.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"
#include "corvanthel/signing_intents/signing_result.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel::signing_host {

inline constexpr std::string_view policy_root_unavailable =
    "installed Corvanthel policy root is unavailable";
inline constexpr std::string_view foreground_unavailable = "installed foreground is unavailable";

// The keychain account of the software key, under the application's service.
inline constexpr std::string_view software_signer_account = "lantrove-device-manager-p256-v1";
inline constexpr std::string_view credential_store_unavailable =
    "the OS credential store is unavailable";
inline constexpr std::string_view credential_store_locked =
    "the OS credential store is locked or unavailable";
inline constexpr std::string_view stored_signer_corrupt = "the stored Lantrove signer is corrupt";
inline constexpr std::string_view randomness_unavailable = "secure randomness is unavailable";
inline constexpr std::string_view credential_store_refused =
    "the OS credential store refused the Lantrove signer";
inline constexpr std::string_view signer_invalid_signature =
    "the Lantrove signer returned an invalid signature";

class DesktopLantroveSigner {
  public:
    // The stored key, or a new one stored first when the keychain has none. A
    // stored value that is not the canonical 43-character base64url form of a
    // valid scalar is refused and left as it is.
    [[nodiscard]] static std::expected<DesktopLantroveSigner, std::string>
    load_or_create(const CredentialStore& store);
    [[nodiscard]] static std::expected<DesktopLantroveSigner, std::string> load_or_create();

    [[nodiscard]] static std::expected<DesktopLantroveSigner, std::string>
    from_signing_key(crypto::P256PrivateKey key);

    // "pk_desktop_" and the hex of the first 12 bytes of the SHA-256 of the point.
    [[nodiscard]] const std::string& key_ref() const { return key_ref_; }
    // "p256:x963:" and the padded standard base64 of the uncompressed point.
    [[nodiscard]] const std::string& public_key() const { return public_key_; }
    [[nodiscard]] const crypto::P256PublicKey& point() const { return point_; }

    // An approved result over the intent's canonical signing text with a
    // deterministic DER signature; the intent itself is not judged here.
    [[nodiscard]] std::expected<LantroveSigningResult, std::string>
    sign(const LantroveSigningIntent& intent) const;

  private:
    DesktopLantroveSigner(crypto::P256PrivateKey key, crypto::P256PublicKey point)
        : key_(std::move(key)), point_(point) {}

    crypto::P256PrivateKey key_;
    crypto::P256PublicKey point_{};
    std::string key_ref_;
    std::string public_key_;
};

// Where the installed trust is read from. The installed form reads HOME, the
// broker evidence and /proc/self/exe; the application hands in its own
// evidence check, tests hand in scratch folders.
struct InstalledTrustSources {
    // The user's home folder, absolute.
    std::function<std::expected<std::filesystem::path, std::string>()> home;
    // The broker evidence at the given path, checked against the live system.
    std::function<std::expected<BrokerInstallationEvidence, std::string>(
        const std::filesystem::path&)>
        verified_installation;
    // The path of the running executable, when it can be read.
    std::function<std::optional<std::filesystem::path>()> running_executable;
};

// HOME (set and absolute), the evidence loaded and both executables hashed
// afresh, and /proc/self/exe.
[[nodiscard]] InstalledTrustSources installed_trust_sources();

// The binding from the account service folder beside the broker evidence,
// verified for the running executable.
[[nodiscard]] std::expected<VerifiedAuthorityBinding, std::string>
installed_authority_binding(const InstalledTrustSources& sources);
[[nodiscard]] std::expected<VerifiedAuthorityBinding, std::string> installed_authority_binding();

// A copy of the installed binding's actor keys: key identifier to public key.
[[nodiscard]] std::expected<TrustedActorKeys, std::string>
trusted_actor_keys(const InstalledTrustSources& sources);
[[nodiscard]] std::expected<TrustedActorKeys, std::string> trusted_actor_keys();

} // namespace corvanthel::signing_host
