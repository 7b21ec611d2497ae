/*
 * Exports a session's completion evidence as an indented JSON file in a folder under the home
 * folder. The evidence comes from the checked lookup, is rendered and measured, and only then is
 * the folder made, restricted to its owner and written to. The write never replaces a file; when
 * the name is taken, the file there is read back and compared, so repeating an export succeeds as
 * long as the text is the same. One size limit covers both writing and reading back, and it counts
 * the final line feed.
 */
#include "commands/authority_transition/authority_transition_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/unique_fd.hpp"

namespace corvanthel::app {

namespace {

constexpr std::string_view export_too_large =
    "Authority transition completion evidence exceeds its size limit.";

// The file already at `path`: identical text is success.
std::expected<void, std::string> export_compare_existing(const std::filesystem::path& path,
                                                         std::string_view bytes) {
    // lstat looks at the name itself, so a symbolic link is seen as a link and refused by the
    // regular-file test below.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::unexpected(std::string("Existing recovery evidence could not be inspected."));
    }
    // Tested before opening: opening a named pipe for reading could block, and an oversized file
    // need not be read at all.
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(largest_evidence_file)) {
        return std::unexpected(std::string("Existing recovery evidence path is unsafe."));
    }
    // O_NOFOLLOW makes the open fail if the name has become a link since the lstat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(std::string("Existing recovery evidence could not be read."));
    }
    UniqueFd file(fd);
    std::string text;
    char buffer[4096];
    // The bound holds even if the file grows after the lstat: reading stops once the text passes
    // 65,536 bytes, at most one 4,096-byte buffer over. That excess is what the size test after
    // the loop detects.
    while (text.size() <= largest_evidence_file) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(std::string("Existing recovery evidence could not be read."));
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (text.size() > largest_evidence_file || !json::is_valid_utf8(text)) {
        return std::unexpected(std::string("Existing recovery evidence could not be read."));
    }
    // Byte for byte: the same JSON with other spacing or without its last line feed counts as
    // different.
    if (text != bytes) {
        return std::unexpected(
            std::string("Different recovery evidence already exists for this transition."));
    }
    return {};
}

} // namespace

// Without the replace handler, dump would throw on a path that is not UTF-8.
std::string write_export_receipt(const AuthorityTransitionEvidenceExportReceipt& receipt) {
    return export_receipt_json(receipt).dump(-1, ' ', false,
                                             json::OrderedValue::error_handler_t::replace);
}

std::expected<std::string, std::string>
pretty_evidence(const AuthorityTransitionCompletionEvidence& evidence) {
    const auto value = authority_transition::evidence_record().write(evidence);
    // The compact text is thrown away; writing it first turns a value that cannot be written into
    // an error before the indented dump runs.
    if (!json::write_compact(value)) {
        return std::unexpected(std::string("Authority transition completion evidence is invalid."));
    }
    return value.dump(2);
}

std::expected<void, std::string>
write_authority_transition_evidence_file(const std::filesystem::path& path,
                                         std::string_view bytes) {
    if (bytes.empty() || bytes.size() > largest_evidence_file) {
        return std::unexpected(std::string(export_too_large));
    }
    // Starting at Create means a failure that reports no stage ends in the general "could not be
    // written" text.
    WriteStage stage = WriteStage::Create;
    AtomicWriteOptions options;
    options.keep_existing = true;
    options.failed_stage = &stage;
    auto written = write_file_atomic(path, bytes, options);
    if (written) {
        return {};
    }
    // Both conditions are needed: only EEXIST from the replace stage says that the final name is
    // taken.
    if (stage == WriteStage::Replace && written.error().sys_errno == EEXIST) {
        if (auto same = export_compare_existing(path, bytes); !same) {
            return same;
        }
        // The file found may come from an export that stopped before its folder
        // sync; success promises the name survives a power loss.
        const std::filesystem::path folder =
            path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
        // For a bare file name the parent path is empty, so the current folder is synced.
        if (!sync_folder(folder)) {
            return std::unexpected(std::string("Recovery evidence could not be durably written."));
        }
        return {};
    }
    // After a failed folder sync the file may already have its final name; a repeated export then
    // goes through the comparison above.
    if (stage == WriteStage::Data || stage == WriteStage::Folder) {
        return std::unexpected(std::string("Recovery evidence could not be durably written."));
    }
    return std::unexpected(std::string("Recovery evidence could not be written."));
}

std::expected<AuthorityTransitionEvidenceExportReceipt, std::string>
export_authority_transition_completion_evidence_for(const DesktopLinkedSession& session,
                                                    std::shared_ptr<platform::Keychain> keychain) {
    auto evidence = authority_transition_completion_evidence_for(session, std::move(keychain));
    if (!evidence) {
        return std::unexpected(evidence.error());
    }
    if (!evidence->has_value()) {
        return std::unexpected(
            std::string("No completed authority transition evidence is available."));
    }
    auto pretty = pretty_evidence(**evidence);
    if (!pretty) {
        return std::unexpected(pretty.error());
    }
    // Uses >= to leave room for the line feed added next: 65,535 bytes become 65,536 and fit,
    // while 65,536 would go over.
    if (pretty->size() >= largest_evidence_file) {
        return std::unexpected(std::string(export_too_large));
    }
    std::string text = std::move(*pretty) + "\n";

    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        home = std::getenv("USERPROFILE");
    }
    if (home == nullptr) {
        return std::unexpected(std::string("Could not resolve the recovery evidence folder."));
    }
    const std::filesystem::path folder = std::filesystem::path(home) / evidence_folder_name;
    // Each folder made here is synced into its parent, so the export written
    // into it cannot vanish with the folder's name after a power loss.
    if (!make_folders_durably(folder)) {
        return std::unexpected(std::string("Recovery evidence folder could not be created."));
    }
    // Only a real folder of this user is made private; a link or a folder of
    // someone else is refused. The checks and the change go through one handle,
    // so the name cannot be swapped for a link between them.
    UniqueFd handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!handle || ::fstat(handle.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || ::fchmod(handle.get(), 0700) != 0) {
        return std::unexpected(std::string("Recovery evidence folder could not be protected."));
    }
    // The lookup has already held the id to 1 to 128 letters, digits, "-", ".", ":" and "_", so it
    // contains no slash and the result stays a single name inside the folder.
    const std::filesystem::path path =
        folder / ("corvanthel-authority-transition-" + (*evidence)->transition_id + ".json");
    if (auto written = write_authority_transition_evidence_file(path, text); !written) {
        return std::unexpected(written.error());
    }
    // The byte count is that of the file, including its final line feed.
    return AuthorityTransitionEvidenceExportReceipt{
        .transition_id = (*evidence)->transition_id,
        .file_path = path.string(),
        .byte_count = text.size(),
        .applied_at = (*evidence)->applied_at,
    };
}

} // namespace corvanthel::app
