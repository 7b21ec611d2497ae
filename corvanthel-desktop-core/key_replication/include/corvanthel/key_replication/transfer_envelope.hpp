// The sealed envelope of a transfer: on the source, the exported bundle encrypted under a
// fresh AES-256-GCM key wrapped to the invitation's one-use recipient, carrying the hub's
// source authorization and signed by the per-transfer key; on the target, every check of
// that envelope against the invitation it answers and the codes the user typed, then the
// opening of the bundle.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/carrier/carrier.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/key_replication/invitation.hpp"
#include "corvanthel/key_replication/source_authorization.hpp"
#include "corvanthel/key_replication/source_ledger.hpp"
#include "corvanthel/key_replication/target_state.hpp"
#include "corvanthel/portable_key_vault/portable_key_records.hpp"

namespace corvanthel::key_replication {

inline constexpr std::string_view envelope_format =
    "corvanthel-lantrove-key-replication-envelope-v1";
inline constexpr std::string_view protection_kind = "target_device";
// The name covers two steps: RSA-OAEP with SHA-256 wraps the data key, and AES-256-GCM encrypts
// the bundle under that key. The 3072 agrees with the modulus size that
// decode_recipient_public_key insists on, so the two must change together.
inline constexpr std::string_view protection_algorithm = "RSA-OAEP-3072-SHA256+A256GCM";

// The messages from here to the envelope encoding failure belong to the source side. Errors in
// this subsystem are plain strings, and failure() copies such a constant into the returned error.
inline constexpr std::string_view carrier_not_invitation =
    "device transfer carrier does not contain an invitation";
inline constexpr std::string_view invitation_json_invalid =
    "device transfer invitation JSON is invalid";
inline constexpr std::string_view invitation_carrier_changed =
    "device transfer invitation carrier identity changed";
inline constexpr std::string_view comparison_code_mismatch =
    "device transfer comparison code does not match";
inline constexpr std::string_view confirmation_proof_missing =
    "device transfer confirmation proof is missing";
inline constexpr std::string_view encryption_not_initialized =
    "device transfer encryption could not initialize";
inline constexpr std::string_view bundle_not_encrypted =
    "device transfer bundle could not be encrypted";
inline constexpr std::string_view data_key_not_wrapped =
    "device transfer data key could not be wrapped";
inline constexpr std::string_view envelope_not_encoded =
    "device transfer envelope could not be encoded";

// From here on the messages belong to the target side, from reading the carrier to comparing the
// opened bundle with its descriptor.
inline constexpr std::string_view carrier_not_envelope =
    "device transfer carrier does not contain an envelope";
inline constexpr std::string_view envelope_json_invalid =
    "device transfer envelope JSON is invalid";
inline constexpr std::string_view envelope_carrier_changed =
    "device transfer envelope carrier identity changed";
inline constexpr std::string_view envelope_binding_mismatch =
    "device transfer does not match the accepted invitation and codes";
inline constexpr std::string_view envelope_invalid = "device transfer envelope is invalid";
inline constexpr std::string_view final_code_invalid = "device transfer final code is invalid";
inline constexpr std::string_view envelope_expired =
    "device transfer envelope is expired or invalid";
inline constexpr std::string_view metadata_not_authenticated =
    "device transfer metadata is not authenticated";
inline constexpr std::string_view source_signature_invalid =
    "device transfer source signature is invalid";
inline constexpr std::string_view source_key_invalid = "device transfer source key is invalid";
inline constexpr std::string_view target_key_unavailable =
    "one-use target private key is unavailable";
inline constexpr std::string_view targets_another_recipient =
    "device transfer targets another recipient";
inline constexpr std::string_view data_key_invalid = "device transfer data key is invalid";
inline constexpr std::string_view decryption_not_initialized =
    "device transfer decryption could not initialize";
// A failed AES-GCM tag does not tell which input was wrong, so one message has to cover more than
// one cause.
inline constexpr std::string_view ciphertext_invalid =
    "device transfer ciphertext or final code is invalid";
inline constexpr std::string_view transferred_bundle_invalid = "device transfer bundle is invalid";
inline constexpr std::string_view bundle_descriptor_mismatch =
    "device transfer bundle does not match its authenticated descriptor";

// States how the data key is protected and for whom. It travels inside the envelope, so the target
// can compare it with its own recipient before it unwraps anything.
struct DeviceProtection {
    std::string kind;
    std::string algorithm;
    // An invitation's recipient id is "krr_" and 24 hex digits taken from the digest of its public
    // key, so an id of that form identifies one particular key and not just a device.
    std::string recipient_id;
    bool operator==(const DeviceProtection&) const = default;
};

// Times, ids and binary values are all held as text here, so decoding the JSON does not prove them
// well formed; validate_envelope takes the decoded envelope together with the invitation and codes
// it must fit.
struct KeyReplicationEnvelope {
    std::string format;
    std::string replication_id;
    std::string invitation_id;
    std::string target_host_ref;
    std::string comparison_code;
    portable_key_vault::PortableKeyBundleDescriptor bundle_descriptor;
    DeviceProtection protection;
    std::string created_at;
    std::string expires_at;
    // AES-GCM authenticates this text without encrypting it, so decryption fails if the target
    // uses associated data that differs by even one byte.
    std::string associated_data;
    // RSA output is as long as the modulus, so wrapping under a 3072-bit key gives 384 bytes
    // before any text encoding.
    std::string wrapped_data_key;
    std::string iv;
    std::string ciphertext;
    // The public half of the per-transfer key. The authorization below holds its own copy, and
    // verify_source_authorization compares the whole key with the one it is told to expect, so the
    // two copies must agree in id, algorithm and coordinates.
    PortableSourceAuthorizationKey source_authorization_key;
    PortableSourceAuthorization source_host_authorization;
    // SourceTransferSigner::sign_envelope produces this form: the algorithm, the key id and the
    // Base64 signature, joined by colons.
    std::string source_signature;
    std::string transfer_code;
    bool operator==(const KeyReplicationEnvelope&) const = default;
};

[[nodiscard]] const json::Record<DeviceProtection>& protection_record();
[[nodiscard]] const json::Record<KeyReplicationEnvelope>& envelope_record();
json::DecodeResult decode_json(const json::Value& value, DeviceProtection& out);
json::OrderedValue encode_json(const DeviceProtection& in);
// Reports a JsonError and not the message string used by Result, so a caller that returns Result
// has to translate it.
[[nodiscard]] std::expected<KeyReplicationEnvelope, json::JsonError>
read_envelope_text(std::string_view text);

// Source side.

[[nodiscard]] Result<KeyReplicationInvitation>
decode_invitation_frames(std::span<const carrier::CarrierFrame> frames,
                         std::string_view typed_comparison_code, rfc3339::Instant now);

// Binds the ciphertext to one replication, one invitation, one bundle descriptor and one
// protection kind. Both devices must arrive at identical bytes, so a change to its inputs or form
// stops older and newer devices from opening each other's envelopes.
[[nodiscard]] Result<std::string>
replication_associated_data(std::string_view replication_id, std::string_view invitation_id,
                            const portable_key_vault::PortableKeyBundleDescriptor& descriptor,
                            std::string_view kind);

// What the source keeps or shows after sealing: the frames to carry across, and the transfer code
// handed back separately so that it can be shown to the user.
struct SourceTransferOutput {
    std::string source_receipt_id;
    std::string replication_id;
    std::vector<carrier::CarrierFrame> envelope_frames;
    std::string transfer_code;
    std::string expires_at;
};

// Called once with the new ledger record before any frame is made.
using SourceTransferRecorder =
    std::function<Result<void>(SourceTransferRecord record, rfc3339::Instant now)>;

// The authorization must name this signer's public key and this invitation, because
// verify_source_authorization refuses any other pairing. It also lives for at most 300 seconds, so
// sealing has to follow soon after it is issued.
[[nodiscard]] Result<SourceTransferOutput> seal_source_transfer_with_recorder(
    const portable_key_vault::PortableKeyBundle& bundle, const KeyReplicationInvitation& invitation,
    const SourceTransferSigner& signer, const PortableSourceAuthorization& authorization,
    const TrustedActorKeys& trusted_actor_keys, rfc3339::Instant now,
    const SourceTransferRecorder& recorder);

// Target side.

struct TypedTransferCodes {
    // Both codes are borrowed views, so the typed text must stay alive until the call that
    // receives them returns.
    std::string_view comparison_code;
    std::string_view transfer_code;
};

// The result of checking without decrypting: no private key is needed to obtain it.
struct ValidatedEnvelope {
    KeyReplicationEnvelope envelope;
    // "sha256:" over the payload bytes as carried.
    std::string envelope_sha256;
};

// Adds the decrypted bundle to what validation yields, so an instance holds key material and
// should be kept no longer than the import needs it.
struct OpenedEnvelope {
    KeyReplicationEnvelope envelope;
    std::string envelope_sha256;
    portable_key_vault::PortableKeyBundle bundle;
};

// Takes nothing but the envelope, so the key it checks against is the one the envelope carries. A
// good signature therefore shows that the sender held that key; the authorization is what ties the
// key to a permitted host.
[[nodiscard]] Result<void> verify_source_signature(const KeyReplicationEnvelope& envelope);
// The accepted invitation and the typed codes come from the target itself, which gives the
// envelope's claims something independent to be measured against. The time is passed in so that
// one instant can serve all the expiry checks.
[[nodiscard]] Result<void> validate_envelope(const KeyReplicationEnvelope& envelope,
                                             TypedTransferCodes codes,
                                             const TrustedActorKeys& trusted_actor_keys,
                                             rfc3339::Instant now,
                                             const KeyReplicationInvitation& accepted);
[[nodiscard]] Result<ValidatedEnvelope>
validate_envelope_frames(std::span<const carrier::CarrierFrame> frames, TypedTransferCodes codes,
                         const TrustedActorKeys& trusted_actor_keys, rfc3339::Instant now,
                         const KeyReplicationInvitation& accepted);
// Takes the recipient state where validate_envelope_frames takes a bare invitation, since opening
// also needs the one-use private key.
[[nodiscard]] Result<OpenedEnvelope>
open_target_bundle(std::span<const carrier::CarrierFrame> frames, TypedTransferCodes codes,
                   const TrustedActorKeys& trusted_actor_keys, rfc3339::Instant now,
                   const TargetRecipientState& state);

} // namespace corvanthel::key_replication
