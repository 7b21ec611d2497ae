/*
 * Ties an application instance id to the executable it was captured from and keeps that record on
 * disk as an anchor. Capture hashes the executable and builds the anchor, retain publishes it as
 * one JSON file per scope (platform, application id, installation identity), and load reads it
 * back. Both retain and load accept an anchor only after resolve has recomputed its id from its
 * own fields. Failures share one fixed message, while a missing anchor file is reported as an
 * empty optional.
 */
#include "corvanthel/installation_integrity/installation_continuity.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/installation_integrity/integrity_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvanthel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view continuity_message =
    "The previous trusted installation could not be verified. Keep the existing app and account "
    "vault; prepare the credential-preserving upgrade before replacing the app.";

std::unexpected<ContinuityFailure> continuity_fail() {
    return std::unexpected(ContinuityFailure{});
}

const json::Record<InstallationIdentityAnchor>& anchor_schema() {
    using A = InstallationIdentityAnchor;
    // Built once, on the first call. The names are the keys of the stored JSON, so changing one
    // changes the on-disk format.
    static const auto schema = json::Record<A>("InstallationIdentityAnchor")
                                   .field("contract", &A::contract)
                                   .field("platform", &A::platform)
                                   .field("applicationId", &A::application_id)
                                   .field("installationIdentity", &A::installation_identity)
                                   .field("originalExecutable", &A::original_executable)
                                   .field("originalSha256", &A::original_sha256)
                                   .field("originalByteCount", &A::original_byte_count)
                                   .field("appInstanceId", &A::app_instance_id);
    return schema;
}

// Valid UTF-8 with no character below U+0020 or in U+007F to U+009F.
bool free_of_control_characters(std::string_view text) {
    if (!is_valid_utf8(text)) {
        return false;
    }
    // Scanning bytes is enough because the text is already known to be valid UTF-8, where C2 can
    // only be a lead byte. U+0085 (C2 85) is refused, while U+00A0 (C2 A0) passes.
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
        // U+0080 to U+009F are encoded as C2 80 to C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                return false;
            }
        }
    }
    return true;
}

// The NUL after each part keeps the boundaries distinct: "ab", "c" and "a", "bc" give different
// data. This relies on parts without NUL, which scope_valid ensures. File names and instance ids
// both hash this layout, so changing it would orphan stored anchors.
std::string scope_prefix(std::string_view platform, std::string_view application_id,
                         std::string_view installation_identity) {
    std::string data;
    for (std::string_view part : {platform, application_id, installation_identity}) {
        data += part;
        data.push_back('\0');
    }
    return data;
}

std::expected<void, ContinuityFailure> fsync_folder(int fd) {
    if (::fsync(fd) != 0) {
        return continuity_fail();
    }
    return {};
}

} // namespace

std::string_view ContinuityFailure::message() const {
    return continuity_message;
}

namespace installation_continuity {

std::string_view invalid() {
    return continuity_message;
}

// The limits of 256 and 4096 count bytes, not characters. An empty executable path fails because
// it must begin with a slash.
bool scope_valid(std::string_view platform, std::string_view application_id,
                 std::string_view installation_identity, std::string_view executable_path) {
    return (platform == "windows" || platform == host_platform_word || platform == "linux") &&
           (application_id == corvanthel::desktop_application_id ||
            application_id == "com.tessiverde.desktop.palavorin") &&
           !installation_identity.empty() && installation_identity.size() <= 256 &&
           free_of_control_characters(installation_identity) && executable_path.starts_with('/') &&
           executable_path.size() <= 4096 && free_of_control_characters(executable_path);
}

// Hashes the scope, the path and the size, and keeps the first 16 digest bytes as 32 hex digits.
// Stored anchors are checked by recomputing this value, so the same inputs must keep giving the
// same id.
std::string legacy_id(std::string_view platform, std::string_view application_id,
                      std::string_view installation_identity, std::string_view executable_path,
                      std::uint64_t byte_count) {
    std::string data = scope_prefix(platform, application_id, installation_identity);
    data += executable_path;
    data.push_back('\0');
    // Appends the size as eight bytes, highest first, whatever the host byte order: 4660 (0x1234)
    // becomes 00 00 00 00 00 00 12 34.
    for (int shift = 56; shift >= 0; shift -= 8) {
        data.push_back(static_cast<char>((byte_count >> shift) & 0xFF));
    }
    auto digest = crypto::sha256(data);
    return "desktop-instance-" +
           encoding::hex_encode_lower(std::span<const std::uint8_t>(digest.data(), 16));
}

} // namespace installation_continuity

fs::path installation_identities_folder(const fs::path& home) {
    return home / "Library" / "Application Support" / "Corvanthel" / "AccountServiceState" /
           "installation-identities";
}

json::DecodeResult decode_json(const json::Value& value, InstallationIdentityAnchor& out) {
    if (!value.is_object()) {
        return std::unexpected(json::invalid_type(value, "struct InstallationIdentityAnchor"));
    }
    return anchor_schema().read_into(value, out);
}

json::OrderedValue encode_json(const InstallationIdentityAnchor& in) {
    return anchor_schema().write(in);
}

std::expected<std::string, json::JsonError>
write_installation_anchor_json(const InstallationIdentityAnchor& anchor) {
    return json::write_compact(anchor_schema().write(anchor));
}

std::expected<InstallationIdentityAnchor, json::JsonError>
read_installation_anchor_json(std::string_view text) {
    // A repeated key is refused, so no field can carry two competing values. The anchor is a flat
    // object, well within the depth limit.
    auto value = json::parse(text, {.duplicates = json::Duplicates::Refuse, .max_depth = 4});
    if (!value) {
        return std::unexpected(value.error());
    }
    InstallationIdentityAnchor anchor;
    if (auto read = decode_json(*value, anchor); !read) {
        return std::unexpected(read.error());
    }
    return anchor;
}

// Succeeds only if the file's content has the digest the caller expects. Nothing is written here;
// the anchor reaches disk through retain.
ContinuityResult<InstallationIdentityAnchor>
InstallationIdentityAnchor::capture(std::string_view platform, std::string_view application_id,
                                    std::string_view installation_identity,
                                    std::string_view executable_path,
                                    std::string_view expected_sha256) {
    if (!installation_continuity::scope_valid(platform, application_id, installation_identity,
                                              executable_path) ||
        !is_sha256_hex(expected_sha256)) {
        return continuity_fail();
    }
    // Type and size are taken from the opened handle, so they describe the same file that is read
    // below even if the path is replaced meanwhile.
    auto file = open_no_follow(fs::path(std::string(executable_path)));
    if (!file || !S_ISREG(file->st.st_mode) || file->st.st_size < 1 ||
        static_cast<std::uint64_t>(file->st.st_size) > anchor_executable_max_bytes) {
        return continuity_fail();
    }
    const auto size = static_cast<std::uint64_t>(file->st.st_size);
    // Asking for one byte more than the size exposes a file that changed after the open: for 1000
    // bytes, getting 1001 means it grew and 999 that it shrank, and both fail.
    auto bytes = read_up_to(file->fd.get(), size + 1);
    if (!bytes || bytes->size() != size) {
        return continuity_fail();
    }
    // The lower-case form is compared and later stored, which matches_original depends on.
    const std::string expected = integrity::ascii_lower(expected_sha256);
    if (sha256_hex(*bytes) != expected) {
        return continuity_fail();
    }
    InstallationIdentityAnchor anchor;
    anchor.contract = installation_anchor_contract;
    anchor.platform = platform;
    anchor.application_id = application_id;
    anchor.installation_identity = installation_identity;
    anchor.original_executable = executable_path;
    anchor.original_sha256 = expected;
    anchor.original_byte_count = size;
    anchor.app_instance_id = installation_continuity::legacy_id(
        platform, application_id, installation_identity, executable_path, size);
    return anchor;
}

// Returns the instance id only if the anchor fits the expected scope and is consistent in itself.
// Changing the stored size from 1000 to 1001, for instance, changes the recomputed id and fails
// the last comparison.
ContinuityResult<std::string>
InstallationIdentityAnchor::resolve(std::string_view expected_platform,
                                    std::string_view expected_application_id,
                                    std::string_view expected_installation_identity) const {
    if (contract != installation_anchor_contract || platform != expected_platform ||
        application_id != expected_application_id ||
        installation_identity != expected_installation_identity ||
        !installation_continuity::scope_valid(platform, application_id, installation_identity,
                                              original_executable) ||
        !is_sha256_hex(original_sha256) || original_byte_count < 1 ||
        original_byte_count > anchor_executable_max_bytes ||
        app_instance_id !=
            installation_continuity::legacy_id(platform, application_id, installation_identity,
                                               original_executable, original_byte_count)) {
        return continuity_fail();
    }
    return app_instance_id;
}

// The path must match byte for byte, with no normalising, so "/a/../b" does not match "/b". Only
// the caller's digest is lowered; the stored one is compared as it stands.
bool InstallationIdentityAnchor::matches_original(std::string_view executable_path,
                                                  std::string_view sha256) const {
    return is_valid_utf8(executable_path) && executable_path == original_executable &&
           integrity::ascii_lower(sha256) == original_sha256;
}

ContinuityResult<DurableIdentityStore> DurableIdentityStore::open(fs::path folder) {
    if (!make_folder_durably(folder)) {
        return continuity_fail();
    }
    auto handle = open_folder_no_follow(folder);
    // The mask 077 refuses any group or other permission: 0700 passes, but 0750 leaves 050 and
    // fails.
    if (!handle || !S_ISDIR(handle->st.st_mode) || (handle->st.st_mode & 077) != 0 ||
        handle->st.st_uid != ::geteuid()) {
        return continuity_fail();
    }
    return DurableIdentityStore(std::move(folder));
}

// Hashing the scope gives a fixed-length name and keeps slashes in an installation identity out of
// it. The executable is not part of the name, so a replaced executable in the same scope still
// finds the earlier anchor.
fs::path DurableIdentityStore::path(std::string_view platform, std::string_view application_id,
                                    std::string_view installation_identity) const {
    auto digest = crypto::sha256(scope_prefix(platform, application_id, installation_identity));
    return folder_ / (encoding::hex_encode_lower(digest) + ".json");
}

ContinuityResult<std::optional<InstallationIdentityAnchor>>
DurableIdentityStore::load(std::string_view platform, std::string_view application_id,
                           std::string_view installation_identity) const {
    auto file = open_no_follow(path(platform, application_id, installation_identity));
    if (!file) {
        // Only a failed open with ENOENT means that no anchor exists. Treating other errors, such
        // as ELOOP for a symbolic link, the same way would let retain go on as if nothing were
        // stored.
        if (file.error().at_open && file.error().sys_errno == ENOENT) {
            return std::optional<InstallationIdentityAnchor>();
        }
        return continuity_fail();
    }
    // A second name is tolerated: retain links the anchor in before it drops its
    // staging name, and a concurrent retain must still see the anchor.
    const struct stat& st = file->st;
    if (!S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > anchor_file_max_bytes || (st.st_mode & 077) != 0 ||
        st.st_uid != ::geteuid()) {
        return continuity_fail();
    }
    // The size check above used the fstat result; the extra byte catches a file that has grown
    // past the bound since then.
    auto bytes = read_up_to(file->fd.get(), anchor_file_max_bytes + 1);
    if (!bytes || bytes->size() > anchor_file_max_bytes) {
        return continuity_fail();
    }
    auto anchor = read_installation_anchor_json(*bytes);
    // Resolving against the requested scope refuses a well-formed anchor that was placed under
    // another scope's file name.
    if (!anchor || !anchor->resolve(platform, application_id, installation_identity)) {
        return continuity_fail();
    }
    return std::optional(std::move(*anchor));
}

// Writes an anchor at most once per scope: the text goes to a staging file, is synced, and is then
// linked to its final name.
ContinuityResult<void>
DurableIdentityStore::retain(const InstallationIdentityAnchor& anchor) const {
    // Passing the anchor's own scope makes those comparisons trivially true, leaving the check of
    // its internal consistency.
    if (!anchor.resolve(anchor.platform, anchor.application_id, anchor.installation_identity)) {
        return continuity_fail();
    }
    auto existing = load(anchor.platform, anchor.application_id, anchor.installation_identity);
    if (!existing) {
        return continuity_fail();
    }
    // Repeating the same anchor succeeds without writing; a different one for the scope fails and
    // leaves the stored one untouched.
    if (*existing) {
        if (**existing == anchor) {
            return {};
        }
        return continuity_fail();
    }
    auto nonce = integrity::random_hex(16);
    if (!nonce) {
        return continuity_fail();
    }
    auto folder = open_folder_no_follow(folder_);
    if (!folder) {
        return continuity_fail();
    }
    // Creating, linking and unlinking all go through this handle, so they act on one folder even
    // if its path is renamed meanwhile.
    const int dir = folder->fd.get();
    const std::string staging = ".preparing-" + *nonce;
    // O_EXCL refuses a staging name that already exists. Mode 0600 gives the linked anchor the
    // permissions that load insists on.
    UniqueFd file(
        ::openat(dir, staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        return continuity_fail();
    }
    // Whatever happens from here, the staging name goes; the anchor, if linked, stays.
    struct StagingName {
        int dir;
        const std::string& name;
        UniqueFd& file;
        // The guard is declared after the folder, the name and the file, so it runs first, while
        // the folder handle is open and the name still exists.
        ~StagingName() {
            file.reset();
            (void)::unlinkat(dir, name.c_str(), 0);
        }
    } staging_name{dir, staging, file};

    auto text = write_installation_anchor_json(anchor);
    // The content must be complete and synced before the link, or a crash could leave the final
    // name on a partial anchor.
    if (!text || !write_all(file.get(), *text) || ::fsync(file.get()) != 0) {
        return continuity_fail();
    }
    const std::string name =
        path(anchor.platform, anchor.application_id, anchor.installation_identity)
            .filename()
            .string();
    // A link fails with EEXIST when the name is taken, whereas a rename would silently replace the
    // other anchor.
    if (::linkat(dir, staging.c_str(), dir, name.c_str(), 0) != 0) {
        if (errno != EEXIST) {
            return continuity_fail();
        }
        // Another retain linked its anchor after the first load. If both wrote equal anchors, both
        // succeed; a different or since vanished one is a failure.
        auto winner = load(anchor.platform, anchor.application_id, anchor.installation_identity);
        if (!winner || !*winner || **winner != anchor) {
            return continuity_fail();
        }
        return {};
    }
    // The earlier fsync covered the file's content; the new name is a folder entry and needs the
    // folder's own fsync.
    return fsync_folder(dir);
}

} // namespace corvanthel
