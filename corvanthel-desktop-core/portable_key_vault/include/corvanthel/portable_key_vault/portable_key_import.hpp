// Bundles of portable keys leaving and entering the vault: the checks of a
// bundle and of its public descriptor, the preview of what importing a bundle
// would do to a vault, and the check that the user approved exactly that
// preview. The import itself is an operation of the vault.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/portable_key_vault/portable_key_records.hpp"

namespace corvanthel::portable_key_vault {

inline constexpr std::string_view bundle_format = "corvanthel-lantrove-portable-key-bundle-v1";

inline constexpr std::string_view export_selection_empty = "portable key export selection is empty";
inline constexpr std::string_view export_high_risk_unconfirmed =
    "payment and on-chain export requires separate high-risk confirmation";
inline constexpr std::string_view seed_unavailable = "portable recovery seed is unavailable";
inline constexpr std::string_view backup_metadata_not_encoded =
    "encrypted key backup metadata could not be encoded";
inline constexpr std::string_view bundle_invalid = "portable key bundle is invalid";
inline constexpr std::string_view confirmation_secret_invalid =
    "destination confirmation secret is invalid";
inline constexpr std::string_view bundle_duplicate_refs =
    "portable key bundle contains duplicate key references";
inline constexpr std::string_view seed_invalid = "portable recovery seed is invalid";
inline constexpr std::string_view descriptor_mismatch =
    "portable key bundle descriptor does not match plaintext";
inline constexpr std::string_view public_descriptor_invalid =
    "encrypted key backup descriptor is invalid";
inline constexpr std::string_view public_descriptor_not_canonical =
    "encrypted key backup descriptor key references are not canonical";
inline constexpr std::string_view comparison_not_encoded =
    "portable key comparison could not be encoded";
inline constexpr std::string_view import_preview_stale =
    "portable key import preview is stale; review the backup again";
inline constexpr std::string_view import_acknowledgements_mismatch =
    "portable key import acknowledgements did not match the reviewed effects";
inline constexpr std::string_view import_confirmation_mismatch =
    "portable key import confirmation text did not match";
inline constexpr std::string_view device_transfer_conflicts =
    "device transfer conflicts cannot prove an exact replica; resolve the target inventory first";

struct KeyImportEntry {
    std::string key_ref;
    std::string public_key_compressed;
    std::string effect;
    std::string detail;
    bool operator==(const KeyImportEntry&) const = default;
};

struct KeyImportSummary {
    std::uint64_t add_count = 0;
    std::uint64_t already_present_count = 0;
    std::uint64_t conflict_count = 0;
    std::string seed_effect;
    bool overwrites_private_material = false;
    bool operator==(const KeyImportSummary&) const = default;
};

struct KeyImportComparison {
    std::string bundle_id;
    std::vector<KeyImportEntry> entries;
    KeyImportSummary summary;
    std::vector<std::string> required_acknowledgements;
    std::string comparison_hash;
    std::string confirmation_text;
    PortableKeyBundleDescriptor descriptor;
    bool operator==(const KeyImportComparison&) const = default;
};

struct KeyImportReceipt {
    std::string receipt_id;
    std::string bundle_id;
    std::string comparison_hash;
    std::vector<std::string> added_key_refs;
    std::vector<std::string> skipped_key_refs;
    std::string seed_effect;
    std::optional<std::string> destination_confirmation_proof;
    std::string imported_at;
    bool operator==(const KeyImportReceipt&) const = default;
};

// Readers skip members they do not know and accept the array form.
[[nodiscard]] const json::Record<KeyImportEntry>& key_import_entry_schema();
[[nodiscard]] const json::Record<KeyImportSummary>& key_import_summary_schema();
[[nodiscard]] const json::Record<KeyImportComparison>& key_import_comparison_schema();
json::DecodeResult decode_json(const json::Value& value, KeyImportEntry& out);
json::DecodeResult decode_json(const json::Value& value, KeyImportSummary& out);
json::DecodeResult decode_json(const json::Value& value, PortableKeyBundleDescriptor& out);
json::OrderedValue encode_json(const KeyImportEntry& in);
json::OrderedValue encode_json(const KeyImportSummary& in);
json::OrderedValue encode_json(const PortableKeyBundleDescriptor& in);
// A comparison nested in another record (a reviewed transfer keeps one).
json::DecodeResult decode_json(const json::Value& value, KeyImportComparison& out);
json::OrderedValue encode_json(const KeyImportComparison& in);

// Compact text in member order, every member written (absent ones as null).
[[nodiscard]] std::string write_comparison(const KeyImportComparison& comparison);
[[nodiscard]] std::string write_receipt(const KeyImportReceipt& receipt);
// A stored comparison read back, repeated members refused.
[[nodiscard]] std::expected<KeyImportComparison, json::JsonError>
read_comparison(std::string_view text);

// The canonical bytes of a bundle, in a wiping buffer.
[[nodiscard]] std::expected<crypto::SecureBuffer, std::string>
canonical_json(const PortableKeyBundle& bundle);

[[nodiscard]] std::expected<void, std::string> validate_bundle(const PortableKeyBundle& bundle);
[[nodiscard]] PortableKeyBundleDescriptor bundle_descriptor(const PortableKeyBundle& bundle);
[[nodiscard]] std::expected<void, std::string>
validate_descriptor(const PortableKeyBundleDescriptor& expected, const PortableKeyBundle& bundle);
[[nodiscard]] std::expected<void, std::string>
validate_public_descriptor(const PortableKeyBundleDescriptor& descriptor);

// The per-key decision against indexes of the vault's descriptors by key
// reference and by lower-cased public key.
[[nodiscard]] KeyImportEntry
classify_bundle_key(const PortableKeyRecord& key,
                    const std::map<std::string, const PortableKeyDescriptor*>& by_key_ref,
                    const std::map<std::string, const PortableKeyDescriptor*>& by_public_key);
[[nodiscard]] std::vector<std::string>
key_refs_with_effect(const std::vector<KeyImportEntry>& entries, std::string_view effect);

[[nodiscard]] std::expected<KeyImportComparison, std::string>
compare_bundle_against_state(const PortableKeyBundle& bundle, const PortableVaultState& state);

[[nodiscard]] std::expected<void, std::string>
validate_import_approval(const KeyImportComparison& comparison, std::string_view reviewed_hash,
                         const std::vector<std::string>& acknowledgements,
                         std::string_view confirmation_text);

} // namespace corvanthel::portable_key_vault
