/*
 * Checks a locally stored update package against its JSON manifest and against the record of the
 * installed product, and installs nothing itself. verify_manual_product_update_files reads both
 * records and passes them to verify_manual_product_update, which tests the fields first and then
 * hashes the installed executable and the package. The verified result can be turned into a
 * receipt and written as compact JSON. Errors travel as text in std::expected, and the first
 * failing check ends the run. Apart from the schemas, built once on first use, no state is kept
 * between calls.
 */
#include "corvanthel/installation_integrity/manual_update.hpp"

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/installation_integrity/integrity_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace corvanthel::manual_update {

namespace {

namespace fs = std::filesystem;

// Returns std::unexpected rather than a full std::expected, so one return statement converts to
// the caller's result type whatever its value type is.
std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Joins the two parts with no separator, so the second has to bring its own leading space:
// "installed product record" and " is invalid" give "installed product record is invalid".
std::unexpected<std::string> fail(std::string_view label, std::string_view what) {
    return std::unexpected(std::string(label) + std::string(what));
}

// The quoted keys are the manifest's file format, so changing one stops existing manifests from
// being read. The function-local static is built on the first call, with initialisation that is
// thread-safe in C++, and later calls share the same object.
const json::Record<ManualProductUpdateManifest>& manifest_schema() {
    using M = ManualProductUpdateManifest;
    static const auto schema = json::Record<M>("ManualProductUpdateManifest")
                                   .field("contract", &M::contract)
                                   .field("protocolVersion", &M::protocol_version)
                                   .field("releaseVersion", &M::release_version)
                                   .field("releaseSequence", &M::release_sequence)
                                   .field("productId", &M::product_id)
                                   .field("productName", &M::product_name)
                                   .field("platform", &M::platform)
                                   .field("osVersion", &M::os_version)
                                   .field("architecture", &M::architecture)
                                   .field("artifactKind", &M::artifact_kind)
                                   .field("artifactFileName", &M::artifact_file_name)
                                   .field("artifactBytes", &M::artifact_bytes)
                                   .field("artifactSha256", &M::artifact_sha256);
    return schema;
}

// sourceArtifactSha256 is the one field registered with field_or_default, and the verifier treats
// it as optional. Without it a newer release can still be accepted, but a repeat of the same
// release cannot.
const json::Record<InstalledProductRecord>& installed_schema() {
    using R = InstalledProductRecord;
    static const auto schema =
        json::Record<R>("InstalledProductRecord")
            .field("contract", &R::contract)
            .field("protocolVersion", &R::protocol_version)
            .field("installationIdentity", &R::installation_identity)
            .field("productId", &R::product_id)
            .field("releaseSequence", &R::release_sequence)
            .field_or_default("sourceArtifactSha256", &R::source_artifact_sha256)
            .field("executableSha256", &R::executable_sha256);
    return schema;
}

const json::Record<ManualProductUpdateReceipt>& receipt_schema() {
    using R = ManualProductUpdateReceipt;
    static const auto schema = json::Record<R>("ManualProductUpdateReceipt")
                                   .field("contract", &R::contract)
                                   .field("protocolVersion", &R::protocol_version)
                                   .field("productId", &R::product_id)
                                   .field("releaseSequence", &R::release_sequence)
                                   .field("artifactSha256", &R::artifact_sha256)
                                   .field("executableSha256", &R::executable_sha256)
                                   .field("state", &R::state);
    return schema;
}

// Spelled out as ASCII ranges so the answer does not depend on the locale, and so a negative char,
// such as a byte of a UTF-8 sequence, simply gives false.
bool is_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The path opened once without following a final symbolic link; the checks
// and the reading that follow all use this handle.
std::expected<OpenedFile, std::string> open_regular(const fs::path& path, std::string_view label) {
    auto file = open_no_follow(path);
    if (!file) {
        // A no-follow open reports a symbolic link in the last position as ELOOP. That case gets
        // the identity message, so the caller can tell it from a file that is missing or cannot be
        // opened.
        if (file.error().at_open && file.error().sys_errno == ELOOP) {
            return fail(label, " identity is invalid");
        }
        return fail(label, " is unavailable");
    }
    // Keeps directories, pipes and devices out before any reading or hashing starts.
    if (!S_ISREG(file->st.st_mode)) {
        return fail(label, " identity is invalid");
    }
    // The result type differs from that of open_no_follow, so the opened file, which owns its
    // descriptor, has to be moved out explicitly.
    return std::move(*file);
}

std::expected<std::string, std::string> read_record_text(const fs::path& path,
                                                         std::string_view label) {
    auto file = open_regular(path, label);
    if (!file) {
        return std::unexpected(file.error());
    }
    // The signed size is tested for being below 1 before the cast, so a negative value cannot turn
    // into a huge unsigned one. An oversized file is refused here without reading it.
    if (file->st.st_size < 1 ||
        static_cast<std::uint64_t>(file->st.st_size) > manual_update_record_max_bytes) {
        return fail(label, " size is invalid");
    }
    // Asks for one byte more than allowed. If the file grew after its size was taken, the extra
    // byte shows it as too long instead of letting a cut-off record through.
    auto bytes = read_up_to(file->fd.get(), manual_update_record_max_bytes + 1);
    if (!bytes) {
        return fail(label, " is unreadable");
    }
    // Judges the size again on the bytes actually read, because the file may have shrunk or grown
    // since the first test.
    if (bytes->empty() || bytes->size() > manual_update_record_max_bytes) {
        return fail(label, " size is invalid");
    }
    return std::move(*bytes);
}

// Borrows the handle and leaves it open for the caller. The artifact limit also applies when an
// executable is hashed, and the error text does not say which file failed.
std::expected<std::string, std::string> hash_open_file(const OpenedFile& file) {
    auto digest = integrity::sha256_of_fd(file.fd.get(), manual_update_artifact_max_bytes);
    if (!digest) {
        return fail(digest.error() == integrity::HashFailure::TooLarge
                        ? "file is too large"
                        : "file cannot be read for hashing");
    }
    return std::move(*digest);
}

// Unparsable text, a value that is not an object and a schema mismatch all end as nullopt, so
// callers supply their own message. Duplicate keys are refused because {"a":1,"a":2} could
// otherwise mean different things to different readers.
template <class T>
std::optional<T> parse_object(const json::Record<T>& schema, std::string_view text) {
    auto value = json::parse(text, {.duplicates = json::Duplicates::Refuse, .max_depth = 4});
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    auto record = schema.read(*value);
    if (!record) {
        return std::nullopt;
    }
    return std::move(*record);
}

// The empty test comes first because front() needs at least one character. The first character
// must be a letter or digit: "a:1" passes, ":a" does not.
bool valid_installation_identity(std::string_view text) {
    return !text.empty() && text.size() <= 128 && is_alnum(text.front()) &&
           std::ranges::all_of(text, [](char c) {
               return is_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
           });
}

} // namespace

// Checks spelling only: "1.2.0-rc1" passes and "v1.2" fails on its first character. Which release
// is newer is decided by the release sequence, not by this text.
bool valid_version(std::string_view text) {
    return !text.empty() && text.size() <= 80 && text.front() >= '0' && text.front() <= '9' &&
           std::ranges::all_of(text, [](char c) { return is_alnum(c) || c == '.' || c == '-'; });
}

// The fixed prefix takes 23 characters, so the minimum of 32 leaves at least nine after it.
// Capitals, hyphens and underscores are refused.
bool valid_product_id(std::string_view text) {
    return text.size() >= 32 && text.size() <= 128 && text.starts_with("com.tessiverde.desktop.") &&
           std::ranges::all_of(text, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
           });
}

// Neither slash nor backslash is in the allowed set, so an accepted name cannot lead into another
// folder. "." and ".." consist of allowed characters and therefore have to be excluded by name.
bool valid_filename(std::string_view text) {
    return !text.empty() && text.size() <= 160 && text != "." && text != ".." &&
           std::ranges::all_of(text, [](char c) {
               return is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_';
           });
}

// Only the lower-case form is accepted because digests are later compared as plain strings, where
// a capital letter would count as a difference.
std::expected<void, std::string> require_digest(std::string_view value, std::string_view label) {
    if (!integrity::is_lower_hex64(value)) {
        return fail(label, " SHA-256 is invalid");
    }
    return {};
}

// Opens without following a final link but makes no test of file type or mode; executable_sha256
// is the variant that does.
std::expected<std::string, std::string> file_sha256(const fs::path& path) {
    auto file = open_no_follow(path);
    if (!file) {
        return fail("file cannot be opened for hashing");
    }
    return hash_open_file(*file);
}

std::expected<std::string, std::string> executable_sha256(const fs::path& path) {
    auto file = open_regular(path, "installed product executable");
    if (!file) {
        return std::unexpected(file.error());
    }
    // One execute bit for owner, group or others is enough: mode 0644 gives 0 and is refused,
    // while 0744 gives 0100 and passes.
    if ((file->st.st_mode & 0111) == 0) {
        return fail("installed product executable is not executable");
    }
    return hash_open_file(*file);
}

// A returned manifest has only been matched to the schema. Contract, ranges, names and digests are
// tested later, in verify_manual_product_update.
std::optional<ManualProductUpdateManifest> parse_manual_update_manifest(std::string_view text) {
    return parse_object(manifest_schema(), text);
}

std::optional<InstalledProductRecord> parse_installed_product_record(std::string_view text) {
    return parse_object(installed_schema(), text);
}

// File and size errors come back already worded from read_record_text, while every parsing failure
// is folded into the one "is invalid" message.
std::expected<ManualProductUpdateManifest, std::string>
read_manual_update_manifest(const fs::path& path) {
    constexpr std::string_view label = "manual product update manifest";
    auto text = read_record_text(path, label);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto manifest = parse_manual_update_manifest(*text);
    if (!manifest) {
        return fail(label, " is invalid");
    }
    return std::move(*manifest);
}

std::expected<InstalledProductRecord, std::string>
read_installed_product_record(const fs::path& path) {
    constexpr std::string_view label = "installed product record";
    auto text = read_record_text(path, label);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto record = parse_installed_product_record(*text);
    if (!record) {
        return fail(label, " is invalid");
    }
    return std::move(*record);
}

// Takes both records by value because they are moved into the result. Field checks run before any
// file is opened, so a malformed record costs no hashing, and the file steps can rely on sizes,
// names and digests that are already well formed.
std::expected<VerifiedManualProductUpdate, std::string>
verify_manual_product_update(ManualProductUpdateManifest manifest, const fs::path& artifact_path,
                             const fs::path& installed_executable_path,
                             InstalledProductRecord installed, std::string_view expected_product_id,
                             std::string_view expected_platform) {
    if (manifest.contract != "corvanthel.desktop.manual-product-update.v1" ||
        manifest.protocol_version != 1) {
        return fail("manual product update manifest contract is invalid");
    }
    // The expected values come from the caller, not from the manifest, so a package cannot declare
    // its own target.
    if (manifest.product_id != expected_product_id || manifest.platform != expected_platform) {
        return fail("manual product update targets a different product installation");
    }
    // The lengths are counted in bytes, not visible characters, so an accented letter in the
    // product name can use two of its 80. The artifact size must lie between 1 and the hashing
    // limit.
    if (manifest.release_sequence == 0 || !valid_version(manifest.release_version) ||
        !valid_product_id(manifest.product_id) || manifest.product_name.empty() ||
        manifest.product_name.size() > 80 || manifest.os_version.empty() ||
        manifest.os_version.size() > 40 || manifest.architecture.empty() ||
        manifest.architecture.size() > 32 || manifest.artifact_bytes < 1 ||
        manifest.artifact_bytes > manual_update_artifact_max_bytes ||
        !valid_filename(manifest.artifact_file_name)) {
        return fail("manual product update manifest fields are invalid");
    }
    // Left without a value because each branch either sets it or returns. For example, "ubuntu"
    // with kind "nsis" sets it to false and is refused below, while an unknown platform returns
    // before it is read.
    bool kind_allowed;
    if (expected_platform == host_platform_word) {
        kind_allowed = manifest.artifact_kind == "app_archive";
    } else if (expected_platform == "windows") {
        kind_allowed = manifest.artifact_kind == "nsis";
    } else if (expected_platform == "ubuntu") {
        kind_allowed = manifest.artifact_kind == "deb" || manifest.artifact_kind == "appimage";
    } else {
        return fail("manual product update platform is invalid");
    }
    if (!kind_allowed) {
        return fail("manual product update artifact kind is invalid");
    }
    if (auto r = require_digest(manifest.artifact_sha256, "manual update artifact"); !r) {
        return std::unexpected(r.error());
    }
    if (installed.contract != "corvanthel.desktop.product-installation.v1" ||
        installed.protocol_version != 1 || installed.product_id != expected_product_id ||
        installed.release_sequence == 0 ||
        !valid_installation_identity(installed.installation_identity)) {
        return fail("installed product record is invalid or belongs to another installation");
    }
    if (auto r = require_digest(installed.executable_sha256, "installed executable"); !r) {
        return std::unexpected(r.error());
    }
    // A missing source digest is acceptable, but one that is present has to be well formed.
    if (installed.source_artifact_sha256) {
        if (auto r = require_digest(*installed.source_artifact_sha256, "installed source artifact");
            !r) {
            return std::unexpected(r.error());
        }
    }
    // Hashes the program now on disk. If it no longer matches the record, the recorded release
    // sequence says nothing reliable about what is installed, so the later comparison of releases
    // would have no basis.
    auto executable = executable_sha256(installed_executable_path);
    if (!executable) {
        return std::unexpected(executable.error());
    }
    if (*executable != installed.executable_sha256) {
        return fail("installed product executable no longer matches its protected record");
    }

    // The package is opened once; its size, name and digest are all taken from this handle.
    auto artifact = open_regular(artifact_path, "manual update artifact");
    if (!artifact) {
        return std::unexpected(artifact.error());
    }
    // An exact size comparison is cheap and refuses a truncated or padded package before the whole
    // of it is hashed.
    if (static_cast<std::uint64_t>(artifact->st.st_size) != manifest.artifact_bytes) {
        return fail("manual update artifact size does not match its exact manifest");
    }
    const std::string name = artifact_path.filename().string();
    // File systems may allow arbitrary bytes in a name, so the encoding is tested before the name
    // is compared with the manifest's text.
    if (name.empty() || !is_valid_utf8(name)) {
        return fail("manual update artifact filename is invalid");
    }
    if (name != manifest.artifact_file_name) {
        return fail("manual update artifact filename does not match its exact manifest");
    }
    auto digest = hash_open_file(*artifact);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    if (*digest != manifest.artifact_sha256) {
        return fail("manual update artifact digest does not match its exact manifest");
    }
    // With sequence 7 installed, 6 is refused here, 8 passes and 7 goes on to the comparison of
    // package digests below.
    if (manifest.release_sequence < installed.release_sequence) {
        return fail("manual product downgrade is forbidden");
    }
    const bool same_release = manifest.release_sequence == installed.release_sequence;
    // An empty optional is unequal to any string, so an equal sequence is also refused when the
    // installed record carries no source digest. Passing with same_release set therefore means the
    // package is the one the record names as its source.
    if (same_release && installed.source_artifact_sha256 != manifest.artifact_sha256) {
        return fail("equal manual product release sequence has different artifact bytes");
    }
    // Both records are moved from here, so a check added later has to stand above this return.
    return VerifiedManualProductUpdate{std::move(manifest), artifact_path,
                                       installed_executable_path, std::move(installed),
                                       same_release};
}

// The manifest is read first, so its error is the one reported when both records are bad.
std::expected<VerifiedManualProductUpdate, std::string> verify_manual_product_update_files(
    const fs::path& manifest_path, const fs::path& artifact_path,
    const fs::path& installed_record_path, const fs::path& installed_executable_path,
    std::string_view expected_product_id, std::string_view expected_platform) {
    auto manifest = read_manual_update_manifest(manifest_path);
    if (!manifest) {
        return std::unexpected(manifest.error());
    }
    auto installed = read_installed_product_record(installed_record_path);
    if (!installed) {
        return std::unexpected(installed.error());
    }
    return verify_manual_product_update(std::move(*manifest), artifact_path,
                                        installed_executable_path, std::move(*installed),
                                        expected_product_id, expected_platform);
}

// The executable digest is that of the program found installed during verification, not of
// anything inside the package. The values are positional and must keep the order of the struct's
// members.
ManualProductUpdateReceipt
manual_update_verification_receipt(const VerifiedManualProductUpdate& verified) {
    return ManualProductUpdateReceipt{
        "corvanthel.desktop.manual-product-update-receipt.v1",
        1,
        verified.manifest.product_id,
        verified.manifest.release_sequence,
        verified.manifest.artifact_sha256,
        verified.installed.executable_sha256,
        verified.already_installed ? "already_installed" : "verified_for_explicit_install",
    };
}

// There is no error channel in the return type: a failed write would show up as an empty string.
std::string write_manual_update_receipt_json(const ManualProductUpdateReceipt& receipt) {
    // Every member is ASCII or came from a parsed, valid UTF-8 text, so writing cannot fail.
    return json::write_compact(receipt_schema().write(receipt)).value_or("");
}

} // namespace corvanthel::manual_update
