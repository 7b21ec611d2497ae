/*
 * Keeps encrypted key backups as single files in a per-user folder, and finds them again by bundle
 * id. One naming function serves writing, reading and listing, so a listed bundle can be opened
 * later from its id alone. An export resolves the folder, opens it and writes by bare name through
 * the open descriptor; reading goes by full path. Failures come back as ready-made message text,
 * and no state is kept between calls.
 */
#include "commands/portable_keys/portable_key_backup_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/unique_fd.hpp"
#include "corvanthel/portable_key_vault/encrypted_key_backup.hpp"

namespace corvanthel::app {

namespace {

// The prefix is 27 bytes and the suffix 5; the listing's minimum name length of 32 is their sum
// and must change with them.
constexpr std::string_view backup_name_prefix = "corvanthel-lantrove-backup-";
constexpr std::string_view backup_name_suffix = ".json";

std::unexpected<std::string> backup_file_failure(std::string_view text) {
    return std::unexpected(std::string(text));
}

std::string backup_errno_text(int number) {
    return std::error_code(number, std::generic_category()).message();
}

const char* backup_home_value(const char* name) {
    const char* value = std::getenv(name);
    // Unset and empty both become null, so callers have one case to test. The pointer belongs to
    // the environment and must be copied before the environment changes.
    return value != nullptr && *value != '\0' ? value : nullptr;
}

} // namespace

BackupFileResult<std::filesystem::path> default_backup_directory() {
    // USERPROFILE is tried only when HOME is unset or empty. With HOME="" and
    // USERPROFILE="/home/a" the base is /home/a; with HOME="work" the call fails, even if
    // USERPROFILE is absolute.
    const char* home = backup_home_value("HOME");
    if (home == nullptr) {
        home = backup_home_value("USERPROFILE");
    }
    // A path must not be built from a null pointer, hence the empty string.
    const std::filesystem::path base = home != nullptr ? home : "";
    // A relative home would put private-key backups wherever the program started.
    if (home == nullptr || !base.is_absolute()) {
        return backup_file_failure(
            "could not resolve the user home directory for Lantrove backups");
    }
    return base / backup_folder_name;
}

BackupFileResult<std::string> backup_file_name(std::string_view bundle_id) {
    // Without a slash or a dot the id cannot name another folder or alter the extension. The id
    // "ab_1" gives corvanthel-lantrove-backup-ab_1.json; "../x" and the empty id are refused.
    const bool safe = !bundle_id.empty() && std::ranges::all_of(bundle_id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
    if (!safe) {
        return backup_file_failure("portable key bundle id is not safe for a backup file name");
    }
    return fmt::format("{}{}{}", backup_name_prefix, bundle_id, backup_name_suffix);
}

BackupFileResult<UniqueFd> open_backup_folder(const std::filesystem::path& folder) {
    // Made 0700 with each new folder synced into its parent, so the backup
    // cannot vanish with a new folder's name after a power loss.
    if (auto made = make_folders_durably(folder); !made) {
        // Error number 0 would print as a success text, so EIO stands in when none was recorded.
        const int number = made.error().sys_errno != 0 ? made.error().sys_errno : EIO;
        return std::unexpected(
            fmt::format("could not create Lantrove backup folder: {}", backup_errno_text(number)));
    }
    // Never followed through a link put in the folder's place.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(
            fmt::format("could not create Lantrove backup folder: {}", backup_errno_text(errno)));
    }
    struct stat info{};
    // The owner is read from the open descriptor, not from the path, so the folder checked is the
    // very one the caller goes on to write in. On failure the descriptor closes with fd.
    if (::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid()) {
        return backup_file_failure("Lantrove backup folder does not belong to this user");
    }
    return fd;
}

namespace {

BackupFileResult<void> write_new_backup(const std::filesystem::path& path, int folder,
                                        std::string_view bytes) {
    // Written whole under a temporary name and then renamed to its own, so the
    // name never shows a partial backup and an existing file is never replaced.
    WriteStage stage = WriteStage::Create;
    AtomicWriteOptions options;
    options.keep_existing = true;
    options.folder_fd = folder;
    // The stage pointer refers to a local, which outlives the write call. It starts at Create, so
    // a failure before any stage is recorded reads as a failed creation.
    options.failed_stage = &stage;
    auto written = write_file_atomic(path, bytes, options);
    if (!written) {
        const int number = written.error().sys_errno != 0 ? written.error().sys_errno : EIO;
        // Create and Replace concern bringing the file into being under a name, so both say it
        // could not be created. Every other stage is reported as a failed durable write.
        if (stage == WriteStage::Create || stage == WriteStage::Replace) {
            return std::unexpected(fmt::format("could not create Lantrove backup file: {}",
                                               backup_errno_text(number)));
        }
        return std::unexpected(fmt::format("could not durably write Lantrove backup file: {}",
                                           backup_errno_text(number)));
    }
    return {};
}

} // namespace

BackupFileResult<void> write_new_encrypted_backup_file(int folder, const std::string& name,
                                                       std::string_view bytes) {
    // The name is taken relative to the open folder and is not checked here; it should come from
    // backup_file_name.
    return write_new_backup(name, folder, bytes);
}

BackupFileResult<void> write_new_encrypted_backup_file(const std::filesystem::path& path,
                                                       std::string_view bytes) {
    return write_new_backup(path, -1, bytes);
}

BackupFileResult<std::string> read_bounded_backup_file(const std::filesystem::path& path) {
    auto opened = open_no_follow(path);
    if (!opened) {
        const std::string reason = backup_errno_text(opened.error().sys_errno);
        return std::unexpected(
            opened.error().at_open
                ? fmt::format("could not open Lantrove backup file: {}", reason)
                : fmt::format("could not inspect Lantrove backup file: {}", reason));
    }
    if (!S_ISREG(opened->st.st_mode)) {
        return backup_file_failure("Lantrove backup path is not a regular file");
    }
    // An early refusal that spares reading a file already known to be too big. Exactly 16777216
    // bytes is still allowed.
    if (opened->st.st_size > static_cast<off_t>(backup_file_limit)) {
        return backup_file_failure("Lantrove backup file exceeds the size limit");
    }
    // The size seen at opening may be out of date if the file has grown since. Asking for one byte
    // past the limit, 16777217, lets the check below tell a full file from an oversized one
    // without reading further.
    auto text = read_up_to(opened->fd.get(), backup_file_limit + 1);
    if (!text) {
        return std::unexpected(fmt::format("could not read Lantrove backup file: {}",
                                           backup_errno_text(text.error())));
    }
    if (text->size() > backup_file_limit) {
        return backup_file_failure("Lantrove backup file exceeds the size limit");
    }
    if (!is_valid_utf8(*text)) {
        return backup_file_failure("could not read Lantrove backup file: invalid UTF-8");
    }
    return std::move(*text);
}

BackupFileResult<std::string> read_backup_envelope_json(std::string_view bundle_id) {
    auto folder = default_backup_directory();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    auto name = backup_file_name(bundle_id);
    if (!name) {
        return std::unexpected(name.error());
    }
    return read_bounded_backup_file(*folder / *name);
}

BackupFileResult<std::vector<LocalBackupFileSummary>>
list_backup_files_in_directory(const std::filesystem::path& folder) {
    std::vector<LocalBackupFileSummary> list;
    std::error_code ec;
    (void)std::filesystem::status(folder, ec);
    // A folder that cannot be examined, such as one not yet made, counts as having no backups;
    // failing to read an existing one is an error.
    if (ec) {
        return list;
    }
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        return std::unexpected(
            fmt::format("could not read Lantrove backup folder: {}", ec.message()));
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return std::unexpected(
                fmt::format("could not read Lantrove backup entry: {}", ec.message()));
        }
        const auto type = it->symlink_status(ec).type();
        if (ec) {
            return std::unexpected(
                fmt::format("could not inspect Lantrove backup entry: {}", ec.message()));
        }
        // The type is that of the entry itself, so a symbolic link is skipped even when it points
        // to a regular file.
        if (type != std::filesystem::file_type::regular) {
            continue;
        }
        const std::string name = it->path().filename().string();
        if (!is_valid_utf8(name) || name.size() < 32 || !name.starts_with(backup_name_prefix) ||
            !name.ends_with(backup_name_suffix)) {
            continue;
        }
        auto text = read_bounded_backup_file(it->path());
        if (!text) {
            continue;
        }
        auto envelope = portable_key_vault::decode_encrypted_backup(*text);
        if (!envelope) {
            continue;
        }
        const auto& descriptor = envelope->bundle_descriptor;
        // The name must be the one the bundle id inside would produce. A backup renamed by hand is
        // left out, since looking it up by its id would miss it.
        if (auto expected = backup_file_name(descriptor.bundle_id);
            !expected || *expected != name) {
            continue;
        }
        list.push_back({descriptor.bundle_id, decode_utf8_lossy(it->path().string()), text->size(),
                        descriptor.key_count, descriptor.includes_seed, descriptor.source_host_ref,
                        descriptor.created_at});
    }
    // A failed increment turns the iterator into the end iterator, which ends the loop before its
    // own check can run. Without this test a broken-off listing would look complete.
    if (ec) {
        return std::unexpected(
            fmt::format("could not read Lantrove backup entry: {}", ec.message()));
    }
    // Descending by created_at; entries with equal values keep the order in which the folder gave
    // them.
    std::ranges::stable_sort(list, std::ranges::greater{}, &LocalBackupFileSummary::created_at);
    return list;
}

} // namespace corvanthel::app
