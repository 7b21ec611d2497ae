/*
 * Installs the Account Service that ships in an application bundle into the user's Library folder
 * and returns a checked connection to it. install_account_service lays out the paths; install_path
 * checks the bundle and the installed release, computes the identity policy, copies the files and
 * writes the release record last. Without a complete bundle that part is skipped. Either way
 * finish verifies the installed files against the record, writes the launch agent and sees that
 * the service runs. A changed flag travels from the writing steps to finish, so that a running
 * service is not left on old files.
 */
#include "corvanthel/account_service_client/account_service_installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "corvanthel/account_service_client/account_service_identity_policy.hpp"
#include "corvanthel/account_service_client/account_service_release_transition.hpp"
#include "corvanthel/account_service_client/account_service_transport.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/file_digests.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/installation_integrity/actor_trust.hpp"
#include "corvanthel/installation_integrity/authority_binding.hpp"
#include "corvanthel/installation_integrity/protected_installation.hpp"
#include "corvanthel/installation_integrity/receipt_trust.hpp"
#include "corvanthel/platform/code_signature.hpp"
#include "corvanthel/platform/local_socket.hpp"
#include "corvanthel/platform/property_list.hpp"
#include "corvanthel/platform/tool_paths.hpp"

#include "corvanthel/installation_integrity/integrity_files.hpp"

namespace corvanthel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view installed_service_name = "corvanthel-desktop-account-service";
constexpr std::string_view actor_trust_file = "actor-trust-keys.json";
constexpr std::string_view presence_trust = "lantrove-presence-trust-keys.json";
constexpr std::string_view binding_file = "authority-binding.json";
// New records are written under this name, though their content is JSON text. The older .json name
// is only read, and only when no regular file is found under this one.
constexpr std::string_view record_name = "installation-record.plist";
constexpr std::string_view legacy_record = "installation-record.json";
// Records in any property-list form are read whole up to this size, as the
// platform's conversion tool reads them.
constexpr std::size_t record_file_limit = 16 << 20;

std::unexpected<DesktopCoreError> installer_fail(std::string_view text) {
    return std::unexpected(DesktopCoreError::account_service_failed(std::string(text)));
}

// Looks at the name itself, so even a dangling link counts as something being there.
// check_installed_release needs that to notice leftovers.
bool has_any_metadata(const fs::path& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0;
}

// A link to a regular file passes, while a dangling link or a directory does not.
bool regular_following_links(const fs::path& path) {
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string digest_of(std::string_view bytes) {
    return encoding::hex_encode_lower(crypto::sha256(bytes));
}

// With process id 4242, authority-binding.json is staged as authority-binding.installing-4242 in
// the same folder, so the later rename stays on one file system. Names that differ only in their
// extension share a staging name, so each file must be renamed into place before the next one is
// staged.
fs::path staging_path(fs::path destination) {
    return destination.replace_extension("installing-" + std::to_string(::getpid()));
}

// Write, then set the mode: 0 on success, otherwise which step failed (1 or 2).
int write_staging(const fs::path& path, std::string_view bytes, mode_t mode) {
    // O_NOFOLLOW refuses a symbolic link waiting under the staging name, and O_TRUNC clears what
    // an earlier run left there. A newly created file starts out readable by the owner alone until
    // the final mode is set.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return 1;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the data, so the loop goes on from done. An interrupted
        // call is repeated; a result of zero counts as failure, since repeating it might go on for
        // ever.
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return 1;
        }
        done += static_cast<std::size_t>(n);
    }
    // release gives up ownership first, so the descriptor is not closed a second time by the
    // destructor. The result matters because some file systems report a failed write only at
    // close.
    if (::close(fd.release()) != 0) {
        return 1;
    }
    // The mode given to open is narrowed by the umask and ignored for a file that already exists;
    // chmod sets the exact bits.
    if (::chmod(path.c_str(), mode) != 0) {
        return 2;
    }
    return 0;
}

// Holds both sides of an installation. The bundle paths are derived from the running executable
// and the installed ones from the home folder; the bundle_ methods are only meaningful once macos
// and resources are set.
struct Layout {
    fs::path account_service;
    fs::path state;
    fs::path launch_agents;
    fs::path executable;
    fs::path macos;
    fs::path contents;
    fs::path resources;

    fs::path bundle_service() const { return macos / installed_service_name; }
    fs::path bundle_actor_trust() const { return resources / actor_trust::actor_trust_file_name; }
    fs::path bundle_presence_trust() const {
        return resources / receipt_trust::receipt_trust_file_name;
    }
    fs::path bundle_binding() const { return resources / authority_binding_file_name; }
    fs::path installed(std::string_view name) const { return account_service / name; }
    fs::path socket;
};

// Judges the installed release by its record alone, without looking at the bundle. It therefore
// also covers a run that installed nothing, and it repeats the checks on files that were copied a
// moment ago.
std::expected<InstallationRecord, DesktopCoreError>
verify_installed_account_service(const Layout& layout) {
    auto record = read_installation_record(layout.installed(record_name));
    if (!record) {
        return installer_fail("Install Corvanthel or Palavorin from a complete desktop archive");
    }
    const InstallationRecord& r = *record;
    // Versions must be equal, not merely high enough: a record from a newer release is refused
    // just like one from an older release.
    if (r.contract != installation_record_contract ||
        r.installation_identity != local_installation_identity ||
        r.protocol_version != account_service_installed_protocol_version ||
        r.release_sequence != account_service_release_sequence ||
        r.vault_schema_version != account_service_vault_schema_version ||
        r.minimum_readable_vault_schema_version != account_service_vault_schema_version) {
        return installer_fail(installation_mismatch_text);
    }

    // An absent digest in the record is a refusal, not a check to skip. An unreadable file keeps
    // the error of file_sha256, while a different digest gives the general mismatch text.
    auto matches =
        [&](std::string_view name,
            const std::optional<std::string>& pin) -> std::expected<void, DesktopCoreError> {
        if (!pin) {
            return installer_fail(installation_mismatch_text);
        }
        auto digest = file_sha256(layout.installed(name));
        if (!digest) {
            return std::unexpected(digest.error());
        }
        if (*digest != *pin) {
            return installer_fail(installation_mismatch_text);
        }
        return {};
    };
    if (auto m = matches(installed_service_name, r.service_sha256); !m) {
        return std::unexpected(m.error());
    }
    if (auto m = matches(actor_trust_file, r.actor_trust_keys_sha256); !m) {
        return std::unexpected(m.error());
    }
    if (auto m = matches(binding_file, r.authority_binding_sha256); !m) {
        return std::unexpected(m.error());
    }
    // With an error_code, status does not throw for a missing file but returns a status that is
    // not a regular file, which leads to the refusal below. Links are followed.
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(layout.installed(identity_policy_file_name), ec)) ||
        !fs::is_regular_file(fs::status(layout.installed(actor_trust_file), ec))) {
        return installer_fail(installation_mismatch_text);
    }
    if (auto m = matches(identity_policy_file_name, r.executable_identities_sha256); !m) {
        return std::unexpected(m.error());
    }
    // This digest has a message of its own and is dereferenced below, so the test has to come
    // first.
    if (!r.lantrove_presence_trust_keys_sha256) {
        return installer_fail("The installed release has no Vidudovu receipt trust pin");
    }

    auto presence = read_private_record(layout.installed(presence_trust));
    if (!presence) {
        return installer_fail(presence.error());
    }
    if (auto v = receipt_trust::verify_vidudovu_receipt_trust(
            *presence, *r.lantrove_presence_trust_keys_sha256);
        !v) {
        return installer_fail(v.error());
    }
    auto binding = read_private_record(layout.installed(binding_file));
    if (!binding) {
        return installer_fail(binding.error());
    }
    auto actor = read_private_record(layout.installed(actor_trust_file));
    if (!actor) {
        return installer_fail(actor.error());
    }
    // Read once more, so that the binding is judged on three files read one after another and not
    // on the earlier copy of this one.
    presence = read_private_record(layout.installed(presence_trust));
    if (!presence) {
        return installer_fail(presence.error());
    }
    // The three digests can be dereferenced here: matches has refused empty ones for the binding
    // and the actor keys, and the presence digest was tested separately.
    if (auto v = VerifiedAuthorityBinding::verify(*binding, *r.authority_binding_sha256, *actor,
                                                  *r.actor_trust_keys_sha256, *presence,
                                                  *r.lantrove_presence_trust_keys_sha256);
        !v) {
        return installer_fail(v.error());
    }
    return record;
}

// The last stage of both routes. The order counts: the files are verified before a launch agent
// names them, and the agent file is in place before the service is started from it.
std::expected<AccountServiceConnection, DesktopCoreError>
finish(const Layout& layout, const fs::path& home, bool changed,
       const AccountServiceInstallerOptions& options) {
    auto record = verify_installed_account_service(layout);
    if (!record) {
        return std::unexpected(record.error());
    }

    const fs::path agent_path = layout.launch_agents / account_service_launch_agent_file;
    // The agent names the installed copies and not the bundle, so its text does not depend on
    // which application wrote it.
    const std::string text = launch_agent_property_list(LaunchAgentValues{
        layout.installed(installed_service_name), layout.socket,
        layout.state / "device-account-vault-v3.enc", layout.state / "device-account-vault-v2.enc",
        std::string(local_installation_identity), layout.installed(identity_policy_file_name),
        layout.installed(actor_trust_file)});
    auto written = write_launch_agent(agent_path, text);
    if (!written) {
        return std::unexpected(written.error());
    }
    // A rewritten agent file counts like a changed release file, since a service already running
    // was started with the old values.
    changed = changed || *written;
    (void)home;

    // The service could never listen there; the user keeps the usual text and
    // the log names the cause.
    if (!platform::fits_local_socket_address(layout.socket.native())) {
        std::fprintf(stderr,
                     "Corvanthel: the Account Service socket path is too long for a unix socket "
                     "(%zu bytes, at most %zu); use a shorter XDG_RUNTIME_DIR: %s\n",
                     layout.socket.native().size(), platform::local_socket_path_limit,
                     layout.socket.c_str());
        return installer_fail(account_service_not_started_text);
    }
    // Kept in a local so that the object stays alive during the call that receives it by
    // reference.
    const auto agents =
        options.launch_agents ? options.launch_agents : platform::user_launch_agents();
    if (auto running = ensure_account_service_running(changed, agent_path, layout.socket,
                                                      options.timing, *agents);
        !running) {
        return std::unexpected(running.error());
    }

    // service_sha256 comes from the record, and verify_installed_account_service has just found
    // the installed executable to match it.
    return validate_account_service_connection(AccountServiceConnection{
        .socket_path = decode_utf8_lossy(layout.socket.native()),
        .installation_id = record->installation_identity,
        .service_executable = layout.installed(installed_service_name),
        .service_sha256 = record->service_sha256,
        .server_nonce = std::string(account_service_server_nonce),
    });
}

// What the bundle offers, checked before anything installed is touched.
struct BundledRelease {
    // Taken from the code signature of the running executable, not from a file name; it selects
    // the policy entry to replace.
    std::string application_id;
    std::string executable_sha256;
    std::string service_sha256;
    // This digest and the two after it describe the bytes that were verified in memory.
    // copy_release_files holds the installed copies against them.
    std::string actor_sha256;
    std::string presence_sha256;
    std::string binding_sha256;
    VerifiedAuthorityBinding binding;
};

// A copied bundle that the system moved aside on its own would vanish later, so
// only a bundle at a stable place may install the service.
std::expected<void, DesktopCoreError> check_bundle_location(const Layout& layout) {
    const fs::path bundle_root = layout.contents.parent_path();
    // The parent of the root is the root itself, so an equal path means there is no folder above.
    // An executable /b/c has contents "/" and is refused here.
    if (bundle_root.empty() || bundle_root == layout.contents) {
        return installer_fail("The app bundle is invalid");
    }
    if (decode_utf8_lossy(layout.executable.native()).find("/AppTranslocation/") !=
        std::string::npos) {
        return installer_fail(
            "Move this app to a stable installation before enabling Account Service");
    }
    return {};
}

// The bundle must be whole and signed before any of its resources is believed,
// and the application must be one the service may admit.
std::expected<BundledRelease, DesktopCoreError>
check_bundled_release(const Layout& layout, const platform::CodeSignatures& signatures) {
    if (!signatures.verify(layout.contents.parent_path())) {
        return installer_fail("The app bundle or its receipt trust resource changed");
    }
    auto presence = receipt_trust::read_bundled_receipt_trust(layout.bundle_presence_trust());
    if (!presence) {
        return installer_fail(presence.error());
    }
    auto binding = read_bundled_authority_binding(layout.bundle_binding());
    if (!binding) {
        return installer_fail(binding.error());
    }
    // The service is verified separately as well, because it will run from its installed place,
    // where the signature of the bundle no longer surrounds it.
    if (!signatures.verify(layout.bundle_service())) {
        return installer_fail("The bundled Account Service signature is invalid");
    }

    auto identity = signatures.read(layout.executable);
    auto executable_sha256 = file_sha256(layout.executable);
    if (!executable_sha256) {
        return std::unexpected(executable_sha256.error());
    }
    // A valid signature is not enough: the identifier in it must also be one that the identity
    // policy accepts, or the policy could not be read back at the next update.
    if (!identity || !accepted_application_id(identity->identifier)) {
        return installer_fail("This app has an unsupported code identifier");
    }

    auto service_sha256 = file_sha256(layout.bundle_service());
    if (!service_sha256) {
        return std::unexpected(service_sha256.error());
    }
    auto actor = actor_trust::read_bundled_actor_trust(layout.bundle_actor_trust());
    if (!actor) {
        return installer_fail(actor.error());
    }
    // Each digest is computed from the same buffer that is verified next. If a bundle file changes
    // afterwards, its copy no longer fits these digests and is refused.
    const std::string presence_sha256 = digest_of(*presence);
    const std::string binding_sha256 = digest_of(*binding);
    const std::string actor_sha256 = digest_of(*actor);
    auto verified = VerifiedAuthorityBinding::verify(*binding, binding_sha256, *actor, actor_sha256,
                                                     *presence, presence_sha256);
    if (!verified) {
        return installer_fail(verified.error());
    }
    return BundledRelease{std::move(identity->identifier),
                          std::move(*executable_sha256),
                          std::move(*service_sha256),
                          actor_sha256,
                          presence_sha256,
                          binding_sha256,
                          std::move(*verified)};
}

// An installed release may only be followed by one it allows; without a record,
// stray release files mean an installation we cannot account for.
std::expected<void, DesktopCoreError> check_installed_release(const Layout& layout,
                                                              const BundledRelease& release) {
    fs::path record_path;
    if (regular_following_links(layout.installed(record_name))) {
        record_path = layout.installed(record_name);
    } else if (regular_following_links(layout.installed(legacy_record))) {
        record_path = layout.installed(legacy_record);
    }
    // An empty folder is a first installation and passes. A folder holding, say,
    // authority-binding.json but no record is refused before anything is overwritten.
    if (record_path.empty()) {
        for (std::string_view name : {installed_service_name, identity_policy_file_name,
                                      actor_trust_file, presence_trust, binding_file}) {
            if (has_any_metadata(layout.installed(name))) {
                return installer_fail(installation_mismatch_text);
            }
        }
        return {};
    }
    auto existing = read_installation_record(record_path);
    if (!existing) {
        return std::unexpected(existing.error());
    }
    // The candidate points at the binding inside release instead of copying it, so it must not
    // outlive this call.
    const ReleaseCandidate candidate{release.service_sha256, release.actor_sha256,
                                     release.presence_sha256, &release.binding};
    return check_existing_release(*existing, record_path, layout.account_service, candidate);
}

// Each copy is read back and checked in place, so a file changed between the
// bundle check and the copy is never left installed.
std::expected<bool, DesktopCoreError> copy_release_files(const Layout& layout,
                                                         const BundledRelease& release) {
    bool changed = false;
    // Adds each result to changed, so one replaced file is enough to make the whole copy count as
    // a change. The first failure ends the function, and the release record is then not written.
    auto copy = [&](const fs::path& from, const fs::path& to,
                    mode_t mode) -> std::expected<void, DesktopCoreError> {
        auto copied = install_file(from, to, mode);
        if (!copied) {
            return std::unexpected(copied.error());
        }
        changed |= *copied;
        return {};
    };
    // The service is the one file here that gets the execute bit; the others are data and use
    // 0600.
    if (auto c = copy(layout.bundle_service(), layout.installed(installed_service_name), 0700);
        !c) {
        return std::unexpected(c.error());
    }
    // Our code signatures are detached: the installed copy keeps its record
    // beside it, or no caller could verify the service it talks to.
    const std::string signature_suffix(platform::file_signature_suffix);
    // The detached record is optional at this point: without one in the bundle nothing is copied
    // and no error is raised.
    if (regular_following_links(layout.bundle_service().string() + signature_suffix)) {
        if (auto c =
                copy(layout.bundle_service().string() + signature_suffix,
                     layout.installed(installed_service_name).string() + signature_suffix, 0600);
            !c) {
            return std::unexpected(c.error());
        }
    }
    // The service runs outside the bundle, so it takes along the signers this
    // application checked the bundle with, to check its callers the same way.
    if (const fs::path signers = platform::trusted_code_signers_path();
        regular_following_links(signers)) {
        if (auto c =
                copy(signers, layout.installed(platform::trusted_code_signers_file_name), 0600);
            !c) {
            return std::unexpected(c.error());
        }
    }

    if (auto c = copy(layout.bundle_actor_trust(), layout.installed(actor_trust_file), 0600); !c) {
        return std::unexpected(c.error());
    }
    {
        auto back = read_private_record(layout.installed(actor_trust_file));
        if (!back) {
            return installer_fail(back.error());
        }
        if (auto v = actor_trust::verify_actor_trust(*back, release.actor_sha256); !v) {
            return installer_fail(v.error());
        }
    }
    if (auto c = copy(layout.bundle_presence_trust(), layout.installed(presence_trust), 0600); !c) {
        return std::unexpected(c.error());
    }
    {
        auto back = read_private_record(layout.installed(presence_trust));
        if (!back) {
            return installer_fail(back.error());
        }
        if (auto v = receipt_trust::verify_vidudovu_receipt_trust(*back, release.presence_sha256);
            !v) {
            return installer_fail(v.error());
        }
    }
    // Unlike the two key files, the binding gets no check directly after its copy, because it is
    // verified together with both of them below.
    if (auto c = copy(layout.bundle_binding(), layout.installed(binding_file), 0600); !c) {
        return std::unexpected(c.error());
    }
    // All three are read from their installed places again. Each key file has passed on its own,
    // and this shows that the installed set also belongs together.
    auto b = read_private_record(layout.installed(binding_file));
    if (!b) {
        return installer_fail(b.error());
    }
    auto a = read_private_record(layout.installed(actor_trust_file));
    if (!a) {
        return installer_fail(a.error());
    }
    auto p = read_private_record(layout.installed(presence_trust));
    if (!p) {
        return installer_fail(p.error());
    }
    if (auto v = VerifiedAuthorityBinding::verify(
            *b, release.binding_sha256, *a, release.actor_sha256, *p, release.presence_sha256);
        !v) {
        return installer_fail(v.error());
    }
    return changed;
}

// Staged and renamed, and only when its bytes differ, so a second run leaves
// the file (and the running service) alone.
std::expected<bool, DesktopCoreError> install_identity_policy(const fs::path& policy_path,
                                                              const std::string& policy_text) {
    // A policy that is missing or cannot be read compares unequal to the text, so the first
    // installation takes the writing path.
    if (read_whole_file(policy_path) == policy_text) {
        return false;
    }
    const fs::path staging = staging_path(policy_path);
    switch (write_staging(staging, policy_text, 0600)) {
    case 1:
        return installer_fail("Could not stage the app identity policy");
    case 2:
        return installer_fail("Could not protect the app identity policy");
    default:
        break;
    }
    // The rename swaps the file in one step, so a service reading the policy at that moment sees
    // the old text or the new one, not a mixture.
    if (::rename(staging.c_str(), policy_path.c_str()) != 0) {
        return installer_fail("Could not install the app identity policy");
    }
    return true;
}

// Written last, from the files in place, so the record only ever describes
// files that are really there.
std::expected<bool, DesktopCoreError> write_release_record(const Layout& layout,
                                                           const BundledRelease& release) {
    // The service, actor keys and policy are hashed where they are installed. The presence and
    // binding digests come from release, because copy_release_files has already verified the
    // installed copies against them.
    auto installed_service = file_sha256(layout.installed(installed_service_name));
    if (!installed_service) {
        return std::unexpected(installed_service.error());
    }
    auto installed_actor = file_sha256(layout.installed(actor_trust_file));
    if (!installed_actor) {
        return std::unexpected(installed_actor.error());
    }
    auto installed_policy = file_sha256(layout.installed(identity_policy_file_name));
    if (!installed_policy) {
        return std::unexpected(installed_policy.error());
    }
    const InstallationRecord record{
        .contract = std::string(installation_record_contract),
        .installation_identity = std::string(local_installation_identity),
        .service_sha256 = *installed_service,
        .protocol_version = account_service_installed_protocol_version,
        .release_sequence = account_service_release_sequence,
        .actor_trust_keys_sha256 = *installed_actor,
        .lantrove_presence_trust_keys_sha256 = release.presence_sha256,
        .authority_binding_sha256 = release.binding_sha256,
        .executable_identities_sha256 = *installed_policy,
        .vault_schema_version = account_service_vault_schema_version,
        .minimum_readable_vault_schema_version = account_service_vault_schema_version,
    };
    auto record_text = write_installation_record(record);
    if (!record_text) {
        return installer_fail("Could not encode the Account Service installation record");
    }
    const fs::path record_file = layout.installed(record_name);
    // The text holds only digests and constants, no time or process id, so installing the same
    // release again gives the same bytes and no write.
    if (read_whole_file(record_file) == *record_text) {
        return false;
    }
    // Replaced whole through a synced temporary file: a crash never leaves a
    // truncated record that would refuse every later install.
    if (!write_file_atomic(record_file, *record_text, 0600)) {
        return installer_fail("Could not write the Account Service installation record");
    }
    return true;
}

// True when any installed file changed, so the service must be restarted.
std::expected<bool, DesktopCoreError> install_path(const Layout& layout,
                                                   const platform::CodeSignatures& signatures) {
    // The three checks up to check_installed_release leave the installed release files alone, so a
    // refusal by any of them keeps the old service usable.
    if (auto located = check_bundle_location(layout); !located) {
        return std::unexpected(located.error());
    }
    auto release = check_bundled_release(layout, signatures);
    if (!release) {
        return std::unexpected(release.error());
    }
    if (auto allowed = check_installed_release(layout, *release); !allowed) {
        return std::unexpected(allowed.error());
    }

    // Computed before anything is replaced, so a refusal leaves the old release whole.
    auto policy = update_executable_identity_policy(release->application_id, layout.executable,
                                                    release->executable_sha256,
                                                    layout.account_service, layout.state);
    if (!policy) {
        return std::unexpected(policy.error());
    }
    // Encoded before the copying starts as well, so that text which cannot be produced stops the
    // installation while the old files are still in place.
    auto policy_text = write_mac_identities(*policy);
    if (!policy_text) {
        return installer_fail("Could not encode the app identity policy");
    }

    auto copied = copy_release_files(layout, *release);
    if (!copied) {
        return std::unexpected(copied.error());
    }
    // The policy must be in place before the record is written, because the record contains the
    // digest of the installed policy file.
    auto policy_changed =
        install_identity_policy(layout.installed(identity_policy_file_name), *policy_text);
    if (!policy_changed) {
        return std::unexpected(policy_changed.error());
    }
    auto record_changed = write_release_record(layout, *release);
    if (!record_changed) {
        return std::unexpected(record_changed.error());
    }
    // All three steps have run by now, so the short-circuit evaluation skips no work.
    return *copied || *policy_changed || *record_changed;
}

// The kernel supplies this path, so it depends neither on the working directory nor on how the
// program was called.
std::optional<fs::path> own_executable() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) {
        return std::nullopt;
    }
    return path;
}

} // namespace

// Safe to repeat: a folder that already exists is no error, and its mode is set back to 0700 on
// each run. Parent folders created along the way keep their default permissions.
std::expected<void, DesktopCoreError> private_directory(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return installer_fail("Could not create Account Service storage");
    }
    struct stat status{};
    // create_directories accepts a link that leads to a directory. lstat sees the link itself, so
    // the next test refuses it before chmod could act on its target.
    if (::lstat(folder.c_str(), &status) != 0) {
        return installer_fail("Could not inspect Account Service storage");
    }
    if (!S_ISDIR(status.st_mode)) {
        return installer_fail("Account Service storage is not a private directory");
    }
    if (::chmod(folder.c_str(), 0700) != 0) {
        return installer_fail("Could not protect Account Service storage");
    }
    return {};
}

// Returns true only when the destination was replaced. The mode is applied with new content, so a
// file whose bytes already match keeps the permissions it has.
std::expected<bool, DesktopCoreError> install_file(const fs::path& source,
                                                   const fs::path& destination, mode_t mode) {
    // Checked on every connection: an unchanged pair is judged by digests the
    // process remembers, not by reading megabytes of both.
    if (same_file_contents(source, destination)) {
        return false;
    }
    auto bytes = read_whole_file(source);
    if (!bytes) {
        return installer_fail("The app does not contain a complete Account Service");
    }
    // Compares the actual bytes when the quick check did not find the files equal; a missing
    // destination compares unequal and is installed.
    if (read_whole_file(destination) == *bytes) {
        return false;
    }
    const fs::path staging = staging_path(destination);
    switch (write_staging(staging, *bytes, mode)) {
    case 1:
        return installer_fail("Could not stage the Account Service");
    case 2:
        return installer_fail("Could not protect the staged Account Service");
    default:
        break;
    }
    // Renaming also works while the old service is running: that process keeps the old file,
    // whereas Linux refuses to open a running executable for writing.
    if (::rename(staging.c_str(), destination.c_str()) != 0) {
        return installer_fail("Could not install the Account Service");
    }
    return true;
}

std::expected<InstallationRecord, DesktopCoreError> read_installation_record(const fs::path& path) {
    auto bytes = read_file_bounded(path, record_file_limit);
    // A failed read is turned into a malformed property list, so that missing, oversized and
    // undecodable records share the one error below.
    auto text = bytes ? platform::property_list_to_json(*bytes)
                      : std::unexpected(platform::PropertyListError::Malformed);
    if (!text) {
        return installer_fail("The Account Service installation record is invalid");
    }
    auto record = read_installation_record_json(*text);
    if (!record) {
        return installer_fail("The Account Service installation record is invalid");
    }
    return std::move(*record);
}

// Called for each connection that the overrides do not supply, not just for the first
// installation. When nothing has changed, the steps compare files and leave them as they are.
std::expected<AccountServiceConnection, DesktopCoreError>
install_account_service(const AccountServiceInstallerOptions& options) {
    const char* home_value = std::getenv("HOME");
    if (home_value == nullptr) {
        return installer_fail("The user home directory is unavailable");
    }
    const fs::path home = home_value;

    Layout layout;
    const fs::path corvanthel = home / "Library/Application Support/Corvanthel";
    layout.account_service = corvanthel / "AccountService";
    layout.state = corvanthel / "AccountServiceState";
    layout.launch_agents = home / "Library/LaunchAgents";
    if (auto r = private_directory(layout.account_service); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = private_directory(layout.state); !r) {
        return std::unexpected(r.error());
    }
    // The service would check the folder as it starts; a folder it must refuse
    // is named here at once instead.
    layout.socket = account_service_socket_path();
    if (auto r = user_runtime_folder(); !r) {
        std::fprintf(stderr, "Corvanthel: the Account Service socket folder is unusable: %s\n",
                     r.error().message().c_str());
        return installer_fail(account_service_not_started_text);
    }
    {
        std::error_code ec;
        // Other programs keep their agents in this folder too, so it is only created when missing
        // and its permissions are left alone, unlike the two private folders above.
        fs::create_directories(layout.launch_agents, ec);
        if (ec) {
            return installer_fail("Could not create the user LaunchAgents directory");
        }
    }

    auto executable = options.executable ? options.executable : own_executable();
    if (!executable) {
        return installer_fail("The current desktop executable is unavailable");
    }
    // For /Apps/X.app/Contents/MacOS/X, macos is /Apps/X.app/Contents/MacOS, contents is
    // /Apps/X.app/Contents and resources becomes /Apps/X.app/Contents/Resources.
    layout.executable = *executable;
    layout.macos = layout.executable.parent_path();
    layout.contents = layout.macos.parent_path();
    // A bare file name has an empty parent, and a file directly under the root has contents equal
    // to macos; both lack the levels a bundle needs.
    if (layout.macos.empty() || layout.macos == layout.executable || layout.contents.empty() ||
        layout.contents == layout.macos) {
        return installer_fail("The app bundle is invalid");
    }
    layout.resources = layout.contents / "Resources";

    // All four files must be there. If one is missing, as in a run from a build folder, nothing is
    // installed and finish has to make do with the release already in place.
    const bool bundled = regular_following_links(layout.bundle_service()) &&
                         regular_following_links(layout.bundle_actor_trust()) &&
                         regular_following_links(layout.bundle_presence_trust()) &&
                         regular_following_links(layout.bundle_binding());
    bool changed = false;
    if (bundled) {
        const auto signatures = options.code_signatures ? options.code_signatures
                                                        : platform::installed_code_signatures();
        auto installed = install_path(layout, *signatures);
        if (!installed) {
            return std::unexpected(installed.error());
        }
        changed = *installed;
    }
    // Without a bundle, changed is still false here, and only a rewritten launch agent can set it
    // inside finish.
    return finish(layout, home, changed, options);
}

// Empty options select the defaults: the running executable, the installed code signatures and the
// user's launch agents.
std::expected<AccountServiceConnection, DesktopCoreError> platform_account_service_connection() {
    return install_account_service({});
}

// Passes the installer as a function and not its result, so nothing is installed or started when
// the environment overrides are in use.
std::expected<AccountServiceConnection, DesktopCoreError> resolve_account_service_connection() {
    return resolve_account_service_connection(platform_account_service_connection);
}

} // namespace corvanthel
