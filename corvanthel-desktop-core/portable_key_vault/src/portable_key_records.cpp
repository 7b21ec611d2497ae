/*
 * Maps the portable key vault's C++ structs to named JSON members and clears the secrets those
 * structs hold. Each schema function builds one table of JSON names and struct members, and the
 * decode_json, encode_json and write_text overloads are thin forwards to those tables, so a
 * mapping is changed in one place. Stored records pair a descriptor with a full key: listing
 * copies out only descriptors, while export copies out the keys. The wipe overloads follow the
 * same nesting from vault or bundle down to single strings, so a new text member needs a line in
 * both its schema and its wipe.
 */
#include "corvanthel/portable_key_vault/portable_key_records.hpp"

#include "corvanthel/foundation/crypto.hpp"

namespace corvanthel::portable_key_vault {

namespace {

// The outer vault records and the descriptor are read leniently, so a later
// version's extra members do not make the vault unreadable.
constexpr json::RecordOptions vault_records_skip_unknown{.unknown = json::UnknownMembers::Ignore};

// An empty result means the write failed. A successful one can't be empty, because JSON text has
// at least one character: even an empty list gives the two characters [].
std::string vault_record_compact_text(const json::OrderedValue& value) {
    auto text = json::write_compact(value);
    return text ? std::move(*text) : std::string();
}

} // namespace

// Member names are the on-disk and exchange format, so renaming a string here stops existing data
// from matching, while renaming the C++ member does not. The five field_optional entries, such as
// walletId and derivationPath, may be absent. The text produced from this schema contains
// privateKeyWif and has to be handled as a secret.
const json::Record<PortableKeyRecord>& portable_key_record_schema() {
    // The lambda runs once, on the first call, and the language makes that initialisation
    // thread-safe. The returned reference stays valid until static objects are destroyed at exit.
    // The other schema functions use the same pattern.
    static const auto schema = [] {
        json::Record<PortableKeyRecord> r("PortableKeyRecord");
        r.field("keyRef", &PortableKeyRecord::key_ref)
            .field("privateKeyWif", &PortableKeyRecord::private_key_wif)
            .field("publicKeyCompressed", &PortableKeyRecord::public_key_compressed)
            .field_optional("address", &PortableKeyRecord::address)
            .field("label", &PortableKeyRecord::label)
            .field("keyType", &PortableKeyRecord::key_type)
            .field("category", &PortableKeyRecord::category)
            .field("role", &PortableKeyRecord::role)
            .field("status", &PortableKeyRecord::status)
            .field_optional("walletId", &PortableKeyRecord::wallet_id)
            .field("network", &PortableKeyRecord::network)
            .field("source", &PortableKeyRecord::source)
            .field_optional("derivationIndex", &PortableKeyRecord::derivation_index)
            .field_optional("derivationPath", &PortableKeyRecord::derivation_path)
            .field_optional("createdAt", &PortableKeyRecord::created_at);
        return r;
    }();
    return schema;
}

const json::Record<PortableSeedMaterial>& portable_seed_material_schema() {
    static const auto schema = [] {
        json::Record<PortableSeedMaterial> r("PortableSeedMaterial");
        r.field("format", &PortableSeedMaterial::format)
            .field("value", &PortableSeedMaterial::value)
            .field("nextDerivationIndex", &PortableSeedMaterial::next_derivation_index);
        return r;
    }();
    return schema;
}

// The public view of a key: it has no private key member, and a single keyClass where the full
// record has keyType, category and role. Unlike in the full record, createdAt is required here.
const json::Record<PortableKeyDescriptor>& portable_key_descriptor_schema() {
    static const auto schema = [] {
        json::Record<PortableKeyDescriptor> r("PortableKeyDescriptor", vault_records_skip_unknown);
        r.field("keyRef", &PortableKeyDescriptor::key_ref)
            .field("publicKeyCompressed", &PortableKeyDescriptor::public_key_compressed)
            .field_optional("address", &PortableKeyDescriptor::address)
            .field("label", &PortableKeyDescriptor::label)
            .field("keyClass", &PortableKeyDescriptor::key_class)
            .field("network", &PortableKeyDescriptor::network)
            .field("source", &PortableKeyDescriptor::source)
            .field("status", &PortableKeyDescriptor::status)
            .field("createdAt", &PortableKeyDescriptor::created_at);
        return r;
    }();
    return schema;
}

// Ignoring unknown members applies to this outer object and, through its own schema, to the
// descriptor. The schema for the nested key is built without that option.
const json::Record<StoredPortableKeyRecord>& stored_portable_key_record_schema() {
    static const auto schema = [] {
        json::Record<StoredPortableKeyRecord> r("StoredPortableKeyRecord",
                                                vault_records_skip_unknown);
        r.field("descriptor", &StoredPortableKeyRecord::descriptor)
            .field("key", &StoredPortableKeyRecord::key);
        return r;
    }();
    return schema;
}

// The seed is optional, so a vault holding only records is valid, but records itself must be
// present even when the list is empty.
const json::Record<PortableVaultState>& portable_vault_state_schema() {
    static const auto schema = [] {
        json::Record<PortableVaultState> r("PortableVaultState", vault_records_skip_unknown);
        r.field("format", &PortableVaultState::format)
            .field("records", &PortableVaultState::records)
            .field_optional("seed", &PortableVaultState::seed);
        return r;
    }();
    return schema;
}

const json::Record<PortableKeyCreateRequest>& portable_key_create_request_schema() {
    static const auto schema = [] {
        json::Record<PortableKeyCreateRequest> r("PortableKeyCreateRequest");
        r.field("label", &PortableKeyCreateRequest::label)
            .field("network", &PortableKeyCreateRequest::network)
            .field("keyType", &PortableKeyCreateRequest::key_type)
            .field("category", &PortableKeyCreateRequest::category)
            .field("role", &PortableKeyCreateRequest::role);
        return r;
    }();
    return schema;
}

// Describes a bundle by its key references and count, without key or seed content. keyCount and
// keyRefs are separate members, so whoever fills the struct must keep them in step.
const json::Record<PortableKeyBundleDescriptor>& portable_key_bundle_descriptor_schema() {
    static const auto schema = [] {
        json::Record<PortableKeyBundleDescriptor> r("PortableKeyBundleDescriptor");
        r.field("bundleId", &PortableKeyBundleDescriptor::bundle_id)
            .field("createdAt", &PortableKeyBundleDescriptor::created_at)
            .field("sourceHostRef", &PortableKeyBundleDescriptor::source_host_ref)
            .field("includesSeed", &PortableKeyBundleDescriptor::includes_seed)
            .field("keyCount", &PortableKeyBundleDescriptor::key_count)
            .field("keyRefs", &PortableKeyBundleDescriptor::key_refs);
        return r;
    }();
    return schema;
}

// Carries complete key records, and possibly seed material and a confirmation secret, so bundle
// text is as sensitive as the vault's own contents.
const json::Record<PortableKeyBundle>& portable_key_bundle_schema() {
    static const auto schema = [] {
        json::Record<PortableKeyBundle> r("PortableKeyBundle");
        r.field("format", &PortableKeyBundle::format)
            .field("bundleId", &PortableKeyBundle::bundle_id)
            .field("createdAt", &PortableKeyBundle::created_at)
            .field("sourceHostRef", &PortableKeyBundle::source_host_ref)
            .field_optional("destinationConfirmationSecret",
                            &PortableKeyBundle::destination_confirmation_secret)
            .field_optional("seedMaterial", &PortableKeyBundle::seed_material)
            .field("keys", &PortableKeyBundle::keys);
        return r;
    }();
    return schema;
}

json::DecodeResult decode_json(const json::Value& value, PortableKeyRecord& out) {
    return portable_key_record_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, PortableSeedMaterial& out) {
    return portable_seed_material_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, PortableKeyDescriptor& out) {
    return portable_key_descriptor_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, StoredPortableKeyRecord& out) {
    return stored_portable_key_record_schema().read_into(value, out);
}

json::OrderedValue encode_json(const PortableKeyRecord& in) {
    return portable_key_record_schema().write(in);
}
json::OrderedValue encode_json(const PortableSeedMaterial& in) {
    return portable_seed_material_schema().write(in);
}
json::OrderedValue encode_json(const PortableKeyDescriptor& in) {
    return portable_key_descriptor_schema().write(in);
}
json::OrderedValue encode_json(const StoredPortableKeyRecord& in) {
    return stored_portable_key_record_schema().write(in);
}

void write_text(json::TextWriter& w, const PortableKeyRecord& in) {
    portable_key_record_schema().write_to(w, in);
}
void write_text(json::TextWriter& w, const PortableSeedMaterial& in) {
    portable_seed_material_schema().write_to(w, in);
}
void write_text(json::TextWriter& w, const PortableKeyDescriptor& in) {
    portable_key_descriptor_schema().write_to(w, in);
}
void write_text(json::TextWriter& w, const StoredPortableKeyRecord& in) {
    stored_portable_key_record_schema().write_to(w, in);
}
void write_text(json::TextWriter& w, const PortableVaultState& in) {
    portable_vault_state_schema().write_to(w, in);
}
void write_text(json::TextWriter& w, const PortableKeyBundleDescriptor& in) {
    portable_key_bundle_descriptor_schema().write_to(w, in);
}

// Returns either a complete bundle or a JsonError, which the caller must check before using the
// value. The caller then owns the decoded secrets and should call wipe on the bundle when done.
std::expected<PortableKeyBundle, json::JsonError> read_portable_key_bundle(std::string_view text) {
    // The lambda is needed because wipe is an overload set, and a bare overloaded name can't be
    // deduced as a callback argument.
    return portable_key_bundle_schema().read_secret_text(
        text, [](PortableKeyBundle& bundle) { wipe(bundle); });
}

// Returns an empty string when the descriptor can't be written, so callers should test for that.
std::string write_descriptor(const PortableKeyDescriptor& descriptor) {
    return vault_record_compact_text(encode_json(descriptor));
}

std::string write_descriptors(const std::vector<PortableKeyDescriptor>& list) {
    // The json:: qualifier is required: the overloads in this namespace take single records, and
    // they would hide the library's version for lists.
    return vault_record_compact_text(json::encode_json(list));
}

// Keeps the order of the records and copies only the descriptor half, so no private key text
// reaches the result. An empty input gives an empty list.
std::vector<PortableKeyDescriptor>
listing_projection(const std::vector<StoredPortableKeyRecord>& records) {
    std::vector<PortableKeyDescriptor> out;
    out.reserve(records.size());
    for (const auto& record : records) {
        out.push_back(record.descriptor);
    }
    return out;
}

// Each pointer is dereferenced without a check, so none may be null, and the records must outlive
// the call. Order and duplicates are kept: selecting the same record twice yields two copies.
std::vector<PortableKeyRecord>
export_projection(const std::vector<const StoredPortableKeyRecord*>& selected) {
    std::vector<PortableKeyRecord> out;
    // Reserving the full size first keeps push_back from reallocating, which would release an
    // earlier buffer that had held key elements.
    out.reserve(selected.size());
    for (const auto* record : selected) {
        // This copies the private key text, so the result is a second set of secrets that the
        // caller has to wipe separately from the stored records.
        out.push_back(record->key);
    }
    return out;
}

void wipe_text(std::string& text) noexcept {
    // The whole reserved storage, not only the current length.
    text.resize(text.capacity());
    // Because the resize stays within capacity, it does not reallocate and the old characters are
    // still in this buffer. For example, with length 5 and capacity 15, all 15 bytes are
    // overwritten, including any left from a longer earlier value. The clear that follows sets the
    // length to 0.
    crypto::wipe(text.data(), text.size());
    text.clear();
}

namespace {

// The text is overwritten before reset, since destroying a string releases its storage without
// clearing it. An absent value stays absent.
void wipe_optional_vault_text(std::optional<std::string>& text) noexcept {
    if (text) {
        wipe_text(*text);
    }
    text.reset();
}

} // namespace

// Covers identifying text such as the label and address as well as the private key. The object
// remains usable afterwards, with empty strings and absent optionals.
void wipe(PortableKeyRecord& key) noexcept {
    wipe_text(key.key_ref);
    wipe_text(key.private_key_wif);
    wipe_text(key.public_key_compressed);
    wipe_optional_vault_text(key.address);
    wipe_text(key.label);
    wipe_text(key.key_type);
    wipe_text(key.category);
    wipe_text(key.role);
    wipe_text(key.status);
    wipe_optional_vault_text(key.wallet_id);
    wipe_text(key.network);
    wipe_text(key.source);
    if (key.derivation_index) {
        *key.derivation_index = 0;
    }
    key.derivation_index.reset();
    wipe_optional_vault_text(key.derivation_path);
    wipe_optional_vault_text(key.created_at);
}

void wipe(PortableSeedMaterial& seed) noexcept {
    wipe_text(seed.format);
    wipe_text(seed.value);
    seed.next_derivation_index = 0;
}

// The dereferenced call selects the PortableSeedMaterial overload, so this does not recurse.
// Afterwards the optional is empty, whether or not it held a seed.
void wipe(std::optional<PortableSeedMaterial>& seed) noexcept {
    if (seed) {
        wipe(*seed);
    }
    seed.reset();
}

void wipe(PortableKeyDescriptor& descriptor) noexcept {
    wipe_text(descriptor.key_ref);
    wipe_text(descriptor.public_key_compressed);
    wipe_optional_vault_text(descriptor.address);
    wipe_text(descriptor.label);
    wipe_text(descriptor.key_class);
    wipe_text(descriptor.network);
    wipe_text(descriptor.source);
    wipe_text(descriptor.status);
    wipe_text(descriptor.created_at);
}

void wipe(StoredPortableKeyRecord& record) noexcept {
    wipe(record.descriptor);
    wipe(record.key);
}

// Elements must be wiped before clear, which destroys their strings and leaves nothing to reach
// them through.
void wipe(std::vector<StoredPortableKeyRecord>& records) noexcept {
    for (auto& record : records) {
        wipe(record);
    }
    records.clear();
}

// Leaves an empty format, no records and no seed, so calling it again is harmless.
void wipe(PortableVaultState& state) noexcept {
    wipe_text(state.format);
    wipe(state.records);
    wipe(state.seed);
}

// Keys are wiped one by one here because the vector overload above takes stored records, not bare
// key records.
void wipe(PortableKeyBundle& bundle) noexcept {
    wipe_text(bundle.format);
    wipe_text(bundle.bundle_id);
    wipe_text(bundle.created_at);
    wipe_text(bundle.source_host_ref);
    wipe_optional_vault_text(bundle.destination_confirmation_secret);
    wipe(bundle.seed_material);
    for (auto& key : bundle.keys) {
        wipe(key);
    }
    bundle.keys.clear();
}

void wipe(json::Value& value) noexcept {
    // The qualifier matters: an unqualified call would bring this very overload into the lookup.
    json::wipe(value);
}

} // namespace corvanthel::portable_key_vault
