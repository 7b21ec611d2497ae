// The target's import of a received transfer: a preview of what it would do to the
// vault, then the merge once the user approved that preview. The one-use recipient is
// bound to one envelope before the vault is touched, so an interrupted import resumes
// with the same receipt and no other envelope can use the recipient.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/carrier/carrier.hpp"
#include "corvanthel/key_replication/import_receipt.hpp"
#include "corvanthel/key_replication/target_state.hpp"
#include "corvanthel/key_replication/transfer_envelope.hpp"
#include "corvanthel/portable_key_vault/portable_key_vault.hpp"

namespace corvanthel::key_replication {

inline constexpr std::string_view recipient_bound_elsewhere =
    "the one-use recipient is already bound to another envelope";
inline constexpr std::string_view recipient_state_unknown = "the one-use recipient is unavailable";
inline constexpr std::string_view stored_review_unavailable =
    "stored device transfer review is unavailable";
inline constexpr std::string_view stored_review_mismatch =
    "stored device transfer review does not match the bound envelope";
inline constexpr std::string_view transfer_changed_after_review =
    "device transfer changed after review; review it again";
inline constexpr std::string_view pending_receipt_unavailable =
    "pending target receipt is unavailable";
inline constexpr std::string_view pending_time_unavailable =
    "pending target import time is unavailable";
inline constexpr std::string_view completed_receipt_unavailable =
    "completed target import receipt is unavailable";
inline constexpr std::string_view completed_receipt_mismatch =
    "completed target import receipt does not match its reviewed effects";

struct TargetImportRequest {
    std::vector<carrier::CarrierFrame> envelope_frames;
    std::string comparison_code;
    std::string transfer_code;
    std::string expected_replication_id;
    std::string expected_envelope_sha256;
    portable_key_vault::PortableKeyBundleDescriptor expected_descriptor;
    std::string expected_comparison_hash;
    std::vector<std::string> acknowledgements;
    std::string confirmation_text;
};

// The receipt and its text both carry the confirmation proof; both are wiped when they go.
struct DeviceImportResult {
    KeyReplicationImportReceipt receipt;
    SecretText receipt_json;
};

[[nodiscard]] Result<void> require_target_envelope_binding(const TargetRecipientState& state,
                                                           std::string_view envelope_sha256);
[[nodiscard]] Result<void> bind_target_for_import(TargetRecipientState& state,
                                                  std::string_view envelope_sha256,
                                                  const DeviceImportPreview& preview,
                                                  std::string_view receipt_id,
                                                  std::string_view imported_at);
[[nodiscard]] Result<DeviceImportPreview>
reviewed_import_for_envelope(const TargetRecipientState& state,
                             const KeyReplicationEnvelope& envelope,
                             std::string_view envelope_sha256);
[[nodiscard]] Result<void>
validate_reviewed_import_request(const DeviceImportPreview& preview,
                                 const portable_key_vault::PortableKeyBundleDescriptor& expected,
                                 std::string_view expected_comparison_hash,
                                 const std::vector<std::string>& acknowledgements,
                                 std::string_view confirmation_text);
[[nodiscard]] Result<KeyReplicationImportReceipt>
completed_receipt_for_review(const TargetRecipientState& state, const DeviceImportPreview& preview,
                             rfc3339::Instant now);

// Both hold `target_state_changes()` from the first read of the target item to the last
// write; the vault takes its own lock inside.
[[nodiscard]] Result<DeviceImportPreview>
preview_target_import(const TargetStateStore& store,
                      const portable_key_vault::DesktopPortableKeyVault& vault,
                      std::span<const carrier::CarrierFrame> frames, TypedTransferCodes codes,
                      const TrustedActorKeys& trusted_actor_keys, rfc3339::Instant now);
[[nodiscard]] Result<DeviceImportResult>
commit_target_import(const TargetStateStore& store,
                     const portable_key_vault::DesktopPortableKeyVault& vault,
                     const TargetImportRequest& request, const TrustedActorKeys& trusted_actor_keys,
                     rfc3339::Instant now);

} // namespace corvanthel::key_replication
