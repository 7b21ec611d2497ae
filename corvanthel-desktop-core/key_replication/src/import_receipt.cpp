/*
 * Builds, checks and serializes the receipt that a target returns after importing keys.
 * canonical_import_receipt makes it from the vault's own receipt, import_receipt_text turns it
 * into canonical text, and on the receiving side read_import_receipt_text decodes that text before
 * validate_import_receipt judges the contents. The confirmation proof inside is a secret, which is
 * why the receipt wipes itself and its canonical text normally goes straight into a wiping buffer.
 * Two field tables describe the same members, one in reading order and one in byte order, and they
 * must be kept in step.
 */
#include "corvanthel/key_replication/import_receipt.hpp"

#include <chrono>
#include <set>

namespace corvanthel::key_replication {

KeyReplicationImportReceipt::~KeyReplicationImportReceipt() {
    // A std::string gives its memory back without clearing it, so each one is wiped by hand. A
    // string member added to the receipt has to be added here too.
    for (std::string* text : {&format, &receipt_id, &bundle_id, &comparison_hash, &seed_effect,
                              &destination_confirmation_proof, &imported_at}) {
        crypto::wipe(*text);
    }
    // The entries are wiped before clear(), because clear() destroys the strings and their
    // contents can no longer be reached afterwards.
    for (auto* list : {&added_key_refs, &skipped_key_refs}) {
        for (std::string& entry : *list) {
            crypto::wipe(entry);
        }
        list->clear();
    }
    overwrote_private_material = false;
}

const json::Record<DeviceImportPreview>& preview_record() {
    static const auto record = [] {
        using P = DeviceImportPreview;
        // Members it does not know are skipped, so a preview that has gained fields still decodes.
        // The receipt's table below does not ask for this leniency.
        json::Record<P> r("DeviceImportPreview", json::UnknownMembers::Ignore);
        r.field("replicationId", &P::replication_id)
            .field("envelopeSha256", &P::envelope_sha256)
            .field("comparison", &P::comparison);
        return r;
    }();
    return record;
}

const json::Record<KeyReplicationImportReceipt>& import_receipt_record() {
    static const auto record = [] {
        using R = KeyReplicationImportReceipt;
        json::Record<R> r("KeyReplicationImportReceipt");
        r.field("format", &R::format)
            .field("receiptId", &R::receipt_id)
            .field("bundleId", &R::bundle_id)
            .field("comparisonHash", &R::comparison_hash)
            .field("addedKeyRefs", &R::added_key_refs)
            .field("skippedKeyRefs", &R::skipped_key_refs)
            .field("seedEffect", &R::seed_effect)
            .field("overwrotePrivateMaterial", &R::overwrote_private_material)
            .field("destinationConfirmationProof", &R::destination_confirmation_proof)
            .field("importedAt", &R::imported_at);
        return r;
    }();
    return record;
}

json::DecodeResult decode_json(const json::Value& value, DeviceImportPreview& out) {
    return preview_record().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, KeyReplicationImportReceipt& out) {
    return import_receipt_record().read_into(value, out);
}
json::OrderedValue encode_json(const DeviceImportPreview& in) {
    return preview_record().write(in);
}
json::OrderedValue encode_json(const KeyReplicationImportReceipt& in) {
    return import_receipt_record().write(in);
}
// Builds by hand the same ten members, in the same order, as import_receipt_record. The strings
// are copied into the tree, beyond the reach of the receipt's destructor, so whoever takes the
// tree is responsible for those copies.
json::OrderedValue import_receipt_tree(const KeyReplicationImportReceipt& in) {
    json::OrderedValue tree = json::OrderedValue::object();
    // Reserving room for all the members first keeps the storage from being reallocated, and its
    // contents relocated, while the tree fills.
    tree.get_ref<json::OrderedValue::object_t&>().reserve(import_receipt_record().size());
    tree["format"] = in.format;
    tree["receiptId"] = in.receipt_id;
    tree["bundleId"] = in.bundle_id;
    tree["comparisonHash"] = in.comparison_hash;
    tree["addedKeyRefs"] = in.added_key_refs;
    tree["skippedKeyRefs"] = in.skipped_key_refs;
    tree["seedEffect"] = in.seed_effect;
    tree["overwrotePrivateMaterial"] = in.overwrote_private_material;
    tree["destinationConfirmationProof"] = in.destination_confirmation_proof;
    tree["importedAt"] = in.imported_at;
    return tree;
}
void write_text(json::TextWriter& w, const KeyReplicationImportReceipt& in) {
    import_receipt_record().write_to(w, in);
}

// Decodes only. The format, ids, digest and time are still unchecked until validate_import_receipt
// has accepted the result.
std::expected<KeyReplicationImportReceipt, json::JsonError>
read_import_receipt_text(std::string_view text) {
    // The receipt wipes its proof itself, read in full or not.
    return import_receipt_record().read_secret_text(text, [](KeyReplicationImportReceipt&) {});
}

namespace {

// The receipt's members in byte order, so its canonical text is written straight from
// the receipt: a value tree would copy the proof and free the copies unwiped.
const json::Record<KeyReplicationImportReceipt>& canonical_receipt_record() {
    static const auto record = [] {
        using R = KeyReplicationImportReceipt;
        json::Record<R> r("KeyReplicationImportReceipt");
        // The order here decides the bytes of the canonical text. A new member must go in at its
        // sorted place: one named "hostRef", for example, would belong between "format" and
        // "importedAt".
        r.field("addedKeyRefs", &R::added_key_refs)
            .field("bundleId", &R::bundle_id)
            .field("comparisonHash", &R::comparison_hash)
            .field("destinationConfirmationProof", &R::destination_confirmation_proof)
            .field("format", &R::format)
            .field("importedAt", &R::imported_at)
            .field("overwrotePrivateMaterial", &R::overwrote_private_material)
            .field("receiptId", &R::receipt_id)
            .field("seedEffect", &R::seed_effect)
            .field("skippedKeyRefs", &R::skipped_key_refs);
        return r;
    }();
    return record;
}

} // namespace

Result<SecretText> import_receipt_text(const KeyReplicationImportReceipt& receipt) {
#if defined(CORVANTHEL_LEAK_CONTROL_IMPORT_RECEIPT)
    // Nothing calls the function in this branch, so taking its address keeps the compiler from
    // warning that it is unused.
    static_cast<void>(&canonical_receipt_record);
    // canonical_json sorts the members itself, so the table in reading order can be used here.
    auto text = canonical_json(import_receipt_record().write(receipt));
    if (!text) {
        return std::unexpected(text.error());
    }
    return SecretText(*text);
#else
    return written_text(canonical_receipt_record(), receipt);
#endif
}

Result<KeyReplicationImportReceipt>
canonical_import_receipt(const portable_key_vault::KeyImportReceipt& receipt) {
    // The vault's proof is optional, so its presence is tested before it is dereferenced. It must
    // then be "kcp_" and at least 16 more characters, the same rule validate_import_receipt
    // applies on the other side.
    if (!receipt.destination_confirmation_proof ||
        !opaque_id(*receipt.destination_confirmation_proof, "kcp_", 16)) {
        return failure(receipt_missing_proof);
    }
    KeyReplicationImportReceipt out;
    out.format = std::string(import_receipt_format);
    out.receipt_id = receipt.receipt_id;
    out.bundle_id = receipt.bundle_id;
    out.comparison_hash = receipt.comparison_hash;
    out.added_key_refs = receipt.added_key_refs;
    out.skipped_key_refs = receipt.skipped_key_refs;
    out.seed_effect = receipt.seed_effect;
    // validate_import_receipt refuses a receipt in which this is true.
    out.overwrote_private_material = false;
    out.destination_confirmation_proof = *receipt.destination_confirmation_proof;
    out.imported_at = receipt.imported_at;
    return out;
}

Result<void> validate_import_receipt(const KeyReplicationImportReceipt& receipt,
                                     rfc3339::Instant now) {
    auto imported = parse_time(receipt.imported_at, "target import time");
    if (!imported) {
        return std::unexpected(imported.error());
    }
    // The set holds views into the receipt's own strings, which outlive it, so no reference is
    // copied.
    std::set<std::string_view> refs;
    bool empty_ref = false;
    for (const auto* list : {&receipt.added_key_refs, &receipt.skipped_key_refs}) {
        for (const std::string& ref : *list) {
            // Both lists feed one set, so a repeat shows up as a smaller count whether it lies
            // within a list or across the two. With added {a, b} and skipped {b}, the set holds 2
            // entries against a total of 3, and the receipt is refused.
            refs.insert(ref);
            empty_ref = empty_ref || ref.empty();
        }
    }
    // An import time may be up to 300 seconds ahead of this clock, to allow for clocks that
    // disagree, and there is no limit on its age. Two empty lists pass, since 0 equals 0.
    const bool valid =
        receipt.format == import_receipt_format && opaque_id(receipt.receipt_id, "kir_", 8) &&
        opaque_id(receipt.bundle_id, "pkb_", 8) && sha256_ref(receipt.comparison_hash) &&
        !receipt.overwrote_private_material &&
        opaque_id(receipt.destination_confirmation_proof, "kcp_", 16) &&
        imported->instant <= now + std::chrono::seconds(300) &&
        refs.size() == receipt.added_key_refs.size() + receipt.skipped_key_refs.size() &&
        !empty_ref;
    if (!valid) {
        return failure(receipt_invalid);
    }
    return {};
}

} // namespace corvanthel::key_replication
