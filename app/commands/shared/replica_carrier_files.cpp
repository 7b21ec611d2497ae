/*
 * Stores enrollment payloads as carrier files, in one folder per kind and account below the
 * replica root. ReplicaFiles holds the path parts, and its operations build a CarrierFolder that
 * opens root, kind and account folder afresh, checking owner and mode at each level. Listing,
 * reading and writing then take the folder's lock, run the inventory, work through the locked
 * descriptor and check that the path still leads to the same folder. prepare_directory must have
 * made the folders first, or they answer unavailable. The typed reads and exports add candidate
 * preview or approval verification around the raw payload calls.
 */
#include "commands/shared/replica_carrier_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <thread>

#include "commands/shared/replica_clock.hpp"
#include "commands/shared/replica_journal_root.hpp"
#include "corvanthel/carrier/carrier.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/passed_checks.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/unique_fd.hpp"

namespace corvanthel::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view carrier_name_prefix = "rpcf_";
// The 5 characters of the prefix and 32 hex digits, which are the 16 random bytes of a fresh id.
constexpr std::size_t carrier_id_length = 37;
// Between two tries of a held folder lock.
constexpr std::chrono::milliseconds carrier_lock_pause{5};

std::unexpected<std::string> carrier_unavailable() {
    return std::unexpected(std::string(replica_carrier_unavailable));
}

// The account scope becomes a folder name, so holding it to 64 lowercase hex digits also keeps
// slashes and dots out of the path.
bool carrier_hex_64(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string_view kind_folder(ReplicaCarrierKind kind) {
    return kind == ReplicaCarrierKind::Candidate ? "candidate-carriers" : "approval-carriers";
}

// The label written inside the frames, which differs from the folder's name: "candidate" travels
// in the file, "candidate-carriers" is the folder.
std::string_view payload_kind(ReplicaCarrierKind kind) {
    return kind == ReplicaCarrierKind::Candidate ? "candidate" : "approval";
}

// A sync interrupted by a signal (EINTR) is tried again; any other error counts as not synced.
bool carrier_sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// The mode must be exactly 0700. The mask 07777 keeps the special bits in the comparison, so 0750
// fails and so does 01700.
bool carrier_folder_fits(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0700;
}

bool carrier_file_fits(int fd) {
    // Reading by group or others and a missing owner write bit are both allowed: 0600, 0400 and
    // 0644 pass, while 0700 fails on owner execute and 0620 on group write.
    constexpr mode_t refused =
        S_IXUSR | S_IWGRP | S_IXGRP | S_IWOTH | S_IXOTH | S_ISUID | S_ISGID | S_ISVTX;
    struct stat st{};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           st.st_uid == ::geteuid() && (st.st_mode & S_IRUSR) != 0 && (st.st_mode & refused) == 0 &&
           static_cast<std::uintmax_t>(st.st_size) <= replica_carrier_file_limit;
}

// Hands `visit` each entry of the open folder but "." and "..", as a
// NUL-terminated name; false when the folder cannot be listed, the listing
// fails, or `visit` stops it by answering false.
template <typename Visit> bool each_folder_entry(int folder_fd, Visit visit) {
    // Opened anew through "." because closedir closes the descriptor it reads from. The caller's
    // folder_fd stays open, and its read position is not moved.
    UniqueFd listing(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Once fdopendir succeeds the stream owns the descriptor, hence the release below; if it
    // fails, `listing` still closes it.
    DIR* dir = listing.get() < 0 ? nullptr : ::fdopendir(listing.get());
    if (dir == nullptr) {
        return false;
    }
    (void)listing.release();
    bool ok = true;
    while (true) {
        // readdir answers null both at the end and on an error, and errno alone tells them apart.
        // It is cleared before each call because `visit` may have left a value in it.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            ok = errno == 0;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (!visit(name)) {
            ok = false;
            break;
        }
    }
    ::closedir(dir);
    return ok;
}

// One entry below an open folder, by a name already checked.
UniqueFd carrier_child(int folder_fd, std::string_view name, int flags, mode_t mode = 0600) {
    // c_str() would end at an embedded NUL, so a different entry from the one checked would be
    // opened.
    if (name.find('\0') != std::string_view::npos) {
        return UniqueFd();
    }
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from hanging on a
    // FIFO that has no writer.
    return UniqueFd(::openat(folder_fd, std::string(name).c_str(),
                             flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
}

std::optional<UniqueFd> carrier_subfolder(int folder_fd, std::string_view name) {
    UniqueFd fd = carrier_child(folder_fd, name, O_RDONLY | O_DIRECTORY);
    if (fd.get() < 0 || !carrier_folder_fits(fd.get())) {
        return std::nullopt;
    }
    return fd;
}

std::optional<UniqueFd> carrier_prepared_subfolder(int folder_fd, std::string_view name) {
    // Making the folder first and accepting EEXIST leaves no gap between a test and the creation.
    // A folder that was already there still has to pass carrier_subfolder's check; its mode is not
    // corrected.
    const bool created = ::mkdirat(folder_fd, std::string(name).c_str(), 0700) == 0;
    if (!created && errno != EEXIST) {
        return std::nullopt;
    }
    auto fd = carrier_subfolder(folder_fd, name);
    // A new folder's name is stored in its parent, so the parent is synced, and just when the
    // folder was made here.
    if (!fd || (created && !carrier_sync(folder_fd))) {
        return std::nullopt;
    }
    return fd;
}

// Device and inode are compared together, as inode numbers repeat from one file system to another.
bool carrier_same_node(int a, int b) {
    struct stat sa{};
    struct stat sb{};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::optional<std::string> fresh_carrier_transfer_id() {
    auto random = crypto::random_bytes(16);
    if (!random) {
        return std::nullopt;
    }
    return std::string(carrier_name_prefix) + encoding::hex_encode_lower(random->span());
}

// Borrows the text's memory, so the text must outlive the span.
std::span<const std::uint8_t> carrier_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A path as the user is shown it: a name that is not UTF-8 is shown with replacements.
std::string shown_path(const fs::path& path) {
    std::string shown;
    const std::string raw = path.string();
    for (std::size_t i = 0; i < raw.size();) {
        const auto byte = static_cast<unsigned char>(raw[i]);
        // The lead byte gives the sequence's length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3 and
        // 0xF0 gives 4. A byte that cannot lead, such as 0x80, gives 0.
        std::size_t length = byte < 0x80           ? 1
                             : (byte >> 5) == 0x6  ? 2
                             : (byte >> 4) == 0xE  ? 3
                             : (byte >> 3) == 0x1E ? 4
                                                   : 0;
        // The length is held against the end of the string before the loop reads on, so a sequence
        // cut off at the end counts as invalid.
        bool valid = length != 0 && i + length <= raw.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
        }
        if (!valid) {
            // U+FFFD replaces one byte and the scan resumes at the next: the bytes 61 FF 62 are
            // shown as a, U+FFFD, b.
            shown += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        shown.append(raw, i, length);
        i += length;
    }
    return shown;
}

// The refusals are split into a fixed head and tail around the path, so that
// replica_carrier_refusal_said can recognise them whatever path stands between. Both sides use
// these constants, so a change of wording reaches both.
constexpr std::string_view carrier_file_prefix = "The carrier file ";
constexpr std::string_view carrier_rule_tail =
    " breaks the carrier file rule (a plain file of your own, readable by you, with one link, at "
    "most 512 KiB, no execute bit and no write for group or others), so its folder cannot be "
    "listed or read until it is put right: run chmod 600 on it, or remove it.";
constexpr std::string_view approval_file_prefix = "The approval file ";
constexpr std::string_view approval_signature_tail = " is refused: its signature does not verify.";

// The account folder, opened afresh from the root down and checked at each level.
class CarrierFolder {
  public:
    CarrierFolder(const fs::path& root, ReplicaCarrierKind kind, const std::string& scope)
        : root_(root), kind_(kind), scope_(scope) {}

    [[nodiscard]] std::optional<UniqueFd> root_directory() const {
        UniqueFd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0 || !carrier_folder_fits(fd.get())) {
            return std::nullopt;
        }
        return fd;
    }

    // Each level is opened through the descriptor of the one above, not by a full path, so a
    // rename halfway cannot mix two trees. The upper descriptors close on return.
    [[nodiscard]] std::optional<UniqueFd> opened() const {
        auto root = root_directory();
        if (!root) {
            return std::nullopt;
        }
        auto kind = carrier_subfolder(root->get(), kind_folder(kind_));
        if (!kind) {
            return std::nullopt;
        }
        return carrier_subfolder(kind->get(), scope_);
    }

    // An open descriptor goes on working after its folder is renamed or replaced. Walking the path
    // again and comparing nodes is how an operation notices; a folder that no longer passes the
    // checks also answers false.
    [[nodiscard]] bool same(int fd) const {
        auto again = opened();
        return again && carrier_same_node(again->get(), fd);
    }

    // The account folder with its own lock held. Another operation on the
    // folder holds it for milliseconds, so a held lock is waited for a while
    // before the folder is answered busy.
    [[nodiscard]] std::expected<std::pair<int, ScopedFileLock>, std::string> locked() const {
        const auto deadline = std::chrono::steady_clock::now() + replica_carrier_lock_wait;
        while (true) {
            // Each try needs a newly opened folder, because the descriptor is moved into
            // try_acquire.
            auto fd = opened();
            if (!fd) {
                return carrier_unavailable();
            }
            // The number is noted before the descriptor moves away. It may be used only while the
            // lock returned beside it is alive.
            const int raw = fd->get();
            auto held = ScopedFileLock::try_acquire(std::move(*fd));
            if (held) {
                return std::pair<int, ScopedFileLock>{raw, std::move(*held)};
            }
            if (held.error().code != FileError::Busy) {
                return carrier_unavailable();
            }
            // The deadline is tested after a try, so at least one attempt is made however short
            // the wait is.
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::unexpected(std::string(replica_carrier_busy));
            }
            std::this_thread::sleep_for(carrier_lock_pause);
        }
    }

    // `entries` counts strangers too, while `names` holds just the well-formed carriers: three
    // carriers and one stray note give 4 entries and 3 names.
    struct Inventory {
        std::size_t entries = 0;
        std::vector<std::string> names;
    };

    // Every entry counted, every carrier-named one checked on its descriptor;
    // one that breaks the carrier file rule is named, as only a person can
    // put it right.
    [[nodiscard]] std::expected<Inventory, std::string> inventory(int locked_fd) const {
        // The folder is compared first, so that no leftovers are removed from one the path no
        // longer leads to.
        if (!same(locked_fd) || !remove_leftover_temporaries(locked_fd)) {
            return carrier_unavailable();
        }
        Inventory seen;
        std::optional<std::string> misfit;
        const bool ok = each_folder_entry(locked_fd, [&](std::string_view name) {
            // Tested before counting, so a folder holding exactly the limit passes, and one entry
            // more fails the whole inventory.
            if (seen.entries == replica_carrier_entry_limit) {
                return false;
            }
            ++seen.entries;
            if (!replica_transfer_id(name)) {
                return true;
            }
            UniqueFd file = carrier_child(locked_fd, name, O_RDONLY);
            // A link is not followed, and neither a socket nor a file its owner
            // cannot read opens: each breaks the rule as a misfit open file does.
            const bool unopened = file.get() < 0;
            if ((unopened && (errno == ELOOP || errno == EACCES || errno == ENXIO)) ||
                (!unopened && !carrier_file_fits(file.get()))) {
                misfit.emplace(name);
                return false;
            }
            // Other open errors, such as a file that vanished (ENOENT) or too many open
            // descriptors (EMFILE), are not blamed on the file. The walk stops with no misfit set
            // and the answer is the general one.
            if (unopened) {
                return false;
            }
            seen.names.emplace_back(name);
            return true;
        });
        // The misfit is looked at first because it also leaves `ok` false, and the general answer
        // would hide the file's name.
        if (misfit) {
            return std::unexpected(replica_carrier_file_refused(path() / *misfit));
        }
        if (!ok || !same(locked_fd)) {
            return carrier_unavailable();
        }
        // A folder is read in no promised order; sorting gives the same listing each time.
        std::ranges::sort(seen.names);
        return seen;
    }

    // The account folder's path.
    [[nodiscard]] fs::path path() const { return root_ / kind_folder(kind_) / scope_; }

    // The folder locked and inventoried, as both listings read it.
    struct Listing {
        // Kept in the result so that the folder stays locked as long as the listing lives.
        // arrivals reads the files under it.
        std::pair<int, ScopedFileLock> lock;
        Inventory seen;
    };
    [[nodiscard]] std::expected<Listing, std::string> listed() const {
        auto held = locked();
        if (!held) {
            return std::unexpected(std::move(held.error()));
        }
        auto seen = inventory(held->first);
        if (!seen) {
            return std::unexpected(std::move(seen.error()));
        }
        return Listing{std::move(*held), std::move(*seen)};
    }

  private:
    // A writer killed mid-export leaves its temporary behind, possibly as a
    // second name of a finished carrier, which would then fail the one-link
    // rule for good. Only a writer holding this folder's lock makes them, so
    // under the lock any one found is a leftover. A pass of its own before the
    // count: a carrier listed ahead of its second name would fail the rule.
    [[nodiscard]] static bool remove_leftover_temporaries(int locked_fd) {
        bool removed = false;
        const bool ok = each_folder_entry(locked_fd, [&](std::string_view name) {
            if (is_fresh_temporary_file_name(name)) {
                // One that cannot be removed (a folder) stays and counts as an entry.
                removed = ::unlinkat(locked_fd, name.data(), 0) == 0 || removed;
            }
            return true;
        });
        // The folder is synced just when a name was removed, so listing a folder without leftovers
        // costs no sync.
        return ok && (!removed || carrier_sync(locked_fd));
    }

    fs::path root_;
    ReplicaCarrierKind kind_;
    std::string scope_;
};

} // namespace

SessionResult<std::string> replica_transfer_id(std::string_view name) {
    // With the total length fixed and both ends matched, the 32 characters sliced out below are
    // exactly what lies between prefix and suffix. The id returned is the name without its suffix.
    if (name.size() != carrier_id_length + replica_carrier_suffix.size() ||
        !name.starts_with(carrier_name_prefix) || !name.ends_with(replica_carrier_suffix)) {
        return carrier_unavailable();
    }
    const std::string_view digits = name.substr(carrier_name_prefix.size(), 32);
    if (!std::ranges::all_of(
            digits, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return carrier_unavailable();
    }
    return std::string(name.substr(0, carrier_id_length));
}

std::string replica_carrier_file_refused(const fs::path& path) {
    return std::string(carrier_file_prefix) + shown_path(path) + std::string(carrier_rule_tail);
}

std::string replica_approval_signature_refused(const fs::path& path) {
    return std::string(approval_file_prefix) + shown_path(path) +
           std::string(approval_signature_tail);
}

// Failures travel as plain text, so they are told apart by it. The busy text must match whole; for
// the other two the head and tail must match and the path between is not looked at.
bool replica_carrier_refusal_said(std::string_view failure) {
    return failure == replica_carrier_busy ||
           (failure.starts_with(carrier_file_prefix) && failure.ends_with(carrier_rule_tail)) ||
           (failure.starts_with(approval_file_prefix) &&
            failure.ends_with(approval_signature_tail));
}

SessionResult<ReplicaFiles> ReplicaFiles::for_account(ReplicaCarrierKind kind,
                                                      std::string_view account_scope,
                                                      rfc3339::Instant at) {
    // Checked before the root is verified, and again in under_root, which can also be called
    // directly.
    if (!carrier_hex_64(account_scope)) {
        return carrier_unavailable();
    }
    auto root = verified_replica_root(at);
    if (!root) {
        return carrier_unavailable();
    }
    return under_root(kind, std::move(*root), account_scope);
}

SessionResult<ReplicaFiles> ReplicaFiles::under_root(ReplicaCarrierKind kind, fs::path root,
                                                     std::string_view account_scope) {
    // The path is opened again by each operation, so a relative root would change its meaning with
    // the working directory.
    if (!carrier_hex_64(account_scope) || !root.is_absolute()) {
        return carrier_unavailable();
    }
    ReplicaFiles files(kind, std::move(root), std::string(account_scope));
    // The root alone is required here. The kind and account folders may still be absent until
    // prepare_directory makes them.
    if (!CarrierFolder(files.root_, kind, files.scope_).root_directory()) {
        return carrier_unavailable();
    }
    return files;
}

SessionResult<void> ReplicaFiles::prepare_directory() const {
    auto root = CarrierFolder(root_, kind_, scope_).root_directory();
    if (!root) {
        return carrier_unavailable();
    }
    auto kind = carrier_prepared_subfolder(root->get(), kind_folder(kind_));
    if (!kind) {
        return carrier_unavailable();
    }
    auto account = carrier_prepared_subfolder(kind->get(), scope_);
    // Synced even when both folders were there before, so a call that follows an interrupted one
    // still gets the account folder's name, stored in the kind folder, onto the disk.
    if (!account || !carrier_sync(account->get()) || !carrier_sync(kind->get())) {
        return carrier_unavailable();
    }
    return {};
}

SessionResult<std::vector<std::string>> ReplicaFiles::list() const {
    auto listed = listing();
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    return std::move(listed->names);
}

SessionResult<ReplicaCarrierListing> ReplicaFiles::listing() const {
    auto listing = CarrierFolder(root_, kind_, scope_).listed();
    if (!listing) {
        return std::unexpected(std::move(listing.error()));
    }
    // The lock ends with `listing` on return, so the names are a snapshot and a later read has to
    // check its file again.
    return ReplicaCarrierListing{listing->seen.entries, std::move(listing->seen.names)};
}

std::string ReplicaFiles::directory() const {
    return shown_path(root_ / kind_folder(kind_) / scope_);
}

SessionResult<std::string> ReplicaFiles::file_path(std::string_view name) const {
    const std::string exact = (root_ / kind_folder(kind_) / scope_ / std::string(name)).string();
    // The path is answered when its shown form is byte for byte the real one. A folder name shown
    // with U+FFFD would lead nowhere, and a name starting with a slash replaces the whole path
    // under operator/; both are refused.
    if (directory() + "/" + std::string(name) != exact) {
        return carrier_unavailable();
    }
    return exact;
}

SessionResult<std::string> ReplicaFiles::write_payload(std::string_view payload) const {
    auto id = fresh_carrier_transfer_id();
    if (!id) {
        return carrier_unavailable();
    }
    const std::string name = *id + std::string(replica_carrier_suffix);
    // The new name must pass the same test that listing uses, otherwise the file would be written
    // and then passed over.
    if (!replica_transfer_id(name)) {
        return carrier_unavailable();
    }
    // Encoding and the size check come before the lock, so other operations are not kept waiting
    // and an oversized payload does not touch the folder.
    auto frames = carrier::encode(carrier::CarrierProfile::ReplicaEnrollment,
                                  carrier_bytes(payload), *id, payload_kind(kind_));
    if (!frames) {
        return carrier_unavailable();
    }
    auto text = carrier::write_frame_list_text(*frames);
    if (!text || text->size() > replica_carrier_file_limit) {
        return carrier_unavailable();
    }
    const CarrierFolder folder(root_, kind_, scope_);
    auto locked = folder.locked();
    if (!locked) {
        return std::unexpected(std::move(locked.error()));
    }
    const int folder_fd = locked->first;
    auto seen = folder.inventory(folder_fd);
    if (!seen) {
        return std::unexpected(std::move(seen.error()));
    }
    // The inventory accepts a folder at the limit, but writing needs room for one more. With one
    // entry fewer than the limit the file fits, and the full folder can still be listed.
    if (seen->entries >= replica_carrier_entry_limit) {
        return carrier_unavailable();
    }
    // Put in place complete and synced: a crash never leaves a torn
    // carrier under a name the other side would read.
    AtomicWriteOptions options;
    options.keep_existing = true;
    options.folder_fd = folder_fd;
    options.before_replacing = [&]() -> FileResult<void> {
        // The writer gets both a path and a descriptor, and the two must still mean one folder;
        // ESTALE reports that they no longer do.
        if (!folder.same(folder_fd)) {
            return std::unexpected(FileFailure{FileError::Io, {}, ESTALE});
        }
        return {};
    };
    const fs::path path = root_ / kind_folder(kind_) / scope_ / name;
    if (!write_file_atomic(path, *text, options)) {
        return carrier_unavailable();
    }
    // The finished file is opened again and held to the rule that listings apply, so a name is
    // answered just for a file that inventory would accept.
    UniqueFd file = carrier_child(folder_fd, name, O_RDONLY);
    if (file.get() < 0 || !carrier_file_fits(file.get()) || !folder.same(folder_fd)) {
        // A file that would list like a good one but was not answered: take it back.
        file.reset();
        ::unlinkat(folder_fd, name.c_str(), 0);
        carrier_sync(folder_fd);
        return carrier_unavailable();
    }
    return name;
}

namespace {

// A listed carrier's text, read on its own descriptor under the folder's lock.
struct CarrierText {
    std::string text;
    std::int64_t changed_at = 0;
};

std::optional<CarrierText> carrier_text(int locked_fd, std::string_view name) {
    UniqueFd file = carrier_child(locked_fd, name, O_RDONLY);
    struct stat st{};
    if (file.get() < 0 || !carrier_file_fits(file.get()) || ::fstat(file.get(), &st) != 0) {
        return std::nullopt;
    }
    // One byte more than the limit is asked for, so a file that grew after the check shows up as
    // too large instead of being silently cut.
    auto text = read_up_to(file.get(), replica_carrier_file_limit + 1);
    if (!text || text->size() > replica_carrier_file_limit) {
        return std::nullopt;
    }
    // The change time in milliseconds: 12 s and 345,678,901 ns give 12,345. It also moves on a
    // chmod or a new link, not just on a write.
    return CarrierText{std::move(*text), static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000 +
                                             st.st_ctim.tv_nsec / 1'000'000};
}

// Payloads decoded before, by the file's exact text, transfer id and kind: a
// listing decodes every file of its folder, which earlier pairings fill, and
// most of them are as the last listing found them. Two full folders' worth.
PassedChecks<std::string>& decoded_carriers() {
    // A function static, so all ReplicaFiles objects in the process share it and it lives until
    // the process ends.
    static PassedChecks<std::string> decoded(2 * replica_carrier_entry_limit);
    return decoded;
}

// The payload the frames carry, once they name the file's transfer id and kind.
std::optional<std::string> carrier_payload(std::string_view text, std::string_view id,
                                           ReplicaCarrierKind kind) {
    // The key holds everything the outcome depends on. A known file copied under another transfer
    // id therefore misses here, and is decoded and refused below.
    std::string key = check_key({text, id, payload_kind(kind)});
    if (auto known = decoded_carriers().find(key)) {
        return std::move(*known);
    }
    auto frames = carrier::read_frame_list_text(text);
    if (!frames) {
        return std::nullopt;
    }
    auto decoded = carrier::decode(carrier::CarrierProfile::ReplicaEnrollment, *frames);
    if (!decoded || decoded->transfer_id != id || decoded->payload_kind != payload_kind(kind)) {
        return std::nullopt;
    }
    std::string payload(decoded->payload.begin(), decoded->payload.end());
    // Only a payload that passed is remembered; a text that fails is decoded again by each
    // listing.
    decoded_carriers().remember(std::move(key), payload);
    return payload;
}

} // namespace

SessionResult<ReplicaCarrierArrivals> ReplicaFiles::arrivals() const {
    const CarrierFolder folder(root_, kind_, scope_);
    auto listing = folder.listed();
    if (!listing) {
        return std::unexpected(std::move(listing.error()));
    }
    const int locked_fd = listing->lock.first;
    std::vector<ReplicaCarrierArrival> arrived;
    arrived.reserve(listing->seen.names.size());
    for (auto& name : listing->seen.names) {
        auto read = carrier_text(locked_fd, name);
        auto id = replica_transfer_id(name);
        if (!read || !id) {
            return carrier_unavailable();
        }
        auto payload = carrier_payload(read->text, *id, kind_);
        // A file that cannot be read fails the whole call, but one that does not decode is listed
        // with an empty payload, so it does not hide the others. The name is moved last, after
        // both uses above.
        arrived.push_back({std::move(name), read->changed_at, payload.value_or(std::string())});
    }
    if (!folder.same(locked_fd)) {
        return carrier_unavailable();
    }
    // The names came sorted: a stable sort keeps them so among equal times.
    std::ranges::stable_sort(arrived, std::ranges::greater{}, &ReplicaCarrierArrival::arrived_at);
    return ReplicaCarrierArrivals{listing->seen.entries, std::move(arrived)};
}

SessionResult<std::string> ReplicaFiles::read_payload(std::string_view name) const {
    // A name without the carrier's shape is refused before the folder is opened, so it does not
    // reach the file system.
    auto id = replica_transfer_id(name);
    if (!id) {
        return carrier_unavailable();
    }
    const CarrierFolder folder(root_, kind_, scope_);
    auto locked = folder.locked();
    if (!locked) {
        return std::unexpected(std::move(locked.error()));
    }
    // Run for its checks, not its names: a misfit carrier elsewhere in the folder stops this read
    // too, and the user is told which file it is.
    if (auto seen = folder.inventory(locked->first); !seen) {
        return std::unexpected(std::move(seen.error()));
    }
    UniqueFd file = carrier_child(locked->first, name, O_RDONLY);
    if (file.get() < 0 || !carrier_file_fits(file.get())) {
        return carrier_unavailable();
    }
    auto text = read_up_to(file.get(), replica_carrier_file_limit + 1);
    if (!text || text->size() > replica_carrier_file_limit) {
        return carrier_unavailable();
    }
    file.reset();
    auto frames = carrier::read_frame_list_text(*text);
    if (!frames) {
        return carrier_unavailable();
    }
    auto decoded = carrier::decode(carrier::CarrierProfile::ReplicaEnrollment, *frames);
    // The frames must name the same id as the file and the same kind as the folder, so a renamed
    // carrier, or an approval put among the candidates, is refused.
    if (!decoded || decoded->transfer_id != *id || decoded->payload_kind != payload_kind(kind_) ||
        !folder.same(locked->first)) {
        return carrier_unavailable();
    }
    return std::string(decoded->payload.begin(), decoded->payload.end());
}

SessionResult<std::pair<std::string, PeerCandidatePreview>>
ReplicaFiles::read(std::string_view name, rfc3339::Instant at) const {
    if (kind_ != ReplicaCarrierKind::Candidate) {
        return carrier_unavailable();
    }
    auto payload = read_payload(name);
    if (!payload) {
        return std::unexpected(std::move(payload.error()));
    }
    auto preview = preview_peer_candidate(*payload, at);
    if (!preview) {
        // Made later than this clock reads: the other computer's clock, or
        // this one's, is wrong, and no press here can put that right.
        const std::int64_t now =
            std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
        // A candidate made at second 1,000 and read at second 990 gets the text about the clocks;
        // one made in the current second does not. One that cannot be parsed falls through to the
        // general answer.
        if (auto made = parse_candidate(*payload); made && made->created_at > now) {
            return std::unexpected(replica_file_ahead_refusal(made->created_at, now));
        }
        return carrier_unavailable();
    }
    return std::pair{std::move(*payload), std::move(*preview)};
}

SessionResult<std::string> ReplicaFiles::export_candidate(std::string_view candidate,
                                                          rfc3339::Instant at) const {
    // The candidate must pass the preview that `read` applies, so one that this side would refuse
    // is not exported.
    if (kind_ != ReplicaCarrierKind::Candidate || !preview_peer_candidate(candidate, at)) {
        return carrier_unavailable();
    }
    return write_payload(candidate);
}

SessionResult<std::pair<std::string, ReplicaEnrollmentReview>>
ReplicaFiles::read_approval(std::string_view name, const ReplicaEnrollmentBinding& binding,
                            rfc3339::Instant at) const {
    if (kind_ != ReplicaCarrierKind::Approval) {
        return carrier_unavailable();
    }
    auto payload = read_payload(name);
    if (!payload) {
        return std::unexpected(std::move(payload.error()));
    }
    auto review = verify_replica_enrollment_approval(*payload, binding, at);
    if (!review) {
        // A signature that fails for good is said; any other refusal may be
        // another pairing's file or one that is no longer current.
        if (replica_enrollment_approval_signature(*payload, binding) ==
            ReplicaApprovalSignature::Broken) {
            return std::unexpected(
                replica_approval_signature_refused(root_ / kind_folder(kind_) / scope_ / name));
        }
        return carrier_unavailable();
    }
    return std::pair{std::move(*payload), std::move(*review)};
}

SessionResult<std::string> ReplicaFiles::export_approval(std::string_view approval,
                                                         const ReplicaEnrollmentBinding& binding,
                                                         rfc3339::Instant at) const {
    // The approval must verify against the given binding before it is written, the same check that
    // read_approval makes. One of the wrong kind is refused without being verified.
    if (kind_ != ReplicaCarrierKind::Approval ||
        !verify_replica_enrollment_approval(approval, binding, at)) {
        return carrier_unavailable();
    }
    return write_payload(approval);
}

} // namespace corvanthel::app
