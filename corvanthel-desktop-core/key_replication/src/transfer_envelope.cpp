/*
 * Seals a portable key bundle for an invited device on the source side, and checks and opens it on
 * the target side. The source reads the invitation with decode_invitation_frames and passes it to
 * seal_source_transfer_with_recorder, which encrypts the bundle under a fresh AES key, wraps that
 * key to the recipient's RSA key, then signs and codes the envelope. On the target,
 * open_target_bundle runs all the envelope checks before it decrypts. Both sides rebuild the same
 * canonical JSON for the associated data, signature and transfer code, so member names and the
 * members left out must agree between them.
 */
#include "corvanthel/key_replication/transfer_envelope.hpp"

#include <chrono>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/secret_residue.hpp"
#include "corvanthel/portable_key_vault/portable_key_import.hpp"

namespace corvanthel::key_replication {
namespace {

namespace pkv = portable_key_vault;

// At the first two colons; the third piece keeps any further colons.
struct EnvelopeSignatureParts {
    // The views borrow from the text that was split, so that string has to outlive the parts. As
    // an example, "a:b:c:d" gives scheme "a", key_id "b" and signature "c:d".
    std::string_view scheme;
    std::string_view key_id;
    std::string_view signature;
    // Tells "a" from "a:", which both leave key_id empty.
    bool has_key_id = false;
};

EnvelopeSignatureParts split_envelope_signature(std::string_view text) {
    EnvelopeSignatureParts parts;
    const auto first = text.find(':');
    // With no colon, first is npos and substr takes the whole text as the scheme.
    parts.scheme = text.substr(0, first);
    if (first == std::string_view::npos) {
        return parts;
    }
    parts.has_key_id = true;
    const auto rest = text.substr(first + 1);
    const auto second = rest.find(':');
    parts.key_id = rest.substr(0, second);
    if (second != std::string_view::npos) {
        parts.signature = rest.substr(second + 1);
    }
    return parts;
}

// The envelope's object without the named members, as canonical text.
Result<std::string> envelope_text_without(const KeyReplicationEnvelope& envelope,
                                          std::initializer_list<std::string_view> names) {
    json::OrderedValue object = envelope_record().write(envelope);
    if (!object.is_object()) {
        return failure(envelope_invalid);
    }
    // Members are removed outright, not blanked, because the sealing side signs and codes an
    // object in which they do not exist.
    for (std::string_view name : names) {
        object.erase(std::string(name));
    }
    return canonical_json(object);
}

// The bounds count the prefix: "kcp_" plus 16 more characters makes the minimum of 20. An absent
// secret fails as well, which lets the sealing code dereference it after this check.
bool confirmation_secret_fits(const std::optional<std::string>& secret) {
    return secret && secret->size() >= 20 && secret->size() <= 256 && opaque_id(*secret, "kcp_", 0);
}

} // namespace

const json::Record<DeviceProtection>& protection_record() {
    static const auto record = [] {
        using P = DeviceProtection;
        json::Record<P> r("DeviceProtection");
        r.field("kind", &P::kind)
            .field("algorithm", &P::algorithm)
            .field("recipientId", &P::recipient_id);
        return r;
    }();
    return record;
}

const json::Record<KeyReplicationEnvelope>& envelope_record() {
    static const auto record = [] {
        using E = KeyReplicationEnvelope;
        json::Record<E> r("KeyReplicationEnvelope");
        // These names and values go into the text that is signed and coded. Renaming a member on
        // one side makes the other side's signature and transfer code checks fail.
        r.field("format", &E::format)
            .field("replicationId", &E::replication_id)
            .field("invitationId", &E::invitation_id)
            .field("targetHostRef", &E::target_host_ref)
            .field("comparisonCode", &E::comparison_code)
            .field("bundleDescriptor", &E::bundle_descriptor)
            .field("protection", &E::protection)
            .field("createdAt", &E::created_at)
            .field("expiresAt", &E::expires_at)
            .field("associatedData", &E::associated_data)
            .field("wrappedDataKey", &E::wrapped_data_key)
            .field("iv", &E::iv)
            .field("ciphertext", &E::ciphertext)
            .field("sourceAuthorizationKey", &E::source_authorization_key)
            .field("sourceHostAuthorization", &E::source_host_authorization)
            .field("sourceSignature", &E::source_signature)
            .field("transferCode", &E::transfer_code);
        return r;
    }();
    return record;
}

json::DecodeResult decode_json(const json::Value& value, DeviceProtection& out) {
    return protection_record().read_into(value, out);
}
json::OrderedValue encode_json(const DeviceProtection& in) {
    return protection_record().write(in);
}

std::expected<KeyReplicationEnvelope, json::JsonError> read_envelope_text(std::string_view text) {
    return envelope_record().read_text(text);
}

// Takes scanned or loaded frames to an accepted invitation, checking the carrier first, then the
// JSON, then the invitation itself, and the typed code last. A mismatch is therefore reported only
// for an invitation that is otherwise valid.
Result<KeyReplicationInvitation>
decode_invitation_frames(std::span<const carrier::CarrierFrame> frames,
                         std::string_view typed_comparison_code, rfc3339::Instant now) {
    auto decoded = carrier::decode(carrier::CarrierProfile::KeyReplication, frames);
    if (!decoded) {
        return std::unexpected(decoded.error());
    }
    if (decoded->payload_kind != "invitation") {
        return failure(carrier_not_invitation);
    }
    const std::string_view payload(reinterpret_cast<const char*>(decoded->payload.data()),
                                   decoded->payload.size());
    auto invitation = read_invitation_text(payload);
    if (!invitation) {
        return failure(invitation_json_invalid);
    }
    // The transfer id travels in the carrier, outside the JSON, so this ties the frames to the
    // invitation they hold.
    if (decoded->transfer_id != invitation->invitation_id) {
        return failure(invitation_carrier_changed);
    }
    if (auto valid = validate_invitation(*invitation, now); !valid) {
        return std::unexpected(valid.error());
    }
    // The typed text must have the six-digit form as well as match, so an empty entry can never
    // equal an empty code in the invitation.
    if (!six_digit_code(typed_comparison_code) ||
        typed_comparison_code != invitation->comparison_code) {
        return failure(comparison_code_mismatch);
    }
    return std::move(*invitation);
}

// Called when sealing and again in validate_envelope, so both sides derive the text in one place.
// It binds the ids, the protection kind and the bundle descriptor to the ciphertext; any change to
// it breaks envelopes exchanged with a side that lacks the change.
Result<std::string> replication_associated_data(std::string_view replication_id,
                                                std::string_view invitation_id,
                                                const pkv::PortableKeyBundleDescriptor& descriptor,
                                                std::string_view kind) {
    json::OrderedValue object = json::OrderedValue::object();
    object["format"] = envelope_format;
    object["replicationId"] = replication_id;
    object["protectionKind"] = kind;
    object["bundleDescriptor"] = pkv::encode_json(descriptor);
    object["invitationId"] = invitation_id;
    return canonical_json(object);
}

// Checks every input before any key material is generated, then works in a fixed order: encrypt,
// wrap, sign, code, record, frame. Each step depends on the one before, and an error at any of
// them returns no frames.
Result<SourceTransferOutput> seal_source_transfer_with_recorder(
    const pkv::PortableKeyBundle& bundle, const KeyReplicationInvitation& invitation,
    const SourceTransferSigner& signer, const PortableSourceAuthorization& authorization,
    const TrustedActorKeys& trusted_actor_keys, rfc3339::Instant now,
    const SourceTransferRecorder& recorder) {
    // The bundle's keys pass through this thread's stack and registers as it is sealed.
    const SecretResidueGuard residue;
    if (auto valid = pkv::validate_bundle(bundle); !valid) {
        return std::unexpected(valid.error());
    }
    if (auto valid = validate_invitation(invitation, now); !valid) {
        return std::unexpected(valid.error());
    }
    if (!confirmation_secret_fits(bundle.destination_confirmation_secret)) {
        return failure(confirmation_proof_missing);
    }
    // Ties the authorization to this invitation, the bundle's source host and the signer's key.
    // The target repeats the check in validate_envelope with the copies carried in the envelope.
    if (auto verified = verify_source_authorization(authorization, invitation.invitation_id,
                                                    bundle.source_host_ref, signer.key(),
                                                    trusted_actor_keys, now);
        !verified) {
        return std::unexpected(verified.error());
    }
    auto recipient_key = decode_recipient_public_key(invitation.recipient);
    if (!recipient_key) {
        return std::unexpected(recipient_key.error());
    }
    // Travels outside the ciphertext, so the target can read it before decrypting;
    // open_target_bundle later compares it with the descriptor of the decrypted bundle.
    const pkv::PortableKeyBundleDescriptor descriptor = pkv::bundle_descriptor(bundle);
    auto replication_hex = random_hex();
    if (!replication_hex) {
        return std::unexpected(replication_hex.error());
    }

    KeyReplicationEnvelope envelope;
    envelope.format = std::string(envelope_format);
    envelope.replication_id = "krt_" + *replication_hex;
    envelope.invitation_id = invitation.invitation_id;
    envelope.target_host_ref = invitation.target_host_ref;
    envelope.comparison_code = invitation.comparison_code;
    envelope.bundle_descriptor = descriptor;
    envelope.protection = {.kind = std::string(protection_kind),
                           .algorithm = std::string(protection_algorithm),
                           .recipient_id = invitation.recipient.recipient_id};
    envelope.created_at = format_time(now);
    // Copied as text and not formatted again, because validate_envelope compares it with the
    // invitation's string. An envelope sealed two minutes into a five-minute invitation thus has
    // three minutes left.
    envelope.expires_at = invitation.expires_at;
    auto associated = key_replication::replication_associated_data(
        envelope.replication_id, envelope.invitation_id, descriptor, protection_kind);
    if (!associated) {
        return std::unexpected(associated.error());
    }
    envelope.associated_data = *associated;

    auto plaintext = pkv::canonical_json(bundle);
    if (!plaintext) {
        return std::unexpected(plaintext.error());
    }
    // A new key and IV are drawn for each transfer. AES-GCM loses its protection if a nonce
    // repeats under the same key, so neither may be cached or reused.
    auto data_key = crypto::random_bytes(crypto::aes256_gcm_key_size);
    if (!data_key) {
        return failure(randomness_unavailable);
    }
    auto iv = crypto::random_bytes(crypto::aes256_gcm_nonce_size);
    if (!iv) {
        return failure(randomness_unavailable);
    }
    // The associated data is authenticated but not encrypted; decryption fails if the target
    // supplies different text.
    auto sealed = crypto::aes256_gcm_encrypt(*data_key, *iv, *plaintext,
                                             crypto::bytes_of(envelope.associated_data));
    if (!sealed) {
        return failure(sealed.error() == crypto::CryptoError::InvalidLength
                           ? encryption_not_initialized
                           : bundle_not_encrypted);
    }
    // RSA carries only the 32-byte data key. With a 384-byte modulus, OAEP with SHA-256 has room
    // for 384 - 2 * 32 - 2 = 318 bytes, too little for a bundle of arbitrary size.
    auto wrapped = crypto::rsa_oaep_sha256_encrypt(*recipient_key, *data_key);
    if (!wrapped) {
        return failure(data_key_not_wrapped);
    }
    envelope.wrapped_data_key = encode_standard_base64(*wrapped);
    envelope.iv = encode_standard_base64(*iv);
    envelope.ciphertext = encode_standard_base64(*sealed);
    envelope.source_authorization_key = signer.key();
    envelope.source_host_authorization = authorization;

    json::OrderedValue object = envelope_record().write(envelope);
    // Both members are still empty at this point and must be absent from the signed text, since
    // verify_source_signature removes the same two before it checks.
    object.erase("sourceSignature");
    object.erase("transferCode");
    auto signature = signer.sign_envelope(object);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    // Added before the code is computed, so the transfer code covers the signature too.
    // validate_envelope leaves out only transferCode when it recomputes the digits; swapping these
    // steps would make that check fail.
    object["sourceSignature"] = *signature;
    auto coded_text = canonical_json(object);
    if (!coded_text) {
        return std::unexpected(coded_text.error());
    }
    object["transferCode"] = six_digit_digest_code(crypto::bytes_of(*coded_text));
    // Reads the finished object back into a typed envelope. From here on typed is the one to use,
    // because envelope never receives the signature or the transfer code.
    auto typed = envelope_record().read(json::to_value(object));
    if (!typed) {
        return failure(envelope_not_encoded);
    }

    auto receipt_hex = random_hex();
    if (!receipt_hex) {
        return std::unexpected(receipt_hex.error());
    }
    // Holds references to the keys and not the keys themselves, but does carry the destination
    // confirmation secret, so whatever stores it handles a secret.
    SourceTransferRecord record;
    record.source_receipt_id = "krrc_" + *receipt_hex;
    record.replication_id = typed->replication_id;
    record.bundle_id = bundle.bundle_id;
    record.key_refs = descriptor.key_refs;
    record.recovery_seed_protected = descriptor.includes_seed;
    record.destination_confirmation_secret = *bundle.destination_confirmation_secret;
    record.expires_at = typed->expires_at;
    record.state = "pending";
    // Copied out because the record is moved into the recorder on the next line, while the output
    // still needs the id.
    const std::string source_receipt_id = record.source_receipt_id;
    // Runs before the frames are built, so a transfer that could not be recorded is never handed
    // to the user.
    if (auto recorded = recorder(std::move(record), now); !recorded) {
        return std::unexpected(recorded.error());
    }

    auto payload = canonical_json(envelope_record().write(*typed));
    if (!payload) {
        return std::unexpected(payload.error());
    }
    // validate_envelope_frames requires this payload kind and a transfer id equal to the
    // replication id.
    auto frames = carrier::encode(carrier::CarrierProfile::KeyReplication,
                                  crypto::bytes_of(*payload), typed->replication_id, "envelope");
    if (!frames) {
        return std::unexpected(frames.error());
    }
    return SourceTransferOutput{.source_receipt_id = source_receipt_id,
                                .replication_id = typed->replication_id,
                                .envelope_frames = std::move(*frames),
                                .transfer_code = typed->transfer_code,
                                .expires_at = typed->expires_at};
}

// Checks the signature against the key carried in the envelope itself, which shows only that the
// holder of that key signed it. Whether the key is acceptable is settled by
// verify_source_authorization, which validate_envelope calls first; keep both.
Result<void> verify_source_signature(const KeyReplicationEnvelope& envelope) {
    const auto& key = envelope.source_authorization_key;
    const auto parts = split_envelope_signature(envelope.source_signature);
    // has_key_id is needed as well as the comparison: without it, a signature with no key id would
    // match a key whose id is empty.
    if (parts.scheme != source_key_algorithm || !parts.has_key_id || parts.key_id != key.key_id) {
        return failure(source_signature_invalid);
    }
    // A P-256 signature in raw form is r followed by s, 32 bytes each, hence exactly 64.
    auto signature =
        decode_standard_base64(parts.signature, 64, 64, "device transfer source signature");
    if (!signature) {
        return std::unexpected(signature.error());
    }
    auto x = decode_url_base64_coordinate(key.public_key_jwk.x);
    if (!x) {
        return std::unexpected(x.error());
    }
    auto y = decode_url_base64_coordinate(key.public_key_jwk.y);
    if (!y) {
        return std::unexpected(y.error());
    }
    if (key.algorithm != source_key_algorithm || key.public_key_jwk.kty != "EC" ||
        key.public_key_jwk.crv != "P-256") {
        return failure(source_key_invalid);
    }
    // Builds the uncompressed SEC1 point: the marker 0x04, then x at offset 1 and y at offset 33,
    // so 1 + 32 + 32 = 65 bytes. The copies rely on the decoder returning 32-byte coordinates; a
    // longer one would write past its slot.
    std::array<std::uint8_t, 65> point{0x04};
    std::ranges::copy(*x, point.begin() + 1);
    std::ranges::copy(*y, point.begin() + 33);
    auto public_key = crypto::p256_public_key_from_sec1(point);
    if (!public_key) {
        return failure(source_key_invalid);
    }
    // Has to leave out the same members as the sealing code did before signing, or no signature
    // verifies.
    auto text = envelope_text_without(envelope, {"sourceSignature", "transferCode"});
    if (!text) {
        return std::unexpected(text.error());
    }
    // An out-of-range r or s simply fails verification.
    if (!crypto::p256_verify_message(*public_key, crypto::bytes_of(*text), *signature)) {
        return failure(source_signature_invalid);
    }
    return {};
}

// Compares the envelope with the invitation this device accepted and the codes its user typed,
// then checks the digest, the times, the associated data, the authorization and finally the
// signature. No decryption takes place here, so a rejected envelope never reaches the private key.
Result<void> validate_envelope(const KeyReplicationEnvelope& envelope, TypedTransferCodes codes,
                               const TrustedActorKeys& trusted_actor_keys, rfc3339::Instant now,
                               const KeyReplicationInvitation& accepted) {
    // The comparison code has to agree in three places: the envelope, the accepted invitation and
    // what the user typed. Any failed comparison gives the same error, so the result does not tell
    // which one it was.
    const bool bound =
        envelope.format == envelope_format && opaque_id(envelope.replication_id, "krt_", 8) &&
        envelope.invitation_id == accepted.invitation_id &&
        envelope.target_host_ref == accepted.target_host_ref &&
        envelope.comparison_code == accepted.comparison_code &&
        envelope.comparison_code == codes.comparison_code &&
        envelope.protection.kind == protection_kind &&
        envelope.protection.algorithm == protection_algorithm &&
        envelope.protection.recipient_id == accepted.recipient.recipient_id &&
        envelope.expires_at == accepted.expires_at && six_digit_code(codes.transfer_code) &&
        envelope.transfer_code == codes.transfer_code;
    if (!bound) {
        return failure(envelope_binding_mismatch);
    }
    // The typed code already equals the one in the envelope; recomputing it over everything else,
    // signature included, shows that those digits belong to this content.
    auto coded = envelope_text_without(envelope, {"transferCode"});
    if (!coded) {
        return std::unexpected(coded.error());
    }
    if (six_digit_digest_code(crypto::bytes_of(*coded)) != envelope.transfer_code) {
        return failure(final_code_invalid);
    }
    auto created = parse_time(envelope.created_at, "envelope creation");
    if (!created) {
        return std::unexpected(created.error());
    }
    auto expires = parse_time(envelope.expires_at, "envelope expiry");
    if (!expires) {
        return std::unexpected(expires.error());
    }
    using std::chrono::seconds;
    // With now at 12:00:00, a creation time of 12:00:30 is accepted and 12:00:31 is not, which
    // tolerates a source clock running slightly ahead. An expiry equal to now is already too late.
    // A lifetime of exactly 600 seconds passes and 601 fails.
    if (created->instant > now + seconds(30) || expires->instant <= now ||
        expires->instant <= created->instant ||
        expires->instant - created->instant > seconds(600)) {
        return failure(envelope_expired);
    }
    auto associated = key_replication::replication_associated_data(
        envelope.replication_id, envelope.invitation_id, envelope.bundle_descriptor,
        envelope.protection.kind);
    if (!associated) {
        return std::unexpected(associated.error());
    }
    // Decryption authenticates only the associated_data string. Without this comparison the
    // visible ids and descriptor could differ from the ones bound to the ciphertext.
    if (*associated != envelope.associated_data) {
        return failure(metadata_not_authenticated);
    }
    if (auto verified =
            verify_source_authorization(envelope.source_host_authorization, envelope.invitation_id,
                                        envelope.bundle_descriptor.source_host_ref,
                                        envelope.source_authorization_key, trusted_actor_keys, now);
        !verified) {
        return std::unexpected(verified.error());
    }
    return verify_source_signature(envelope);
}

Result<ValidatedEnvelope> validate_envelope_frames(std::span<const carrier::CarrierFrame> frames,
                                                   TypedTransferCodes codes,
                                                   const TrustedActorKeys& trusted_actor_keys,
                                                   rfc3339::Instant now,
                                                   const KeyReplicationInvitation& accepted) {
    auto decoded = carrier::decode(carrier::CarrierProfile::KeyReplication, frames);
    if (!decoded) {
        return std::unexpected(decoded.error());
    }
    if (decoded->payload_kind != "envelope") {
        return failure(carrier_not_envelope);
    }
    // Taken over the bytes as received, before parsing, so it identifies this exact payload and
    // not a re-encoded form of it.
    std::string digest = sha256_ref_of(decoded->payload);
    const std::string_view payload(reinterpret_cast<const char*>(decoded->payload.data()),
                                   decoded->payload.size());
    auto envelope = read_envelope_text(payload);
    if (!envelope) {
        return failure(envelope_json_invalid);
    }
    // Ties the carrier's own transfer id to the envelope inside, as decode_invitation_frames does
    // for invitations.
    if (decoded->transfer_id != envelope->replication_id) {
        return failure(envelope_carrier_changed);
    }
    if (auto valid = validate_envelope(*envelope, codes, trusted_actor_keys, now, accepted);
        !valid) {
        return std::unexpected(valid.error());
    }
    return ValidatedEnvelope{.envelope = std::move(*envelope),
                             .envelope_sha256 = std::move(digest)};
}

// Uses the invitation in the stored state as the accepted one and that state's private key to
// unwrap. It neither changes nor saves the state, and the caller takes over both the opened bundle
// and the duty to wipe it.
Result<OpenedEnvelope> open_target_bundle(std::span<const carrier::CarrierFrame> frames,
                                          TypedTransferCodes codes,
                                          const TrustedActorKeys& trusted_actor_keys,
                                          rfc3339::Instant now, const TargetRecipientState& state) {
    const SecretResidueGuard residue;
    auto validated =
        validate_envelope_frames(frames, codes, trusted_actor_keys, now, state.invitation);
    if (!validated) {
        return std::unexpected(validated.error());
    }
    const KeyReplicationEnvelope& envelope = validated->envelope;
    // The 512-byte minimum also turns away a completed record, whose key text is empty.
    auto private_key = decode_standard_base64(state.private_key_pkcs8_base64, 512, 16'384,
                                              "one-use target private key");
    if (!private_key) {
        return std::unexpected(private_key.error());
    }
    // Tests that the stored key is usable before unwrapping; otherwise a damaged key would be
    // reported below as an envelope meant for another recipient.
    if (!crypto::rsa_public_key_from_private(*private_key)) {
        return failure(target_key_unavailable);
    }
    auto wrapped =
        decode_standard_base64(envelope.wrapped_data_key, 384, 384, "wrapped device-transfer key");
    if (!wrapped) {
        return std::unexpected(wrapped.error());
    }
    auto data_key = crypto::rsa_oaep_sha256_decrypt(*private_key, *wrapped);
    if (!data_key) {
        return failure(targets_another_recipient);
    }
    // OAEP can return a message of any length up to its limit, so a successful unwrap does not
    // prove that this is a 32-byte AES key.
    if (data_key->size() != crypto::aes256_gcm_key_size) {
        return failure(data_key_invalid);
    }
    auto iv = decode_standard_base64(envelope.iv, 12, 12, "device transfer IV");
    if (!iv) {
        return std::unexpected(iv.error());
    }
    // The lower bound is the size of the GCM tag, which is present even when the plaintext is
    // empty. The upper bound is 16 * 1024 * 1024 bytes, or 16 MiB.
    auto ciphertext =
        decode_standard_base64(envelope.ciphertext, 16, 16'777'216, "device transfer ciphertext");
    if (!ciphertext) {
        return std::unexpected(ciphertext.error());
    }
    auto plaintext = crypto::aes256_gcm_decrypt(*data_key, *iv, *ciphertext,
                                                crypto::bytes_of(envelope.associated_data));
    if (!plaintext) {
        return failure(plaintext.error() == crypto::CryptoError::DecryptionFailed
                           ? ciphertext_invalid
                           : decryption_not_initialized);
    }
    // The callback clears whatever was filled in before a read failed; the guard below covers only
    // a bundle that was read in full.
    auto bundle = pkv::portable_key_bundle_schema().read_secret_text(
        plaintext->view(), [](pkv::PortableKeyBundle& partial) { pkv::wipe(partial); });
    if (!bundle) {
        return failure(transferred_bundle_invalid);
    }
    // Wiped unless handed on: the caller wipes the bundle it is given.
    struct BundleWipe {
        // Null means the bundle has been handed on. The guard is declared after the bundle and so
        // is destroyed first, while the pointer still refers to a live object.
        pkv::PortableKeyBundle* bundle;
        ~BundleWipe() {
            if (bundle != nullptr) {
                pkv::wipe(*bundle);
            }
        }
    } bundle_wipe{&*bundle};
    if (auto valid = pkv::validate_bundle(*bundle); !valid) {
        return std::unexpected(valid.error());
    }
    // Everything checked so far described the outer descriptor. This confirms that the decrypted
    // contents are what it announced and come from the host that was authorized.
    if (pkv::bundle_descriptor(*bundle) != envelope.bundle_descriptor ||
        bundle->source_host_ref != envelope.source_host_authorization.source_host_ref) {
        return failure(bundle_descriptor_mismatch);
    }
    // Disarms the guard, so a failure return added after this line would leave the keys in memory
    // unwiped. The envelope reference above must not be read after the return moves its target
    // away.
    bundle_wipe.bundle = nullptr;
    return OpenedEnvelope{.envelope = std::move(validated->envelope),
                          .envelope_sha256 = std::move(validated->envelope_sha256),
                          .bundle = std::move(*bundle)};
}

} // namespace corvanthel::key_replication
