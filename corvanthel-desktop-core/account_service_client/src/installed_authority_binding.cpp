/*
 * Loads the authority binding of the installed account service for use by the running foreground
 * app. It first ties the running executable to the supplied evidence, then lets the installation
 * record pin the service, the identity policy and the trust files. The bytes of each file are kept
 * as they are read, so the digest checks, the parsing and the final binding check work on the same
 * content. At the end the files are read once more, and a binding is returned only if none of them
 * differs.
 */
#include "corvanthel/account_service_client/installed_authority_binding.hpp"

#include <array>
#include <string_view>

#include "corvanthel/account_service_client/account_service_identity_policy.hpp"
#include "corvanthel/account_service_client/account_service_installation.hpp"
#include "corvanthel/account_service_client/account_service_release_transition.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/installation_integrity/protected_installation.hpp"

namespace corvanthel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view foreground_text =
    "Actor trust requires the installed Corvanthel foreground";
constexpr std::string_view release_text =
    "Actor trust Account Service release is incomplete or mismatched";
constexpr std::string_view policy_changed_text = "Actor trust executable identity policy changed";
constexpr std::string_view policy_invalid = "Actor trust executable identity policy is invalid";
constexpr std::string_view not_provisioned =
    "Actor trust is not provisioned for this exact Corvanthel executable";
constexpr std::string_view pin_absent = "installed Actor trust pin is absent";
constexpr std::string_view changed_text =
    "Actor trust installation changed during verification; retry";

std::unexpected<std::string> binding_fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Matches a whole path component, so "/x/AppTranslocation/y" counts but "/x/MyAppTranslocation/y"
// does not. macOS can run a downloaded app from such a temporary location, which is not its
// installed place.
bool translocated(const fs::path& path) {
    for (const fs::path& component : path) {
        if (component == "AppTranslocation") {
            return true;
        }
    }
    return false;
}

// Demands equality, so a newer installed release fails just as an older one does, and an absent
// sequence or protocol never equals a number. The last two tests only require that the pins exist,
// which lets the caller dereference them later. The identity and actor pins are not covered here
// and are tested where they are used.
bool release_matches(const InstallationRecord& record) {
    return record.contract == installation_record_contract &&
           record.installation_identity == local_installation_identity &&
           record.protocol_version == account_service_installed_protocol_version &&
           record.release_sequence == account_service_release_sequence &&
           record.vault_schema_version == account_service_vault_schema_version &&
           record.minimum_readable_vault_schema_version == account_service_vault_schema_version &&
           record.authority_binding_sha256 && record.lantrove_presence_trust_keys_sha256;
}

} // namespace

std::expected<VerifiedAuthorityBinding, std::string>
load_installed_macos_authority_binding(const fs::path& folder, const fs::path& running_executable,
                                       const BrokerInstallationEvidence& evidence) {
    if (auto verified = evidence.verify_installed(host_platform_word, running_executable.string(),
                                                  evidence.supervision_id);
        !verified) {
        return std::unexpected(verified.error());
    }
    if (!same_path(running_executable.string(), evidence.foreground.path) ||
        translocated(running_executable)) {
        return binding_fail(foreground_text);
    }

    // The order matters: bytes uses the same indexes, and later code refers to 0 as the record, 1
    // as the identity policy, 2 as actor keys, 3 as presence keys and 4 as the binding.
    const std::array<fs::path, 5> files{
        folder / "installation-record.plist", folder / identity_policy_file_name,
        folder / "actor-trust-keys.json", folder / "lantrove-presence-trust-keys.json",
        folder / "authority-binding.json"};
    std::array<std::string, 5> bytes;

    auto record_bytes = read_private_record(files[0]);
    if (!record_bytes) {
        return std::unexpected(record_bytes.error());
    }
    bytes[0] = std::move(*record_bytes);
    auto record = decode_macos_installation_record(bytes[0]);
    if (!record) {
        return std::unexpected(record.error());
    }
    if (!release_matches(*record)) {
        return binding_fail(release_text);
    }

    auto service_digest = executable_sha256(folder / "corvanthel-desktop-account-service");
    if (!service_digest) {
        return std::unexpected(service_digest.error());
    }
    if (*service_digest != record->service_sha256) {
        return binding_fail(release_text);
    }

    auto identities_bytes = read_private_record(files[1]);
    if (!identities_bytes) {
        return std::unexpected(identities_bytes.error());
    }
    bytes[1] = std::move(*identities_bytes);
    // Hashes the bytes already in memory, not the file again, so the policy parsed below is the
    // one that was pinned. The comparison is case-sensitive, so the pin must be lowercase hex.
    if (!record->executable_identities_sha256 ||
        *record->executable_identities_sha256 !=
            encoding::hex_encode_lower(crypto::sha256(bytes[1]))) {
        return binding_fail(policy_changed_text);
    }
    auto identities = read_mac_identities(bytes[1]);
    if (!identities) {
        return binding_fail(policy_invalid);
    }

    // Exactly one entry may carry this application id. With none, ours stays null and the count
    // test short-circuits before it is dereferenced; with two, the policy is refused even if one
    // of them would match.
    const MacIdentity* ours = nullptr;
    int count = 0;
    for (const MacIdentity& identity : *identities) {
        if (identity.application_id == desktop_application_id) {
            ours = &identity;
            ++count;
        }
    }
    // The entry's executable path and identity anchor are not consulted.
    if (count != 1 || ours->sha256 != evidence.foreground.sha256 ||
        ours->installation_identity != record->installation_identity) {
        return binding_fail(not_provisioned);
    }

    // Starts at 2 because the record and the policy are already loaded. The actor pin is tested in
    // the pass that reads its file, so it is known to exist before the dereference below.
    for (std::size_t i = 2; i < files.size(); ++i) {
        auto read = read_private_record(files[i]);
        if (!read) {
            return std::unexpected(read.error());
        }
        bytes[i] = std::move(*read);
        if (i == 2 && !record->actor_trust_keys_sha256) {
            return binding_fail(pin_absent);
        }
    }

    // Arguments go in as binding, actor, presence, which is 4, 2, 3 in bytes, each followed by its
    // pin from the record.
    auto binding = VerifiedAuthorityBinding::verify(
        bytes[4], *record->authority_binding_sha256, bytes[2], *record->actor_trust_keys_sha256,
        bytes[3], *record->lantrove_presence_trust_keys_sha256);
    if (!binding) {
        return std::unexpected(binding.error());
    }

    // An installer may have replaced a file while the checks ran.
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto again = read_private_record(files[i]);
        if (!again) {
            return std::unexpected(again.error());
        }
        // Compares against the copies the checks used, the record included. Any difference
        // discards the finished binding and asks for a retry, so the result never mixes files from
        // two installations seen in the two readings.
        if (*again != bytes[i]) {
            return binding_fail(changed_text);
        }
    }
    return binding;
}

} // namespace corvanthel
