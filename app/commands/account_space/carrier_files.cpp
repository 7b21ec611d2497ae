/*
 * Reads, writes and lists the partition carriers in one folder under the user's home. Reading and
 * writing refuse a bad file name, then open the folder once and check it on the open descriptor,
 * and reads go through that descriptor, so a folder swapped in later under the same path is not
 * the one read. Writing never replaces a carrier: a name already taken is read back and compared.
 * Listing walks the folder and returns names, without opening any carrier. Failures come back as
 * fixed sentences that carry no path or system error.
 */
#include "commands/account_space/carrier_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/unique_fd.hpp"
#include "corvanthel/foundation/validators.hpp"

namespace corvanthel::app {

namespace {

constexpr std::string_view carrier_prefix = "corvanthel-account-partition-";
constexpr std::string_view carrier_unresolved =
    "Could not resolve the Account Space carrier folder.";
constexpr std::string_view carrier_bad_name = "Account Space carrier name is invalid.";
// Also the answer for an empty file, for something that is not a regular file and for empty
// content handed to the writer.
constexpr std::string_view carrier_oversized =
    "Account Space carrier exceeds its bounded contract.";
constexpr std::string_view carrier_unavailable = "Account Space carrier is unavailable.";
constexpr std::string_view carrier_uninspectable = "Account Space carrier could not be inspected.";
constexpr std::string_view carrier_incomplete = "Account Space carrier is incomplete.";
constexpr std::string_view carrier_folder_uncreatable =
    "Account Space carrier folder could not be created.";
constexpr std::string_view carrier_folder_unreadable =
    "Account Space carrier folder could not be read.";
constexpr std::string_view carrier_differs =
    "An Account Space carrier with different content already exists.";
constexpr std::string_view carrier_unwritable = "Account Space carrier could not be written.";
constexpr std::string_view carrier_not_durable =
    "Account Space carrier could not be durably written.";

std::unexpected<std::string> carrier_failure(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The folder opened without following a link, owned by us and writable by no
// one else; `create` makes it 0700 when it is missing.
std::expected<UniqueFd, std::string> open_carrier_folder(bool create, std::string_view failure) {
    // `failure` is the caller's wording for a folder that cannot be made, opened or accepted; an
    // unusable home keeps its own text.
    auto folder = account_space_carrier_folder();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // A folder made here is synced into its parent, or a carrier written into
    // it could vanish with the folder's name after a power loss.
    if (create && !make_folder_durably(*folder)) {
        return carrier_failure(failure);
    }
    // O_NOFOLLOW refuses a link only in the last part of the path, the carrier folder itself. The
    // checks below use the open descriptor rather than the path, so what is checked is what the
    // caller gets.
    UniqueFd fd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    // The order matters: `st` holds real values only once the open and fstat have succeeded. Mode
    // 0755 passes, while 0775 is refused for its group write bit.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return carrier_failure(failure);
    }
    return fd;
}

// At most `limit` bytes from a name in the folder; one byte more is a refusal.
std::expected<std::string, std::string> read_carrier_at(int folder, std::string_view name,
                                                        std::size_t limit) {
    const std::string file(name);
    // O_NONBLOCK lets the open of a pipe with no writer return at once instead of hanging; the
    // regular file check below then refuses the pipe.
    UniqueFd fd(::openat(folder, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return carrier_failure(carrier_unavailable);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        return carrier_failure(carrier_uninspectable);
    }
    // The size is tested for at least 1 before the cast, so a negative value cannot turn into a
    // huge unsigned one. This is an early refusal only, since the file can still change before it
    // is read.
    if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > limit) {
        return carrier_failure(carrier_oversized);
    }
    // One byte of room beyond the limit shows a file that grew after fstat. With a limit of 8,192
    // the buffer holds 8,193 bytes, and filling it means the carrier is too long.
    std::string bytes(limit + 1, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked for or be interrupted by a signal, so the loop runs
    // until the end of the file or a full buffer.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return carrier_failure(carrier_incomplete);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // Zero bytes are possible here even after the size check, when the file was cut short in
    // between.
    if (got > limit || got == 0) {
        return carrier_failure(carrier_oversized);
    }
    bytes.resize(got);
    return bytes;
}

} // namespace

std::expected<std::filesystem::path, std::string> account_space_carrier_folder() {
    const char* home = std::getenv("HOME");
    // USERPROFILE is consulted only when HOME is unset. A HOME that is set but empty or relative
    // is refused, not replaced by the fallback.
    if (home == nullptr) {
        home = std::getenv("USERPROFILE");
    }
    if (home == nullptr || *home == '\0' || *home != '/') {
        return carrier_failure(carrier_unresolved);
    }
    return std::filesystem::path(home) / carrier_folder_name;
}

// The prefix alone is 29 characters, and with ".json" the shortest name that passes has 34. The
// permitted characters leave out the slash, so an accepted name cannot lead out of the folder when
// it is opened relative to it.
bool is_carrier_file_name(std::string_view name) {
    if (name.size() < 29 || name.size() > 128 || !name.starts_with(carrier_prefix) ||
        !name.ends_with(".json")) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.';
    });
}

// The same kind and identifiers give the same name, which lets a repeated write meet its earlier
// file. The line feeds keep the parts apart: "ab" with "c" hashes other text than "a" with "bc". A
// consent name has 106 characters (29 + 8 + 64 + 5) and a review name 105, both within the 128
// allowed.
std::expected<std::string, std::string>
carrier_file_name(std::string_view kind, std::string_view first, std::string_view second) {
    if ((kind != "consent" && kind != "review") || !is_identifier(first) ||
        !is_identifier(second)) {
        return carrier_failure("Account Space carrier identity is invalid.");
    }
    std::string lines(kind);
    lines += '\n';
    lines += first;
    lines += '\n';
    lines += second;
    lines += '\n';
    return std::string(carrier_prefix) + std::string(kind) + "-" + sha256_hex(lines) + ".json";
}

std::expected<std::string, std::string> read_account_space_partition_carrier(std::string_view name,
                                                                             std::size_t limit) {
    if (!is_carrier_file_name(name)) {
        return carrier_failure(carrier_bad_name);
    }
    // Reading never creates the folder; a missing one gives the same answer as a missing carrier.
    auto folder = open_carrier_folder(false, carrier_unavailable);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    return read_carrier_at(folder->get(), name, limit);
}

std::expected<std::string, std::string>
write_account_space_partition_carrier(std::string_view name, std::string_view content) {
    // The bound is the review limit whatever the kind in the name: 65,536 bytes pass and 65,537
    // are refused.
    if (content.empty() || content.size() > review_carrier_limit) {
        return carrier_failure(carrier_oversized);
    }
    auto path = account_space_carrier_folder();
    if (!path) {
        return std::unexpected(path.error());
    }
    // Checked before the folder is opened for creation, so a bad name leaves no new folder behind.
    if (!is_carrier_file_name(name)) {
        return carrier_failure(carrier_bad_name);
    }
    auto folder = open_carrier_folder(true, carrier_folder_uncreatable);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    const std::string final_name(name);
    // A path answered to the window is text: a folder name that is not UTF-8
    // is shown with replacement characters rather than ending the process.
    const std::string full = decode_utf8_lossy((*path / final_name).native());
    // Linked into place complete: the final name never shows a partial carrier.
    WriteStage stage = WriteStage::Create;
    AtomicWriteOptions options;
    options.keep_existing = true;
    options.folder_fd = folder->get();
    options.failed_stage = &stage;
    // With `keep_existing` a name already taken makes the write fail at the Replace stage with
    // EEXIST. That is the one failure that leads on to the comparison below; the others are
    // answered at once.
    auto written = write_file_atomic(*path / final_name, content, options);
    if (written) {
        return full;
    }
    if (stage == WriteStage::Data || stage == WriteStage::Folder) {
        return carrier_failure(carrier_not_durable);
    }
    if (stage != WriteStage::Replace || written.error().sys_errno != EEXIST) {
        return carrier_failure(carrier_unwritable);
    }
    // The new content's length is the bound, as a longer file cannot be equal. If 8 bytes are to
    // be written and the file holds 10, the answer is the size refusal; a file of 8 or fewer bytes
    // is compared.
    auto existing = read_carrier_at(folder->get(), final_name, content.size());
    if (!existing) {
        return std::unexpected(existing.error());
    }
    if (*existing != content) {
        return carrier_failure(carrier_differs);
    }
    // The same carrier may have been named by a writer that stopped before its
    // folder sync; answering success promises the name survives a power loss.
    if (!sync_folder(*path)) {
        return carrier_failure(carrier_not_durable);
    }
    return full;
}

std::expected<CarrierListing, std::string> list_carrier_file_names() {
    auto path = account_space_carrier_folder();
    if (!path) {
        return std::unexpected(path.error());
    }
    struct stat seen{};
    // lstat looks at the name itself, so only a folder that is truly absent counts as empty. A
    // dangling link exists for lstat, goes on to the open below and is refused there.
    if (::lstat(path->c_str(), &seen) != 0 && errno == ENOENT) {
        return CarrierListing{};
    }
    auto folder = open_carrier_folder(false, carrier_folder_unreadable);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
    // the folder's own descriptor open for fstatat and for its owner to close.
    const int listing = ::dup(folder->get());
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
        if (listing >= 0) {
            ::close(listing);
        }
        return carrier_failure(carrier_folder_unreadable);
    }
    CarrierListing out;
    while (const dirent* entry = ::readdir(dir)) {
        // Links are not followed, so a link to a regular file is left out. An entry that
        // disappears between readdir and fstatat is passed over without failing the listing.
        struct stat st{};
        if (!is_carrier_file_name(entry->d_name) ||
            ::fstatat(folder->get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        // Past the limit the walk only counts what it leaves; none of those
        // files is read.
        if (out.names.size() == read_carrier_limit) {
            ++out.beyond;
            continue;
        }
        out.names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return out;
}

} // namespace corvanthel::app
