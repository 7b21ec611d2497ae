/*
 * Decides whether the installed account service may be replaced by the release this app carries,
 * and keeps a copy of the old one when the release moves forward. The existing files are first
 * matched against the digests pinned in the installation record, then the release sequence, the
 * receipt trust and the authority scope are judged in turn. Copying comes last, so a refused
 * release writes nothing. The copy is built in a staging folder and renamed into place, with the
 * prior copy set aside until that rename succeeds.
 */
#include "corvanthel/account_service_client/account_service_release_transition.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "corvanthel/installation_integrity/protected_installation.hpp"
#include "corvanthel/installation_integrity/receipt_trust.hpp"

namespace corvanthel {

namespace {

namespace fs = std::filesystem;

DesktopCoreError release_account_error(std::string_view text) {
    return DesktopCoreError::account_service_failed(std::string(text));
}

std::unexpected<DesktopCoreError> release_fail(std::string_view text) {
    return std::unexpected(release_account_error(text));
}

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any lstat error,
// not just a missing entry, yields false.
bool path_exists(const fs::path& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0;
}

constexpr std::string_view released_service_name = "corvanthel-desktop-account-service";
// Only the service itself must exist when a snapshot is taken; the other names are copied if they
// are regular files.
constexpr std::string_view snapshot_names[] = {
    released_service_name, "macos-identities.json", "actor-trust-keys.json",
    "lantrove-presence-trust-keys.json", "authority-binding.json"};

// A copy that replaces nothing: the staging folder was made empty just now.
bool copy_into(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    return fs::copy_file(from, to, fs::copy_options::none, ec) && !ec;
}

bool set_mode(const fs::path& path, mode_t mode) {
    return ::chmod(path.c_str(), mode) == 0;
}

} // namespace

// Compares sequences first and digests only on a tie. If the build's sequence were 7, an installed
// 8 would be refused as newer, an installed 6 accepted whatever its digests, and an installed 7
// accepted only when both the service and actor digests equal the build's. The protocol must match
// exactly in all three cases, so a newer sequence does not excuse a different protocol.
std::expected<void, std::string> validate_macos_account_service_release_transition(
    std::optional<std::uint64_t> installed_sequence,
    std::optional<std::uint16_t> installed_protocol, std::string_view installed_service_sha256,
    std::optional<std::string_view> installed_actor_sha256, std::string_view build_service_sha256,
    std::string_view build_actor_sha256) {
    // An installation without a sequence passes only if protocol and actor digest are absent too;
    // a partly filled identity is refused.
    if (!installed_sequence) {
        if (!installed_protocol && !installed_actor_sha256) {
            return {};
        }
        return std::unexpected("The legacy Account Service release identity is invalid");
    }
    // Zero is not a valid installed sequence. Past this check both optionals hold values, which
    // the dereferences below depend on.
    if (*installed_sequence == 0 || !installed_protocol || !installed_actor_sha256) {
        return std::unexpected("The existing Account Service release identity is invalid");
    }
    if (*installed_protocol != account_service_installed_protocol_version) {
        return std::unexpected(
            "App version mismatch: this app cannot communicate with the installed Corvanthel "
            "Account Service version. Install compatible Corvanthel and Palavorin apps from the "
            "same release. Do not delete your account vault or create a replacement account.");
    }
    if (*installed_sequence > account_service_release_sequence) {
        return std::unexpected(
            "App version mismatch: this app is older than the shared Corvanthel Account Service "
            "installed on this computer. Update Corvanthel and Palavorin together to a compatible "
            "release. Do not delete your account vault or create a replacement account.");
    }
    if (*installed_sequence < account_service_release_sequence) {
        return {};
    }
    // Reached only when the sequences are equal. Reinstalling the identical build is allowed, but
    // one sequence number must not stand for two different builds.
    if (installed_service_sha256 == build_service_sha256 &&
        *installed_actor_sha256 == build_actor_sha256) {
        return {};
    }
    return std::unexpected(
        "App version mismatch: this app and the shared Corvanthel Account Service contain "
        "different builds of the same release. Install compatible Corvanthel and Palavorin apps "
        "from the same release. Do not delete your account vault or create a replacement "
        "account.");
}

// Builds the snapshot beside the installation folder and swaps it in with renames. Staging,
// previous and committed share one parent, so each rename moves a whole folder without copying its
// contents. A failure after the mkdir leaves staging where it is, and the next call then stops at
// the leftover check.
std::expected<void, DesktopCoreError>
retain_previous_installation(const fs::path& account_service_folder, const fs::path& record_path) {
    const fs::path folder = account_service_folder.lexically_normal();
    // A trailing slash survives lexically_normal as an empty filename and has to be stripped
    // first: both "/a/AccountService" and "/a/AccountService/" give the root "/a". A bare
    // "AccountService" gives an empty root, and "/" gives itself; the next check refuses both.
    const fs::path root = (folder.has_filename() ? folder : folder.parent_path()).parent_path();
    if (root.empty() || root == folder) {
        return release_fail("The Account Service installation root is invalid");
    }
    const fs::path staging = root / "AccountService.rollback.staging";
    const fs::path previous = root / "AccountService.rollback.previous";
    const fs::path committed = root / "AccountService.rollback";

    // Either leftover means an earlier run did not finish. The previous folder may then hold the
    // only complete older snapshot, so nothing is overwritten or cleaned up here.
    if (path_exists(staging) || path_exists(previous)) {
        return release_fail("An interrupted Account Service rollback snapshot requires repair");
    }

    if (::mkdir(staging.c_str(), 0700) != 0) {
        return release_fail("Could not stage the Account Service rollback");
    }
    // The umask can clear bits from the mode given to mkdir, while chmod sets exactly 0700.
    if (!set_mode(staging, 0700)) {
        return release_fail("Could not protect the Account Service rollback");
    }

    for (std::string_view name : snapshot_names) {
        const fs::path source = folder / name;
        const bool service = name == released_service_name;
        std::error_code ec;
        // symlink_status does not follow links, so an optional name that is a link is skipped like
        // a missing one. The service is never skipped: if it is absent, the copy below fails and
        // ends the snapshot.
        if (!service && !fs::is_regular_file(fs::symlink_status(source, ec))) {
            continue;
        }
        if (!copy_into(source, staging / name)) {
            return release_fail("Could not retain the Account Service rollback");
        }
        if (!set_mode(staging / name, service ? 0700 : 0600)) {
            return release_fail("Could not protect the Account Service rollback");
        }
    }

    // A path ending in a slash has no filename, and joining an empty name to staging would not
    // name a file inside it.
    const fs::path record_name = record_path.filename();
    if (record_name.empty()) {
        return release_fail("The Account Service installation record is invalid");
    }
    // The record is copied under its own name. Because copying never overwrites, a record named
    // like one of the files already staged makes this fail.
    if (!copy_into(record_path, staging / record_name)) {
        return release_fail("Could not retain the Account Service rollback record");
    }
    if (!set_mode(staging / record_name, 0600)) {
        return release_fail("Could not protect the Account Service rollback record");
    }

    bool rotated = false;
    struct stat status{};
    // lstat makes a symbolic link at the committed path fail the directory test instead of being
    // followed. Only ENOENT counts as having no earlier snapshot; any other error stops before a
    // rename.
    if (::lstat(committed.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode)) {
            return release_fail("The Account Service rollback is invalid");
        }
        if (::rename(committed.c_str(), previous.c_str()) != 0) {
            return release_fail("Could not rotate the Account Service rollback");
        }
        rotated = true;
    } else if (errno != ENOENT) {
        return release_fail("Could not inspect the Account Service rollback");
    }

    // The snapshot takes effect with this rename. If it fails after a rotation, the earlier
    // snapshot is moved back so that the committed name is filled again; that attempt's own result
    // is ignored and the commit failure is still reported.
    if (::rename(staging.c_str(), committed.c_str()) != 0) {
        if (rotated) {
            (void)::rename(previous.c_str(), committed.c_str());
        }
        return release_fail("Could not commit the Account Service rollback");
    }
    // The older snapshot is removed only once the new one is in place. An error here therefore
    // comes after the commit, and whatever remains of the previous folder blocks the next
    // snapshot.
    if (rotated) {
        std::error_code ec;
        fs::remove_all(previous, ec);
        if (ec) {
            return release_fail("Could not retire the prior Account Service rollback");
        }
    }
    return {};
}

// Works from cheap identity checks to file digests, then release order, trust and authority scope.
// The first refusal ends it, and only the last step changes anything on disk.
std::expected<void, DesktopCoreError> check_existing_release(const InstallationRecord& record,
                                                             const fs::path& record_path,
                                                             const fs::path& account_service_folder,
                                                             const ReleaseCandidate& candidate) {
    const fs::path service = account_service_folder / released_service_name;
    std::error_code ec;
    if (record.contract != installation_record_contract ||
        record.installation_identity != local_installation_identity ||
        !fs::is_regular_file(fs::status(service, ec))) {
        return release_fail(installation_mismatch_text);
    }

    // Requires the pin to exist as well as to match, so a record that lacks one is refused, not
    // waved through. A file that cannot be hashed passes on its own error instead of the mismatch
    // text.
    auto pinned =
        [&](const fs::path& path,
            const std::optional<std::string>& pin) -> std::expected<void, DesktopCoreError> {
        if (!pin) {
            return release_fail(installation_mismatch_text);
        }
        auto digest = file_sha256(path);
        if (!digest) {
            return std::unexpected(digest.error());
        }
        if (*digest != *pin) {
            return release_fail(installation_mismatch_text);
        }
        return {};
    };
    {
        auto digest = file_sha256(service);
        if (!digest) {
            return std::unexpected(digest.error());
        }
        if (*digest != record.service_sha256) {
            return release_fail(installation_mismatch_text);
        }
    }
    if (auto r = pinned(account_service_folder / "macos-identities.json",
                        record.executable_identities_sha256);
        !r) {
        return r;
    }
    if (auto r = pinned(account_service_folder / "actor-trust-keys.json",
                        record.actor_trust_keys_sha256);
        !r) {
        return r;
    }

    // The view points into record, which outlives the call below. An empty optional keeps a
    // missing pin distinct from an empty digest.
    std::optional<std::string_view> installed_actor;
    if (record.actor_trust_keys_sha256) {
        installed_actor = *record.actor_trust_keys_sha256;
    }
    if (auto r = validate_macos_account_service_release_transition(
            record.release_sequence, record.protocol_version, record.service_sha256,
            installed_actor, candidate.service_sha256, candidate.actor_trust_sha256);
        !r) {
        return release_fail(r.error());
    }

    std::optional<std::string_view> installed_presence;
    if (record.lantrove_presence_trust_keys_sha256) {
        installed_presence = *record.lantrove_presence_trust_keys_sha256;
    }
    if (auto r = receipt_trust::validate_receipt_trust_transition(
            record.release_sequence, installed_presence, account_service_release_sequence,
            candidate.presence_trust_sha256);
        !r) {
        return release_fail(r.error());
    }

    if (!record.authority_binding_sha256) {
        return release_fail("The existing Account Service authority scope is unresolved");
    }
    auto binding = read_private_record(account_service_folder / "authority-binding.json");
    if (!binding) {
        return release_fail("The existing Account Service authority scope is unresolved");
    }
    auto actor = read_private_record(account_service_folder / "actor-trust-keys.json");
    if (!actor) {
        return release_fail(actor.error());
    }
    auto presence =
        read_private_record(account_service_folder / "lantrove-presence-trust-keys.json");
    if (!presence) {
        return release_fail(presence.error());
    }
    if (!record.lantrove_presence_trust_keys_sha256) {
        return release_fail("The existing Vidudovu trust pin is absent");
    }

    // The three dereferenced pins were each shown to be present above: the actor pin by the digest
    // check, the other two by their own tests. Each file's bytes are passed next to the pin they
    // must satisfy.
    auto previous = VerifiedAuthorityBinding::verify(
        *binding, *record.authority_binding_sha256, *actor, *record.actor_trust_keys_sha256,
        *presence, *record.lantrove_presence_trust_keys_sha256);
    if (!previous) {
        return release_fail(previous.error());
    }

    if (candidate.binding == nullptr) {
        return release_fail(installation_mismatch_text);
    }
    // previous is moved into the scope and must not be used after this line.
    const VerifiedAuthorityScope scope{record.release_sequence.value_or(0), std::move(*previous),
                                       std::string(local_installation_identity)};
    if (auto r =
            validate_scope_transition(scope, *candidate.binding, account_service_release_sequence,
                                      local_installation_identity);
        !r) {
        return release_fail(r.error());
    }

    // Only a move to a later release takes a snapshot. With a build sequence of 7, an installed 6
    // is retained, while reinstalling 7 leaves the existing rollback alone, so it is not replaced
    // by a copy of the same release.
    if (!record.release_sequence || *record.release_sequence < account_service_release_sequence) {
        return retain_previous_installation(account_service_folder, record_path);
    }
    return {};
}

} // namespace corvanthel
