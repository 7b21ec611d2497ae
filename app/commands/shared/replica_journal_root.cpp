/*
 * Makes, checks and opens the private folder that holds the peer-consent and ceremony journals. A
 * new root is built under a random staging name next to its final place, synced, marked complete
 * and only then renamed, so the final name never shows a half-built layout. Opening goes the other
 * way: ancestors, the root itself, the provisioning lock, the marker, the journal files, then the
 * journals. Checks run on open descriptors where they can, and a failed one ends the operation.
 * When the journals do not open, both are examined again to tell a clock that was set back from
 * damage.
 */
#include "commands/shared/replica_journal_root.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "commands/shared/replica_clock.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/unique_fd.hpp"
#include "shell/broker_agent_installation.hpp"

namespace corvanthel::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view root_provision_lock = "provision.lock";
constexpr std::string_view root_complete = "complete";
// The marker's name while it is being written. A root where this name is still found is refused on
// opening, since its provisioning stopped before the last step.
constexpr std::string_view root_complete_pending = "complete.pending";
constexpr std::string_view root_peer_consent = "peer-consent";
constexpr std::string_view root_ceremony = "ceremony";
constexpr std::string_view root_ceremony_ledger = "ceremonies.json";
// Relative on purpose: joining an absolute path with `/` would drop the home folder in front of
// it.
constexpr std::string_view root_broker_folder = "Library/Application Support/Corvanthel/Broker";

// The same sentence for a wrong mode, a missing marker or a busy lock, so the caller cannot tell
// from it which check failed.
std::unexpected<std::string> root_unavailable() {
    return std::unexpected(std::string(replica_storage_unavailable));
}

// A signal can interrupt fsync before it is done, so EINTR tries again; any other error means the
// data may not be on disk and counts as failure.
bool full_sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Refuses relative paths and any "." or ".." part, so that each prefix walked later names a real
// step down. A trailing slash is refused too: "/home/u/" ends in an empty part.
bool plain_path_shape(const fs::path& path) {
    if (!path.is_absolute()) {
        return false;
    }
    for (const auto& part : path.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == "." || name == "..") {
            return false;
        }
    }
    return true;
}

// Shared temporary folders are writable by everyone, but their sticky bit keeps others from
// renaming or deleting entries they do not own. The exception needs all three: one of these exact
// paths, root as owner and the sticky bit.
bool sticky_temporary_folder(const fs::path& path, const struct stat& st) {
    const std::string text = path.string();
    return (text == "/tmp" || text == "/private/tmp" || text == "/var/tmp") && st.st_uid == 0 &&
           (st.st_mode & S_ISVTX) != 0;
}

// The mask 07777 takes in the setuid, setgid and sticky bits, so 0700 must match exactly: 0750
// fails, and so does 02700.
bool private_folder_fits(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

// An ancestor may belong to root or to this user, as either could replace what lies below it.
// Root's 0755 folder passes, the same folder at 0775 does not, and 1777 passes only as a sticky
// temporary folder.
bool ancestor_fits(const fs::path& path, const struct stat& st) {
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
        return false;
    }
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || sticky_temporary_folder(path, st);
}

// A folder opened at `at_fd` by one name (or by an absolute path with
// AT_FDCWD) that passes the private rule or the ancestor rule.
std::optional<UniqueFd> root_folder(int at_fd, const fs::path& name, bool private_rule,
                                    const fs::path& shown_as) {
    // O_NOFOLLOW guards only the last name of a path, which is why callers with a full path check
    // every prefix as well. The rule is applied by fstat to the folder actually opened, so a swap
    // of the name afterwards does not change what was checked.
    UniqueFd fd(::openat(at_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        return std::nullopt;
    }
    if (private_rule ? !private_folder_fits(st) : !ancestor_fits(shown_as, st)) {
        return std::nullopt;
    }
    return fd;
}

// Opens a file only if it is a plain one of this user's, with mode exactly 0600 and a single link;
// a second link would be another way to reach the same content. O_NONBLOCK keeps the open from
// hanging where a FIFO lies under the name.
std::optional<UniqueFd> root_private_file(int folder_fd, std::string_view name) {
    UniqueFd fd(::openat(folder_fd, std::string(name).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_mode != (S_IFREG | 0600) ||
        st.st_nlink != 1 || st.st_uid != ::geteuid()) {
        return std::nullopt;
    }
    return fd;
}

// Checks every prefix from the top, the path itself included: "/a/b" is checked as "/", "/a" and
// "/a/b". One symbolic link or loosely writable folder on the way refuses the whole path.
bool root_ancestors_fit(const fs::path& path) {
    if (!plain_path_shape(path)) {
        return false;
    }
    fs::path prefix;
    for (const auto& part : path) {
        prefix /= part;
        if (!root_folder(AT_FDCWD, prefix, false, prefix)) {
            return false;
        }
    }
    return true;
}

// Both journal folders and their four files, each checked (and with `sync`
// forced to stable storage) on its own descriptor, one at a time.
bool root_journals_fit(int root_fd, bool sync) {
    const std::pair<std::string_view, std::array<std::string_view, 2>> journals[] = {
        {root_peer_consent, {peer_consent_lock_name, peer_consent_ledger_name}},
        {root_ceremony, {"ceremonies.lock", root_ceremony_ledger}},
    };
    for (const auto& [folder, _] : journals) {
        auto fd = root_folder(root_fd, std::string(folder), true, {});
        if (!fd || (sync && !full_sync(fd->get()))) {
            return false;
        }
    }
    for (const auto& [folder, files] : journals) {
        for (const std::string_view file : files) {
            auto folder_fd = root_folder(root_fd, std::string(folder), true, {});
            if (!folder_fd) {
                return false;
            }
            auto fd = root_private_file(folder_fd->get(), file);
            if (!fd || (sync && !full_sync(fd->get()))) {
                return false;
            }
        }
    }
    return true;
}

// A journal's last stamp where it lies later than `at`: each journal refuses
// to open until the clock gets there again.
std::optional<std::int64_t> stamp_ahead(const fs::path& ledger, std::size_t limit,
                                        rfc3339::Instant at) {
    UniqueFd fd(::open(ledger.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    // One byte more than the limit is asked for, so that a ledger of exactly the limit is told
    // apart from a larger one.
    auto text = read_up_to(fd.get(), limit + 1);
    if (!text || text->size() > limit) {
        return std::nullopt;
    }
    auto value = json::parse(*text);
    const json::Value* stamp =
        value && value->is_object() ? json::member(*value, "observedAt") : nullptr;
    // An empty result means either that the stamp is not ahead or that the ledger could not be
    // read as expected. The caller does not need to tell them apart, because it runs the journal's
    // own checks next.
    if (stamp == nullptr || !stamp->is_number_integer()) {
        return std::nullopt;
    }
    const auto stamped = stamp->get<std::int64_t>();
    // The clock is cut down to whole milliseconds, the unit of the stamp; a stamp equal to it is
    // not ahead.
    if (stamped <= std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count()) {
        return std::nullopt;
    }
    return stamped;
}

// Whether a journal passes its own checks as of `as_of`, writing nothing: the
// peer-consent open stamps the ledger, so only its lock and read are taken;
// the ceremony open only locks and reads (its lock file, which it would make
// where missing, the root has found in place). Neither lock outlasts the call.
bool peer_consent_passes(const fs::path& folder, rfc3339::Instant as_of) {
    const auto journal = ReplicaPeerConsentJournal::at(folder);
    auto held = journal.lock();
    return held && journal.read(as_of);
}

bool ceremony_passes(const fs::path& folder, rfc3339::Instant as_of) {
    return ReplicaCeremonyJournal::open(folder, as_of).has_value();
}

// What journals_refused needs to examine one journal without opening it for use: its folder, its
// ledger file, the largest size read and the check to run.
struct RootJournal {
    std::string_view folder;
    std::string_view ledger;
    std::size_t limit;
    bool (*passes)(const fs::path& folder, rfc3339::Instant as_of);
};

constexpr RootJournal root_journal_kinds[] = {
    {root_peer_consent, peer_consent_ledger_name, peer_consent_ledger_limit, peer_consent_passes},
    {root_ceremony, root_ceremony_ledger, ceremony_ledger_limit, ceremony_passes},
};

// The refusal of journals that did not open at `at`. Said as the clock's doing
// only where the clock is all that holds them shut: each passes its own checks
// as of its stamp (or of `at`, where its stamp is not ahead), so both open by
// themselves once the clock reads the later stamp. Anything else is a repair.
SessionResult<NativeReplicaJournals> journals_refused(const fs::path& root, rfc3339::Instant at) {
    const std::int64_t now_ms =
        std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count();
    // The latest stamp found so far. With the clock at 1000 ms and stamps at 5000 and 8000, each
    // journal is checked as of its own stamp, and the refusal then names 8000, 7 seconds ahead.
    std::int64_t clears = now_ms;
    for (const RootJournal& journal : root_journal_kinds) {
        const fs::path folder = root / journal.folder;
        const auto stamped = stamp_ahead(folder / journal.ledger, journal.limit, at);
        const rfc3339::Instant as_of =
            stamped ? rfc3339::Instant{std::chrono::milliseconds(*stamped)} : at;
        if (!journal.passes(folder, as_of)) {
            return root_unavailable();
        }
        clears = std::max(clears, stamped.value_or(now_ms));
    }
    // No stamp was ahead, so the clock does not explain the refusal, even though both journals
    // passed their checks.
    if (clears == now_ms) {
        return root_unavailable();
    }
    return std::unexpected(replica_journal_ahead_refusal(clears, now_ms));
}

// Both journals or neither: the failure of either one goes to journals_refused, which looks at
// both again to choose the sentence.
SessionResult<NativeReplicaJournals> root_journals(const fs::path& root, rfc3339::Instant at) {
    auto peers = ReplicaPeerConsentJournal::open(root / root_peer_consent, at);
    if (!peers) {
        return journals_refused(root, at);
    }
    auto ceremony = ReplicaCeremonyJournal::open(root / root_ceremony, at);
    if (!ceremony) {
        return journals_refused(root, at);
    }
    return NativeReplicaJournals{std::move(*peers), std::move(*ceremony)};
}

// The prefix and 32 hex digits from 16 random bytes. A fresh name each time keeps one attempt from
// running into the staging folder of another.
std::optional<std::string> staging_root_name() {
    auto random = crypto::random_bytes(16);
    if (!random) {
        return std::nullopt;
    }
    return std::string(replica_root_staging_prefix) + encoding::hex_encode_lower(random->span());
}

// The folders above the root, made where missing (0700, the folder above
// synced after each) and each checked as an ancestor.
bool prepare_root_parents(const fs::path& parent) {
    fs::path prefix;
    for (const auto& part : parent) {
        const fs::path above = prefix;
        prefix /= part;
        struct stat st{};
        // lstat sees a symbolic link itself, so a dangling one counts as present here and is then
        // refused by the check at the end of the loop.
        if (::lstat(prefix.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                return false;
            }
            if (::mkdir(prefix.c_str(), 0700) != 0) {
                // Another process may have made the folder since the lstat; it is then taken like
                // any existing one and must pass the same check below.
                if (errno != EEXIST) {
                    return false;
                }
            } else {
                // Syncing the folder above makes the new entry itself last through a crash;
                // syncing the new folder alone would not.
                auto above_fd = root_folder(AT_FDCWD, above, false, above);
                if (!above_fd || !full_sync(above_fd->get())) {
                    return false;
                }
            }
        }
        if (!root_folder(AT_FDCWD, prefix, false, prefix)) {
            return false;
        }
    }
    return true;
}

// The whole layout inside the staging folder, marker last.
bool provision_staged_root(int staging_fd, const fs::path& staging, rfc3339::Instant at) {
    // The journals and their folders must be on disk before the marker is begun, otherwise a crash
    // could leave a marker that vouches for files that were lost.
    if (!ReplicaPeerConsentJournal::initialize(staging / root_peer_consent, at) ||
        !ReplicaCeremonyJournal::initialize(staging / root_ceremony, at) ||
        !root_journals_fit(staging_fd, true) || !full_sync(staging_fd)) {
        return false;
    }
    UniqueFd marker(::openat(staging_fd, std::string(root_complete_pending).c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (marker.get() < 0 || !write_all(marker.get(), replica_completion_marker) ||
        !full_sync(marker.get())) {
        return false;
    }
    // The marker gets its final name only after its content is synced, and linkat fails if that
    // name is taken. Between the two calls the file has two links, which root_private_file
    // refuses; removing the pending name brings it back to one.
    if (::linkat(staging_fd, std::string(root_complete_pending).c_str(), staging_fd,
                 std::string(root_complete).c_str(), 0) != 0 ||
        ::unlinkat(staging_fd, std::string(root_complete_pending).c_str(), 0) != 0) {
        return false;
    }
    return full_sync(staging_fd);
}

} // namespace

SessionResult<fs::path> installed_replica_root() {
    auto home = required_directory_environment();
    if (!home) {
        return std::unexpected(std::move(home.error()));
    }
    const fs::path record = *home / broker_evidence_relative_path;
    if (auto verified = load_verified_installation(record); !verified) {
        return std::unexpected(std::move(verified.error()));
    }
    // The root is worked out a second time from HOME and must agree with the folder of the
    // verified installation record, or nothing is returned.
    const char* again = std::getenv("HOME");
    if (again == nullptr || *again == '\0') {
        return root_unavailable();
    }
    const fs::path home_again(again);
    if (!validate_replica_ancestors(home_again)) {
        return root_unavailable();
    }
    // Stricter than the ancestor rule just passed, which would also accept a home owned by root or
    // a sticky temporary folder.
    struct stat st{};
    if (::lstat(home_again.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        st.st_uid != ::geteuid()) {
        return root_unavailable();
    }
    const fs::path broker = home_again / root_broker_folder;
    if (record.parent_path() != broker) {
        return root_unavailable();
    }
    return broker / replica_root_folder_name;
}

SessionResult<void> validate_replica_ancestors(const fs::path& path) {
    if (!root_ancestors_fit(path)) {
        return root_unavailable();
    }
    return {};
}

SessionResult<NativeReplicaJournals> open_replica_journals(const fs::path& root,
                                                           rfc3339::Instant at) {
    if (!root_ancestors_fit(root)) {
        return root_unavailable();
    }
    auto root_fd = root_folder(AT_FDCWD, root, true, root);
    if (!root_fd) {
        return root_unavailable();
    }
    auto lock_fd = root_private_file(root_fd->get(), root_provision_lock);
    if (!lock_fd) {
        return root_unavailable();
    }
    // `held` stays in scope until the function returns, so the lock covers the checks below and
    // the opening of the journals, but not their later use by the caller.
    auto held = ScopedFileLock::try_acquire(std::move(*lock_fd));
    if (!held) {
        return root_unavailable();
    }
    struct stat st{};
    // The pending marker must be shown to be absent: finding it refuses the root, and so does any
    // error other than ENOENT.
    if (::fstatat(root_fd->get(), std::string(root_complete_pending).c_str(), &st,
                  AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT) {
        return root_unavailable();
    }
    auto marker = root_private_file(root_fd->get(), root_complete);
    if (!marker) {
        return root_unavailable();
    }
    // Reading one byte past the marker's length makes a longer file differ from it instead of
    // matching by its beginning.
    auto text = read_up_to(marker->get(), replica_completion_marker.size() + 1);
    if (!text || *text != replica_completion_marker) {
        return root_unavailable();
    }
    marker->reset();
    if (!root_journals_fit(root_fd->get(), false)) {
        return root_unavailable();
    }
    return root_journals(root, at);
}

// True only where the root is certainly missing under fit ancestors. False does not mean that it
// exists: a bad path, an unfit ancestor or another lstat error gives false as well.
bool replica_root_absent(const fs::path& root) {
    const fs::path parent = root.parent_path();
    if (parent.empty() || parent == root || !root_ancestors_fit(parent)) {
        return false;
    }
    struct stat st{};
    return ::lstat(root.c_str(), &st) != 0 && errno == ENOENT;
}

SessionResult<NativeReplicaJournals> initialize_replica_journals(const fs::path& root,
                                                                 rfc3339::Instant at) {
    const fs::path parent = root.parent_path();
    if (parent.empty() || parent == root || !plain_path_shape(parent) ||
        !prepare_root_parents(parent)) {
        return root_unavailable();
    }
    struct stat st{};
    // The direct parent must be this user's own and closed to group and others, so a root directly
    // in a shared temporary folder is refused here although the ancestor rule allows one.
    if (::lstat(parent.c_str(), &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return root_unavailable();
    }
    if (::lstat(root.c_str(), &st) == 0) {
        // Provisioned before: a complete root is used as it is.
        return open_replica_journals(root, at);
    }
    if (errno != ENOENT) {
        return root_unavailable();
    }
    // Staging lies in the root's own parent, so the final rename stays within one folder and
    // happens in a single step.
    auto parent_fd = root_folder(AT_FDCWD, parent, false, parent);
    auto staging_name = staging_root_name();
    if (!parent_fd || !staging_name ||
        ::mkdirat(parent_fd->get(), staging_name->c_str(), 0700) != 0) {
        return root_unavailable();
    }
    const fs::path staging = parent / *staging_name;
    auto staging_fd = root_folder(parent_fd->get(), *staging_name, true, {});
    if (!staging_fd || !full_sync(parent_fd->get())) {
        return root_unavailable();
    }
    UniqueFd lock_fd(::openat(staging_fd->get(), std::string(root_provision_lock).c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock_fd.get() < 0 || !full_sync(lock_fd.get())) {
        return root_unavailable();
    }
    // The lock belongs to the file and moves with it through the rename, so another process that
    // finds the new root at once still meets a held lock until this function returns.
    auto held = ScopedFileLock::try_acquire(std::move(lock_fd));
    if (!held || !provision_staged_root(staging_fd->get(), staging, at)) {
        return root_unavailable();
    }
    // RENAME_NOREPLACE makes the call fail if a root has appeared since the lstat above, so one
    // provisioned meanwhile is not overwritten. The parent is synced afterwards to make the new
    // name last.
    if (::renameat2(parent_fd->get(), staging_name->c_str(), parent_fd->get(),
                    root.filename().c_str(), RENAME_NOREPLACE) != 0 ||
        !full_sync(parent_fd->get())) {
        return root_unavailable();
    }
    // Opened directly, as open_replica_journals would ask again for the lock still held here.
    return root_journals(root, at);
}

SessionResult<fs::path> verified_replica_root(rfc3339::Instant at) {
    auto root = installed_replica_root();
    if (!root) {
        return std::unexpected(std::move(root.error()));
    }
    // The journals are opened only as proof and closed again before the path is returned. This is
    // not a pure read, since opening the peer-consent journal stamps its ledger.
    if (auto journals = open_replica_journals(*root, at); !journals) {
        return std::unexpected(std::move(journals.error()));
    }
    return std::move(*root);
}

SessionResult<void> initialize_replica_storage(const ReplicaOperationSources& sources,
                                               std::string_view confirmation) {
    // Compared exactly and before anything else, so without the phrase nothing is read or created.
    if (confirmation != replica_initialize_phrase) {
        return std::unexpected(std::string(replica_initialize_required));
    }
    auto operation = ReplicaOperation::capture(sources);
    if (!operation) {
        return std::unexpected(std::move(operation.error()));
    }
    if (auto checked = operation->check_local(); !checked) {
        return checked;
    }
    const rfc3339::Instant at = operation->now();
    auto root = installed_replica_root();
    if (!root) {
        return std::unexpected(std::move(root.error()));
    }
    if (auto journals = initialize_replica_journals(*root, at); !journals) {
        return std::unexpected(std::move(journals.error()));
    }
    // Checked again after the work; a failure here is returned although the root is already in
    // place, and a later call then finds that root and opens it.
    return operation->check_local();
}

} // namespace corvanthel::app
