// Verification of a manually downloaded release before the user installs it:
// the package must be exactly the one its manifest describes (size, file name,
// SHA-256), the installed executable must still match the installed product
// record, and the release must not move the product backwards. Nothing is
// installed or written; a receipt describes the outcome. Failures are plain texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel::manual_update {

inline constexpr std::size_t manual_update_record_max_bytes = 65536;
inline constexpr std::uint64_t manual_update_artifact_max_bytes = 8000000000;

struct ManualProductUpdateManifest {
    std::string contract;
    std::uint32_t protocol_version = 0;
    std::string release_version;
    std::uint64_t release_sequence = 0;
    std::string product_id;
    std::string product_name;
    std::string platform;
    std::string os_version;
    std::string architecture;
    std::string artifact_kind;
    std::string artifact_file_name;
    std::uint64_t artifact_bytes = 0;
    std::string artifact_sha256;
    bool operator==(const ManualProductUpdateManifest&) const = default;
};

struct InstalledProductRecord {
    std::string contract;
    std::uint32_t protocol_version = 0;
    std::string installation_identity;
    std::string product_id;
    std::uint64_t release_sequence = 0;
    std::optional<std::string> source_artifact_sha256;
    std::string executable_sha256;
    bool operator==(const InstalledProductRecord&) const = default;
};

struct VerifiedManualProductUpdate {
    ManualProductUpdateManifest manifest;
    std::filesystem::path artifact_path;
    std::filesystem::path installed_executable_path;
    InstalledProductRecord installed;
    bool already_installed = false;
};

struct ManualProductUpdateReceipt {
    std::string contract;
    std::uint32_t protocol_version = 0;
    std::string product_id;
    std::uint64_t release_sequence = 0;
    std::string artifact_sha256;
    std::string executable_sha256;
    std::string state; // "already_installed" or "verified_for_explicit_install"
    bool operator==(const ManualProductUpdateReceipt&) const = default;
};

[[nodiscard]] std::expected<VerifiedManualProductUpdate, std::string>
verify_manual_product_update_files(const std::filesystem::path& manifest_path,
                                   const std::filesystem::path& artifact_path,
                                   const std::filesystem::path& installed_record_path,
                                   const std::filesystem::path& installed_executable_path,
                                   std::string_view expected_product_id,
                                   std::string_view expected_platform);

[[nodiscard]] std::expected<ManualProductUpdateManifest, std::string>
read_manual_update_manifest(const std::filesystem::path& path);

[[nodiscard]] std::expected<InstalledProductRecord, std::string>
read_installed_product_record(const std::filesystem::path& path);

// The text readers behind the two file readers: one JSON object, every member
// listed and none repeated, nothing but white space after it.
[[nodiscard]] std::optional<ManualProductUpdateManifest>
parse_manual_update_manifest(std::string_view text);
[[nodiscard]] std::optional<InstalledProductRecord>
parse_installed_product_record(std::string_view text);

[[nodiscard]] std::expected<VerifiedManualProductUpdate, std::string> verify_manual_product_update(
    ManualProductUpdateManifest manifest, const std::filesystem::path& artifact_path,
    const std::filesystem::path& installed_executable_path, InstalledProductRecord installed,
    std::string_view expected_product_id, std::string_view expected_platform);

[[nodiscard]] ManualProductUpdateReceipt
manual_update_verification_receipt(const VerifiedManualProductUpdate& verified);

// Compact JSON, members in receipt order.
[[nodiscard]] std::string
write_manual_update_receipt_json(const ManualProductUpdateReceipt& receipt);

// Lower-case hex SHA-256 of a file, streamed in 1 MiB chunks, at most 8,000,000,000 bytes.
[[nodiscard]] std::expected<std::string, std::string>
file_sha256(const std::filesystem::path& path);
// The installed product executable: a regular file with some execute bit, never
// through a symbolic link; hashed as file_sha256 does.
[[nodiscard]] std::expected<std::string, std::string>
executable_sha256(const std::filesystem::path& path);
[[nodiscard]] std::expected<void, std::string> require_digest(std::string_view value,
                                                              std::string_view label);
[[nodiscard]] bool valid_version(std::string_view text);
[[nodiscard]] bool valid_product_id(std::string_view text);
[[nodiscard]] bool valid_filename(std::string_view text);

} // namespace corvanthel::manual_update
