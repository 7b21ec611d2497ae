/*
 * Maintains a private JSON record that binds a foreground executable and the helper beside it to
 * their SHA-256 digests, an installation identity and a key scope.
 * MacOSProtectedCustodyInstallation::provision creates or advances the record while holding a
 * lock, and load_verified reads it back and compares it with the files on disk. shape judges the
 * record's own values, and verify builds on it by hashing the installed files. Record reads and
 * writes first require a folder that only the effective user can access, and a write replaces the
 * record by renaming a finished temporary file.
 */
#include "corvanthel/installation_integrity/protected_installation.hpp"

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/installation_integrity/integrity_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace corvanthel {

namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> protected_fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

constexpr std::string_view scope_invalid = "protected custody installation scope is invalid";
constexpr std::string_view file_unavailable = "protected custody file is unavailable";
// Also reported for a symbolic link, a file that is not regular and a relative path, not only for
// wrong mode bits.
constexpr std::string_view file_permissions = "protected custody file permissions are invalid";
// Stays in the record's folder after use. Deleting it on release could let two processes lock
// different files under the same name.
constexpr std::string_view lock_file_name = ".protected-custody.lock";
// 16 MiB, applied both to the helper's reported size and to the hashing of its contents.
constexpr std::uint64_t helper_max_bytes = 16777216;

// Used for writing as well as reading, so a changed key makes records already on disk unreadable.
// Foreground and helper are components with their own path, role and digest.
const json::Record<MacOSProtectedCustodyInstallation>& custody_schema() {
    using C = MacOSProtectedCustodyInstallation;
    static const auto schema = json::Record<C>("MacOSProtectedCustodyInstallation")
                                   .field("contract", &C::contract)
                                   .field("installationIdentity", &C::installation_identity)
                                   .field("releaseSequence", &C::release_sequence)
                                   .field("foreground", &C::foreground)
                                   .field("protectedHelper", &C::protected_helper)
                                   .field("presenceKeyScope", &C::presence_key_scope);
    return schema;
}

// Owner-only needs the effective user and no bits for group or others: 0600 passes, 0640 leaves
// 040 and fails. The looser rule also accepts root as owner and only forbids others to write: 0755
// passes, 0775 leaves 020 and fails.
bool owner_rules_hold(const struct stat& st, bool owner_only) {
    if (owner_only) {
        return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
    }
    return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & 022) == 0;
}

// The open handle keeps referring to the same directory even if its path is renamed or replaced.
// Descriptors taken from it with fd.get() are borrowed, so this object must outlive their use.
struct PrivateFolder {
    fs::path path;
    OpenedFile handle;
};

// The record's folder, opened once; later steps work relative to this handle.
std::expected<PrivateFolder, std::string> open_private_parent(const fs::path& path) {
    // Refuses paths that name no file, such as "/" or one ending in a slash.
    if (path.empty() || !path.has_filename() || path == path.root_path()) {
        return protected_fail("missing custody policy parent");
    }
    fs::path parent = path.parent_path();
    // A bare name such as "record.json" has an empty parent and is refused rather than being
    // resolved against the working directory.
    if (parent.empty()) {
        return protected_fail("custody policy parent is unavailable");
    }
    auto folder = open_folder_no_follow(parent);
    if (!folder) {
        const int err = folder.error().sys_errno;
        // A link or a non-directory in the folder's place can surface as either code, depending on
        // the platform, so both are reported as a folder that is not private.
        if (folder.error().at_open && (err == ELOOP || err == ENOTDIR)) {
            return protected_fail("custody policy parent is not private");
        }
        return protected_fail("custody policy parent is unavailable");
    }
    const struct stat& st = folder->st;
    // Mode 0700 passes and 0750 does not. The folder matters as much as the record, since anyone
    // able to write to it could swap the record by renaming, whatever the record's own mode.
    // Unlike the looser file rule, root is no accepted owner here unless the process runs as root.
    if (!parent.is_absolute() || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 ||
        st.st_uid != ::geteuid()) {
        return protected_fail("custody policy parent is not private");
    }
    return PrivateFolder{std::move(parent), std::move(*folder)};
}

// An installed executable checked as protected_file (not owner-only) and hashed
// through the same no-follow handle.
std::expected<std::string, std::string> installed_executable_sha256(const fs::path& path) {
    auto file = open_no_follow(path);
    if (!file) {
        return protected_fail(file.error().at_open && file.error().sys_errno == ELOOP
                                  ? file_permissions
                                  : file_unavailable);
    }
    // Passing false allows a program owned by root, which is common for installed software, as
    // long as group and others cannot write to it.
    if (!path.is_absolute() || !S_ISREG(file->st.st_mode) || !owner_rules_hold(file->st, false)) {
        return protected_fail(file_permissions);
    }
    return integrity::executable_sha256_of(*file);
}

// The helper's location is derived, never chosen: "/opt/x/main" leads to the helper's file name
// inside "/opt/x". provision and shape both use this function, so the stored path and the expected
// one agree.
std::string helper_path_beside(const std::string& foreground_path) {
    return (fs::path(foreground_path).parent_path() / protected_helper_file_name).string();
}

// Allows up to 256 characters and makes no special demand on the first, so ":a" is accepted here.
bool valid_protected_installation_identity(std::string_view text) {
    if (text.empty() || text.size() > 256) {
        return false;
    }
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == ':' || c == '_';
    });
}

} // namespace

fs::path protected_custody_record_path(const fs::path& home) {
    return home / "Library" / "Application Support" / "Corvanthel" / "Broker" /
           "protected-custody.json";
}

// Returns only the path, and the folder handle closes on return, so the answer describes the
// moment of the call. Code that goes on to work in the folder keeps the handle from
// open_private_parent instead.
std::expected<fs::path, std::string> private_parent(const fs::path& path) {
    auto folder = open_private_parent(path);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    return std::move(folder->path);
}

// lstat looks at a final symbolic link itself, so a link fails the regular-file test instead of
// being judged by its target. The file is not opened, and the result holds for that moment only.
std::expected<void, std::string> protected_file(const fs::path& path, bool owner_only) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        return protected_fail(file_unavailable);
    }
    if (!path.is_absolute() || !S_ISREG(st.st_mode) || !owner_rules_hold(st, owner_only)) {
        return protected_fail(file_permissions);
    }
    return {};
}

// The folder has to pass before the file is opened, so a record with correct permissions is still
// refused when it lies in a folder open to others.
std::expected<std::string, std::string> read_private_record(const fs::path& path) {
    if (auto folder = open_private_parent(path); !folder) {
        return std::unexpected(folder.error());
    }
    auto file = open_no_follow(path);
    if (!file) {
        // at_open is false when the open itself worked and a later step failed; errno values from
        // the open are sorted out below.
        if (!file.error().at_open) {
            return protected_fail("protected record is unreadable");
        }
        // Separates a record that does not exist from a link in its place and from other failures
        // to open it.
        switch (file.error().sys_errno) {
        case ENOENT:
        case ENOTDIR:
            return protected_fail(file_unavailable);
        case ELOOP:
            return protected_fail(file_permissions);
        default:
            return protected_fail("protected record is unavailable");
        }
    }
    // A second name for the record could outlive a replace; one name only.
    if (!path.is_absolute() || !S_ISREG(file->st.st_mode) || !owner_rules_hold(file->st, true) ||
        file->st.st_nlink != 1) {
        return protected_fail(file_permissions);
    }
    // Reading one byte past the limit reveals an oversized record, which would otherwise be cut
    // off unnoticed.
    auto bytes = read_up_to(file->fd.get(), private_record_max_bytes + 1);
    if (!bytes) {
        return protected_fail("protected record is unreadable");
    }
    // An empty record gets this same message, although it is not over the limit.
    if (bytes->empty() || bytes->size() > private_record_max_bytes) {
        return protected_fail("protected record exceeds limit");
    }
    return std::move(*bytes);
}

// Writes a temporary file in the same folder, syncs it and renames it over the record, so a reader
// finds either the old content or the complete new one. A failure before the rename leaves the old
// record as it was.
std::expected<void, std::string> write_private_record(const fs::path& path,
                                                      std::string_view bytes) {
    auto folder = open_private_parent(path);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // Borrowed from folder, which therefore has to stay alive until the final sync.
    const int dir = folder->handle.fd.get();
    const std::string name = path.filename().string();
    struct stat existing{};
    // An entry that is already there must be a private regular file before it may be replaced; a
    // link is examined as a link. A first write finds no entry and goes straight on.
    if (::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!path.is_absolute() || !S_ISREG(existing.st_mode) || !owner_rules_hold(existing, true))) {
        return protected_fail(file_permissions);
    }
    // The argument counts random bytes, two hex digits each, so the staging name carries 32
    // digits.
    auto nonce = integrity::random_hex(16);
    if (!nonce) {
        return protected_fail("policy staging nonce unavailable");
    }
    const std::string staging = ".custody-" + *nonce + ".tmp";
    // O_EXCL makes the call fail if the name already exists instead of writing into someone else's
    // file. Mode 0600 meets the owner-only rule from the moment of creation, and the process umask
    // can only remove bits from it.
    UniqueFd file(
        ::openat(dir, staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        return protected_fail("custody policy staging failed");
    }
    // Serves the failures up to and including the rename. Once the rename succeeds the staging
    // name is gone and nothing is left to remove.
    auto remove_staging = [&](std::string_view message) {
        file.reset();
        (void)::unlinkat(dir, staging.c_str(), 0);
        return protected_fail(message);
    };
    // The contents are synced before the rename; otherwise a crash could leave the record's name
    // pointing at a file whose data never reached the disk.
    if (!write_all(file.get(), bytes) || ::fsync(file.get()) != 0) {
        return remove_staging("custody policy write failed");
    }
    file.reset();
    if (::renameat(dir, staging.c_str(), dir, name.c_str()) != 0) {
        return remove_staging("custody policy replacement failed");
    }
    // Syncing the folder makes the rename itself durable. If this step fails the new record is
    // already in place, so an error here does not mean that the old one is still there.
    if (::fsync(dir) != 0) {
        return protected_fail("custody policy sync failed");
    }
    return {};
}

// A yes-or-no check: the verified descriptor is closed on return. Purpose, platform and key scope
// are only compared with their permitted forms and do not affect how the helper is opened or
// hashed.
std::expected<void, std::string> check_protected_helper_installation(const fs::path& helper_path,
                                                                     std::string_view helper_sha256,
                                                                     std::string_view purpose,
                                                                     std::string_view platform,
                                                                     std::string_view key_scope) {
    if (!integrity::is_lower_hex64(helper_sha256) || !integrity::is_lower_hex64(key_scope) ||
        (purpose != "lantrove_host" && purpose != "account_service_presence") ||
        (platform != "windows" && platform != host_platform_word) || !helper_path.is_absolute()) {
        return protected_fail("protected presence helper installation is invalid");
    }
    auto opened = open_verified_protected_helper(helper_path, helper_sha256);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return {};
}

// Hands back the descriptor that was hashed, so the caller can go on with that same file even if
// the path is later pointed elsewhere. The caller owns the descriptor.
std::expected<UniqueFd, std::string>
open_verified_protected_helper(const fs::path& helper_path, std::string_view helper_sha256) {
    if (!helper_path.is_absolute()) {
        return protected_fail("protected presence helper installation is invalid");
    }
    auto file = open_no_follow(helper_path);
    if (!file) {
        const auto& error = file.error();
        if (error.at_open && error.sys_errno == ELOOP) {
            return protected_fail("protected presence helper installation is invalid");
        }
        return protected_fail(error.at_open && error.sys_errno != ENOENT &&
                                      error.sys_errno != ENOTDIR
                                  ? "protected presence helper is unreadable"
                                  : "protected presence helper is unavailable");
    }
    const struct stat& st = file->st;
    // A helper of exactly 16777216 bytes is accepted, and one more byte is refused before hashing
    // starts.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > helper_max_bytes) {
        return protected_fail("protected presence helper installation is invalid");
    }
    // The same rule as owner_rules_hold without owner_only, kept separate so that the message
    // names the helper.
    if ((st.st_mode & 022) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
        return protected_fail("protected presence helper permissions are invalid");
    }
    // The limit is given again because the file could have grown since its size was read.
    auto digest = integrity::sha256_of_fd(file->fd.get(), helper_max_bytes);
    if (!digest) {
        return protected_fail("protected presence helper is unreadable");
    }
    if (*digest != helper_sha256) {
        return protected_fail("protected presence helper digest is substituted");
    }
    return std::move(file->fd);
}

// Does not validate the record. provision calls it only after verify has accepted the candidate.
std::expected<std::string, std::string>
write_protected_custody_json(const MacOSProtectedCustodyInstallation& record) {
    auto text = json::write_compact(custody_schema().write(record));
    if (!text) {
        return protected_fail("invalid custody record");
    }
    return std::move(*text);
}

// Ends with shape, so a record returned from here is consistent in itself. Whether the installed
// files still match it is left to verify.
std::expected<MacOSProtectedCustodyInstallation, std::string>
read_protected_custody_json(std::string_view text) {
    auto value = json::parse(text, {.duplicates = json::Duplicates::Refuse, .max_depth = 8});
    if (!value || !value->is_object()) {
        return protected_fail("protected custody installation record is invalid");
    }
    auto record = custody_schema().read(*value);
    if (!record) {
        return protected_fail("protected custody installation record is invalid");
    }
    if (auto shaped = record->shape(); !shaped) {
        return std::unexpected(shaped.error());
    }
    return std::move(*record);
}

// Every failed condition gives the same scope message, so the caller cannot tell which field was
// wrong.
std::expected<void, std::string> MacOSProtectedCustodyInstallation::shape() const {
    const fs::path foreground_path(foreground.path);
    // The foreground must have its fixed file name and the helper must sit beside it, so a record
    // cannot point to a helper in another folder. Equal digests are refused because both roles
    // would then be filled by one and the same program.
    if (contract != protected_custody_contract || release_sequence == 0 ||
        !valid_protected_installation_identity(installation_identity) ||
        foreground.role != "foreground" || !is_valid_utf8(foreground_path.filename().string()) ||
        foreground_path.filename() != foreground_file_name || !foreground_path.is_absolute() ||
        protected_helper.role != "protected_p256_helper" ||
        !same_path(protected_helper.path, helper_path_beside(foreground.path)) ||
        !integrity::is_lower_hex64(foreground.sha256) ||
        !integrity::is_lower_hex64(protected_helper.sha256) ||
        !integrity::is_lower_hex64(presence_key_scope) ||
        foreground.sha256 == protected_helper.sha256) {
        return protected_fail(scope_invalid);
    }
    return {};
}

// Runs from cheap to costly: the record's own values, then the identity, then the files. Any
// failure stops it, so hashing starts only for a record that is well formed and belongs to the
// expected installation.
std::expected<void, std::string>
MacOSProtectedCustodyInstallation::verify(std::string_view expected_installation_identity) const {
    if (auto shaped = shape(); !shaped) {
        return shaped;
    }
    // The expected identity comes from the caller, which catches a well-formed record belonging to
    // another installation.
    if (installation_identity != expected_installation_identity) {
        return protected_fail("protected custody installation identity changed");
    }
    // Iterates over pointers so the components are not copied. The foreground is checked first and
    // its error takes precedence.
    for (const InstalledBrokerComponent* c : {&foreground, &protected_helper}) {
        auto digest = installed_executable_sha256(c->path);
        if (!digest) {
            return std::unexpected(digest.error());
        }
        if (*digest != c->sha256) {
            return protected_fail("protected custody installed executable changed");
        }
    }
    // Hashes the helper a second time, now under the helper's own size limit, and checks the key
    // scope together with the fixed purpose and platform.
    return check_protected_helper_installation(protected_helper.path, protected_helper.sha256,
                                               "account_service_presence", host_platform_word,
                                               presence_key_scope);
}

// Gives a record that is private and well formed but not yet compared with the installed files;
// load_verified adds that step.
std::expected<MacOSProtectedCustodyInstallation, std::string>
MacOSProtectedCustodyInstallation::read(const fs::path& record_path) {
    auto bytes = read_private_record(record_path);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    return read_protected_custody_json(*bytes);
}

// Returns the record only if it also passes verify, so a caller that gets a value knows both files
// matched at that moment.
std::expected<MacOSProtectedCustodyInstallation, std::string>
MacOSProtectedCustodyInstallation::load_verified(const fs::path& record_path,
                                                 std::string_view expected_installation_identity) {
    auto record = read(record_path);
    if (!record) {
        return record;
    }
    if (auto verified = record->verify(expected_installation_identity); !verified) {
        return std::unexpected(verified.error());
    }
    return record;
}

// Works in a fixed order: private folder, lock, evidence, existing record, candidate, comparison,
// write. The record on disk is not touched until the candidate has been verified, and running it
// again with nothing changed returns the candidate without writing.
std::expected<MacOSProtectedCustodyInstallation, std::string>
MacOSProtectedCustodyInstallation::provision(const fs::path& record_path,
                                             const BrokerInstallationEvidence& evidence,
                                             std::string_view installation_identity) {
    auto folder = open_private_parent(record_path);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    const int dir = folder->handle.fd.get();
    // The string is built because a string_view does not promise a terminating zero; the temporary
    // lives until openat returns. O_NONBLOCK keeps the open from waiting on a special file before
    // its type is checked.
    UniqueFd lock_fd(::openat(dir, std::string(lock_file_name).c_str(),
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!lock_fd) {
        return protected_fail("protected custody policy lock is unavailable");
    }
    struct stat lock_st{};
    if (::fstat(lock_fd.get(), &lock_st) != 0) {
        return protected_fail(file_unavailable);
    }
    // Mode 0600 counts only when the file is newly created, so a lock file left from an earlier
    // run needs its type, owner and bits checked on the open handle.
    if (!S_ISREG(lock_st.st_mode) || !owner_rules_hold(lock_st, true)) {
        return protected_fail(file_permissions);
    }
    // Does not wait: a second run gets the busy error. The lock lasts until this function returns
    // and so covers reading, comparing and writing. Without it, two first runs could each draw a
    // key scope and one would overwrite the other's.
    auto lock = ScopedFileLock::try_acquire(std::move(lock_fd));
    if (!lock) {
        return protected_fail(lock.error().code == FileError::Busy
                                  ? "protected custody installation is busy"
                                  : "protected custody policy lock is unavailable");
    }

    // The evidence has to hold before its foreground path is used to locate the helper.
    if (auto installed = evidence.verify_installed(host_platform_word, evidence.foreground.path,
                                                   evidence.supervision_id);
        !installed) {
        return std::unexpected(installed.error());
    }
    const std::string helper_path = helper_path_beside(evidence.foreground.path);

    std::optional<MacOSProtectedCustodyInstallation> existing;
    struct stat record_st{};
    // An entry that exists but cannot be read ends the run. Treating it as absent would draw a new
    // key scope and replace the one already in use.
    if (::fstatat(dir, record_path.filename().c_str(), &record_st, AT_SYMLINK_NOFOLLOW) == 0) {
        auto current = read(record_path);
        if (!current) {
            return std::unexpected(current.error());
        }
        existing = std::move(*current);
    } else if (errno != ENOENT) {
        // Only ENOENT counts as a first installation. errno still belongs to the fstatat call
        // because nothing runs between the two.
        return protected_fail("protected custody installation is unreadable");
    }

    std::string key_scope;
    // The key scope is drawn once and carried through later updates. A new one uses 32 random
    // bytes, which give the 64 hex digits that shape demands.
    if (existing) {
        key_scope = existing->presence_key_scope;
    } else {
        auto drawn = integrity::random_hex(32);
        if (!drawn) {
            return protected_fail("protected custody scope is unavailable");
        }
        key_scope = std::move(*drawn);
    }
    // The helper's digest is measured from disk here, whereas the foreground's digest is taken
    // from the evidence.
    auto helper_digest = executable_sha256(helper_path);
    if (!helper_digest) {
        return std::unexpected(helper_digest.error());
    }
    MacOSProtectedCustodyInstallation candidate{
        std::string(protected_custody_contract),
        std::string(installation_identity),
        evidence.release_sequence,
        evidence.foreground,
        InstalledBrokerComponent{"protected_p256_helper", helper_path, std::move(*helper_digest)},
        std::move(key_scope),
    };
    // Applies the same test that load_verified uses later, so a candidate it would refuse is not
    // written.
    if (auto verified = candidate.verify(installation_identity); !verified) {
        return std::unexpected(verified.error());
    }
    if (existing) {
        if (*existing == candidate) {
            return candidate;
        }
        // With sequence 5 recorded, a differing candidate with 5 or 4 is refused and one with 6 is
        // accepted, provided the identity and the foreground path are unchanged. Changed digests
        // under an unchanged sequence are therefore refused as well.
        if (existing->installation_identity != candidate.installation_identity ||
            !same_path(existing->foreground.path, candidate.foreground.path) ||
            candidate.release_sequence <= existing->release_sequence) {
            return protected_fail("protected custody update requires a newer exact installation");
        }
    }
    auto text = write_protected_custody_json(candidate);
    if (!text) {
        return std::unexpected(text.error());
    }
    // Still under the lock, so the record compared above cannot have been replaced by another run
    // of this function in the meantime.
    if (auto written = write_private_record(record_path, *text); !written) {
        return std::unexpected(written.error());
    }
    return candidate;
}

} // namespace corvanthel
