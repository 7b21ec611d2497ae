/*
 * Creates, stores, loads and checks the record that ties a broker installation to its two
 * executables, and keeps a bounded memory of activation ids. create hashes both files and runs
 * validate_static on the result; writing repeats that check before the file is replaced, and load
 * repeats it after parsing. Neither load nor validate_static looks at the executables, so a loaded
 * record says nothing about the files on disk until verify_installed has compared the observed
 * registration and fresh digests with it.
 */
#include "corvanthel/installation_integrity/broker_installation.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/installation_integrity/integrity_files.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace corvanthel {

namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> broker_fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

constexpr std::string_view not_this_product =
    "broker installation evidence does not match this product";

const json::Record<InstalledBrokerComponent>& component_schema() {
    static const auto schema = json::Record<InstalledBrokerComponent>("InstalledBrokerComponent")
                                   .field("role", &InstalledBrokerComponent::role)
                                   .field("path", &InstalledBrokerComponent::path)
                                   .field("sha256", &InstalledBrokerComponent::sha256);
    return schema;
}

// The names given here are the stored format. Renaming one would stop it matching evidence files
// that are already written.
const json::Record<BrokerInstallationEvidence>& evidence_schema() {
    using E = BrokerInstallationEvidence;
    static const auto schema = json::Record<E>("BrokerInstallationEvidence")
                                   .field("contract", &E::contract)
                                   .field("protocolVersion", &E::protocol_version)
                                   .field("productId", &E::product_id)
                                   .field("installationIdentity", &E::installation_identity)
                                   .field("installationNonce", &E::installation_nonce)
                                   .field("releaseSequence", &E::release_sequence)
                                   .field("platform", &E::platform)
                                   .field("protocolScheme", &E::protocol_scheme)
                                   .field("protocolHandlerPath", &E::protocol_handler_path)
                                   .field("supervisionId", &E::supervision_id)
                                   .field("foreground", &E::foreground)
                                   .field("brokerHelper", &E::broker_helper);
    return schema;
}

// Path components as the comparison sees them; a leading "/" is a component.
std::vector<std::string_view> path_components(std::string_view path) {
    // Splits on "/" and drops empty parts and inner "." parts, so "/a//b/./c/" gives "/", "a",
    // "b", "c". ".." is kept as an ordinary part and symbolic links are not resolved, since the
    // file system is never consulted.
    std::vector<std::string_view> out;
    if (path.starts_with('/')) {
        out.emplace_back("/");
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view part = path.substr(start, end - start);
        // Only a leading "." of a relative path counts.
        if (!part.empty() && !(part == "." && !out.empty())) {
            out.push_back(part);
        }
        start = end + 1;
    }
    return out;
}

bool valid_broker_installation_identity(std::string_view text) {
    // The prefix has 11 characters, so the minimum of 19 leaves at least 8 after it.
    if (text.size() < 19 || text.size() > 128 || !text.starts_with("corvanthel-")) {
        return false;
    }
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

bool valid_component(const InstalledBrokerComponent& c, std::string_view role) {
    return c.role == role && c.path.starts_with('/') && integrity::is_lower_hex64(c.sha256);
}

char32_t unicode_lower(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    }
    // The process locale may be "C"; the UTF-8 locale carries the Unicode case tables.
    static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 == static_cast<locale_t>(0)) {
        return cp;
    }
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
}

} // namespace

// Paths are compared by component, not by bytes, so records that differ only in "/a//b" against
// "/a/b" are equal. The defaulted comparison of the protected custody record goes through this
// operator for both of its components.
bool operator==(const InstalledBrokerComponent& a, const InstalledBrokerComponent& b) {
    return a.role == b.role && a.sha256 == b.sha256 && same_path(a.path, b.path);
}

json::DecodeResult decode_json(const json::Value& value, InstalledBrokerComponent& out) {
    if (!value.is_object()) {
        return std::unexpected(json::invalid_type(value, "struct InstalledBrokerComponent"));
    }
    return component_schema().read_into(value, out);
}

json::OrderedValue encode_json(const InstalledBrokerComponent& in) {
    return component_schema().write(in);
}

std::expected<std::string, std::string>
write_broker_installation_evidence_json(const BrokerInstallationEvidence& record) {
    auto text = json::write_compact(evidence_schema().write(record));
    if (!text) {
        return broker_fail("broker installation evidence is invalid");
    }
    return std::move(*text);
}

std::expected<BrokerInstallationEvidence, json::JsonError>
read_broker_installation_evidence_json(std::string_view text) {
    // Repeated members are refused and nesting is limited. The record needs only two levels: the
    // object itself and its two component objects.
    auto value = json::parse(text, {.duplicates = json::Duplicates::Refuse, .max_depth = 8});
    if (!value) {
        return std::unexpected(value.error());
    }
    if (!value->is_object()) {
        return std::unexpected(json::invalid_type(*value, "struct BrokerInstallationEvidence"));
    }
    return evidence_schema().read(*value);
}

// Case counts here, unlike in normalized_path: "/Apps/x" and "/apps/x" are different paths, while
// "/Apps/x/" and "/Apps/x" are the same.
bool same_path(std::string_view a, std::string_view b) {
    return path_components(a) == path_components(b);
}

// Builds a key for comparison, not a path to open: it removes leading verbatim prefixes, turns "/"
// into "\" and lowers the case. "\\?\C:/Apps/X" becomes "c:\apps\x". The prefix is removed before
// the slashes are converted, so only its backslash spelling is recognized.
std::string normalized_path(std::string_view path) {
    std::u32string text = decode_utf8_lossy_code_points(path);
    const std::u32string verbatim = U"\\\\?\\";
    while (text.starts_with(verbatim)) {
        text.erase(0, verbatim.size());
    }
    std::string out;
    for (char32_t cp : text) {
        append_utf8(out, unicode_lower(cp == U'/' ? U'\\' : cp));
    }
    return out;
}

// The result is fixed for each platform word, and an unknown word is an error. validate_static
// relies on this to refuse records for unsupported platforms.
std::expected<std::string, std::string> expected_supervision_id(std::string_view platform) {
    if (platform == host_platform_word) {
        return "com.tessiverde.desktop.corvanthel.lantrove-broker";
    }
    if (platform == "linux") {
        return "corvanthel-lantrove-broker-helper.service";
    }
    if (platform == "windows") {
        return "Corvanthel Lantrove Broker";
    }
    return broker_fail("broker platform is unsupported");
}

fs::path broker_installation_evidence_path(const fs::path& home) {
    return home / "Library" / "Application Support" / "Corvanthel" / "Broker" /
           "broker-installation.json";
}

std::expected<std::string, std::string> executable_sha256(const fs::path& path) {
    // The digest is taken from the handle opened here, so the path is not looked up a second time.
    // A final symbolic link makes the no-follow open fail with ELOOP, which is reported as an
    // identity problem rather than as a missing file.
    auto file = open_no_follow(path);
    if (!file) {
        const int err = file.error().sys_errno;
        if (!file.error().at_open) {
            return broker_fail("broker installed component is unreadable");
        }
        if (err == ELOOP) {
            return broker_fail("broker installed component identity is invalid");
        }
        if (err == ENOENT || err == ENOTDIR) {
            return broker_fail("broker installed component is unavailable");
        }
        return broker_fail("broker installed component is unreadable");
    }
    return integrity::executable_sha256_of(*file);
}

std::expected<InstalledBrokerComponent, std::string> component(std::string_view role,
                                                               const std::string& path) {
    auto digest = executable_sha256(path);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    return InstalledBrokerComponent{std::string(role), path, std::move(*digest)};
}

std::expected<BrokerInstallationEvidence, std::string>
BrokerInstallationEvidence::create(std::string_view platform, std::uint64_t release_sequence,
                                   const std::string& application_path,
                                   const std::string& agent_path) {
    // A new random nonce is drawn on each call, so two records made for the same files and release
    // still differ. No record is built if the random source fails.
    std::array<std::uint8_t, 32> nonce{};
    if (!crypto::fill_random(nonce)) {
        return broker_fail("broker installation nonce could not be created");
    }
    BrokerInstallationEvidence record;
    record.contract = broker_installation_contract;
    record.protocol_version = broker_installation_protocol_version;
    record.product_id = broker_product_id;
    record.installation_identity = "corvanthel-lantrove-broker-" + std::string(platform);
    record.installation_nonce = encoding::base64_encode(nonce, encoding::Base64Alphabet::UrlSafe,
                                                        encoding::Padding::Unpadded);
    record.release_sequence = release_sequence;
    record.platform = platform;
    record.protocol_scheme = broker_protocol_scheme;
    record.protocol_handler_path = application_path;
    // An unsupported platform ends the call here, before either executable is read.
    auto supervision = expected_supervision_id(platform);
    if (!supervision) {
        return std::unexpected(supervision.error());
    }
    record.supervision_id = std::move(*supervision);
    auto foreground = component("foreground", application_path);
    if (!foreground) {
        return std::unexpected(foreground.error());
    }
    record.foreground = std::move(*foreground);
    auto helper = component("broker_helper", agent_path);
    if (!helper) {
        return std::unexpected(helper.error());
    }
    record.broker_helper = std::move(*helper);
    // The finished record must pass the same rules as a loaded one. This is where a release
    // sequence of 0, a relative path, or one file given for both roles is turned down.
    if (auto valid = record.validate_static(platform); !valid) {
        return std::unexpected(valid.error());
    }
    return record;
}

std::expected<void, std::string>
BrokerInstallationEvidence::validate_static(std::string_view expected_platform) const {
    auto nonce = encoding::base64_decode(installation_nonce, encoding::Base64Alphabet::UrlSafe,
                                         encoding::Padding::Unpadded);
    if (!nonce) {
        return broker_fail("broker installation nonce is invalid");
    }
    // The nonce is encoded again and compared, because 32 bytes need 43 characters, which carry
    // 258 bits for 256 bits of data. Without the comparison, a text that differs only in the two
    // spare bits could stand for the same nonce. The size test pins the length to 32 bytes.
    if (contract != broker_installation_contract ||
        protocol_version != broker_installation_protocol_version ||
        product_id != broker_product_id ||
        !valid_broker_installation_identity(installation_identity) || nonce->size() != 32 ||
        encoding::base64_encode(*nonce, encoding::Base64Alphabet::UrlSafe,
                                encoding::Padding::Unpadded) != installation_nonce ||
        release_sequence == 0 || platform != expected_platform ||
        protocol_scheme != broker_protocol_scheme) {
        return broker_fail(not_this_product);
    }
    auto supervision = expected_supervision_id(expected_platform);
    if (!supervision) {
        return std::unexpected(supervision.error());
    }
    // The program registered for the protocol has to be the foreground executable itself, compared
    // by path components.
    if (supervision_id != *supervision || !same_path(protocol_handler_path, foreground.path)) {
        return broker_fail(not_this_product);
    }
    if (!valid_component(foreground, "foreground") ||
        !valid_component(broker_helper, "broker_helper")) {
        return broker_fail("broker installation component evidence is invalid");
    }
    // The two roles must be told apart by path and by content. Case is ignored here, so
    // "/Apps/Tool" and "/apps/tool" count as one path even where the file system would keep them
    // apart, and two copies of one executable fail through their equal digests.
    if (normalized_path(foreground.path) == normalized_path(broker_helper.path) ||
        foreground.sha256 == broker_helper.sha256) {
        return broker_fail("broker installation component mapping is ambiguous");
    }
    return {};
}

std::expected<void, std::string>
BrokerInstallationEvidence::verify_installed(std::string_view expected_platform,
                                             std::string_view observed_handler_path,
                                             std::string_view observed_supervision_id) const {
    // The static rules come first, so the paths hashed below are known to be absolute and the
    // stored digests well formed. The observed registration is compared next, before the costlier
    // hashing.
    if (auto valid = validate_static(expected_platform); !valid) {
        return valid;
    }
    if (!same_path(observed_handler_path, protocol_handler_path) ||
        observed_supervision_id != supervision_id) {
        return broker_fail("broker protocol registration or supervision is substituted");
    }
    // Both executables are hashed from disk on every call; nothing is cached. The foreground is
    // checked first, so its error is the one reported when both have changed.
    for (const InstalledBrokerComponent* c : {&foreground, &broker_helper}) {
        auto digest = executable_sha256(c->path);
        if (!digest) {
            return std::unexpected(digest.error());
        }
        if (*digest != c->sha256) {
            return broker_fail("broker installed component digest does not match");
        }
    }
    return {};
}

std::expected<BrokerInstallationEvidence, std::string>
BrokerInstallationEvidence::load(const fs::path& path, std::string_view expected_platform) {
    auto file = open_no_follow(path);
    if (!file) {
        if (file.error().at_open && file.error().sys_errno == ELOOP) {
            return broker_fail("broker installation evidence identity is invalid");
        }
        return broker_fail("broker installation evidence is unavailable");
    }
    const struct stat& st = file->st;
    // These facts come from the opened handle, so they describe the file that is read below. A
    // link count above 1 is refused because the same record could then be changed through another
    // name.
    if (!S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<std::uint64_t>(st.st_size) > broker_evidence_max_bytes || st.st_nlink != 1) {
        return broker_fail("broker installation evidence identity is invalid");
    }
    // The mask covers the write bits of group and others: mode 0644 passes, 0664 and 0646 do not.
    // Read permission for others is allowed.
    if ((st.st_mode & 022) != 0) {
        return broker_fail("broker installation evidence permissions are invalid");
    }
    // Asking for one byte more than the limit shows when the file has grown since the size check;
    // a read of exactly the limit would cut it off unnoticed.
    auto bytes = read_up_to(file->fd.get(), broker_evidence_max_bytes + 1);
    if (!bytes) {
        return broker_fail("broker installation evidence is unreadable");
    }
    if (bytes->empty() || bytes->size() > broker_evidence_max_bytes) {
        // The file changed size after it was checked.
        return broker_fail("broker installation evidence identity is invalid");
    }
    auto record = read_broker_installation_evidence_json(*bytes);
    if (!record) {
        return broker_fail("broker installation evidence is invalid");
    }
    if (auto valid = record->validate_static(expected_platform); !valid) {
        return std::unexpected(valid.error());
    }
    return std::move(*record);
}

std::optional<InstalledBrokerComponent>
BrokerInstallationEvidence::component_for_peer(std::string_view executable_path) const {
    // Matches by path alone and returns a copy of the recorded component, whose digest is the
    // stored one and not a fresh hash. An unknown path gives no value.
    if (same_path(foreground.path, executable_path)) {
        return foreground;
    }
    if (same_path(broker_helper.path, executable_path)) {
        return broker_helper;
    }
    return std::nullopt;
}

std::expected<void, std::string>
write_broker_installation_evidence(const fs::path& path, const BrokerInstallationEvidence& record) {
    // The record is checked against its own platform word, so this call does not compare it with
    // the platform it runs on. Nothing on disk is touched when the check fails.
    if (auto valid = record.validate_static(record.platform); !valid) {
        return valid;
    }
    const fs::path parent = path.parent_path();
    if (parent.empty() || !path.has_filename()) {
        return broker_fail("broker installation evidence has no parent");
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
        return broker_fail("broker installation evidence directory is unavailable");
    }
    // From here on the folder is used through this handle: the mode change, the staging file and
    // the rename all refer to it, so a later change of the parent path does not redirect them.
    auto folder = open_folder_no_follow(parent);
    if (!folder) {
        const int err = folder.error().sys_errno;
        if (folder.error().at_open && (err == ELOOP || err == ENOTDIR)) {
            return broker_fail("broker installation evidence directory identity is invalid");
        }
        return broker_fail("broker installation evidence directory is unavailable");
    }
    if (!S_ISDIR(folder->st.st_mode)) {
        return broker_fail("broker installation evidence directory identity is invalid");
    }
    // An existing folder is narrowed to owner access as well, not only one that was just created.
    if (::fchmod(folder->fd.get(), 0700) != 0) {
        return broker_fail("broker installation evidence directory permissions failed");
    }
    auto text = write_broker_installation_evidence_json(record);
    if (!text) {
        return std::unexpected(text.error());
    }
    // Writers in different processes never share a staging name.
    const std::string staging =
        fs::path(path.filename()).replace_extension("tmp-" + std::to_string(::getpid())).string();
    (void)::unlinkat(folder->fd.get(), staging.c_str(), 0);
    UniqueFd file(::openat(folder->fd.get(), staging.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        return broker_fail("broker installation evidence staging failed");
    }
    // The contents are synced before the rename, so that after a crash the final name does not
    // point to a record whose data never reached the disk.
    if (!write_all(file.get(), *text) || ::fsync(file.get()) != 0) {
        return broker_fail("broker installation evidence write failed");
    }
    // The rename swaps the record in one step: a reader opens either the old file or the complete
    // new one.
    if (::renameat(folder->fd.get(), staging.c_str(), folder->fd.get(), path.filename().c_str()) !=
        0) {
        return broker_fail("broker installation evidence replacement failed");
    }
    return {};
}

// True means that either id has been seen, even in different pairs: after (d1, r1), both (d1, r2)
// and (d2, r1) are reported. Ask before calling remember, since a pair that is already stored
// matches itself.
bool BrokerActivationReplayWindow::disposition(std::string_view delivery_id,
                                               std::string_view request_id) const {
    return std::ranges::any_of(pairs_, [&](const auto& pair) {
        return pair.first == delivery_id || pair.second == request_id;
    });
}

void BrokerActivationReplayWindow::remember(std::string delivery_id, std::string request_id) {
    pairs_.emplace_back(std::move(delivery_id), std::move(request_id));
    // The oldest pairs leave first, so an id is no longer recognized once capacity newer pairs
    // have followed it. A pair remembered twice takes two places.
    while (pairs_.size() > capacity) {
        pairs_.pop_front();
    }
}

} // namespace corvanthel
