// The target's side of a transfer until it ends: the one-use RSA-3072 recipient key and
// the invitation made for it, kept in one keychain item that the import advances from
// "active" to "consuming" to "completed". One transfer at a time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/carrier/carrier.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/key_replication/import_receipt.hpp"
#include "corvanthel/key_replication/invitation.hpp"
#include "corvanthel/platform/keychain.hpp"

namespace corvanthel::key_replication {

inline constexpr std::string_view target_state_service = "com.tessiverde.desktop.corvanthel";
inline constexpr std::string_view target_state_account = "lantrove-key-replication-target-v1";
inline constexpr std::string_view target_state_contract =
    "corvanthel.desktop.key-replication-target-state.v1";

inline constexpr std::string_view target_host_unauthenticated =
    "device transfer target must be an authenticated Lantrove host";
inline constexpr std::string_view invitation_already_active =
    "another device transfer invitation is already active";
inline constexpr std::string_view recipient_not_created =
    "could not create the one-use target recipient";
inline constexpr std::string_view recipient_not_encoded =
    "could not encode the one-use target recipient";
inline constexpr std::string_view recipient_not_protected =
    "could not protect the one-use target recipient";
inline constexpr std::string_view target_store_unavailable =
    "OS credential store is unavailable for the one-use recipient";
inline constexpr std::string_view target_store_locked =
    "OS credential store is locked for the one-use recipient";
inline constexpr std::string_view stored_recipient_corrupt = "stored one-use recipient is corrupt";
inline constexpr std::string_view recipient_state_invalid = "one-use recipient state is invalid";
inline constexpr std::string_view recipient_state_not_encoded =
    "one-use recipient could not be encoded";
inline constexpr std::string_view target_store_refused =
    "OS credential store refused the one-use recipient";
inline constexpr std::string_view target_store_not_consumed =
    "OS credential store could not consume the one-use recipient";
inline constexpr std::string_view stored_expiry_invalid = "stored invitation expiry is invalid";
inline constexpr std::string_view recipient_unavailable = "one-use recipient is unavailable";
inline constexpr std::string_view stored_recipient_invalid = "stored one-use recipient is invalid";

struct TargetRecipientState {
    std::string contract;
    std::string state;
    KeyReplicationInvitation invitation;
    std::string private_key_pkcs8_base64;
    std::optional<std::string> consuming_envelope_sha256;
    std::optional<DeviceImportPreview> reviewed_import;
    std::optional<std::string> pending_receipt_id;
    std::optional<std::string> pending_imported_at;
    std::optional<KeyReplicationImportReceipt> completed_receipt;

    TargetRecipientState() = default;
    TargetRecipientState(const TargetRecipientState&) = default;
    TargetRecipientState& operator=(const TargetRecipientState&) = default;
    TargetRecipientState(TargetRecipientState&&) noexcept = default;
    TargetRecipientState& operator=(TargetRecipientState&&) noexcept = default;
    // The private key text is wiped with the record.
    ~TargetRecipientState();
    bool operator==(const TargetRecipientState&) const = default;
};

[[nodiscard]] const json::Record<TargetRecipientState>& target_state_record();
[[nodiscard]] std::expected<TargetRecipientState, json::JsonError>
read_target_state_text(std::string_view text);

[[nodiscard]] bool valid_target_state_shape(const TargetRecipientState& state);

struct ReceiveInvitationOutput {
    std::string invitation_id;
    std::vector<carrier::CarrierFrame> invitation_frames;
    std::string comparison_code;
    std::string expires_at;
};

// Held from the first read of the target item to its last write by whatever advances
// it (begin, cancel, preview, commit), so two of them never overwrite each other.
[[nodiscard]] std::mutex& target_state_changes();

// The item in one keychain. None of these takes `target_state_changes()`; the
// operations built on them do.
class TargetStateStore {
  public:
    explicit TargetStateStore(std::shared_ptr<platform::Keychain> keychain)
        : keychain_(std::move(keychain)) {}

    [[nodiscard]] Result<std::optional<TargetRecipientState>> load() const;
    [[nodiscard]] Result<void> save(const TargetRecipientState& state) const;
    [[nodiscard]] Result<void> remove() const;
    [[nodiscard]] Result<void> clear_expired(rfc3339::Instant now) const;
    [[nodiscard]] Result<TargetRecipientState> required(rfc3339::Instant now) const;

  private:
    std::shared_ptr<platform::Keychain> keychain_;
};

// Makes the one-use recipient and its invitation and keeps both; takes the lock.
[[nodiscard]] Result<ReceiveInvitationOutput>
create_receive_invitation(const TargetStateStore& store, std::string_view target_host_ref,
                          rfc3339::Instant now);
// Removes the target item whatever it holds; takes the lock.
[[nodiscard]] Result<void> cancel_receive_invitation(const TargetStateStore& store);

} // namespace corvanthel::key_replication
