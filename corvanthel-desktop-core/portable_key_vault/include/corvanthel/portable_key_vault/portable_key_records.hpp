// The records of the portable key vault: a key with its private key, the
// recovery phrase as stored, a vault entry with its public descriptor, the whole
// vault document, the create request the user fills in, and the bundle that
// carries keys between vaults with its public summary. Each is read from an
// object or a positional array and written in member order; absent optional
// members are written as null. The outer vault records and the descriptor skip
// members they do not know, every other record refuses them.
//
// Records do not wipe themselves: the holders of private material call the
// wipe functions below before letting go of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::portable_key_vault {

struct PortableKeyRecord {
    std::string key_ref;
    std::string private_key_wif;
    std::string public_key_compressed;
    std::optional<std::string> address;
    std::string label;
    std::string key_type;
    std::string category;
    std::string role;
    std::string status;
    std::optional<std::string> wallet_id;
    std::string network;
    std::string source;
    std::optional<std::int64_t> derivation_index;
    std::optional<std::string> derivation_path;
    std::optional<std::string> created_at;
    bool operator==(const PortableKeyRecord&) const = default;
};

struct PortableSeedMaterial {
    std::string format;
    std::string value;
    std::int64_t next_derivation_index = 0;
    bool operator==(const PortableSeedMaterial&) const = default;
};

struct PortableKeyDescriptor {
    std::string key_ref;
    std::string public_key_compressed;
    std::optional<std::string> address;
    std::string label;
    std::string key_class;
    std::string network;
    std::string source;
    std::string status;
    std::string created_at;
    bool operator==(const PortableKeyDescriptor&) const = default;
};

struct StoredPortableKeyRecord {
    PortableKeyDescriptor descriptor;
    PortableKeyRecord key;
    bool operator==(const StoredPortableKeyRecord&) const = default;
};

struct PortableVaultState {
    std::string format;
    std::vector<StoredPortableKeyRecord> records;
    std::optional<PortableSeedMaterial> seed;
    bool operator==(const PortableVaultState&) const = default;
};

struct PortableKeyCreateRequest {
    std::string label;
    std::string network;
    std::string key_type;
    std::string category;
    std::string role;
    bool operator==(const PortableKeyCreateRequest&) const = default;
};

struct PortableKeyBundleDescriptor {
    std::string bundle_id;
    std::string created_at;
    std::string source_host_ref;
    bool includes_seed = false;
    std::uint64_t key_count = 0;
    std::vector<std::string> key_refs;
    // Every member, texts byte for byte and key references in order.
    bool operator==(const PortableKeyBundleDescriptor&) const = default;
};

struct PortableKeyBundle {
    std::string format;
    std::string bundle_id;
    std::string created_at;
    std::string source_host_ref;
    std::optional<std::string> destination_confirmation_secret;
    std::optional<PortableSeedMaterial> seed_material;
    std::vector<PortableKeyRecord> keys;
    bool operator==(const PortableKeyBundle&) const = default;
};

// The member tables; their readers give the JSON reader's messages.
[[nodiscard]] const json::Record<PortableKeyRecord>& portable_key_record_schema();
[[nodiscard]] const json::Record<PortableSeedMaterial>& portable_seed_material_schema();
[[nodiscard]] const json::Record<PortableKeyDescriptor>& portable_key_descriptor_schema();
[[nodiscard]] const json::Record<StoredPortableKeyRecord>& stored_portable_key_record_schema();
[[nodiscard]] const json::Record<PortableVaultState>& portable_vault_state_schema();
[[nodiscard]] const json::Record<PortableKeyCreateRequest>& portable_key_create_request_schema();
[[nodiscard]] const json::Record<PortableKeyBundleDescriptor>&
portable_key_bundle_descriptor_schema();
[[nodiscard]] const json::Record<PortableKeyBundle>& portable_key_bundle_schema();

// Member decoders and writers, so the records nest inside other records.
json::DecodeResult decode_json(const json::Value& value, PortableKeyRecord& out);
json::DecodeResult decode_json(const json::Value& value, PortableSeedMaterial& out);
json::DecodeResult decode_json(const json::Value& value, PortableKeyDescriptor& out);
json::DecodeResult decode_json(const json::Value& value, StoredPortableKeyRecord& out);
json::OrderedValue encode_json(const PortableKeyRecord& in);
json::OrderedValue encode_json(const PortableSeedMaterial& in);
json::OrderedValue encode_json(const PortableKeyDescriptor& in);
json::OrderedValue encode_json(const StoredPortableKeyRecord& in);
void write_text(json::TextWriter& w, const PortableKeyRecord& in);
void write_text(json::TextWriter& w, const PortableSeedMaterial& in);
void write_text(json::TextWriter& w, const PortableKeyDescriptor& in);
void write_text(json::TextWriter& w, const StoredPortableKeyRecord& in);
void write_text(json::TextWriter& w, const PortableVaultState& in);
void write_text(json::TextWriter& w, const PortableKeyBundleDescriptor& in);

// A bundle from decrypted text: one JSON value, repeated members refused, nothing
// but white space after it.
[[nodiscard]] std::expected<PortableKeyBundle, json::JsonError>
read_portable_key_bundle(std::string_view text);

// Compact text in member order (the answers to the front end).
[[nodiscard]] std::string write_descriptor(const PortableKeyDescriptor& descriptor);
[[nodiscard]] std::string write_descriptors(const std::vector<PortableKeyDescriptor>& list);

// The descriptors of the entries in stored order, and their complete keys.
[[nodiscard]] std::vector<PortableKeyDescriptor>
listing_projection(const std::vector<StoredPortableKeyRecord>& records);
[[nodiscard]] std::vector<PortableKeyRecord>
export_projection(const std::vector<const StoredPortableKeyRecord*>& selected);

// Overwrites the whole storage of a text with zeros and empties it.
void wipe_text(std::string& text) noexcept;
void wipe(PortableKeyRecord& key) noexcept;
void wipe(PortableSeedMaterial& seed) noexcept;
void wipe(std::optional<PortableSeedMaterial>& seed) noexcept;
void wipe(PortableKeyDescriptor& descriptor) noexcept;
void wipe(StoredPortableKeyRecord& record) noexcept;
void wipe(std::vector<StoredPortableKeyRecord>& records) noexcept;
void wipe(PortableVaultState& state) noexcept;
void wipe(PortableKeyBundle& bundle) noexcept;
// Every string anywhere in a parsed value, for a tree that held the vault's text.
void wipe(json::Value& value) noexcept;

} // namespace corvanthel::portable_key_vault
