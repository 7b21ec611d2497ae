// What the target reviews before an import (the preview) and what it gives back once the
// keys are merged (the receipt): the receipt returns the bundle's confirmation secret,
// which only the opened bundle held, so it proves the target opened it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/key_replication/transfer_forms.hpp"
#include "corvanthel/portable_key_vault/portable_key_import.hpp"

namespace corvanthel::key_replication {

inline constexpr std::string_view import_receipt_format =
    "corvanthel-lantrove-key-replication-import-receipt-v1";
inline constexpr std::string_view receipt_missing_proof =
    "target import receipt is missing its confirmation proof";
inline constexpr std::string_view receipt_invalid = "target import receipt is invalid";

struct DeviceImportPreview {
    std::string replication_id;
    std::string envelope_sha256;
    portable_key_vault::KeyImportComparison comparison;
    bool operator==(const DeviceImportPreview&) const = default;
};

struct KeyReplicationImportReceipt {
    std::string format;
    std::string receipt_id;
    std::string bundle_id;
    std::string comparison_hash;
    std::vector<std::string> added_key_refs;
    std::vector<std::string> skipped_key_refs;
    std::string seed_effect;
    bool overwrote_private_material = false;
    std::string destination_confirmation_proof;
    std::string imported_at;

    KeyReplicationImportReceipt() = default;
    KeyReplicationImportReceipt(const KeyReplicationImportReceipt&) = default;
    KeyReplicationImportReceipt& operator=(const KeyReplicationImportReceipt&) = default;
    KeyReplicationImportReceipt(KeyReplicationImportReceipt&&) noexcept = default;
    KeyReplicationImportReceipt& operator=(KeyReplicationImportReceipt&&) noexcept = default;
    // The proof it carries is wiped with the rest.
    ~KeyReplicationImportReceipt();
    bool operator==(const KeyReplicationImportReceipt&) const = default;
};

// Unknown members are skipped in a preview; the receipt reader refuses them.
[[nodiscard]] const json::Record<DeviceImportPreview>& preview_record();
[[nodiscard]] const json::Record<KeyReplicationImportReceipt>& import_receipt_record();
json::DecodeResult decode_json(const json::Value& value, DeviceImportPreview& out);
json::DecodeResult decode_json(const json::Value& value, KeyReplicationImportReceipt& out);
json::OrderedValue encode_json(const DeviceImportPreview& in);
json::OrderedValue encode_json(const KeyReplicationImportReceipt& in);
// The same tree as encode_json, with room for every member made first: a member list
// that grows copies the members already in it, the proof among them, and frees the old
// copies unwiped. For an answer that must be a tree; wipe it once handed over.
json::OrderedValue import_receipt_tree(const KeyReplicationImportReceipt& in);
// Straight to text, so a record holding a receipt writes its proof without a value tree.
void write_text(json::TextWriter& w, const KeyReplicationImportReceipt& in);

[[nodiscard]] std::expected<KeyReplicationImportReceipt, json::JsonError>
read_import_receipt_text(std::string_view text);
// The text the user carries to the source: canonical JSON, members sorted.
[[nodiscard]] Result<SecretText> import_receipt_text(const KeyReplicationImportReceipt& receipt);

[[nodiscard]] Result<KeyReplicationImportReceipt>
canonical_import_receipt(const portable_key_vault::KeyImportReceipt& receipt);
[[nodiscard]] Result<void> validate_import_receipt(const KeyReplicationImportReceipt& receipt,
                                                   rfc3339::Instant now);

} // namespace corvanthel::key_replication
