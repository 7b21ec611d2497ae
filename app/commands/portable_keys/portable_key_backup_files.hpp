// Encrypted key backups as files: one folder in the home folder, one file per
// bundle named after its id, created exclusively and never replaced, read with
// a bound and without following a final link, and listed newest first.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/portable_keys/portable_keys_answers.hpp"
#include "corvanthel/foundation/unique_fd.hpp"

namespace corvanthel::app {

inline constexpr std::string_view backup_folder_name = "Corvanthel Lantrove Backups";
inline constexpr std::size_t backup_file_limit = 16777216;

template <class T> using BackupFileResult = std::expected<T, std::string>;

// HOME, else USERPROFILE (an empty value counts as unset); the result must be
// an absolute path. The folder is not created here.
[[nodiscard]] BackupFileResult<std::filesystem::path> default_backup_directory();
[[nodiscard]] BackupFileResult<std::string> backup_file_name(std::string_view bundle_id);
// The backup folder, made 0700 when missing and opened without following a
// link put in its place; it must be a folder of this user.
[[nodiscard]] BackupFileResult<UniqueFd> open_backup_folder(const std::filesystem::path& folder);

// Exclusive create with mode 0600 of `name` in the open folder, then write and
// flush to disk in place.
[[nodiscard]] BackupFileResult<void>
write_new_encrypted_backup_file(int folder, const std::string& name, std::string_view bytes);

// Exclusive create with mode 0600, then write and flush to disk in place.
[[nodiscard]] BackupFileResult<void>
write_new_encrypted_backup_file(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] BackupFileResult<std::string>
read_bounded_backup_file(const std::filesystem::path& path);
[[nodiscard]] BackupFileResult<std::string> read_backup_envelope_json(std::string_view bundle_id);
// Files that fail any check are left out; a missing folder lists nothing.
[[nodiscard]] BackupFileResult<std::vector<LocalBackupFileSummary>>
list_backup_files_in_directory(const std::filesystem::path& folder);

} // namespace corvanthel::app
