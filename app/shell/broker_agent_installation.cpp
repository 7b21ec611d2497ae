/*
 * Keeps the broker's launch agent and its recorded evidence in step with the running application.
 * A start first checks the broker executable beside the application, then loads and verifies the
 * evidence on disk; if that fails or names other paths, it provisions again. Provisioning writes
 * the agent file, then the evidence, then reloads launchd, and puts the earlier files back if a
 * step fails. Protected custody comes last, because it is built from evidence that has just been
 * verified. The steps share their state through files under HOME.
 */
#include "shell/broker_agent_installation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "corvanthel/account_service_client/account_service_installer.hpp"
#include "corvanthel/account_service_client/account_service_launch_agent.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/process.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/unique_fd.hpp"
#include "corvanthel/installation_integrity/protected_installation.hpp"
#include "corvanthel/platform/property_list.hpp"
#include "corvanthel/platform/tool_paths.hpp"

namespace corvanthel::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t info_plist_max_bytes = 1 << 20;

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The template must contain "{}": without it find() returns npos and replace() throws
// std::out_of_range.
std::string component_text(std::string_view templ) {
    std::string text(templ);
    text.replace(text.find("{}"), 2, broker_agent_executable_name);
    return text;
}

// The result is dropped on purpose of the flow: a label that cannot be booted out stops neither an
// installation nor a rollback.
void bootout(const platform::LaunchAgents& agents, std::string_view label) {
    (void)agents.bootout(label);
}

// An empty result later tells restore_private_file to remove the file instead of writing it back.
std::optional<std::string> read_previous(const fs::path& path) {
    return read_whole_file(path);
}

// The bundle's declared URL schemes, in the order the URL types list them.
std::expected<void, std::string> check_url_scheme(const fs::path& bundle) {
    auto bytes = read_file_bounded(bundle / "Contents/Info.plist", info_plist_max_bytes);
    if (!bytes) {
        return fail("Corvanthel URL scheme evidence is invalid");
    }
    auto plist = platform::read_property_list(*bytes);
    if (!plist || !plist->is_object() || !plist->contains("CFBundleURLTypes")) {
        return fail("Corvanthel URL scheme evidence is invalid");
    }
    const json::Value& types = (*plist)["CFBundleURLTypes"];
    std::vector<std::string> schemes;
    if (types.is_array()) {
        for (const auto& type : types) {
            // Entries of the wrong shape are passed over, not refused; the check on the collected
            // list at the end decides.
            if (!type.is_object()) {
                continue;
            }
            auto found = type.find("CFBundleURLSchemes");
            if (found == type.end() || !found->is_array()) {
                continue;
            }
            for (const auto& scheme : *found) {
                if (scheme.is_string()) {
                    schemes.push_back(scheme.get<std::string>());
                }
            }
        }
    }
    // Exactly one scheme may be declared across all URL types. A bundle that lists the right
    // scheme twice collects two entries and is refused as well.
    if (schemes.size() != 1 || schemes.front() != broker_protocol_scheme) {
        return fail("Corvanthel URL scheme registration is unavailable");
    }
    return {};
}

// The launch-agent file must be exactly what the installer writes, in a regular
// file of the user's own that nobody else may change.
std::expected<void, std::string> check_launch_agent_file(const fs::path& path,
                                                         std::string_view agent_path) {
    auto opened = open_no_follow(path);
    if (!opened) {
        // ELOOP at the open means the last path component is a symbolic link, so it is reported as
        // a wrong identity and not as a missing file.
        if (opened.error().at_open && opened.error().sys_errno == ELOOP) {
            return fail("installed broker metadata identity is invalid");
        }
        return fail("installed broker metadata is unavailable");
    }
    const struct stat& st = opened->st;
    // An empty file, one over the size limit, one that group or others can write, or one owned by
    // another user is refused before its content is read.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::size_t>(st.st_size) > launch_agent_max_bytes ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != ::geteuid()) {
        return fail("installed broker metadata identity is invalid");
    }
    // Asking for one byte beyond the limit exposes a file that grew after its size was taken; a
    // read of exactly the limit would look complete.
    auto text = read_up_to(opened->fd.get(), launch_agent_max_bytes + 1);
    if (!text || text->size() > launch_agent_max_bytes || !is_valid_utf8(*text)) {
        return fail("installed broker metadata is unreadable");
    }
    // The expected text is rebuilt from the agent path and compared byte for byte, so even a
    // change in whitespace fails.
    if (*text != broker_launch_agent_text(agent_path)) {
        return fail("Corvanthel LaunchAgent supervision is unavailable or substituted");
    }
    return {};
}

// Climbs from the executable to the nearest ancestor ending in ".app":
// "/Applications/X.app/Contents/MacOS/x" gives "/Applications/X.app".
std::expected<fs::path, std::string> enclosing_bundle(const fs::path& executable) {
    for (fs::path at = executable;; at = at.parent_path()) {
        if (at.extension() == ".app") {
            return at;
        }
        // The root is its own parent and a relative path runs out of parents; either one ends a
        // climb that would otherwise not stop.
        if (!at.has_parent_path() || at.parent_path() == at) {
            return fail("Corvanthel application bundle identity is invalid");
        }
    }
}

// Reads one version component, 0 to 65535, so that it fits the 16 bits it is given in the
// sequence. The error value carries no meaning; the caller supplies the message.
std::expected<std::uint64_t, bool> version_number(std::string_view piece) {
    // std::from_chars does not accept a leading plus, so one is removed here. A lone "+" leaves an
    // empty piece, which is refused below.
    if (piece.starts_with('+')) {
        piece.remove_prefix(1);
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The end check refuses trailing characters: "18a" parses as 18 but stops before the "a".
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size() || value > 65535) {
        return std::unexpected(false);
    }
    return value;
}

} // namespace

// Packs three components into one number, 16 bits each, so that comparing sequences compares
// versions from major down to patch. "0.1.18" runs through 0 and 1 to 65554.
std::expected<std::uint64_t, std::string> release_sequence_for_version(std::string_view version) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t dot = version.find('.', start);
        pieces.push_back(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (pieces.size() != 3) {
        return fail("Corvanthel release version is invalid");
    }
    // Text from the first hyphen of the third component is dropped, so "1.2.3-rc1" and "1.2.3"
    // give the same sequence.
    pieces[2] = pieces[2].substr(0, pieces[2].find('-'));
    std::uint64_t sequence = 0;
    for (std::string_view piece : pieces) {
        auto number = version_number(piece);
        if (!number) {
            return fail("Corvanthel release version is invalid");
        }
        sequence = (sequence << 16) | *number;
    }
    // "0.0.0" is well formed but packs to zero, which does not count as a release.
    if (sequence == 0) {
        return fail("Corvanthel release sequence must be positive");
    }
    return sequence;
}

// An empty HOME is treated like an unset one. A relative HOME is refused because the installation
// paths would then depend on the working directory.
std::expected<fs::path, std::string> required_directory_environment() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return fail("HOME is required for the Corvanthel broker helper");
    }
    if (*home != '/') {
        return fail("HOME must be an absolute directory");
    }
    return fs::path(home);
}

std::expected<fs::path, std::string> installation_evidence_path() {
    auto home = required_directory_environment();
    if (!home) {
        return std::unexpected(home.error());
    }
    return *home / broker_evidence_relative_path;
}

// Replaces a file by writing a staging file and renaming it over the target, so a reader finds
// either the old content or the new, not a partial write. The parent directory is created when
// absent.
std::expected<void, std::string> write_private_atomic(const fs::path& path,
                                                      std::string_view bytes) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) {
        return fail("Corvanthel broker installation path is invalid");
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    struct stat st{};
    // lstat does not follow a link, so a parent directory that is itself a symbolic link fails the
    // directory check below.
    if (ec || ::lstat(parent.c_str(), &st) != 0) {
        return fail("Corvanthel broker installation directory is unavailable");
    }
    if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        st.st_uid != ::geteuid()) {
        return fail("Corvanthel broker installation directory identity is invalid");
    }
    // A missing target passes, as on a first installation. An existing one that is a link, a
    // directory or another user's file is refused and left in place.
    if (::lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
        return fail("Corvanthel broker installation file identity is invalid");
    }
    // The staging name stays in the target's directory, since rename cannot cross file systems:
    // "a.json" in process 42 becomes "a.tmp-42". A leftover of that name is unlinked first,
    // because O_EXCL below fails on an existing file.
    const fs::path staging = fs::path(path).replace_extension("tmp-" + std::to_string(::getpid()));
    (void)::unlink(staging.c_str());
    UniqueFd fd(
        ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return fail("Corvanthel broker installation staging failed");
    }
    // Stays -1 when write_all fails, so a failed write and a failed fsync share the cleanup below
    // and neither reaches the rename.
    int synced = -1;
    if (write_all(fd.get(), bytes)) {
        do {
            synced = ::fsync(fd.get());
        } while (synced != 0 && errno == EINTR);
    }
    if (synced != 0) {
        (void)::unlink(staging.c_str());
        return fail("Corvanthel broker installation write failed");
    }
    if (::rename(staging.c_str(), path.c_str()) != 0) {
        (void)::unlink(staging.c_str());
        return fail("Corvanthel broker installation replacement failed");
    }
    return {};
}

// Puts back what read_previous returned. With no earlier content the file is removed, and one that
// is already absent counts as restored.
std::expected<void, std::string> restore_private_file(const fs::path& path,
                                                      const std::optional<std::string>& previous) {
    if (previous) {
        return write_private_atomic(path, *previous);
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
        return fail("Corvanthel broker rollback failed");
    }
    return {};
}

// Checks the whole installation from the evidence outwards. The evidence must load first because
// it supplies the foreground path that locates the bundle and the helper path from which the
// expected agent text is rebuilt. The first failure is returned with its own message.
std::expected<BrokerInstallationEvidence, std::string>
load_verified_installation(const fs::path& evidence_path) {
    auto evidence = BrokerInstallationEvidence::load(evidence_path, host_platform_word);
    if (!evidence) {
        return std::unexpected(evidence.error());
    }
    auto bundle = enclosing_bundle(evidence->foreground.path);
    if (!bundle) {
        return std::unexpected(bundle.error());
    }
    if (auto scheme = check_url_scheme(*bundle); !scheme) {
        return std::unexpected(scheme.error());
    }
    auto home = required_directory_environment();
    if (!home) {
        return std::unexpected(home.error());
    }
    if (auto agent = check_launch_agent_file(*home / broker_launch_agent_relative_path,
                                             evidence->broker_helper.path);
        !agent) {
        return std::unexpected(agent.error());
    }
    if (auto installed = evidence->verify_installed(host_platform_word, evidence->foreground.path,
                                                    broker_agent_label);
        !installed) {
        return std::unexpected(installed.error());
    }
    return std::move(*evidence);
}

// Installs agent and evidence as one step that is rolled back on failure. The final verification
// looks up the agent file under HOME and uses the fixed broker label, so the path, text and label
// passed in must agree with those or the installation is undone.
std::expected<void, std::string>
provision_macos_installation(const fs::path& launch_agent_path, std::string_view launch_agent_text,
                             const std::string& application_path, const std::string& agent_path,
                             const fs::path& evidence_path, std::string_view label,
                             const platform::LaunchAgents& agents) {
    // Verification at the end needs HOME too; testing it here fails before a file is touched.
    if (auto home = required_directory_environment(); !home) {
        return std::unexpected(home.error());
    }
    // Both files must be read before install() runs, since it overwrites them and the rollback has
    // no other copy.
    const std::optional<std::string> previous_agent = read_previous(launch_agent_path);
    const std::optional<std::string> previous_evidence = read_previous(evidence_path);

    bool launchd_changed = false;
    auto install = [&]() -> std::expected<void, std::string> {
        if (auto written = write_private_atomic(launch_agent_path, launch_agent_text); !written) {
            return written;
        }
        auto sequence = release_sequence_for_version(application_release_version);
        if (!sequence) {
            return std::unexpected(sequence.error());
        }
        auto evidence = BrokerInstallationEvidence::create(host_platform_word, *sequence,
                                                           application_path, agent_path);
        if (!evidence) {
            return std::unexpected(evidence.error());
        }
        if (auto written = write_broker_installation_evidence(evidence_path, *evidence); !written) {
            return written;
        }
        // Set before the bootout, which may already stop an earlier agent. A failure from here on,
        // a failed bootstrap included, makes the rollback boot the label out again.
        launchd_changed = true;
        bootout(agents, label);
        if (!agents.bootstrap(launch_agent_path).ok()) {
            return fail("Corvanthel broker LaunchAgent bootstrap failed");
        }
        // A successful bootstrap is not enough: the files just written must pass the same checks
        // as on a later start.
        if (auto verified = load_verified_installation(evidence_path); !verified) {
            return std::unexpected(verified.error());
        }
        return {};
    };
    auto installed = install();
    if (installed) {
        return {};
    }
    // An agent this attempt started must not outlive it: stop it before the
    // previous files come back, then load the previous agent again.
    if (launchd_changed) {
        bootout(agents, label);
    }
    (void)restore_private_file(launch_agent_path, previous_agent);
    (void)restore_private_file(evidence_path, previous_evidence);
    // Without an earlier agent file there is nothing to load again.
    if (previous_agent) {
        (void)agents.bootstrap(launch_agent_path);
    }
    // Returns the error that caused the rollback; results of the rollback steps are not reported.
    return installed;
}

std::expected<void, std::string> ensure_runtime_installation(const fs::path& executable) {
    return ensure_runtime_installation(executable, *platform::user_launch_agents());
}

// Expects the path of the running application executable. An installation that verifies and names
// these same paths is kept; otherwise it is provisioned anew. Both cases then go through the
// verification and custody steps at the end.
std::expected<void, std::string> ensure_runtime_installation(const fs::path& executable,
                                                             const platform::LaunchAgents& agents) {
    const std::string name = executable.filename().string();
    if (name.empty() || !is_valid_utf8(name) || name != application_executable_name) {
        return fail("Corvanthel foreground executable identity is invalid");
    }
    if (!executable.has_parent_path()) {
        return fail("Corvanthel installation root is unavailable");
    }
    const fs::path agent = executable.parent_path() / broker_agent_executable_name;
    // lstat examines the entry itself, so a symbolic link in place of the broker executable is
    // refused as not a regular file.
    struct stat st{};
    if (::lstat(agent.c_str(), &st) != 0) {
        return fail(component_text("Corvanthel {} component is unavailable"));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(component_text("Corvanthel {} component identity is invalid"));
    }
    // One execute bit, for owner, group or others, is enough here.
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        return fail(component_text("Corvanthel {} component is not executable"));
    }
    auto evidence_path = installation_evidence_path();
    if (!evidence_path) {
        return std::unexpected(evidence_path.error());
    }
    auto current = load_verified_installation(*evidence_path);
    // A failed load is not returned as an error; it only leads to provisioning. The path
    // comparison catches evidence that verifies but belongs to another copy of the application,
    // for instance one in a different folder.
    const bool is_current = current && same_path(current->foreground.path, executable.string()) &&
                            same_path(current->broker_helper.path, agent.string());
    if (!is_current) {
        auto home = required_directory_environment();
        if (!home) {
            return std::unexpected(home.error());
        }
        auto provisioned = provision_macos_installation(
            *home / broker_launch_agent_relative_path, broker_launch_agent_text(agent.string()),
            executable.string(), agent.string(), *evidence_path, broker_agent_label, agents);
        if (!provisioned) {
            return provisioned;
        }
    }
    auto home = required_directory_environment();
    if (!home) {
        return std::unexpected(home.error());
    }
    const fs::path verified_path = *home / broker_evidence_relative_path;
    // Loaded again in both cases, so custody is built from what is on disk now and not from the
    // earlier result.
    auto verified = load_verified_installation(verified_path);
    if (!verified) {
        return std::unexpected(verified.error());
    }
    auto connection = resolve_account_service_connection();
    if (!connection) {
        return std::unexpected(connection.error().to_string());
    }
    // The custody file sits beside the evidence file and is provisioned with the installation id
    // of the resolved connection, so a connection that cannot be resolved ends the call before
    // custody is touched.
    auto custody = MacOSProtectedCustodyInstallation::provision(
        verified_path.parent_path() / "protected-custody.json", *verified,
        connection->installation_id);
    if (!custody) {
        return std::unexpected(custody.error());
    }
    return {};
}

} // namespace corvanthel::app
