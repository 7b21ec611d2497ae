/*
 * Previews and carries out the import of a transferred key bundle on the receiving device. The
 * stored recipient state moves from "active" through "consuming" to "completed", and both entry
 * points hold the target state mutex for the whole call. A preview saves nothing. A commit checks
 * the request against what was reviewed, saves the recipient as bound to one envelope, runs the
 * vault import, and then saves the receipt. Because the binding is saved first, an interrupted
 * commit can be repeated with the same envelope, receipt id and time, and a completed one answers
 * from its stored receipt without touching the vault.
 */
#include "corvanthel/key_replication/target_import.hpp"

#include <algorithm>
#include <mutex>

namespace corvanthel::key_replication {
namespace {

namespace pkv = portable_key_vault;

// Wipes the opened bundle however the call ends.
struct OpenedBundleWipe {
    // Held by reference, so the guard must be declared after the object that owns the bundle. It
    // is then destroyed first, while the bundle still exists.
    pkv::PortableKeyBundle& bundle;
    ~OpenedBundleWipe() { pkv::wipe(bundle); }
};

// Sorting makes the result independent of entry order: k2 and k1 marked "add_missing" and k3
// marked "already_present" give k1, k2 for "add_missing". The comparison with a stored receipt's
// lists is order-sensitive and relies on this.
std::vector<std::string> refs_with_effect(const pkv::KeyImportComparison& comparison,
                                          std::string_view effect) {
    std::vector<std::string> refs;
    for (const auto& entry : comparison.entries) {
        if (entry.effect == effect) {
            refs.push_back(entry.key_ref);
        }
    }
    std::ranges::sort(refs);
    return refs;
}

// The text is encoded before the receipt is moved into the result, so both describe the same
// values.
Result<DeviceImportResult> answer_with_receipt(KeyReplicationImportReceipt receipt) {
    auto text = import_receipt_text(receipt);
    if (!text) {
        return std::unexpected(text.error());
    }
    return DeviceImportResult{.receipt = std::move(receipt), .receipt_json = std::move(*text)};
}

bool approved_transfer_matches(const TargetImportRequest& request, const ValidatedEnvelope& v) {
    return v.envelope.replication_id == request.expected_replication_id &&
           v.envelope_sha256 == request.expected_envelope_sha256;
}

// Answers a repeated commit after completion. The bundle is not opened, because the private key
// was wiped on completion. The frames are validated, the stored review stands in for a new
// comparison, and the request must pass the same approval checks as the first time. Nothing is
// imported or saved.
Result<DeviceImportResult> commit_completed_import(const TargetRecipientState& state,
                                                   const TargetImportRequest& request,
                                                   const TrustedActorKeys& trusted_actor_keys,
                                                   rfc3339::Instant now) {
    auto validated = validate_envelope_frames(
        request.envelope_frames,
        {.comparison_code = request.comparison_code, .transfer_code = request.transfer_code},
        trusted_actor_keys, now, state.invitation);
    if (!validated) {
        return std::unexpected(validated.error());
    }
    if (!approved_transfer_matches(request, *validated)) {
        return failure(transfer_changed_after_review);
    }
    if (auto bound = require_target_envelope_binding(state, validated->envelope_sha256); !bound) {
        return std::unexpected(bound.error());
    }
    auto effects =
        reviewed_import_for_envelope(state, validated->envelope, validated->envelope_sha256);
    if (!effects) {
        return std::unexpected(effects.error());
    }
    if (auto valid = validate_reviewed_import_request(
            *effects, request.expected_descriptor, request.expected_comparison_hash,
            request.acknowledgements, request.confirmation_text);
        !valid) {
        return std::unexpected(valid.error());
    }
    auto receipt = completed_receipt_for_review(state, *effects, now);
    if (!receipt) {
        return std::unexpected(receipt.error());
    }
    return answer_with_receipt(std::move(*receipt));
}

} // namespace

// An active recipient accepts any envelope. Once consuming or completed it accepts only the
// envelope whose digest it stored, and an unknown state is refused.
Result<void> require_target_envelope_binding(const TargetRecipientState& state,
                                             std::string_view envelope_sha256) {
    if (state.state == "active") {
        return {};
    }
    if (state.state == "consuming" || state.state == "completed") {
        // A bound state without a stored digest counts as bound elsewhere, so it matches no
        // envelope.
        if (state.consuming_envelope_sha256 &&
            *state.consuming_envelope_sha256 == envelope_sha256) {
            return {};
        }
        return failure(recipient_bound_elsewhere);
    }
    return failure(recipient_state_unknown);
}

// Changes the state in memory only, and the caller has to save it. For a recipient already bound
// to this envelope it succeeds without changing anything, so the first receipt id and import time
// survive a retry.
Result<void> bind_target_for_import(TargetRecipientState& state, std::string_view envelope_sha256,
                                    const DeviceImportPreview& preview, std::string_view receipt_id,
                                    std::string_view imported_at) {
    if (auto bound = require_target_envelope_binding(state, envelope_sha256); !bound) {
        return bound;
    }
    if (state.state == "active") {
        state.state = "consuming";
        state.consuming_envelope_sha256 = std::string(envelope_sha256);
        state.reviewed_import = preview;
        state.pending_receipt_id = std::string(receipt_id);
        state.pending_imported_at = std::string(imported_at);
    }
    return {};
}

// Returns a copy of the preview stored when the recipient was bound. The replication id, envelope
// digest and bundle descriptor must all match, so a review is never applied to a different
// envelope.
Result<DeviceImportPreview> reviewed_import_for_envelope(const TargetRecipientState& state,
                                                         const KeyReplicationEnvelope& envelope,
                                                         std::string_view envelope_sha256) {
    if (!state.reviewed_import) {
        return failure(stored_review_unavailable);
    }
    const DeviceImportPreview& reviewed = *state.reviewed_import;
    if (reviewed.replication_id != envelope.replication_id ||
        reviewed.envelope_sha256 != envelope_sha256 ||
        reviewed.comparison.descriptor != envelope.bundle_descriptor) {
        return failure(stored_review_mismatch);
    }
    return reviewed;
}

// The descriptor and hash are compared first, so a changed transfer is reported as such before the
// acknowledgements and confirmation text are judged.
Result<void> validate_reviewed_import_request(const DeviceImportPreview& preview,
                                              const pkv::PortableKeyBundleDescriptor& expected,
                                              std::string_view expected_comparison_hash,
                                              const std::vector<std::string>& acknowledgements,
                                              std::string_view confirmation_text) {
    if (preview.comparison.descriptor != expected ||
        preview.comparison.comparison_hash != expected_comparison_hash) {
        return failure(transfer_changed_after_review);
    }
    auto approved = pkv::validate_import_approval(preview.comparison, expected_comparison_hash,
                                                  acknowledgements, confirmation_text);
    if (!approved) {
        return std::unexpected(approved.error());
    }
    return {};
}

// Returns the stored receipt only if it still agrees with the rest of the state: the id and time
// fixed at binding, the key lists and seed effect derived again from the review, and no
// overwritten private material. It must also still pass validate_import_receipt at the current
// time.
Result<KeyReplicationImportReceipt> completed_receipt_for_review(const TargetRecipientState& state,
                                                                 const DeviceImportPreview& preview,
                                                                 rfc3339::Instant now) {
    if (!state.completed_receipt) {
        return failure(completed_receipt_unavailable);
    }
    const KeyReplicationImportReceipt& receipt = *state.completed_receipt;
    if (auto valid = validate_import_receipt(receipt, now); !valid) {
        return std::unexpected(valid.error());
    }
    const auto& comparison = preview.comparison;
    const bool matches =
        state.pending_receipt_id && *state.pending_receipt_id == receipt.receipt_id &&
        state.pending_imported_at && *state.pending_imported_at == receipt.imported_at &&
        receipt.bundle_id == comparison.bundle_id &&
        receipt.comparison_hash == comparison.comparison_hash &&
        receipt.added_key_refs == refs_with_effect(comparison, "add_missing") &&
        receipt.skipped_key_refs == refs_with_effect(comparison, "already_present") &&
        receipt.seed_effect == comparison.summary.seed_effect &&
        !receipt.overwrote_private_material;
    if (!matches) {
        return failure(completed_receipt_mismatch);
    }
    return receipt;
}

// Shows what an import would do without saving state. Only an active recipient gets a fresh
// comparison with the vault. In the other two states the stored review is returned.
Result<DeviceImportPreview>
preview_target_import(const TargetStateStore& store, const pkv::DesktopPortableKeyVault& vault,
                      std::span<const carrier::CarrierFrame> frames, TypedTransferCodes codes,
                      const TrustedActorKeys& trusted_actor_keys, rfc3339::Instant now) {
    const std::lock_guard hold(target_state_changes());
    auto state = store.required(now);
    if (!state) {
        return std::unexpected(state.error());
    }
    // The private key is gone after completion, so the frames are validated without opening the
    // bundle.
    if (state->state == "completed") {
        auto validated =
            validate_envelope_frames(frames, codes, trusted_actor_keys, now, state->invitation);
        if (!validated) {
            return std::unexpected(validated.error());
        }
        if (auto bound = require_target_envelope_binding(*state, validated->envelope_sha256);
            !bound) {
            return std::unexpected(bound.error());
        }
        return reviewed_import_for_envelope(*state, validated->envelope,
                                            validated->envelope_sha256);
    }
    auto opened = open_target_bundle(frames, codes, trusted_actor_keys, now, *state);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const OpenedBundleWipe wipe_bundle{opened->bundle};
    if (auto bound = require_target_envelope_binding(*state, opened->envelope_sha256); !bound) {
        return std::unexpected(bound.error());
    }
    // An earlier commit may already have written keys. If k1 was reviewed as "add_missing" and
    // then imported, a new comparison could list it as "already_present" and no longer show what
    // was approved.
    if (state->state == "consuming") {
        return reviewed_import_for_envelope(*state, opened->envelope, opened->envelope_sha256);
    }
    auto comparison = vault.compare_device_transfer_bundle(opened->bundle);
    if (!comparison) {
        return std::unexpected(comparison.error());
    }
    return DeviceImportPreview{.replication_id = opened->envelope.replication_id,
                               .envelope_sha256 = opened->envelope_sha256,
                               .comparison = std::move(*comparison)};
}

// Imports the reviewed bundle, or resumes an import that was cut short. Up to the first save an
// error leaves the stored state as it was. After it, the recipient is tied to this envelope.
Result<DeviceImportResult> commit_target_import(const TargetStateStore& store,
                                                const pkv::DesktopPortableKeyVault& vault,
                                                const TargetImportRequest& request,
                                                const TrustedActorKeys& trusted_actor_keys,
                                                rfc3339::Instant now) {
    const std::lock_guard hold(target_state_changes());
    auto state = store.required(now);
    if (!state) {
        return std::unexpected(state.error());
    }
    if (state->state == "completed") {
        return commit_completed_import(*state, request, trusted_actor_keys, now);
    }

    auto opened = open_target_bundle(
        request.envelope_frames,
        {.comparison_code = request.comparison_code, .transfer_code = request.transfer_code},
        trusted_actor_keys, now, *state);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const OpenedBundleWipe wipe_bundle{opened->bundle};
    // Checked before any comparison, so frames for a different transfer than the approved one
    // never get as far as the vault.
    if (opened->envelope.replication_id != request.expected_replication_id ||
        opened->envelope_sha256 != request.expected_envelope_sha256) {
        return failure(transfer_changed_after_review);
    }

    DeviceImportPreview effects;
    // An active recipient is compared with the vault again, and the hash check below then catches
    // a result that differs from the reviewed one. A consuming recipient uses its stored review,
    // since its vault may already be partly changed by this same import.
    if (state->state == "active") {
        auto comparison = vault.compare_device_transfer_bundle(opened->bundle);
        if (!comparison) {
            return std::unexpected(comparison.error());
        }
        effects = DeviceImportPreview{.replication_id = opened->envelope.replication_id,
                                      .envelope_sha256 = opened->envelope_sha256,
                                      .comparison = std::move(*comparison)};
    } else {
        auto reviewed =
            reviewed_import_for_envelope(*state, opened->envelope, opened->envelope_sha256);
        if (!reviewed) {
            return std::unexpected(reviewed.error());
        }
        effects = std::move(*reviewed);
    }
    if (auto valid = validate_reviewed_import_request(
            effects, request.expected_descriptor, request.expected_comparison_hash,
            request.acknowledgements, request.confirmation_text);
        !valid) {
        return std::unexpected(valid.error());
    }
    // A transfer that cannot leave an exact replica is refused before the recipient is
    // bound, so it stays free for another envelope.
    if (effects.comparison.summary.conflict_count > 0 ||
        effects.comparison.summary.seed_effect == "conflict_preserve_target") {
        return failure(pkv::device_transfer_conflicts);
    }

    // The binding, the review and the receipt identity must be stored before the vault is touched.
    // If the process stops during the import, the next call finds "consuming", skips this block
    // and reuses the same id and time. The "kir_" prefix is the one the source ledger requires of
    // a target receipt id.
    if (state->state == "active") {
        auto receipt_hex = random_hex();
        if (!receipt_hex) {
            return std::unexpected(receipt_hex.error());
        }
        if (auto bound = bind_target_for_import(*state, opened->envelope_sha256, effects,
                                                "kir_" + *receipt_hex, format_time(now));
            !bound) {
            return std::unexpected(bound.error());
        }
        if (auto saved = store.save(*state); !saved) {
            return std::unexpected(saved.error());
        }
    }
    // Binding above always sets both values, so these checks matter for a consuming state read
    // from the store.
    if (!state->pending_receipt_id) {
        return failure(pending_receipt_unavailable);
    }
    if (!state->pending_imported_at) {
        return failure(pending_time_unavailable);
    }

    // The id and time come from the state rather than being made anew, so a resumed import yields
    // the receipt identity that completed_receipt_for_review later expects.
    auto vault_receipt = vault.import_or_resume_device_transfer_bundle_merge_only(
        opened->bundle, effects.comparison, request.acknowledgements, request.confirmation_text,
        *state->pending_receipt_id, *state->pending_imported_at);
    if (!vault_receipt) {
        return std::unexpected(vault_receipt.error());
    }
    auto receipt = canonical_import_receipt(*vault_receipt);
    // The vault's copy of the proof is wiped before the result is checked, so a failed conversion
    // does not leave it behind. It has to come after the conversion, which reads the same object.
    if (vault_receipt->destination_confirmation_proof) {
        crypto::wipe(*vault_receipt->destination_confirmation_proof);
    }
    if (!receipt) {
        return std::unexpected(receipt.error());
    }
    // The answer is built from a copy while the recipient is still consuming. If encoding fails,
    // completion is not saved and the commit can be repeated.
    auto answer = answer_with_receipt(*receipt);
    if (!answer) {
        return answer;
    }
    // The private key is dropped in the same save that records completion. Wiping it earlier would
    // leave a consuming recipient unable to open its bundle on a retry.
    state->state = "completed";
    crypto::wipe(state->private_key_pkcs8_base64);
    state->private_key_pkcs8_base64.clear();
    state->completed_receipt = std::move(*receipt);
    // If this save fails the caller gets the error and no receipt, although the vault import has
    // already run.
    if (auto saved = store.save(*state); !saved) {
        return std::unexpected(saved.error());
    }
    return answer;
}

} // namespace corvanthel::key_replication
