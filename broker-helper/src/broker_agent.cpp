/*
 * Picks the agent's mode from its arguments and holds the installation checks that serving depends
 * on. Provisioning runs straight through here: the evidence is built, written, loaded again and
 * compared. Serving is handed to serve_forever_unix, which calls back for the platform observation
 * at start-up and for the application launch on a request. Errors travel upwards as plain texts
 * until broker_main turns them into one line and an exit status, with an empty text standing for
 * success.
 */
#include "corvanthel/broker_helper/broker_agent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "corvanthel/broker_helper/broker_protocol.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/process.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/installation_integrity/broker_launch_agent.hpp"
#include "corvanthel/platform/property_list.hpp"

namespace corvanthel::broker_helper {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view mac_os = host_platform_word;
// Larger than any bundle information file; plutil would read it whole.
constexpr std::size_t info_plist_max_bytes = 1 << 20;

// Reads one version part as a decimal number from 0 to 65535, with at most one leading "+".
// Leading zeros are accepted, so "007" gives 7, while an empty part or a lone "+" gives nothing.
std::optional<std::uint64_t> version_number(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the value never grows past 655359 before it is refused and
        // cannot overflow however long the text is. "65536" passes with 6553 and fails on its last
        // digit.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return value;
}

// Climbs from the executable to the nearest folder ending in ".app". For
// "/Applications/X.app/Contents/MacOS/x" that takes three steps up and gives
// "/Applications/X.app".
std::expected<fs::path, std::string> bundle_of(const fs::path& executable) {
    for (fs::path at = executable;; at = at.parent_path()) {
        if (at.extension() == ".app") {
            return at;
        }
        // The root is its own parent, and a relative path runs out into an empty one. Without both
        // tests the loop would not end for a path outside a bundle.
        if (at == at.parent_path() || at.parent_path().empty()) {
            return std::unexpected("Corvanthel application bundle identity is invalid");
        }
    }
}

// What the bundle's information file declares as its URL schemes, in order.
std::expected<std::vector<std::string>, std::string> declared_url_schemes(const fs::path& bundle) {
    // A missing or unreadable file reads as a conversion that printed nothing.
    auto bytes = read_file_bounded(bundle / "Contents" / "Info.plist", info_plist_max_bytes);
    if (!bytes) {
        return std::unexpected("Corvanthel URL scheme evidence is invalid");
    }
    auto plist = platform::read_property_list(*bytes);
    if (!plist || !plist->is_object() || !plist->contains("CFBundleURLTypes")) {
        return std::unexpected("Corvanthel URL scheme evidence is invalid");
    }
    std::vector<std::string> schemes;
    const json::Value& types = (*plist)["CFBundleURLTypes"];
    // A wrong type here yields an empty list instead of an error; the caller's comparison with the
    // one expected scheme then refuses it.
    if (!types.is_array()) {
        return schemes;
    }
    // Entries of the wrong shape are skipped, but the schemes of all the others are gathered into
    // one list with duplicates kept. A scheme declared twice therefore gives two elements and
    // fails the caller's comparison.
    for (const json::Value& type : types) {
        if (!type.is_object()) {
            continue;
        }
        auto member = type.find("CFBundleURLSchemes");
        if (member == type.end() || !member->is_array()) {
            continue;
        }
        for (const json::Value& scheme : *member) {
            if (scheme.is_string()) {
                schemes.push_back(scheme.get<std::string>());
            }
        }
    }
    return schemes;
}

std::expected<void, std::string> check_launch_agent_file(const fs::path& path,
                                                         const std::string& agent_path) {
    // lstat does not follow a symbolic link, so a link in the file's place fails the regular-file
    // test below, even if it points to a proper file.
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::unexpected("installed broker metadata is unavailable");
    }
    // The file decides what launchd runs, so only the user may have written it.
    if (!S_ISREG(info.st_mode) || info.st_size < 1 ||
        info.st_size > static_cast<off_t>(broker_evidence_max_bytes) ||
        (info.st_mode & 0022) != 0 || info.st_uid != ::geteuid()) {
        return std::unexpected("installed broker metadata identity is invalid");
    }
    // The path is opened anew after the lstat and may name another file by then, so the size bound
    // and the owner requirement are given to the read as well.
    auto text = read_file_bounded(path, broker_evidence_max_bytes, {.require_owner = true});
    if (!text || !is_valid_utf8(*text)) {
        return std::unexpected("installed broker metadata is unreadable");
    }
    // The whole text is compared, not parsed, so a single added space or key is enough to refuse
    // the file. A change to the text that broker_launch_agent_text produces makes launch agent
    // files written earlier fail here.
    if (*text != broker_launch_agent_text(agent_path)) {
        return std::unexpected("Corvanthel LaunchAgent supervision is unavailable or substituted");
    }
    return {};
}

} // namespace

std::expected<fs::path, std::string> required_directory_environment(std::string_view name) {
    const std::string variable(name);
    const char* value = std::getenv(variable.c_str());
    // An empty variable is treated like an unset one.
    if (value == nullptr || *value == '\0') {
        return std::unexpected(variable + " is required for the Corvanthel broker helper");
    }
    fs::path path(value);
    if (!path.is_absolute()) {
        return std::unexpected(variable + " must be an absolute directory");
    }
    return path;
}

// Packs a three-part version into one number that sorts in version order. "0.1.18" becomes 0 + 1 ×
// 65536 + 18 = 65554.
std::expected<std::uint64_t, std::string> release_sequence_for_version(std::string_view version) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        std::size_t dot = version.find('.', start);
        // At the last piece dot is npos, and the oversized count that results is cut by substr to
        // the end of the text.
        pieces.push_back(version.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (pieces.size() != 3) {
        return std::unexpected("Corvanthel release version is invalid");
    }
    // Only the part before the first "-" is counted, so "1.2.3-rc" and "1.2.3" give the same
    // sequence. A suffix with a dot, as in "1.2.3-rc.1", has already failed as four pieces.
    std::string_view patch = pieces[2].substr(0, pieces[2].find('-'));
    auto major = version_number(pieces[0]);
    auto minor = version_number(pieces[1]);
    auto patch_number = version_number(patch);
    if (!major || !minor || !patch_number) {
        return std::unexpected("Corvanthel release version is invalid");
    }
    // Each part fits in 16 bits, so the shifted parts cannot overlap or carry into one another.
    // The sum is zero only when all three parts are zero.
    std::uint64_t sequence = (*major << 32) + (*minor << 16) + *patch_number;
    if (sequence == 0) {
        return std::unexpected("Corvanthel release sequence must be positive");
    }
    return sequence;
}

std::expected<BrokerInstallationEvidence, std::string>
create_installation_evidence(const std::string& application_path, const std::string& agent_path) {
    auto sequence = release_sequence_for_version(broker_helper_release_version);
    if (!sequence) {
        return std::unexpected(sequence.error());
    }
    return BrokerInstallationEvidence::create(mac_os, *sequence, application_path, agent_path);
}

std::expected<InstalledBrokerObservation, std::string>
observe_installed_platform(const BrokerInstallationEvidence& evidence) {
    auto bundle = bundle_of(evidence.foreground.path);
    if (!bundle) {
        return std::unexpected(bundle.error());
    }
    auto schemes = declared_url_schemes(*bundle);
    if (!schemes) {
        return std::unexpected(schemes.error());
    }
    // The vectors must be equal in length and content, so a further scheme beside the expected one
    // is refused just as a missing one is.
    if (*schemes != std::vector<std::string>{std::string(broker_protocol_scheme)}) {
        return std::unexpected("Corvanthel URL scheme registration is unavailable");
    }
    auto home = required_directory_environment("HOME");
    if (!home) {
        return std::unexpected(home.error());
    }
    if (auto checked =
            check_launch_agent_file(broker_launch_agent_path(*home), evidence.broker_helper.path);
        !checked) {
        return std::unexpected(checked.error());
    }
    // The serving code passes both values to verify_installed, at start-up and again for each
    // connection.
    return InstalledBrokerObservation{evidence.foreground.path,
                                      std::string(broker_launch_agent_label)};
}

// Nothing is written until the given agent path has proved to be the running program; after that,
// a failed read-back or comparison leaves the written evidence in place.
std::expected<void, std::string> provision(const std::string& application_path,
                                           const std::string& agent_path,
                                           const fs::path& evidence_path) {
    std::error_code ec;
    fs::path running = fs::read_symlink("/proc/self/exe", ec);
    if (ec || running.empty()) {
        return std::unexpected("Corvanthel broker helper executable is unavailable");
    }
    // Both paths are resolved to their canonical form, so an agent path that goes through symbolic
    // links still matches the running executable.
    fs::path running_resolved = fs::canonical(running, ec);
    if (ec) {
        return std::unexpected("Corvanthel broker helper cannot provision another executable");
    }
    fs::path agent_resolved = fs::canonical(agent_path, ec);
    if (ec || agent_resolved != running_resolved) {
        return std::unexpected("Corvanthel broker helper cannot provision another executable");
    }

    auto record = create_installation_evidence(application_path, agent_path);
    if (!record) {
        return std::unexpected(record.error());
    }
    if (auto written = write_broker_installation_evidence(evidence_path, *record); !written) {
        return std::unexpected(written.error());
    }
    auto loaded = BrokerInstallationEvidence::load(evidence_path, mac_os);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    // Loading can succeed and still give a different record, so the comparison is a check of its
    // own.
    if (!(*loaded == *record)) {
        return std::unexpected("Corvanthel broker installation evidence did not persist exactly");
    }
    return {};
}

std::expected<void, std::string> launch_foreground(const BrokerInstallationEvidence& evidence,
                                                   const BrokerActivation& activation) {
    const std::string program = evidence.foreground.path;
    const std::string link = broker_activation_link(activation);
    if (!start_process(program, {link})) {
        return std::unexpected("Corvanthel foreground activation failed");
    }
    return {};
}

int broker_main(std::span<const std::string> args) {
    auto run = [&]() -> std::string {
        bool provisioning = false;
        // The flag counts wherever it stands, so "--serve --provision" is reported as a
        // provisioning mistake and does not start serving.
        for (const auto& arg : args) {
            provisioning = provisioning || arg == "--provision";
        }
        if (provisioning) {
            // The five are the program name, the flag, the application path, the agent path and
            // the evidence path, in that order.
            if (args.size() != 5 || args[1] != "--provision") {
                return "Corvanthel broker provisioning arguments are invalid";
            }
            auto provisioned = provision(args[2], args[3], args[4]);
            return provisioned ? std::string() : provisioned.error();
        }
        if (args.size() != 2 || args[1] != "--serve") {
            return "Corvanthel broker helper mode is required";
        }
        auto home = required_directory_environment("HOME");
        if (!home) {
            return home.error();
        }
        return serve_forever_unix(broker_installation_evidence_path(*home));
    };
    std::string failure = run();
    // An empty text means success, so each failing path in run must return a text that is not
    // empty.
    if (failure.empty()) {
        return 0;
    }
    std::string line = "Corvanthel broker helper failed: " + failure + "\n";
    (void)write_all(STDERR_FILENO, line);
    return 1;
}

} // namespace corvanthel::broker_helper
