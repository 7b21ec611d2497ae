// Owner-only files and folders: creating and checking private folders,
// crash-safe atomic writes, bounded reads that never follow a final symbolic
// link, and a non-blocking exclusive lock guard. Every check runs on the open
// handle, never on a path looked up a second time.
#pragma once

#include "corvanthel/foundation/unique_fd.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel {

enum class FileError : std::uint8_t {
    Missing,        // nothing at the path (ENOENT)
    Busy,           // the lock is held through another open file description
    SymbolicLink,   // the final component is a symbolic link
    NotDirectory,   // a folder was expected
    NotRegularFile, // a regular file was expected
    WrongOwner,     // not owned by the effective user
    WrongMode,      // group or others have some access
    MultipleLinks,  // a file that must have one name has more
    TooLarge,       // larger than the caller's bound
    Io,             // any other operating-system failure; see sys_errno
};

[[nodiscard]] std::string_view message(FileError code);

struct FileFailure {
    FileError code = FileError::Io;
    std::string path;  // empty when the failure concerns a handle only
    int sys_errno = 0; // 0 unless an operating-system call failed

    // "<text>: <path>" with the system's reason appended when there is one.
    [[nodiscard]] std::string message() const;
    bool operator==(const FileFailure&) const = default;
};

template <typename T> using FileResult = std::expected<T, FileFailure>;

// Told about each durable step of a write or a folder creation, with the path
// concerned: "temporary-created", "data-written", "data-synced", "renamed" and
// "folder-synced" for write_file_atomic (with the target); "folder-created" (with
// the new folder) and then "parent-synced" (with the folder whose entry was made
// durable) for make_folder_durably and ensure_private_directory.
// Crash tests end the process there; everywhere else it is null.
using DurableStepHook = void (*)(std::string_view step, const std::filesystem::path& path);

// Every open for writing, write, sync, rename, link, removal and folder creation
// the writers here make, told to a recorder while one is installed, so a test
// can check that each write ends durable. Paths are the ones the call named.
enum class FileOperationKind : std::uint8_t {
    Create,     // a new file opened for writing
    Write,      // bytes written to it
    FileSync,   // its data and metadata synchronised
    Rename,     // path renamed onto target
    Place,      // path renamed onto target only if nothing is there
    Link,       // path given the second name target
    Unlink,     // path removed
    MakeFolder, // path created as a folder
    FolderSync, // the folder path synchronised
};

struct FileOperation {
    FileOperationKind kind = FileOperationKind::Create;
    std::filesystem::path path;
    std::filesystem::path target; // Rename, Place and Link only
    bool operator==(const FileOperation&) const = default;
};

class FileOperationRecorder {
  public:
    virtual ~FileOperationRecorder() = default;
    virtual void record(const FileOperation& operation) = 0;
};

// Installs `recorder` for the whole process while the guard lives; one at a
// time. Null when none is installed, which is always the case outside tests.
class ScopedFileOperationRecorder {
  public:
    explicit ScopedFileOperationRecorder(FileOperationRecorder& recorder);
    ~ScopedFileOperationRecorder();
    ScopedFileOperationRecorder(const ScopedFileOperationRecorder&) = delete;
    ScopedFileOperationRecorder& operator=(const ScopedFileOperationRecorder&) = delete;
};

// A recorder that keeps every operation, installed for its own lifetime.
class FileOperationLog final : public FileOperationRecorder {
  public:
    FileOperationLog();
    void record(const FileOperation& operation) override;
    // The operations so far on paths inside `root` (all of them when empty).
    [[nodiscard]] std::vector<FileOperation>
    operations(const std::filesystem::path& root = {}) const;

  private:
    mutable std::mutex mutex_;
    std::vector<FileOperation> operations_;
    ScopedFileOperationRecorder installed_;
};

// What keeps the operations of finished writes and removals from being durable,
// one sentence each; empty when every one ends durable: each file given a
// final name was synced after its last write and came under that name only by
// a rename, place or link (never written in place), each of those and each removal is
// followed by a sync of its folder, and each folder made is followed by a sync
// of its parent.
[[nodiscard]] std::vector<std::string> durability_faults(std::span<const FileOperation> operations);

// Creates the folder if it is missing, then checks it as check_private_directory
// does. Missing parents are created too, each with mode 0700; parents that
// already exist are left as they are (HOME and its standard folders belong to
// the user, not to us). Only the final folder must be private. Every folder it
// creates has its parent synchronised before it returns, so a file written into
// it afterwards cannot vanish with the folder's name after a crash.
[[nodiscard]] FileResult<void> ensure_private_directory(const std::filesystem::path& path,
                                                        DurableStepHook hook = nullptr);

// Creates one folder with mode 0700 (less the umask) and syncs its parent, so
// the new name survives a crash. True when it was made; false when something
// already exists at the path (which the caller must still check).
[[nodiscard]] FileResult<bool> make_folder_durably(const std::filesystem::path& path,
                                                   DurableStepHook hook = nullptr);

// Creates each missing folder of the path as make_folder_durably does, parents
// first; folders that already exist are left as they are and nothing is
// checked. True when the last folder was made by this call.
[[nodiscard]] FileResult<bool> make_folders_durably(const std::filesystem::path& path,
                                                    DurableStepHook hook = nullptr);

// The user's private runtime folder, where this program's sockets live:
// $XDG_RUNTIME_DIR/corvanthel when that is an absolute path, else the short
// /tmp/corvanthel-<euid>. Naming it touches nothing.
[[nodiscard]] std::filesystem::path user_runtime_folder_path();

// The same folder, created 0700 when missing and checked for owner and mode.
[[nodiscard]] FileResult<std::filesystem::path> user_runtime_folder();

// Syncs the folder itself, so names created, renamed or removed in it survive
// a crash.
[[nodiscard]] FileResult<void> sync_folder(const std::filesystem::path& folder);

// Removes the file's name and then syncs its folder, so a power loss cannot
// bring the file back. True when a name was removed, false when there was none
// (the folder is synced either way: an earlier removal may not be durable yet).
[[nodiscard]] FileResult<bool> remove_file_durably(const std::filesystem::path& path);

// The folder must be a real folder (not a symbolic link), owned by the
// effective user, with no access for group or others.
[[nodiscard]] FileResult<void> check_private_directory(const std::filesystem::path& path);

// Opens the folder without following a final symbolic link and checks it as
// check_private_directory does; the handle serves *at() calls and locking.
[[nodiscard]] FileResult<UniqueFd> open_private_directory(const std::filesystem::path& path);

// Replaces the file's whole content, or creates it, so that a reader sees
// either the old or the new content, never a mix, even after a crash. The new
// file gets exactly `mode`. A temporary ".partial.tmp-<random>" is written in
// the same folder and removed on every failure; a crash can leave one behind,
// which readers ignore (see is_temporary_file_name).
[[nodiscard]] FileResult<void> write_file_atomic(const std::filesystem::path& path,
                                                 std::span<const std::byte> bytes,
                                                 mode_t mode = 0600);
[[nodiscard]] FileResult<void> write_file_atomic(const std::filesystem::path& path,
                                                 std::string_view bytes, mode_t mode = 0600);

enum class WriteStage : std::uint8_t {
    Create,  // the folder or the temporary could not be opened
    Data,    // writing or syncing the temporary's bytes failed
    Replace, // the final name could not be given (EEXIST when keeping one)
    Folder,  // the folder could not be synced after the name was given
};

struct AtomicWriteOptions {
    mode_t mode = 0600;
    // Empty: a fresh ".partial.tmp-<random>" temporary. Otherwise the temporary is
    // "<name><suffix>" and a leftover of that name is removed first; the caller
    // must hold a lock that keeps other writers of the same file out.
    std::string_view temporary_suffix;
    // Refuse (Io with EEXIST) rather than replace anything already at the path,
    // a dangling symbolic link included: the finished temporary is renamed to
    // the name without replacing, so no half-written file ever carries it and
    // the file never has a second name. Where the file system cannot rename
    // that way, the temporary is linked to the name and then removed.
    bool keep_existing = false;
    DurableStepHook hook = nullptr;
    // Called once the new bytes are durable and before they replace the file;
    // a failure it gives is the write's, and the file stays as it was.
    std::function<FileResult<void>()> before_replacing;
    // The path's folder, already opened (and checked) by the caller; the
    // write then never looks the folder up by name again.
    int folder_fd = -1;
    // Set on failure to the stage that failed, for callers whose messages tell
    // a name that could not be made from bytes that could not be kept.
    WriteStage* failed_stage = nullptr;
};

[[nodiscard]] FileResult<void> write_file_atomic(const std::filesystem::path& path,
                                                 std::span<const std::byte> bytes,
                                                 const AtomicWriteOptions& options);
[[nodiscard]] FileResult<void> write_file_atomic(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes,
                                                 const AtomicWriteOptions& options);
[[nodiscard]] FileResult<void> write_file_atomic(const std::filesystem::path& path,
                                                 std::string_view bytes,
                                                 const AtomicWriteOptions& options);

// Writes everything, retrying short writes and EINTR; false with errno set otherwise.
[[nodiscard]] bool write_all(int fd, std::span<const std::byte> bytes);
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

// True for the names write_file_atomic gives its temporaries, and for the
// ".<name>.tmp-<random>" ones earlier versions gave and a crash may have left.
[[nodiscard]] bool is_temporary_file_name(std::string_view name);
// True only for the name write_file_atomic gives a fresh temporary today:
// ".partial.tmp-" and 16 lower-case hex digits. What sweeps leftovers away
// takes only these, so no name of anyone else's is removed.
[[nodiscard]] bool is_fresh_temporary_file_name(std::string_view name);

struct ReadOptions {
    bool require_owner = false;        // owner == effective user
    bool require_private_mode = false; // (mode & 077) == 0
    bool require_single_link = false;  // nlink == 1
};

// Reads a whole regular file of at most max_bytes. A final symbolic link is
// refused, never followed; a larger file is refused from its size without
// being read. Secrets should rather be read with open_file_bounded and
// read_exactly into a zeroising buffer.
[[nodiscard]] FileResult<std::string> read_file_bounded(const std::filesystem::path& path,
                                                        std::size_t max_bytes,
                                                        ReadOptions options = {});

// A handle and what fstat said about it when it was opened, for callers whose
// checks on the open file are their own.
struct OpenedFile {
    UniqueFd fd;
    struct stat st{};
};

struct OpenFailure {
    bool at_open = true; // false: the open worked and its fstat failed
    int sys_errno = 0;
};

// Opens read-only without following a final symbolic link (ELOOP) and without
// blocking on a FIFO or device, then fstats the handle.
[[nodiscard]] std::expected<OpenedFile, OpenFailure>
open_no_follow(const std::filesystem::path& path);

// The same for a folder; a final symbolic link fails with ELOOP or ENOTDIR.
[[nodiscard]] std::expected<OpenedFile, OpenFailure>
open_folder_no_follow(const std::filesystem::path& path);

// Reads from the handle until end of file or until `limit` bytes are held; a
// caller that passes its bound plus one can tell an oversized file apart.
// Failure: the errno of the read.
[[nodiscard]] std::expected<std::string, int> read_up_to(int fd, std::size_t limit);

// The whole file, following links and without a bound, or nothing when it
// cannot be opened or read: only for comparing with, or copying, files this
// program installed itself.
[[nodiscard]] std::optional<std::string> read_whole_file(const std::filesystem::path& path);

struct BoundedFile {
    UniqueFd fd;
    std::size_t size = 0; // at the time of opening
    std::filesystem::path path;
};

// The open-and-check half of read_file_bounded, for callers that read into a
// buffer of their own.
[[nodiscard]] FileResult<BoundedFile> open_file_bounded(const std::filesystem::path& path,
                                                        std::size_t max_bytes,
                                                        ReadOptions options = {});

// Fills `out` from the file's current position and checks that the file ends
// exactly there (a file changed in place since opening is an Io failure).
[[nodiscard]] FileResult<void> read_exactly(const BoundedFile& file, std::span<std::byte> out);

// An exclusive, non-blocking, advisory lock (BSD flock) held for exactly the
// guard's lifetime. The guard owns the locked handle; dropping it unlocks and
// closes. Waiting is a bounded number of retries, never an indefinite block;
// there is no explicit unlock.
class ScopedFileLock {
  public:
    // Takes ownership of an open file or folder handle the caller has already
    // checked. Busy when the lock is held through another open file
    // description (in this process or another), Io with the errno otherwise.
    // On failure the handle is closed before returning.
    [[nodiscard]] static FileResult<ScopedFileLock> try_acquire(UniqueFd fd);

    // Convenience for a lock file or a folder: an existing folder is opened
    // and locked itself; otherwise the lock file is opened, or created with
    // mode 0600. A final symbolic link is refused, as is anything that is
    // neither a regular file nor a folder.
    [[nodiscard]] static FileResult<ScopedFileLock> try_acquire(const std::filesystem::path& path);

    // As above, but a busy lock is tried again up to `attempts` times in all,
    // `pause` apart, for holders that only keep it briefly.
    struct Retry {
        int attempts = 1;
        std::chrono::milliseconds pause{0};
    };
    [[nodiscard]] static FileResult<ScopedFileLock> acquire(const std::filesystem::path& path,
                                                            Retry retry);

    ScopedFileLock(ScopedFileLock&&) noexcept = default;
    ScopedFileLock& operator=(ScopedFileLock&& other) noexcept;
    ScopedFileLock(const ScopedFileLock&) = delete;
    ScopedFileLock& operator=(const ScopedFileLock&) = delete;
    ~ScopedFileLock();

    // The locked handle, borrowed: for reading a locked folder relative to it.
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

  private:
    explicit ScopedFileLock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
    void release() noexcept;

    UniqueFd fd_;
};

} // namespace corvanthel
