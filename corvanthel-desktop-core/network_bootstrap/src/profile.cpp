/*
 * Finds out whether a pinned bootstrap profile is installed and, if so, checks a configured
 * service URL against the signed document that the profile points to. configured_service_url
 * drives the path: environment variables come first, then installed resource folders, and with
 * neither present the configured URL is merely parsed and returned. A profile found either way
 * goes through resolve, which hashes the policy against its pin, passes policy and document to
 * BootstrapCache, and compares origins. The process-wide locations set by
 * configure_installed_locations sit behind a mutex and replace the folders derived from the
 * executable, so they must be set before the first lookup that should use them.
 */
#include "corvanthel/network_bootstrap/profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/network_bootstrap/cache.hpp"
#include "corvanthel/network_bootstrap/verify.hpp"

namespace corvanthel::network_bootstrap {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view incomplete_profile =
    "Bootstrap installation requires document, pinned policy and protected cache paths together";
constexpr std::string_view locations_relative = "Bootstrap installed locations must be absolute";
constexpr std::string_view endpoint_mismatch =
    "Bootstrap discovered endpoint differs from the independently configured authority";

std::unexpected<std::string> profile_fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

std::unexpected<std::string> profile_os_error(int err, const fs::path& path) {
    return std::unexpected(std::string(std::strerror(err)) + ": " + path.string());
}

// The empty prefix means the whole text must be the 64 lowercase hex digits of a SHA-256, the form
// in which resolve_binding compares it.
bool is_pin_text(std::string_view text) {
    return exact_lower_hex_identifier(text, "", 64);
}

// Absent, empty and relative values all give false, so from_values can treat them as one kind of
// failure.
bool is_absolute_text(const std::optional<std::string>& text) {
    return text && !text->empty() && fs::path(*text).is_absolute();
}

// Text made up wholly of white space gives an empty view. The result points into the argument's
// storage, so that storage must outlive it.
std::string_view trim_white_space(std::string_view text) {
    constexpr std::string_view white = " \t\n\r\f\v";
    auto start = text.find_first_not_of(white);
    if (start == std::string_view::npos) {
        return {};
    }
    auto end = text.find_last_not_of(white);
    return text.substr(start, end - start + 1);
}

bool exists_following_links(const fs::path& path) {
    // stat follows links, so a link to an existing file counts as present and a dangling one as
    // absent. Any other stat failure also reads as absent.
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Creates the missing folders of `path`, each 0700; existing ones are left as they are.
std::expected<void, std::string> create_folders(const fs::path& path) {
    // Walks from the root downwards so that each parent exists before its child is made. For
    // /home/u/x the prefixes tried are /home, /home/u and /home/u/x; the root itself is skipped.
    fs::path prefix;
    for (const auto& part : path) {
        prefix /= part;
        if (part.empty() || part == prefix.root_path() || part == prefix.root_directory()) {
            continue;
        }
        if (auto made = make_folder_durably(prefix); !made) {
            return profile_os_error(made.error().sys_errno, prefix);
        }
    }
    return {};
}

// Paths compare by their components: repeated separators, "." and a trailing
// separator make no difference.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
        if (part.empty() || part == ".") {
            continue;
        }
        out.push_back(part.string());
    }
    return out;
}

struct Locations {
    fs::path resources;
    fs::path data;
};

// A function-local static is built on first use, under the language's own locking, so callers do
// not depend on the initialisation order of globals.
std::mutex& locations_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference to the shared cell without locking; the caller must already hold
// locations_mutex for as long as it uses the reference.
std::optional<Locations>& locations_cell() {
    static std::optional<Locations> cell;
    return cell;
}

// Returns a copy made under the lock, so the caller can go on using it after the mutex is
// released.
std::optional<Locations> installed_locations() {
    std::lock_guard lock(locations_mutex());
    return locations_cell();
}

struct Candidate {
    fs::path resources;
    // An empty path stands for the cache folder under the user's home, which
    // from_installed_resources fills in when it reaches the candidate.
    fs::path cache;
};

std::expected<fs::path, std::string> home_cache_folder() {
    const char* home = std::getenv("HOME");
    if (!home) {
        return profile_fail("Bootstrap cache has no user home");
    }
    return fs::path(home) / ".corvanthel" / "network-bootstrap";
}

// Derives the resource folders from the running executable, in order of preference. For
// /opt/app/bin/tool the list is /opt/app/bin/network-bootstrap, then the shared folder under
// /usr/share.
std::expected<std::vector<fs::path>, std::string> executable_candidates() {
    std::error_code ec;
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::unexpected(ec.message() + ": /proc/self/exe");
    }
    fs::path folder = executable.parent_path();
    if (folder.empty() || folder == executable) {
        return profile_fail("Bootstrap executable has no parent");
    }
    // Inside an application bundle the bundle's own Resources folder is the sole candidate, so the
    // shared system folder is not consulted.
    if (folder.filename() == "MacOS") {
        fs::path contents = folder.parent_path();
        if (contents.empty() || contents == folder) {
            return profile_fail("Bootstrap application bundle is malformed");
        }
        return std::vector<fs::path>{contents / "Resources"};
    }
    return std::vector<fs::path>{folder / "network-bootstrap",
                                 fs::path("/usr/share/corvanthel/network-bootstrap")};
}

// Whole seconds since the Unix epoch. The sign is checked first because casting a negative count
// to unsigned would produce a huge time.
std::expected<std::uint64_t, std::string> seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) {
        return profile_fail("system clock is before the Unix epoch");
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

} // namespace

// Reads a whole installed file as UTF-8 text. Type, owner and mode are taken from the open
// descriptor, not from the path, so they describe the very file whose bytes are then read.
std::expected<std::string, std::string> read_public(const fs::path& path) {
    if (!path.is_absolute()) {
        return profile_fail("Bootstrap installed path must be absolute");
    }
    int raw;
    do {
        // O_NOFOLLOW refuses a link in the last path component, and O_NONBLOCK keeps the open from
        // hanging on a FIFO before fstat can reject it.
        raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        return profile_os_error(errno, path);
    }
    UniqueFd fd(raw);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        return profile_os_error(errno, path);
    }
    // The mask keeps the file type and the group and other write bits, and the result must be a
    // plain regular file. Mode 0100644 leaves 0100000 and passes; 0100664 leaves 0100020 and
    // fails. The owner must be the effective user or root.
    if ((st.st_mode & 0170022) != 0100000 || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
        return profile_fail("Bootstrap public installation resource has unsafe permissions");
    }
    std::string text;
    // On the heap: a small thread's stack has no room to spare for it.
    std::vector<char> chunk(16384);
    while (text.size() <= max_text_bytes) {
        // Asks for at most one byte beyond the limit. That extra byte is how an oversized file is
        // told from one of exactly max_text_bytes, without reading the rest. The loop condition
        // keeps this at one or more, so a zero from read means end of file.
        std::size_t want = std::min(chunk.size(), max_text_bytes + 1 - text.size());
        ssize_t n = ::read(fd.get(), chunk.data(), want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return profile_os_error(errno, path);
        }
        if (n == 0) {
            break;
        }
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    if (text.size() > max_text_bytes) {
        return profile_fail("Bootstrap public installation resource exceeds limit");
    }
    if (auto bad = first_invalid_utf8(text)) {
        return std::unexpected("invalid UTF-8 at byte " + std::to_string(*bad) + ": " +
                               path.string());
    }
    return text;
}

// All four values absent means no profile, which is a success holding nullopt. Any other gap, or a
// relative path or malformed pin, is an error, so a half-configured installation cannot pass for
// an unconfigured one.
std::expected<std::optional<InstalledProfile>, std::string> InstalledProfile::from_values(
    const std::optional<std::string>& document, const std::optional<std::string>& policy,
    const std::optional<std::string>& pin, const std::optional<std::string>& cache) {
    if (!document && !policy && !pin && !cache) {
        return std::nullopt;
    }
    if (!is_absolute_text(document) || !is_absolute_text(policy) || !pin || !is_pin_text(*pin) ||
        !is_absolute_text(cache)) {
        return profile_fail(incomplete_profile);
    }
    return InstalledProfile{*document, *policy, *pin, *cache};
}

std::expected<std::optional<InstalledProfile>, std::string> InstalledProfile::from_environment() {
    constexpr std::array<const char*, 4> names = {
        "CORVANTHEL_BOOTSTRAP_DOCUMENT_FILE", "CORVANTHEL_BOOTSTRAP_POLICY_FILE",
        "CORVANTHEL_BOOTSTRAP_POLICY_SHA256", "CORVANTHEL_BOOTSTRAP_CACHE_DIR"};
    std::array<std::optional<std::string>, 4> values;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A variable set to the empty string still counts as present. Setting just one of them to
        // "" therefore ends in the incomplete-profile error and not in a fallback to installed
        // resources.
        const char* value = std::getenv(names[i]);
        if (!value) {
            continue;
        }
        if (first_invalid_utf8(value)) {
            return profile_fail("Bootstrap installation variable is not UTF-8");
        }
        values[i] = value;
    }
    return from_values(values[0], values[1], values[2], values[3]);
}

// Looks for the three files in one folder: none gives nullopt, one or two give an error, and all
// three give a profile. The cache folder is created only once the files are there and the pin has
// been read.
std::expected<std::optional<InstalledProfile>, std::string>
InstalledProfile::from_resource_directory(const fs::path& resources, const fs::path& cache) {
    if (!resources.is_absolute() || !cache.is_absolute()) {
        return profile_fail(locations_relative);
    }
    const fs::path document = resources / document_file_name;
    const fs::path policy = resources / policy_file_name;
    const fs::path pin = resources / pin_file_name;
    int present = 0;
    for (const fs::path* path : {&document, &policy, &pin}) {
        if (exists_following_links(*path)) {
            ++present;
        }
    }
    if (present == 0) {
        return std::nullopt;
    }
    if (present < 3) {
        return profile_fail("Bootstrap installed resources are incomplete");
    }

    // Just the pin is read here. The document and policy are kept as paths and read on each
    // resolve_binding call.
    auto pin_text = read_public(pin);
    if (!pin_text) {
        return std::unexpected(pin_text.error());
    }
    if (!exists_following_links(cache)) {
        if (auto r = create_folders(cache); !r) {
            return std::unexpected(r.error());
        }
    }
    // The pin file may end in a newline, which is trimmed before from_values checks for exactly 64
    // digits.
    return from_values(decode_utf8_lossy(document.string()), decode_utf8_lossy(policy.string()),
                       std::string(trim_white_space(*pin_text)), decode_utf8_lossy(cache.string()));
}

std::expected<std::optional<InstalledProfile>, std::string>
InstalledProfile::from_installed_resources() {
    std::vector<Candidate> candidates;
    // Configured locations replace the executable-based search entirely. Both the
    // network-bootstrap subfolder and the resource folder itself are tried, sharing one cache.
    if (auto locations = installed_locations()) {
        fs::path cache = locations->data / "network-bootstrap";
        candidates.push_back({locations->resources / "network-bootstrap", cache});
        candidates.push_back({locations->resources, cache});
    } else {
        auto folders = executable_candidates();
        if (!folders) {
            return std::unexpected(folders.error());
        }
        for (const fs::path& folder : *folders) {
            candidates.push_back({folder, {}});
        }
    }
    for (Candidate& candidate : candidates) {
        if (candidate.cache.empty()) {
            auto home = home_cache_folder();
            if (!home) {
                return std::unexpected(home.error());
            }
            candidate.cache = std::move(*home);
        }
        auto profile = from_resource_directory(candidate.resources, candidate.cache);
        // An error stops the search just as a found profile does, so an incomplete earlier folder
        // is reported and not skipped in favour of a later one.
        if (!profile || *profile) {
            return profile;
        }
    }
    return std::nullopt;
}

std::expected<Url, std::string> InstalledProfile::resolve(std::string_view selector,
                                                          std::string_view kind,
                                                          std::string_view configured_url,
                                                          std::uint64_t now) const {
    return resolve_binding(selector, kind, configured_url, now);
}

std::expected<Url, std::string> InstalledProfile::resolve_binding(std::string_view selector,
                                                                  std::string_view kind,
                                                                  std::string_view configured_url,
                                                                  std::uint64_t now) const {
    // The order matters from here on: the policy must match its pin before it is used to open the
    // cache or judge the document. The bytes that were hashed are the ones passed on, with no
    // second read.
    auto policy = read_public(policy_file);
    if (!policy) {
        return std::unexpected(policy.error());
    }
    if (sha256_hex(*policy) != policy_sha256) {
        return profile_fail(
            "Bootstrap installation policy differs from its independent release pin");
    }
    auto cache = BootstrapCache::open(cache_dir, *policy);
    if (!cache) {
        return std::unexpected(cache.error());
    }
    auto document = read_public(document_file);
    if (!document) {
        return std::unexpected(document.error());
    }
    auto verified = cache->startup(*document, now);
    if (!verified) {
        return std::unexpected(verified.error());
    }
    // Realm and runtime are passed as nullopt, so this lookup matches selector and kind alone; the
    // realm's presence is tested below for the kinds that need it.
    auto service = verified->resolve(selector, kind, std::nullopt, std::nullopt, now);
    if (!service) {
        return std::unexpected(service.error());
    }

    auto configured = Url::parse(configured_url);
    if (!configured) {
        return profile_fail("Bootstrap configured authority is invalid");
    }
    if (service->origin != configured->serialize_origin() || !configured->username().empty() ||
        !configured->password().empty() || configured->pathname() != "/" ||
        configured->has_query() || configured->has_fragment() ||
        ((kind == "vidudovu" || kind == "actor") && service->actor_realm_id.empty())) {
        return profile_fail(endpoint_mismatch);
    }
    // The result is built from the signed origin, not from the configured text.
    auto endpoint = Url::parse(service->origin);
    if (!endpoint) {
        return std::unexpected(std::string(message(endpoint.error())));
    }
    return std::move(*endpoint);
}

std::expected<void, std::string> configure_installed_locations(const fs::path& resources,
                                                               const fs::path& data) {
    if (!resources.is_absolute() || !data.is_absolute()) {
        return profile_fail(locations_relative);
    }
    std::lock_guard lock(locations_mutex());
    auto& cell = locations_cell();
    // The first call fixes the locations for the life of the process. Later calls succeed only if
    // both paths have equal components, so /opt/a/ matches /opt/a; they leave the stored value
    // alone.
    if (!cell) {
        cell = Locations{resources, data};
        return {};
    }
    if (components(cell->resources) == components(resources) &&
        components(cell->data) == components(data)) {
        return {};
    }
    return profile_fail("Bootstrap installed locations were already configured differently");
}

std::expected<Url, std::string> configured_service_url(std::string_view selector,
                                                       std::string_view kind,
                                                       std::string_view configured_url) {
    auto profile = InstalledProfile::from_environment();
    if (!profile) {
        return std::unexpected(profile.error());
    }
    // Reached only when none of the four variables is set; a broken environment profile has
    // already returned its error above.
    if (!*profile) {
        profile = InstalledProfile::from_installed_resources();
        if (!profile) {
            return std::unexpected(profile.error());
        }
    }
    // With no profile installed there is nothing to compare against, so the URL only has to parse,
    // and its path and query are kept.
    if (!*profile) {
        auto url = Url::parse(configured_url);
        if (!url) {
            return std::unexpected(std::string(message(url.error())));
        }
        return std::move(*url);
    }
    auto now = seconds_now();
    if (!now) {
        return std::unexpected(now.error());
    }
    return (*profile)->resolve(selector, kind, configured_url, *now);
}

} // namespace corvanthel::network_bootstrap
