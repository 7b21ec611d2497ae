/*
 * Keeps the receiving device's pairing record in the platform keychain and starts or cancels a
 * receive invitation. The record passes through the states active, consuming and completed, and
 * valid_target_state_shape decides which members each one must carry; save refuses a record that
 * breaks those rules, while load only decodes, so required checks the shape again. The store's
 * methods take no lock: create_receive_invitation and cancel_receive_invitation hold the mutex
 * from target_state_changes around them, and a new read-then-write sequence must do the same.
 */
#include "corvanthel/key_replication/target_state.hpp"

#include <chrono>

#include "corvanthel/foundation/crypto.hpp"

namespace corvanthel::key_replication {
namespace {

// Optional members may be missing or null in the object form, yet hold their place in
// the array form.
const json::Record<TargetRecipientState>& build_target_state_record() {
    static const auto record = [] {
        using S = TargetRecipientState;
        json::Record<S> r("TargetRecipientState");
        // The order of these calls sets each member's position in the array form, so moving or
        // inserting one changes how records in that form are read.
        r.field("contract", &S::contract)
            .field("state", &S::state)
            .field("invitation", &S::invitation)
            .field("privateKeyPkcs8Base64", &S::private_key_pkcs8_base64)
            .field_optional("consumingEnvelopeSha256", &S::consuming_envelope_sha256)
            .field_optional("reviewedImport", &S::reviewed_import)
            .field_optional("pendingReceiptId", &S::pending_receipt_id)
            .field_optional("pendingImportedAt", &S::pending_imported_at)
            .field_optional("completedReceipt", &S::completed_receipt);
        return r;
    }();
    return record;
}

// Covers what the consuming and completed states share: the import evidence is present and agrees
// with itself. The private key and the receipt differ between the two states, so the caller checks
// those.
bool consumed_shape_holds(const TargetRecipientState& s) {
    // Must stay first, because everything below dereferences these four optionals.
    if (!s.consuming_envelope_sha256 || !s.reviewed_import || !s.pending_receipt_id ||
        !s.pending_imported_at) {
        return false;
    }
    const auto imported = rfc3339::parse(*s.pending_imported_at);
    const auto created = rfc3339::parse(s.invitation.created_at);
    const auto expires = rfc3339::parse(s.invitation.expires_at);
    if (!imported || !created || !expires) {
        return false;
    }
    const DeviceImportPreview& preview = *s.reviewed_import;
    const auto& comparison = preview.comparison;
    // The envelope hash is held both on the record and in the reviewed preview, and the two must
    // match, so the import stays tied to the envelope that was reviewed. A descriptor with
    // key_count 3 but two key_refs fails. The time window includes both ends: for an invitation
    // from 10:00:00 to 10:05:00, an import at 10:05:00 passes and one at 10:05:01 does not.
    return sha256_ref(*s.consuming_envelope_sha256) &&
           *s.consuming_envelope_sha256 == preview.envelope_sha256 &&
           opaque_id(preview.replication_id, "krt_", 8) &&
           comparison.bundle_id == comparison.descriptor.bundle_id &&
           sha256_ref(comparison.comparison_hash) &&
           comparison.descriptor.key_count == comparison.descriptor.key_refs.size() &&
           comparison.summary.conflict_count == 0 &&
           !comparison.summary.overwrites_private_material &&
           opaque_id(*s.pending_receipt_id, "kir_", 8) && created->instant <= imported->instant &&
           imported->instant <= expires->instant;
}

} // namespace

// Runs on every path that drops a record, so the early returns in this code need no key cleanup of
// their own.
TargetRecipientState::~TargetRecipientState() {
    crypto::wipe(private_key_pkcs8_base64);
}

const json::Record<TargetRecipientState>& target_state_record() {
    return build_target_state_record();
}

std::expected<TargetRecipientState, json::JsonError> read_target_state_text(std::string_view text) {
    // The record wipes its private key itself, read in full or not.
    return target_state_record().read_secret_text(text, [](TargetRecipientState&) {});
}

bool valid_target_state_shape(const TargetRecipientState& s) {
    if (s.contract != target_state_contract) {
        return false;
    }
    // Nothing has been imported yet, so the key must be there and every trace of an import must be
    // absent.
    if (s.state == "active") {
        return !s.private_key_pkcs8_base64.empty() && !s.consuming_envelope_sha256 &&
               !s.reviewed_import && !s.pending_receipt_id && !s.pending_imported_at &&
               !s.completed_receipt;
    }
    // The key is still required next to the import evidence; the receipt may appear only once the
    // key is gone.
    if (s.state == "consuming") {
        return consumed_shape_holds(s) && !s.private_key_pkcs8_base64.empty() &&
               !s.completed_receipt;
    }
    if (s.state == "completed") {
        if (!consumed_shape_holds(s) || !s.private_key_pkcs8_base64.empty() ||
            !s.completed_receipt) {
            return false;
        }
        // The receipt has to repeat the values fixed while consuming. imported_at is compared as
        // text, so the same instant written with extra fractional digits would not match.
        const KeyReplicationImportReceipt& r = *s.completed_receipt;
        const auto& comparison = s.reviewed_import->comparison;
        return r.format == import_receipt_format && r.receipt_id == *s.pending_receipt_id &&
               r.imported_at == *s.pending_imported_at && r.bundle_id == comparison.bundle_id &&
               r.comparison_hash == comparison.comparison_hash && !r.overwrote_private_material &&
               opaque_id(r.destination_confirmation_proof, "kcp_", 16);
    }
    return false;
}

// One mutex for the whole process, created on first use. It is not recursive, so the store's
// methods must not take it themselves: create_receive_invitation calls them while holding it.
std::mutex& target_state_changes() {
    static std::mutex lock;
    return lock;
}

// Has three outcomes: an error, an empty optional when nothing is stored, or a decoded record
// whose shape is still unchecked.
Result<std::optional<TargetRecipientState>> TargetStateStore::load() const {
    if (!keychain_) {
        return failure(target_store_unavailable);
    }
    auto text = keychain_->get(target_state_service, target_state_account);
    if (!text) {
        if (text.error().code == platform::KeychainError::Missing) {
            return std::optional<TargetRecipientState>();
        }
        if (text.error().code == platform::KeychainError::InvalidName) {
            return failure(target_store_unavailable);
        }
        return failure(target_store_locked);
    }
    // Unreadable text is an error and not an empty result, so create_receive_invitation stops
    // instead of replacing the entry. remove reads nothing and can still clear it.
    auto state = read_target_state_text(text->view());
    if (!state) {
        return failure(stored_recipient_corrupt);
    }
    return std::optional<TargetRecipientState>(std::move(*state));
}

Result<void> TargetStateStore::save(const TargetRecipientState& state) const {
    if (!valid_target_state_shape(state)) {
        return failure(recipient_state_invalid);
    }
    // Written straight into a wiping buffer: a tree of the record would copy
    // the key as its members grow.
    crypto::SecureBuffer text;
    json::TextWriter writer([&text](std::string_view chunk) { text.append(chunk); });
    target_state_record().write_to(writer, state);
    // Checked before the keychain is touched, so an incomplete encoding never replaces a stored
    // record.
    if (!writer.finish()) {
        return failure(recipient_state_not_encoded);
    }
    if (!keychain_) {
        return failure(target_store_unavailable);
    }
    auto stored = keychain_->set(target_state_service, target_state_account, text);
    if (!stored) {
        if (stored.error().code == platform::KeychainError::InvalidName) {
            return failure(target_store_unavailable);
        }
        return failure(target_store_refused);
    }
    return {};
}

Result<void> TargetStateStore::remove() const {
    if (!keychain_) {
        return failure(target_store_unavailable);
    }
    auto removed = keychain_->remove(target_state_service, target_state_account);
    // A missing entry counts as removed, which makes repeated calls harmless.
    if (!removed && removed.error().code != platform::KeychainError::Missing) {
        if (removed.error().code == platform::KeychainError::InvalidName) {
            return failure(target_store_unavailable);
        }
        return failure(target_store_not_consumed);
    }
    return {};
}

// Applies to a record in any state. The expiry instant itself counts as expired: with an expiry of
// 10:05:00 the record stays at 10:04:59 and goes at 10:05:00. An expiry that cannot be parsed
// leaves the record in place and returns an error.
Result<void> TargetStateStore::clear_expired(rfc3339::Instant now) const {
    auto loaded = load();
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    if (!*loaded) {
        return {};
    }
    const auto expires = rfc3339::parse((*loaded)->invitation.expires_at);
    if (!expires) {
        return failure(stored_expiry_invalid);
    }
    if (now >= expires->instant) {
        return remove();
    }
    return {};
}

Result<TargetRecipientState> TargetStateStore::required(rfc3339::Instant now) const {
    if (auto cleared = clear_expired(now); !cleared) {
        return std::unexpected(cleared.error());
    }
    // Loaded afresh because clear_expired reports only success, which covers a record that was
    // kept, one that was removed and none at all.
    auto loaded = load();
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    if (!*loaded) {
        return failure(recipient_unavailable);
    }
    if (!valid_target_state_shape(**loaded)) {
        return failure(stored_recipient_invalid);
    }
    if (auto valid = validate_invitation((*loaded)->invitation, now); !valid) {
        return std::unexpected(valid.error());
    }
    return std::move(**loaded);
}

Result<ReceiveInvitationOutput> create_receive_invitation(const TargetStateStore& store,
                                                          std::string_view target_host_ref,
                                                          rfc3339::Instant now) {
    if (target_host_ref.size() < host_ref_prefix.size() ||
        !target_host_ref.starts_with(host_ref_prefix)) {
        return failure(target_host_unauthenticated);
    }
    // Held from the expiry check through the save; otherwise two calls could both find the slot
    // empty and the second would overwrite the first one's private key.
    const std::lock_guard hold(target_state_changes());
    if (auto cleared = store.clear_expired(now); !cleared) {
        return std::unexpected(cleared.error());
    }
    auto existing = store.load();
    if (!existing) {
        return std::unexpected(existing.error());
    }
    if (*existing) {
        return failure(invitation_already_active);
    }

    // A 3072-bit modulus gives RSA output of 3072 / 8 = 384 bytes, the exact wrapped key length
    // open_target_bundle accepts. Changing the size here means changing it there.
    auto pair = crypto::rsa_generate(3072);
    if (!pair) {
        return failure(recipient_not_created);
    }
    if (pair->public_key_spki.empty()) {
        return failure(recipient_not_encoded);
    }

    KeyReplicationInvitation invitation;
    invitation.format = std::string(invitation_format);
    auto invitation_hex = random_hex();
    if (!invitation_hex) {
        return std::unexpected(invitation_hex.error());
    }
    invitation.invitation_id = "kri_" + *invitation_hex;
    invitation.target_host_ref = std::string(target_host_ref);
    invitation.recipient = KeyReplicationRecipient{
        .recipient_id = recipient_fingerprint(pair->public_key_spki),
        .algorithm = std::string(recipient_algorithm),
        .public_key_spki = encode_standard_base64(pair->public_key_spki),
    };
    auto nonce_hex = random_hex();
    if (!nonce_hex) {
        return std::unexpected(nonce_hex.error());
    }
    invitation.pairing_nonce = "kpn_" + *nonce_hex;
    invitation.transports = {"file", "qr"};
    invitation.created_at = format_time(now);
    // The sealed envelope copies this expiry, and validate_envelope allows a lifetime of at most
    // 600 seconds, so five minutes fits.
    invitation.expires_at = format_time(now + std::chrono::minutes(5));
    // Computed after the other members are filled in and before the code itself is set; a new
    // member the code should cover must be assigned above this call.
    auto code = invitation_comparison_code(invitation);
    if (!code) {
        return std::unexpected(code.error());
    }
    invitation.comparison_code = *code;
    if (auto valid = validate_invitation(invitation, now); !valid) {
        return std::unexpected(valid.error());
    }
    if (pair->private_key_pkcs8.empty()) {
        return failure(recipient_not_protected);
    }

    {
        // The scope ends the record's life early, so its encoded key is wiped before the frames
        // are built. Saving first also means no invitation is handed out without its private key
        // in the keychain.
        TargetRecipientState state;
        state.contract = std::string(target_state_contract);
        state.state = "active";
        state.invitation = invitation;
        state.private_key_pkcs8_base64 = encode_standard_base64(pair->private_key_pkcs8);
        if (auto saved = store.save(state); !saved) {
            return std::unexpected(saved.error());
        }
    }

    auto payload = canonical_json(invitation_record().write(invitation));
    if (!payload) {
        return std::unexpected(payload.error());
    }
    // decode_invitation_frames expects this same kind and requires the transfer id to equal the
    // invitation id.
    auto frames =
        carrier::encode(carrier::CarrierProfile::KeyReplication, crypto::bytes_of(*payload),
                        invitation.invitation_id, "invitation");
    if (!frames) {
        return std::unexpected(frames.error());
    }
    return ReceiveInvitationOutput{.invitation_id = invitation.invitation_id,
                                   .invitation_frames = std::move(*frames),
                                   .comparison_code = invitation.comparison_code,
                                   .expires_at = invitation.expires_at};
}

// Drops the record whatever its state, without decoding it. The lock keeps this from landing
// between another call's check and its save.
Result<void> cancel_receive_invitation(const TargetStateStore& store) {
    const std::lock_guard hold(target_state_changes());
    return store.remove();
}

} // namespace corvanthel::key_replication
