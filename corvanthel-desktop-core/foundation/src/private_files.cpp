/*
 * Creates, replaces, reads, removes and locks files and folders, with the syncs that make changes
 * durable and the owner, mode and link checks that private data needs. A write goes to a temporary
 * file, which is synced and given its final name before the folder is synced too. A bounded read
 * opens the file first and then judges the open descriptor, not the path. Errors travel as a
 * FileFailure with a code, a path and an errno. The durable operations also report to one
 * process-wide recorder, and durability_faults() goes through such a log to find a missing or
 * misplaced sync.
 */
#include "corvanthel/foundation/private_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace corvanthel {

namespace {

constexpr std::string_view temporary_marker = ".tmp-";
constexpr std::size_t temporary_suffix_hex = 16;
// The fresh temporary's name does not carry the final one: a final name near
// the 255-byte limit would otherwise leave no room for the marker.
constexpr std::string_view temporary_stem = ".partial";

FileFailure failure(FileError code, const std::filesystem::path& path, int sys_errno = 0) {
    return FileFailure{code, path.string(), sys_errno};
}

// ELOOP is what an open with O_NOFOLLOW gives for a symbolic link. Causes without a code of their
// own stay Io, and the errno is kept in each case.
FileFailure os_failure(const std::filesystem::path& path, int sys_errno) {
    switch (sys_errno) {
    case ENOENT:
        return failure(FileError::Missing, path, sys_errno);
    case ELOOP:
        return failure(FileError::SymbolicLink, path, sys_errno);
    default:
        return failure(FileError::Io, path, sys_errno);
    }
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

FileResult<void> check_owner_and_mode(const struct stat& st, const std::filesystem::path& path) {
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(failure(FileError::WrongOwner, path));
    }
    // Any permission bit for group or others is refused: 0600 and 0700 pass, while 0640 fails
    // because 0640 & 077 is 040.
    if ((st.st_mode & 077) != 0) {
        return std::unexpected(failure(FileError::WrongMode, path));
    }
    return {};
}

// Opens first and checks the descriptor afterwards, so the folder checked is the one handed back,
// even if the path changes in between. Pass fix_mode only for a folder just made; without it a
// wrong mode is refused, not changed.
FileResult<UniqueFd> open_directory_checked(const std::filesystem::path& path, bool fix_mode) {
    UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        if (err == ENOTDIR) {
            // O_DIRECTORY refuses a symbolic link with ENOTDIR as well; say which.
            struct stat lst{};
            if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
                return std::unexpected(failure(FileError::SymbolicLink, path));
            }
            return std::unexpected(failure(FileError::NotDirectory, path, err));
        }
        return std::unexpected(os_failure(path, err));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(failure(FileError::Io, path, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(failure(FileError::NotDirectory, path));
    }
    if (fix_mode && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700) {
        // A folder we have just made may have lost bits to the umask.
        if (::fchmod(fd.get(), 0700) != 0) {
            return std::unexpected(failure(FileError::Io, path, errno));
        }
        // The check below looks at st, which was read before fchmod; without this it would still
        // see the old mode.
        st.st_mode = (st.st_mode & ~07777) | 0700;
    }
    if (auto checked = check_owner_and_mode(st, path); !checked) {
        return std::unexpected(checked.error());
    }
    return fd;
}

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Returns an empty string when getrandom() fails, with errno left for the caller. The buffer holds
// 32 bytes, so digits may be at most 64. An odd count is rounded up and cut at the end: 5 digits
// take 3 bytes, and the sixth character is dropped.
std::string random_hex(std::size_t digits) {
    std::array<unsigned char, 32> raw{};
    std::size_t need = (digits + 1) / 2;
    std::size_t got = 0;
    while (got < need) {
        ssize_t n = ::getrandom(raw.data() + got, need - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {};
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char digits_text[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < need; ++i) {
        out.push_back(digits_text[raw[i] >> 4]);
        out.push_back(digits_text[raw[i] & 0x0f]);
    }
    out.resize(digits);
    return out;
}

// One slot for the whole process. The release store and the acquire load pair up, so a thread that
// finds a recorder here also sees its earlier setup.
std::atomic<FileOperationRecorder*> installed_recorder{nullptr};

// write_file_atomic() notes each operation just before trying it, so a log holds attempts, failed
// ones included. The target is given for a rename, a place or a link and is empty otherwise.
void note(FileOperationKind kind, const std::filesystem::path& path,
          const std::filesystem::path& target = {}) {
    if (FileOperationRecorder* recorder = installed_recorder.load(std::memory_order_acquire)) {
        recorder->record(FileOperation{kind, path, target});
    }
}

void step(DurableStepHook hook, std::string_view name, const std::filesystem::path& path) {
    if (hook != nullptr) {
        hook(name, path);
    }
}

// Removes the temporary unless the rename has consumed it.
class TemporaryFile {
  public:
    // The folder descriptor is borrowed and must stay open until this object is gone. In
    // write_file_atomic() the guard is declared after the UniqueFd that holds the folder, so it is
    // destroyed first.
    TemporaryFile(int dir_fd, std::filesystem::path folder, std::string name)
        : dir_fd_(dir_fd), folder_(std::move(folder)), name_(std::move(name)) {}
    ~TemporaryFile() { remove(); }
    // An empty name_ means nothing is left to remove, so a call by hand followed by the destructor
    // unlinks once. A failed unlink is ignored and leaves the temporary behind.
    void remove() {
        if (!name_.empty()) {
            note(FileOperationKind::Unlink, folder_ / name_);
            ::unlinkat(dir_fd_, name_.c_str(), 0);
            name_.clear();
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    void consumed() { name_.clear(); }

  private:
    int dir_fd_;
    std::filesystem::path folder_;
    std::string name_;
};

} // namespace

ScopedFileOperationRecorder::ScopedFileOperationRecorder(FileOperationRecorder& recorder) {
    installed_recorder.store(&recorder, std::memory_order_release);
}

// Clears the slot instead of restoring an earlier recorder, so recorders do not nest: once an
// inner one ends, the outer one receives nothing more.
ScopedFileOperationRecorder::~ScopedFileOperationRecorder() {
    installed_recorder.store(nullptr, std::memory_order_release);
}

FileOperationLog::FileOperationLog() : installed_(*this) {}

void FileOperationLog::record(const FileOperation& operation) {
    std::lock_guard lock(mutex_);
    operations_.push_back(operation);
}

std::vector<FileOperation> FileOperationLog::operations(const std::filesystem::path& root) const {
    std::lock_guard lock(mutex_);
    if (root.empty()) {
        return operations_;
    }
    const std::string prefix = root.lexically_normal().string();
    std::vector<FileOperation> inside;
    for (const auto& operation : operations_) {
        const std::string path = operation.path.lexically_normal().string();
        // The added slash keeps siblings out: with /a/b as root, /a/b/c is inside and /a/bc is
        // not. Only the operation's own path counts, not its target.
        if (path == prefix || path.starts_with(prefix + "/")) {
            inside.push_back(operation);
        }
    }
    return inside;
}

// Goes through a log and names the places where a crash could lose data or a name. Create t, Write
// t, FileSync t, Rename t to f, FolderSync gives no fault; without the FileSync the rename is
// reported as named too early, and without the FolderSync as a folder not synced. Paths are
// compared as normalized text, without looking at the disk.
std::vector<std::string> durability_faults(std::span<const FileOperation> operations) {
    using Kind = FileOperationKind;
    auto folder_of = [](const std::filesystem::path& path) {
        auto parent = path.lexically_normal().parent_path();
        return parent.empty() ? std::filesystem::path(".") : parent;
    };
    auto same = [](const std::filesystem::path& a, const std::filesystem::path& b) {
        return a.lexically_normal() == b.lexically_normal();
    };
    auto folder_synced_after = [&](std::size_t index, const std::filesystem::path& folder) {
        for (std::size_t later = index + 1; later < operations.size(); ++later) {
            if (operations[later].kind == Kind::FolderSync &&
                same(operations[later].path, folder)) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> faults;
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const FileOperation& op = operations[i];
        switch (op.kind) {
        case Kind::Create: {
            bool named = false;
            for (std::size_t later = i + 1; later < operations.size() && !named; ++later) {
                const auto& next = operations[later];
                named = (next.kind == Kind::Rename || next.kind == Kind::Place ||
                         next.kind == Kind::Link) &&
                        same(next.path, op.path);
            }
            if (!named) {
                faults.push_back("written in place, never renamed or linked: " + op.path.string());
            }
            break;
        }
        case Kind::Rename:
        case Kind::Place:
        case Kind::Link: {
            // The last write to the source must be followed by a sync before this.
            std::optional<std::size_t> last_write;
            bool synced = false;
            for (std::size_t before = 0; before < i; ++before) {
                const auto& earlier = operations[before];
                if (!same(earlier.path, op.path)) {
                    continue;
                }
                if (earlier.kind == Kind::Write || earlier.kind == Kind::Create) {
                    // A new write makes an earlier sync worthless, so write, sync, write, rename
                    // is still a fault. A source with no recorded write or create is not judged.
                    last_write = before;
                    synced = false;
                } else if (earlier.kind == Kind::FileSync && last_write) {
                    synced = true;
                }
            }
            if (last_write && !synced) {
                faults.push_back("named before its data was synced: " + op.target.string());
            }
            if (!folder_synced_after(i, folder_of(op.target))) {
                faults.push_back("folder not synced after naming: " + op.target.string());
            }
            break;
        }
        case Kind::Unlink:
            if (!folder_synced_after(i, folder_of(op.path))) {
                faults.push_back("folder not synced after removing: " + op.path.string());
            }
            break;
        case Kind::MakeFolder:
            if (!folder_synced_after(i, folder_of(op.path))) {
                faults.push_back("parent not synced after making folder: " + op.path.string());
            }
            break;
        case Kind::Write:
        case Kind::FileSync:
        case Kind::FolderSync:
            break;
        }
    }
    return faults;
}

FileResult<void> sync_folder(const std::filesystem::path& folder) {
    UniqueFd dir(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    note(FileOperationKind::FolderSync, folder);
    if (!dir || ::fsync(dir.get()) != 0) {
        return std::unexpected(os_failure(folder, errno));
    }
    return {};
}

// True means this call removed the file, false that it was already gone. The folder is synced in
// both cases, so a removal that an earlier run did not get to sync becomes durable too.
FileResult<bool> remove_file_durably(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    note(FileOperationKind::Unlink, path);
    bool removed = true;
    if (::unlink(path.c_str()) != 0) {
        if (errno != ENOENT) {
            return std::unexpected(failure(FileError::Io, path, errno));
        }
        removed = false;
    }
    if (auto synced = sync_folder(folder); !synced) {
        // Reported as Io even when the folder is missing, so that Missing is not taken for the
        // file's own absence.
        return std::unexpected(failure(FileError::Io, folder, synced.error().sys_errno));
    }
    return removed;
}

std::string_view message(FileError code) {
    switch (code) {
    case FileError::Missing:
        return "file or folder does not exist";
    case FileError::Busy:
        return "file is in use by another operation";
    case FileError::SymbolicLink:
        return "path is a symbolic link";
    case FileError::NotDirectory:
        return "path is not a folder";
    case FileError::NotRegularFile:
        return "path is not a regular file";
    case FileError::WrongOwner:
        return "path is owned by another user";
    case FileError::WrongMode:
        return "path is accessible to other users";
    case FileError::MultipleLinks:
        return "file has more than one hard link";
    case FileError::TooLarge:
        return "file is larger than allowed";
    case FileError::Io:
        return "file operation failed";
    }
    return "file operation failed";
}

std::string FileFailure::message() const {
    std::string text(corvanthel::message(code));
    if (!path.empty()) {
        text += ": ";
        text += path;
    }
    if (sys_errno != 0 && code == FileError::Io) {
        text += " (";
        text += std::strerror(sys_errno);
        text += ")";
    }
    return text;
}

// A write may take fewer bytes than asked, so the loop moves on by what was taken: of 10 bytes
// with 4 written, 6 are tried next. On false, part of the data may already be written, and errno
// must be read before another call changes it.
bool write_all(int fd, std::span<const std::byte> bytes) {
    const std::byte* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    return write_all(fd, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// True means the folder was made here, false that something already had the name. That may be a
// file or a link; a later check, such as the one in ensure_private_directory(), has to find out.
FileResult<bool> make_folder_durably(const std::filesystem::path& path, DurableStepHook hook) {
    if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno == EEXIST) {
            return false;
        }
        return std::unexpected(os_failure(path, errno));
    }
    note(FileOperationKind::MakeFolder, path);
    step(hook, "folder-created", path);
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) {
        parent = ".";
    }
    if (auto synced = sync_folder(parent); !synced) {
        return std::unexpected(failure(FileError::Io, parent, synced.error().sys_errno));
    }
    step(hook, "parent-synced", parent);
    return true;
}

// Works from the top down and syncs each new folder's parent before going deeper. The result
// speaks for the last component only: for /a/b/c with /a and /a/b present, c is made and the
// answer is true. Folders made before a failure stay.
FileResult<bool> make_folders_durably(const std::filesystem::path& path, DurableStepHook hook) {
    if (path.empty()) {
        return std::unexpected(failure(FileError::Missing, path, ENOENT));
    }
    std::filesystem::path prefix;
    bool created_last = false;
    for (const auto& part : path) {
        prefix /= part;
        // A trailing slash yields an empty last part. Without the skip, mkdir would find the
        // folder just made and turn created_last back to false.
        if (part == prefix.root_path() || part == prefix.root_directory() || part.empty()) {
            continue;
        }
        auto made = make_folder_durably(prefix, hook);
        if (!made) {
            return std::unexpected(made.error());
        }
        created_last = *made;
    }
    return created_last;
}

FileResult<void> ensure_private_directory(const std::filesystem::path& path, DurableStepHook hook) {
    auto created_last = make_folders_durably(path, hook);
    if (!created_last) {
        return std::unexpected(created_last.error());
    }
    // Only a folder made a moment ago may have its mode set; one that was there before must
    // already be private.
    auto fd = open_directory_checked(path, *created_last);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return {};
}

// Builds the path without touching the disk. A relative or empty XDG_RUNTIME_DIR is ignored. The
// fallback carries the user id because /tmp is shared, for example /tmp/corvanthel-1000.
std::filesystem::path user_runtime_folder_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return std::filesystem::path(runtime) / "corvanthel";
    }
    return std::filesystem::path("/tmp") / ("corvanthel-" + std::to_string(::geteuid()));
}

FileResult<std::filesystem::path> user_runtime_folder() {
    std::filesystem::path folder = user_runtime_folder_path();
    if (auto made = ensure_private_directory(folder); !made) {
        return std::unexpected(made.error());
    }
    return folder;
}

FileResult<void> check_private_directory(const std::filesystem::path& path) {
    auto fd = open_directory_checked(path, false);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return {};
}

FileResult<UniqueFd> open_private_directory(const std::filesystem::path& path) {
    return open_directory_checked(path, false);
}

// Accepts a leading dot, at least one more character, the marker and 16 lowercase hex digits. The
// tail is 5 + 16 = 21 long, so the shortest match has 23 characters, such as
// .a.tmp-0123456789abcdef.
bool is_temporary_file_name(std::string_view name) {
    constexpr std::size_t tail = temporary_marker.size() + temporary_suffix_hex;
    if (name.size() < 2 + tail || name.front() != '.') {
        return false;
    }
    std::string_view suffix = name.substr(name.size() - tail);
    if (!suffix.starts_with(temporary_marker)) {
        return false;
    }
    for (char c : suffix.substr(temporary_marker.size())) {
        if (!is_lower_hex(c)) {
            return false;
        }
    }
    return true;
}

// Stricter than the check above: the stem must be exactly .partial, so the name has 8 + 5 + 16 =
// 29 characters. The length is tested first, which keeps the substr calls within the name.
bool is_fresh_temporary_file_name(std::string_view name) {
    return name.size() == temporary_stem.size() + temporary_marker.size() + temporary_suffix_hex &&
           name.starts_with(temporary_stem) &&
           name.substr(temporary_stem.size()).starts_with(temporary_marker) &&
           std::ranges::all_of(name.substr(temporary_stem.size() + temporary_marker.size()),
                               is_lower_hex);
}

// The new file is built under another name, so readers of path find the old content or all of the
// new, never a part. A failure before the naming leaves path as it was, and the guard unlinks the
// temporary. At stage Folder the new name is already in place and only its durability is in doubt.
FileResult<void> write_file_atomic(const std::filesystem::path& path,
                                   std::span<const std::byte> bytes,
                                   const AtomicWriteOptions& options) {
    auto failed = [&](WriteStage stage, FileFailure why) {
        if (options.failed_stage != nullptr) {
            *options.failed_stage = stage;
        }
        return std::unexpected(std::move(why));
    };
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
        return failed(WriteStage::Create, failure(FileError::NotRegularFile, path));
    }
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    UniqueFd opened;
    // A descriptor given by the caller is used as it is and stays open; the parent taken from path
    // then serves only records and error messages.
    int dir = options.folder_fd;
    if (dir < 0) {
        opened.reset(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!opened) {
            return failed(WriteStage::Create, os_failure(folder, errno));
        }
        dir = opened.get();
    }

    // O_EXCL refuses a name that exists, even as a link, so the bytes cannot land in a file made
    // by someone else. Mode 0600 holds until the wanted mode is set after writing.
    auto create = [&](const std::string& temporary) {
        note(FileOperationKind::Create, folder / temporary);
        int fd;
        do {
            fd = ::openat(dir, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        return fd;
    };
    UniqueFd file;
    std::string temporary;
    // A fixed suffix gives the same name each time, so a leftover of an interrupted write is
    // unlinked first, or O_EXCL would refuse the name. Two writes to one path with the same suffix
    // must not overlap: the second would unlink the first one's temporary.
    if (!options.temporary_suffix.empty()) {
        temporary = name + std::string(options.temporary_suffix);
        if (::unlinkat(dir, temporary.c_str(), 0) != 0 && errno != ENOENT) {
            return failed(WriteStage::Create, failure(FileError::Io, path, errno));
        }
        file.reset(create(temporary));
        if (!file) {
            return failed(WriteStage::Create, failure(FileError::Io, path, errno));
        }
    }
    // Skipped when the fixed suffix has already given a file. Only a taken name leads to another
    // try with new digits, and after eight the write fails with EEXIST.
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        std::string suffix = random_hex(temporary_suffix_hex);
        if (suffix.empty()) {
            return failed(WriteStage::Create, failure(FileError::Io, path, errno));
        }
        temporary = std::string(temporary_stem) + std::string(temporary_marker) + suffix;
        int fd = create(temporary);
        if (fd < 0 && errno != EEXIST) {
            return failed(WriteStage::Create, failure(FileError::Io, path, errno));
        }
        file.reset(fd);
    }
    if (!file) {
        return failed(WriteStage::Create, failure(FileError::Io, path, EEXIST));
    }
    // Set up only after the create succeeded, so a failed create does not remove a file that
    // belongs to another write.
    TemporaryFile guard(dir, folder, temporary);
    const std::filesystem::path temporary_path = folder / temporary;
    step(options.hook, "temporary-created", path);

    note(FileOperationKind::Write, temporary_path);
    if (!write_all(file.get(), bytes)) {
        return failed(WriteStage::Data, failure(FileError::Io, path, errno));
    }
    step(options.hook, "data-written", path);
    note(FileOperationKind::FileSync, temporary_path);
    // Setting the mode through the descriptor leaves the umask no say, and doing it before fsync
    // puts data and mode on disk before the final name appears.
    if (::fchmod(file.get(), options.mode) != 0 || ::fsync(file.get()) != 0) {
        return failed(WriteStage::Data, failure(FileError::Io, path, errno));
    }
    step(options.hook, "data-synced", path);
    // Some file systems report a write error only at close. Ownership is released first, so the
    // descriptor is not closed twice.
    if (::close(file.release()) != 0) {
        return failed(WriteStage::Data, failure(FileError::Io, path, errno));
    }
    // The caller's last chance to stop: the data is complete and synced, but path is still
    // untouched, and an error here lets the guard drop the temporary.
    if (options.before_replacing) {
        if (auto ready = options.before_replacing(); !ready) {
            return failed(WriteStage::Replace, ready.error());
        }
    }
    if (options.keep_existing) {
        // Renamed without replacing, the finished file never has a second name:
        // a kill cannot leave it linked under the temporary as well.
        note(FileOperationKind::Place, temporary_path, path);
        if (::renameat2(dir, temporary.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
            guard.consumed();
        } else {
            const int err = errno;
            // A taken name arrives as EEXIST and is returned as Io with that errno; only the two
            // codes for an unsupported call or flag lead on to the link.
            if (err != EINVAL && err != ENOSYS) {
                return failed(WriteStage::Replace, failure(FileError::Io, path, err));
            }
            // A file system that cannot rename without replacing (some network
            // ones) still refuses to link over a taken name; the guard removes
            // the temporary name, and a kill in between leaves a leftover that
            // readers of a folder which wants one link clear away.
            note(FileOperationKind::Link, temporary_path, path);
            if (::linkat(dir, temporary.c_str(), dir, name.c_str(), 0) != 0) {
                return failed(WriteStage::Replace, failure(FileError::Io, path, errno));
            }
        }
    } else {
        note(FileOperationKind::Rename, temporary_path, path);
        if (::renameat2(dir, temporary.c_str(), dir, name.c_str(), 0) != 0) {
            return failed(WriteStage::Replace, failure(FileError::Io, path, errno));
        }
        guard.consumed();
    }
    step(options.hook, "renamed", path);
    // Does nothing after a rename. After a link it drops the second name, and it comes before the
    // folder sync so that one sync covers both changes.
    guard.remove();
    // Without this the new name itself may not survive a crash.
    note(FileOperationKind::FolderSync, folder);
    if (::fsync(dir) != 0) {
        return failed(WriteStage::Folder, failure(FileError::Io, folder, errno));
    }
    step(options.hook, "folder-synced", path);
    return {};
}

FileResult<void> write_file_atomic(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> bytes,
                                   const AtomicWriteOptions& options) {
    return write_file_atomic(path, std::as_bytes(bytes), options);
}

FileResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                   const AtomicWriteOptions& options) {
    return write_file_atomic(path, std::as_bytes(std::span(bytes.data(), bytes.size())), options);
}

FileResult<void> write_file_atomic(const std::filesystem::path& path,
                                   std::span<const std::byte> bytes, mode_t mode) {
    AtomicWriteOptions options;
    options.mode = mode;
    return write_file_atomic(path, bytes, options);
}

FileResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                   mode_t mode) {
    return write_file_atomic(path, std::as_bytes(std::span(bytes.data(), bytes.size())), mode);
}

namespace {

// The flag in OpenFailure tells a failed open from a failed fstat, so open_file_bounded() turns
// only the errno of an open into codes such as Missing or SymbolicLink.
std::expected<OpenedFile, OpenFailure> open_and_stat(const std::filesystem::path& path, int flags) {
    OpenedFile file{UniqueFd(open_retrying(path.c_str(), flags)), {}};
    if (!file.fd) {
        return std::unexpected(OpenFailure{true, errno});
    }
    if (::fstat(file.fd.get(), &file.st) != 0) {
        return std::unexpected(OpenFailure{false, errno});
    }
    return file;
}

} // namespace

std::expected<OpenedFile, OpenFailure> open_no_follow(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO planted at the path from stalling the open.
    return open_and_stat(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

std::expected<OpenedFile, OpenFailure> open_folder_no_follow(const std::filesystem::path& path) {
    return open_and_stat(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Reads from the descriptor's current position. A result of exactly limit bytes does not say
// whether more follows; a caller who must know has to ask for one byte more than it accepts.
std::expected<std::string, int> read_up_to(int fd, std::size_t limit) {
    std::string out;
    std::vector<char> buffer(std::min<std::size_t>(limit, 65536) + 1);
    while (out.size() < limit) {
        std::size_t room = std::min(buffer.size(), limit - out.size());
        ssize_t n = ::read(fd, buffer.data(), room);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno);
        }
        if (n == 0) {
            break;
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status{};
    if (!fd || ::fstat(fd.get(), &status) != 0) {
        return std::nullopt;
    }
    // Sized once from fstat: executables of megabytes are read this way.
    std::string bytes(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        // The extra byte lets the read that finds the end happen without growing: for 100 bytes
        // the buffer is 101, the first read can take 100 and the next returns 0. Files that report
        // size 0 yet have content, as under /proc, start at 1 and double.
        if (done == bytes.size()) {
            bytes.resize(bytes.size() * 2);
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

// The checks use the fstat of the opened descriptor, so what is checked is what is read later,
// even if the path is replaced meanwhile. Owner, mode and link count are tested only if the
// options ask, type and size in every case.
FileResult<BoundedFile> open_file_bounded(const std::filesystem::path& path, std::size_t max_bytes,
                                          ReadOptions options) {
    auto opened = open_no_follow(path);
    if (!opened) {
        const OpenFailure& why = opened.error();
        return std::unexpected(why.at_open ? os_failure(path, why.sys_errno)
                                           : failure(FileError::Io, path, why.sys_errno));
    }
    auto& [fd, st] = *opened;
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(failure(FileError::NotRegularFile, path));
    }
    if (options.require_owner && st.st_uid != ::geteuid()) {
        return std::unexpected(failure(FileError::WrongOwner, path));
    }
    if (options.require_private_mode && (st.st_mode & 077) != 0) {
        return std::unexpected(failure(FileError::WrongMode, path));
    }
    if (options.require_single_link && st.st_nlink != 1) {
        return std::unexpected(failure(FileError::MultipleLinks, path));
    }
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        return std::unexpected(failure(FileError::TooLarge, path));
    }
    return BoundedFile{std::move(fd), static_cast<std::size_t>(st.st_size), path};
}

// Succeeds only if the file ends exactly where out does. With 10 bytes expected, a file cut to 8
// ends early and one grown to 12 reaches the probe; both give Io with EAGAIN. Reading moves the
// descriptor's position, so a second call on the same BoundedFile does not start over.
FileResult<void> read_exactly(const BoundedFile& file, std::span<std::byte> out) {
    std::size_t filled = 0;
    // One byte past the end tells a file that grew in place from one that did not.
    std::byte probe{};
    while (true) {
        std::byte* target = filled < out.size() ? out.data() + filled : &probe;
        std::size_t room = filled < out.size() ? out.size() - filled : 1;
        ssize_t n = ::read(file.fd.get(), target, room);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(failure(FileError::Io, file.path, errno));
        }
        if (n == 0) {
            break;
        }
        if (filled >= out.size()) {
            ::explicit_bzero(&probe, sizeof probe);
            return std::unexpected(failure(FileError::Io, file.path, EAGAIN));
        }
        filled += static_cast<std::size_t>(n);
    }
    if (filled != out.size()) {
        return std::unexpected(failure(FileError::Io, file.path, EAGAIN));
    }
    return {};
}

FileResult<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes,
                                          ReadOptions options) {
    auto file = open_file_bounded(path, max_bytes, options);
    if (!file) {
        return std::unexpected(file.error());
    }
    std::string content(file->size, '\0');
    auto read =
        read_exactly(*file, std::as_writable_bytes(std::span(content.data(), content.size())));
    if (!read) {
        ::explicit_bzero(content.data(), content.size());
        return std::unexpected(read.error());
    }
    return content;
}

// Takes the descriptor over in every case: it ends up in the lock or is closed, with errno saved
// first because closing may change it. The lock belongs to the open file, so a second open of the
// same file is refused even within one process.
FileResult<ScopedFileLock> ScopedFileLock::try_acquire(UniqueFd fd) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        return ScopedFileLock(std::move(fd));
    }
    int err = errno;
    fd.reset();
    if (err == EWOULDBLOCK) {
        return std::unexpected(FileFailure{FileError::Busy, {}, 0});
    }
    return std::unexpected(FileFailure{FileError::Io, {}, err});
}

FileResult<ScopedFileLock> ScopedFileLock::try_acquire(const std::filesystem::path& path) {
    UniqueFd fd(open_retrying(
        path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    // A folder cannot be opened for writing, but flock also works on a read-only descriptor, so
    // folders are locked through one.
    if (!fd && errno == EISDIR) {
        fd.reset(open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd) {
        return std::unexpected(os_failure(path, errno));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(failure(FileError::Io, path, errno));
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return std::unexpected(failure(FileError::NotRegularFile, path));
    }
    auto lock = try_acquire(std::move(fd));
    if (!lock) {
        FileFailure named = lock.error();
        named.path = path.string();
        return std::unexpected(named);
    }
    return lock;
}

// Retries only while the lock is Busy; other errors return at once. With attempts at 3 there are
// at most three tries and two pauses, and 1 or less still gives one try.
FileResult<ScopedFileLock> ScopedFileLock::acquire(const std::filesystem::path& path, Retry retry) {
    for (int attempt = 1;; ++attempt) {
        auto lock = try_acquire(path);
        if (lock || lock.error().code != FileError::Busy || attempt >= retry.attempts) {
            return lock;
        }
        std::this_thread::sleep_for(retry.pause);
    }
}

ScopedFileLock& ScopedFileLock::operator=(ScopedFileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

ScopedFileLock::~ScopedFileLock() {
    release();
}

// Leaves the lock file on disk, so a later try_acquire() on the path can open the same file again.
void ScopedFileLock::release() noexcept {
    if (fd_) {
        // Closing drops the lock even if this unlock fails.
        (void)::flock(fd_.get(), LOCK_UN);
        fd_.reset();
    }
}

} // namespace corvanthel
