/*
 * Validates portable key bundles, works out what importing one would do to the vault, and carries
 * out the export selection and the merge. A comparison gives each bundle key an effect and seals
 * the whole outcome, together with the vault's present public keys, in a hash. The user approves
 * that hash, and the import compares again under the change lock and goes on only if the hash is
 * still the same. The merge adds missing keys and a missing seed in memory, then stores everything
 * with one write. The encrypted backup and device transfer code use the same functions.
 */
#include "corvanthel/portable_key_vault/portable_key_import.hpp"

#include <algorithm>
#include <set>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/portable_key_vault/portable_key_vault.hpp"

namespace corvanthel::portable_key_vault {

namespace {

// These effects are stored in comparisons, matched by the device transfer code and included in the
// hash, so their spelling is part of the format.
constexpr std::string_view import_add_missing = "add_missing";
constexpr std::string_view import_already_present = "already_present";
constexpr std::string_view import_conflict_skipped = "conflict_skipped";
// The most key references a public descriptor may list.
constexpr std::size_t import_descriptor_ref_limit = 10000;

std::unexpected<std::string> import_failure(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Changes ASCII letters only, which is enough for hex, where upper and lower case mean the same
// key.
std::string import_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

bool import_id_tail_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// The prefix and at least eight more characters, 12 in all.
bool import_valid_bundle_id(std::string_view id) {
    return id.size() >= 12 && id.starts_with("pkb_") &&
           std::ranges::all_of(id.substr(4), import_id_tail_char);
}

bool import_blank(std::string_view text) {
    return trim_unicode_white_space(text).empty();
}

// Counts the places where a word begins, so leading, trailing and repeated spaces add nothing. In
// "  a  b " the count rises at a and at b and ends at 2; an empty text gives 0.
std::size_t import_word_count(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    for (char c : text) {
        const bool space =
            c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (!space && !in_word) {
            ++words;
        }
        in_word = !space;
    }
    return words;
}

// Any effect other than the first two gets the conflict text. The wording goes into the comparison
// hash, so changing it makes reviews made earlier stale.
std::string_view import_detail(std::string_view effect) {
    if (effect == import_add_missing) {
        return "This missing key will be added to the encrypted desktop vault.";
    }
    if (effect == import_already_present) {
        return "The same public key is already present; no private material will be overwritten.";
    }
    return "The target already uses this key reference for different key material.";
}

// An empty text stands for a failed encoding.
std::string import_compact(const json::OrderedValue& value) {
    auto text = json::write_compact(value);
    return text ? std::move(*text) : std::string();
}

} // namespace

// Built once on the first call. The three comparison schemas ignore unknown members, so a text
// that carries more members can still be read.
const json::Record<KeyImportEntry>& key_import_entry_schema() {
    static const auto schema = [] {
        json::Record<KeyImportEntry> r("KeyImportEntry", json::UnknownMembers::Ignore);
        r.field("keyRef", &KeyImportEntry::key_ref)
            .field("publicKeyCompressed", &KeyImportEntry::public_key_compressed)
            .field("effect", &KeyImportEntry::effect)
            .field("detail", &KeyImportEntry::detail);
        return r;
    }();
    return schema;
}

const json::Record<KeyImportSummary>& key_import_summary_schema() {
    static const auto schema = [] {
        json::Record<KeyImportSummary> r("KeyImportSummary", json::UnknownMembers::Ignore);
        r.field("addCount", &KeyImportSummary::add_count)
            .field("alreadyPresentCount", &KeyImportSummary::already_present_count)
            .field("conflictCount", &KeyImportSummary::conflict_count)
            .field("seedEffect", &KeyImportSummary::seed_effect)
            .field("overwritesPrivateMaterial", &KeyImportSummary::overwrites_private_material);
        return r;
    }();
    return schema;
}

// Carries the descriptor and the confirmation text as well, so a stored review has what the device
// transfer code needs to resume.
const json::Record<KeyImportComparison>& key_import_comparison_schema() {
    static const auto schema = [] {
        json::Record<KeyImportComparison> r("KeyImportComparison", json::UnknownMembers::Ignore);
        r.field("bundleId", &KeyImportComparison::bundle_id)
            .field("entries", &KeyImportComparison::entries)
            .field("summary", &KeyImportComparison::summary)
            .field("requiredAcknowledgements", &KeyImportComparison::required_acknowledgements)
            .field("comparisonHash", &KeyImportComparison::comparison_hash)
            .field("confirmationText", &KeyImportComparison::confirmation_text)
            .field("descriptor", &KeyImportComparison::descriptor);
        return r;
    }();
    return schema;
}

// The conversions from here down only forward to the schemas, which keeps each type's member names
// in one place.
json::DecodeResult decode_json(const json::Value& value, KeyImportEntry& out) {
    return key_import_entry_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, KeyImportSummary& out) {
    return key_import_summary_schema().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, PortableKeyBundleDescriptor& out) {
    return portable_key_bundle_descriptor_schema().read_into(value, out);
}
json::OrderedValue encode_json(const KeyImportEntry& in) {
    return key_import_entry_schema().write(in);
}
json::OrderedValue encode_json(const KeyImportSummary& in) {
    return key_import_summary_schema().write(in);
}
json::OrderedValue encode_json(const PortableKeyBundleDescriptor& in) {
    return portable_key_bundle_descriptor_schema().write(in);
}
json::DecodeResult decode_json(const json::Value& value, KeyImportComparison& out) {
    return key_import_comparison_schema().read_into(value, out);
}
json::OrderedValue encode_json(const KeyImportComparison& in) {
    return key_import_comparison_schema().write(in);
}

// Returns an empty text if the comparison cannot be encoded, as write_receipt does for a receipt.
std::string write_comparison(const KeyImportComparison& comparison) {
    return import_compact(key_import_comparison_schema().write(comparison));
}

std::string write_receipt(const KeyImportReceipt& receipt) {
    json::OrderedValue out = json::OrderedValue::object();
    out["receiptId"] = receipt.receipt_id;
    out["bundleId"] = receipt.bundle_id;
    out["comparisonHash"] = receipt.comparison_hash;
    out["addedKeyRefs"] = receipt.added_key_refs;
    out["skippedKeyRefs"] = receipt.skipped_key_refs;
    out["seedEffect"] = receipt.seed_effect;
    // Set whether or not there is a proof, so the member appears in each receipt.
    out["destinationConfirmationProof"] = json::encode_json(receipt.destination_confirmation_proof);
    out["importedAt"] = receipt.imported_at;
    return import_compact(out);
}

// Parses only. The hash in the text is not worked out again here; the import does that against the
// vault.
std::expected<KeyImportComparison, json::JsonError> read_comparison(std::string_view text) {
    return key_import_comparison_schema().read_text(text);
}

// Two passes: the schema writes the members in its own order, then parsing and writing again puts
// them in byte order. Both texts stay in buffers for secrets, since they contain private keys, and
// a failure in any step gives the same error.
std::expected<crypto::SecureBuffer, std::string> canonical_json(const PortableKeyBundle& bundle) {
    crypto::SecureBuffer ordered;
    json::TextWriter w([&ordered](std::string_view chunk) { ordered.append(chunk); });
    portable_key_bundle_schema().write_to(w, bundle);
    if (!w.finish()) {
        return import_failure(backup_metadata_not_encoded);
    }
    // A parsed value keeps its members in byte order at every depth.
    auto parsed = json::parse_secret(ordered.view());
    if (!parsed) {
        return import_failure(backup_metadata_not_encoded);
    }
    auto text = json::write_compact_secret(**parsed);
    if (!text) {
        return import_failure(backup_metadata_not_encoded);
    }
    return std::move(*text);
}

// The checks go from the bundle's own fields to the secret, duplicate references, the seed and
// last the single keys, and the first failure is returned. A bundle needs a seed or at least one
// key.
std::expected<void, std::string> validate_bundle(const PortableKeyBundle& bundle) {
    if (bundle.format != bundle_format || !import_valid_bundle_id(bundle.bundle_id) ||
        !rfc3339::valid(bundle.created_at) || import_blank(bundle.source_host_ref) ||
        (!bundle.seed_material && bundle.keys.empty())) {
        return import_failure(bundle_invalid);
    }
    if (bundle.destination_confirmation_secret &&
        !valid_prefixed_id(*bundle.destination_confirmation_secret)) {
        return import_failure(confirmation_secret_invalid);
    }
    // The views point into the bundle's keys, which outlive the set.
    std::set<std::string_view> refs;
    for (const auto& key : bundle.keys) {
        if (!refs.insert(key.key_ref).second) {
            return import_failure(bundle_duplicate_refs);
        }
    }
    // At least twelve words and an index that is not negative. The words themselves are not looked
    // up in a list here.
    if (const auto& seed = bundle.seed_material;
        seed && (seed->format != seed_format || import_word_count(seed->value) < 12 ||
                 seed->next_derivation_index < 0)) {
        return import_failure(seed_invalid);
    }
    // A loop of its own, so that a duplicate reference or a bad seed is reported before a fault in
    // a single key.
    for (const auto& key : bundle.keys) {
        if (auto valid = validate_key(key); !valid) {
            return valid;
        }
    }
    return {};
}

// The public face of a bundle: no private keys and no seed, only whether a seed is included.
PortableKeyBundleDescriptor bundle_descriptor(const PortableKeyBundle& bundle) {
    PortableKeyBundleDescriptor descriptor{
        .bundle_id = bundle.bundle_id,
        .created_at = bundle.created_at,
        .source_host_ref = bundle.source_host_ref,
        .includes_seed = bundle.seed_material.has_value(),
        .key_count = bundle.keys.size(),
        .key_refs = {},
    };
    for (const auto& key : bundle.keys) {
        descriptor.key_refs.push_back(key.key_ref);
    }
    // Sorted so that two bundles with the same keys in different order have equal key lists, and
    // so that validate_public_descriptor accepts the result.
    std::ranges::stable_sort(descriptor.key_refs);
    return descriptor;
}

// Builds the descriptor again from the bundle and wants it equal. Public keys are not part of it,
// so different key material under the same references passes here; the comparison hash covers
// that.
std::expected<void, std::string> validate_descriptor(const PortableKeyBundleDescriptor& expected,
                                                     const PortableKeyBundle& bundle) {
    if (expected != bundle_descriptor(bundle)) {
        return import_failure(descriptor_mismatch);
    }
    return {};
}

// Checks a descriptor that arrives without its bundle, as in an envelope not yet decrypted. The
// stated count must equal the number of references, and it may be zero only when a seed is
// included.
std::expected<void, std::string>
validate_public_descriptor(const PortableKeyBundleDescriptor& descriptor) {
    if (!import_valid_bundle_id(descriptor.bundle_id) || !rfc3339::valid(descriptor.created_at) ||
        import_blank(descriptor.source_host_ref) ||
        descriptor.key_count != descriptor.key_refs.size() ||
        descriptor.key_count > import_descriptor_ref_limit ||
        (descriptor.key_count == 0 && !descriptor.includes_seed) ||
        !std::ranges::all_of(descriptor.key_refs, valid_key_reference)) {
        return import_failure(public_descriptor_invalid);
    }
    // Together these demand strictly ascending references. Looking at neighbours finds every
    // duplicate only because the list is sorted: a, b, b fails on the equal pair, and b, a fails
    // on the order.
    if (!std::ranges::is_sorted(descriptor.key_refs) ||
        std::ranges::adjacent_find(descriptor.key_refs) != descriptor.key_refs.end()) {
        return import_failure(public_descriptor_not_canonical);
    }
    return {};
}

// The reference is looked at first: if the vault uses it for another public key, the result is a
// conflict, even when this key is in the vault under some other reference. Otherwise a known
// public key counts as present under whatever reference it has, and the rest is missing. The
// second map must be keyed in lower case, as the lookup is.
KeyImportEntry
classify_bundle_key(const PortableKeyRecord& key,
                    const std::map<std::string, const PortableKeyDescriptor*>& by_key_ref,
                    const std::map<std::string, const PortableKeyDescriptor*>& by_public_key) {
    const std::string public_key = import_lower(key.public_key_compressed);
    std::string_view effect = import_add_missing;
    if (auto same_ref = by_key_ref.find(key.key_ref);
        same_ref != by_key_ref.end() &&
        import_lower(same_ref->second->public_key_compressed) != public_key) {
        effect = import_conflict_skipped;
    } else if (by_public_key.contains(public_key)) {
        effect = import_already_present;
    }
    return {key.key_ref, key.public_key_compressed, std::string(effect),
            std::string(import_detail(effect))};
}

// Keeps the order of the entries; callers that need sorted references sort them afterwards.
std::vector<std::string> key_refs_with_effect(const std::vector<KeyImportEntry>& entries,
                                              std::string_view effect) {
    std::vector<std::string> refs;
    for (const auto& entry : entries) {
        if (entry.effect == effect) {
            refs.push_back(entry.key_ref);
        }
    }
    return refs;
}

// Depends only on its two arguments and changes neither, so the same bundle and vault give the
// same hash each time. That lets the import repeat the comparison and recognise the one the user
// saw.
std::expected<KeyImportComparison, std::string>
compare_bundle_against_state(const PortableKeyBundle& bundle, const PortableVaultState& state) {
    if (auto valid = validate_bundle(bundle); !valid) {
        return std::unexpected(valid.error());
    }
    // The maps point into the state's records, so the state must not change while they are in use.
    // For a repeated reference or public key, emplace keeps the first record.
    std::map<std::string, const PortableKeyDescriptor*> by_key_ref;
    std::map<std::string, const PortableKeyDescriptor*> by_public_key;
    std::vector<std::string> target_public_keys;
    for (const auto& record : state.records) {
        by_key_ref.emplace(record.descriptor.key_ref, &record.descriptor);
        by_public_key.emplace(import_lower(record.descriptor.public_key_compressed),
                              &record.descriptor);
        target_public_keys.push_back(record.descriptor.public_key_compressed);
    }
    // Makes the hash independent of the order in which the vault keeps its records.
    std::ranges::sort(target_public_keys);

    KeyImportComparison comparison;
    comparison.bundle_id = bundle.bundle_id;
    for (const auto& key : bundle.keys) {
        comparison.entries.push_back(classify_bundle_key(key, by_key_ref, by_public_key));
        const auto& effect = comparison.entries.back().effect;
        auto& summary = comparison.summary;
        // The conditional picks one of the three counters and the increment applies to it, so the
        // counts add up to the number of entries.
        ++(effect == import_add_missing       ? summary.add_count
           : effect == import_already_present ? summary.already_present_count
                                              : summary.conflict_count);
    }
    auto& summary = comparison.summary;
    // Seeds are compared by their value alone. A different seed in the vault stays there, and the
    // bundle's is not installed.
    if (!bundle.seed_material) {
        summary.seed_effect = "not_included";
    } else if (!state.seed) {
        summary.seed_effect = "install_missing";
    } else if (state.seed->value == bundle.seed_material->value) {
        summary.seed_effect = "already_present";
    } else {
        summary.seed_effect = "conflict_preserve_target";
    }
    // A merge leaves existing keys and seeds as they are, so this is constant, but it is still
    // shown to the user and hashed.
    summary.overwrites_private_material = false;

    // The order is fixed, conflicts, then keys, then seed, because it goes into the hash and
    // completed_device_transfer_matches rebuilds the list in that order.
    if (summary.conflict_count > 0 || summary.seed_effect == "conflict_preserve_target") {
        comparison.required_acknowledgements.emplace_back("conflicts_will_be_skipped");
    }
    if (summary.add_count > 0) {
        comparison.required_acknowledgements.emplace_back("private_keys_will_be_added");
    }
    if (summary.seed_effect == "install_missing") {
        comparison.required_acknowledgements.emplace_back("recovery_seed_will_be_installed");
    }

    // Covers what the user is shown and also the vault's public keys, so adding or removing any
    // key in the vault makes the review stale, even one the bundle does not mention. The vault's
    // seed enters only through its effect. As members are written in byte order, the assignments
    // may come in any order, but the entries keep the bundle's.
    json::Value hashed = json::Value::object();
    hashed["bundleId"] = comparison.bundle_id;
    hashed["entries"] = json::Value::array();
    for (const auto& entry : comparison.entries) {
        hashed["entries"].push_back(
            json::Value{{"keyRef", entry.key_ref},
                        {"publicKeyCompressed", entry.public_key_compressed},
                        {"effect", entry.effect},
                        {"detail", entry.detail}});
    }
    hashed["summary"] = json::Value{
        {"addCount", summary.add_count},
        {"alreadyPresentCount", summary.already_present_count},
        {"conflictCount", summary.conflict_count},
        {"seedEffect", summary.seed_effect},
        {"overwritesPrivateMaterial", summary.overwrites_private_material},
    };
    hashed["requiredAcknowledgements"] = comparison.required_acknowledgements;
    hashed["targetPublicKeys"] = target_public_keys;
    auto text = json::write_compact(hashed);
    if (!text) {
        return import_failure(comparison_not_encoded);
    }
    comparison.comparison_hash = "sha256:" + encoding::hex_encode_lower(crypto::sha256(*text));

    const std::string_view id = comparison.bundle_id;
    // The last eight characters of the id, or all of a shorter one, in upper case:
    // "pkb_0a1b2c3d4e5f" gives "IMPORT 2C3D4E5F" for the user to repeat.
    std::string tail(id.size() > 8 ? id.substr(id.size() - 8) : id);
    std::ranges::transform(tail, tail.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    comparison.confirmation_text = "IMPORT " + tail;
    // Not part of the hash, which is already made; importers check it separately with
    // validate_descriptor.
    comparison.descriptor = bundle_descriptor(bundle);
    return comparison;
}

// Three separate proofs of review, tested in turn: the hash, the acknowledgements and the typed
// text.
std::expected<void, std::string>
validate_import_approval(const KeyImportComparison& comparison, std::string_view reviewed_hash,
                         const std::vector<std::string>& acknowledgements,
                         std::string_view confirmation_text) {
    if (reviewed_hash != comparison.comparison_hash) {
        return import_failure(import_preview_stale);
    }
    // Sets make the order of the acknowledgements irrelevant. The size test refuses repeats: the
    // same acknowledgement given twice makes a set of one against a list of two. One too many is
    // refused just like one missing.
    const std::set<std::string> given(acknowledgements.begin(), acknowledgements.end());
    const std::set<std::string> required(comparison.required_acknowledgements.begin(),
                                         comparison.required_acknowledgements.end());
    if (given.size() != acknowledgements.size() || given != required) {
        return import_failure(import_acknowledgements_mismatch);
    }
    // Compared exactly, so lower-case letters or extra spaces do not pass.
    if (confirmation_text != comparison.confirmation_text) {
        return import_failure(import_confirmation_mismatch);
    }
    return {};
}

namespace {

// Wipes the import's working copies of the vault on every path out.
class ImportHeldState {
  public:
    explicit ImportHeldState(PortableVaultState state) : state_(std::move(state)) {}
    ~ImportHeldState() { wipe(state_); }
    ImportHeldState(const ImportHeldState&) = delete;
    ImportHeldState& operator=(const ImportHeldState&) = delete;
    // Gives write access, because the merge edits this working copy before it is stored.
    PortableVaultState& operator*() { return state_; }
    PortableVaultState* operator->() { return &state_; }

  private:
    PortableVaultState state_;
};

// Key classes that leave the vault in an export only after a separate confirmation.
bool import_high_risk_class(std::string_view key_class) {
    return key_class == "onchain_application" || key_class == "payment_hot" ||
           key_class == "payment_cold";
}

} // namespace

// Takes the environment's clock if one is set, otherwise the system clock. The time is rounded
// down to the millisecond to match the three digits written: 0.1239 seconds gives .123.
std::string DesktopPortableKeyVault::now_text() const {
    const auto now = environment_.now ? environment_.now() : std::chrono::system_clock::now();
    return rfc3339::format_utc(
        rfc3339::Instant(std::chrono::duration_cast<rfc3339::Nanoseconds>(
            std::chrono::floor<std::chrono::milliseconds>(now).time_since_epoch())),
        3);
}

// Collects the chosen keys, and the seed if asked for, into a new bundle. The result holds private
// material that the caller must wipe; only the vault copy is wiped here.
VaultResult<PortableKeyBundle> DesktopPortableKeyVault::build_export_bundle(
    const std::vector<std::string>& key_refs, bool include_seed, std::string_view source_host_ref,
    bool high_risk_confirmed, bool with_destination_secret) const {
    if (import_blank(source_host_ref) || (key_refs.empty() && !include_seed)) {
        return import_failure(export_selection_empty);
    }
    // Repeated references fall together, so asking for a, a and b wants two records. The views
    // point into the caller's list.
    const std::set<std::string_view> wanted(key_refs.begin(), key_refs.end());
    auto read = read_state();
    if (!read) {
        return std::unexpected(read.error());
    }
    ImportHeldState state(std::move(*read));
    // Pointers into the held records, valid as long as that list is not changed before
    // export_projection has read them.
    std::vector<const StoredPortableKeyRecord*> selected;
    for (const auto& record : state->records) {
        if (wanted.contains(record.descriptor.key_ref)) {
            selected.push_back(&record);
        }
    }
    // A smaller number means that some reference is not in the vault; the export then fails as a
    // whole instead of leaving a key out silently.
    if (selected.size() != wanted.size()) {
        return import_failure(key_not_found);
    }
    if (!high_risk_confirmed &&
        std::ranges::any_of(selected, [](const StoredPortableKeyRecord* record) {
            return import_high_risk_class(record->descriptor.key_class);
        })) {
        return import_failure(export_high_risk_unconfirmed);
    }
    // Also makes sure that the copy of the seed further down has something to copy.
    if (include_seed && !state->seed) {
        return import_failure(seed_unavailable);
    }
    PortableKeyBundle bundle;
    if (with_destination_secret) {
        auto secret = random_hex(24);
        if (!secret) {
            return std::unexpected(secret.error());
        }
        bundle.destination_confirmation_secret = "kcp_" + *secret;
    }
    auto id = random_hex(16);
    if (!id) {
        // The confirmation secret may already be in the bundle, so it is wiped before leaving.
        wipe(bundle);
        return std::unexpected(id.error());
    }
    bundle.format = std::string(bundle_format);
    bundle.bundle_id = "pkb_" + *id;
    bundle.created_at = now_text();
    bundle.source_host_ref = std::string(source_host_ref);
    if (include_seed) {
        bundle.seed_material = state->seed;
    }
    bundle.keys = export_projection(selected);
    return bundle;
}

// Brings a reviewed bundle into the vault without replacing what is there. All work is done on a
// copy, and the stored vault changes only in the one write near the end, so a failure before it
// leaves the vault as it was.
VaultResult<KeyImportReceipt> DesktopPortableKeyVault::import_bundle_merge_only(
    const PortableKeyBundle& bundle, const PortableKeyBundleDescriptor& reviewed_descriptor,
    std::string_view reviewed_hash, const std::vector<std::string>& acknowledgements,
    std::string_view confirmation_text, bool device_transfer) const {
    // Needs no vault, so a bundle other than the reviewed one is refused before the lock is taken.
    if (auto matches = validate_descriptor(reviewed_descriptor, bundle); !matches) {
        return std::unexpected(matches.error());
    }
    // Held from the read to the write, so no other change made under the same lock can slip in
    // between and be lost.
    std::lock_guard changes(portable_key_vault_changes());
    auto read = read_state();
    if (!read) {
        return std::unexpected(read.error());
    }
    ImportHeldState state(std::move(*read));
    auto comparison = compare_bundle_against_state(bundle, *state);
    if (!comparison) {
        return std::unexpected(comparison.error());
    }
    // The hash comes from the vault as read under the lock; if the vault's keys have changed since
    // the review, the import stops here as stale.
    if (auto approved = validate_import_approval(*comparison, reviewed_hash, acknowledgements,
                                                 confirmation_text);
        !approved) {
        return std::unexpected(approved.error());
    }
    const auto& summary = comparison->summary;
    // An ordinary import goes on with conflicts once they are acknowledged, and skips them below.
    if (device_transfer &&
        (summary.conflict_count > 0 || summary.seed_effect == "conflict_preserve_target")) {
        return import_failure(device_transfer_conflicts);
    }
    // The vault's bound holds for what a merge adds too, checked before any write.
    std::size_t added = 0;
    // Entry i belongs to key i, because the comparison adds one entry per key in bundle order. The
    // merge loop below depends on this as well.
    for (std::size_t i = 0; i < bundle.keys.size(); ++i) {
        if (comparison->entries[i].effect == import_add_missing &&
            std::ranges::none_of(state->records, [&](const StoredPortableKeyRecord& record) {
                return record.descriptor.key_ref == bundle.keys[i].key_ref;
            })) {
            ++added;
        }
    }
    // A full vault is allowed and one key more is not: with room for one record, a single added
    // key passes and two are refused together.
    if (state->records.size() + added > vault_key_limit) {
        return import_failure(vault_full);
    }
    // Drawn before the write, so a failing random source leaves the vault as it
    // was; a device transfer brings the id it recorded when the import began.
    std::optional<std::string> receipt_id;
    if (!device_transfer) {
        auto drawn = random_hex(16);
        if (!drawn) {
            return std::unexpected(drawn.error());
        }
        receipt_id = "kir_" + *drawn;
    }
    // Taken once, so the receipt and the records without a creation time of their own carry the
    // same time.
    const std::string imported_at = now_text();

    KeyImportReceipt receipt;
    for (std::size_t i = 0; i < bundle.keys.size(); ++i) {
        const auto& key = bundle.keys[i];
        // Skips keys already present and conflicting ones alike; the receipt does not tell them
        // apart, but the comparison does.
        if (comparison->entries[i].effect != import_add_missing) {
            receipt.skipped_key_refs.push_back(key.key_ref);
            continue;
        }
        // Decodes the private key again before it is stored, and the record takes its network from
        // the result. A failure here drops the whole import, including keys already added to the
        // copy.
        auto identity = decode_and_validate_wif(key.private_key_wif, key.network);
        if (!identity) {
            return std::unexpected(identity.error());
        }
        std::erase_if(state->records, [&key](StoredPortableKeyRecord& record) {
            if (record.descriptor.key_ref != key.key_ref) {
                return false;
            }
            wipe(record);
            return true;
        });
        StoredPortableKeyRecord record;
        // The public key is stored in lower case, whatever case the bundle used. A key without a
        // creation time gets the time of the import.
        record.descriptor = {
            .key_ref = key.key_ref,
            .public_key_compressed = import_lower(key.public_key_compressed),
            .address = key.address,
            .label = key.label,
            .key_class = key_class_for({.label = {},
                                        .network = {},
                                        .key_type = key.key_type,
                                        .category = key.category,
                                        .role = {}}),
            .network = identity->network,
            .source = key.source,
            .status = key.status,
            .created_at = key.created_at.value_or(imported_at),
        };
        record.key = key;
        state->records.push_back(std::move(record));
        receipt.added_key_refs.push_back(key.key_ref);
    }
    // Happens only when the vault had no seed, so an existing one is not replaced.
    if (summary.seed_effect == "install_missing") {
        state->seed = bundle.seed_material;
    }
    // New records were appended at the end; this puts the whole list back in order of reference
    // before it is stored.
    std::ranges::stable_sort(state->records, {}, [](const StoredPortableKeyRecord& record) {
        return std::string_view(record.descriptor.key_ref);
    });
    // A receipt is returned only after this write has succeeded.
    if (auto written = write_state(*state); !written) {
        return std::unexpected(written.error());
    }
    std::ranges::sort(receipt.added_key_refs);
    std::ranges::sort(receipt.skipped_key_refs);
    // Empty for a device transfer, where the caller puts in the pending id it was given.
    receipt.receipt_id = receipt_id.value_or(std::string());
    receipt.bundle_id = bundle.bundle_id;
    receipt.comparison_hash = comparison->comparison_hash;
    receipt.seed_effect = summary.seed_effect;
    // Hands the bundle's secret back as proof that the destination opened it; without a secret in
    // the bundle there is no proof.
    receipt.destination_confirmation_proof = bundle.destination_confirmation_secret;
    receipt.imported_at = imported_at;
    return receipt;
}

} // namespace corvanthel::portable_key_vault
