// The record of one start-fresh operation ("corvanthel.fresh-identity-separation-journal.v1"):
// the old and the candidate app instance, how far the run has come, whether it waits for
// the user, and when it started, last changed and expires. Also the rules every written
// record obeys and the small derivations the journal and the coordinator share.
#pragma once

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel {

inline constexpr std::string_view fresh_identity_journal_contract =
    "corvanthel.fresh-identity-separation-journal.v1";

enum class FreshIdentitySeparationStatus { Pending, NeedsIntervention, Completed };

// In the order of a run.
enum class FreshIdentitySeparationCheckpoint {
    Prepared,
    CandidateProvisioned,
    CandidateCustodyVerified,
    SelectedDataCopied,
    OldAccessClosureRequested,
    OldAccessClosed,
    ActiveSwitched,
};

enum class FreshIdentityAttentionReason {
    CandidateProvisioningFailed,
    CandidateCustodyUnverified,
    SelectedCopyIncomplete,
    OldAccessClosureIncomplete,
    LocalSwitchIncomplete,
    ResidualSecretExposure,
};

[[nodiscard]] std::string_view status_text(FreshIdentitySeparationStatus status);
[[nodiscard]] std::string_view checkpoint_text(FreshIdentitySeparationCheckpoint checkpoint);
[[nodiscard]] std::string_view reason_text(FreshIdentityAttentionReason reason);

struct FreshIdentityCopyScope {
    std::string owner_family;
    std::string category;
    bool operator==(const FreshIdentityCopyScope&) const = default;
};

struct FreshIdentityCopyReceipt {
    std::string owner_family;
    std::string category;
    std::string receipt_digest;
    bool operator==(const FreshIdentityCopyReceipt&) const = default;
};

struct FreshIdentitySeparationRecord {
    std::string contract{fresh_identity_journal_contract};
    std::string operation_id;
    FreshIdentitySeparationStatus status = FreshIdentitySeparationStatus::Pending;
    FreshIdentitySeparationCheckpoint checkpoint = FreshIdentitySeparationCheckpoint::Prepared;
    std::string old_principal_digest;
    std::string old_app_instance_id;
    std::string candidate_app_instance_id;
    std::string candidate_principal_digest; // empty until the candidate is provisioned
    std::vector<FreshIdentityCopyScope> selected_copy_scopes;
    std::vector<FreshIdentityCopyReceipt> copy_receipts;
    std::string closure_operation_id; // empty until the closure is requested
    std::string attention_reason;     // empty unless the run waits for the user
    std::string started_at;
    std::string updated_at;
    std::string expires_at;
    bool operator==(const FreshIdentitySeparationRecord&) const = default;
};

enum class FreshIdentityJournalErrorKind {
    Missing,
    AlreadyExists,
    Invalid,
    InvalidTransition,
    Persistence
};

struct FreshIdentityJournalError {
    FreshIdentityJournalErrorKind kind;
    [[nodiscard]] std::string_view message() const;
    bool operator==(const FreshIdentityJournalError&) const = default;
};

template <class T> using FreshIdentityJournalResult = std::expected<T, FreshIdentityJournalError>;

// 3 to 192 bytes: a letter or digit, then letters, digits, "+", "-", ".", ":", "@", "_".
[[nodiscard]] bool fresh_identity_identifier(std::string_view text);
// "sha256:" and 64 lower-case hex digits.
[[nodiscard]] bool fresh_identity_digest(std::string_view text);
[[nodiscard]] std::string fresh_identity_principal_digest(std::string_view principal_id);

// UTC with exactly three fraction digits and "Z"; finer digits are cut off.
[[nodiscard]] std::string fresh_identity_timestamp(rfc3339::Instant instant);
// The next `updatedAt` after `previous`: `now` when it is strictly later, else `previous`
// plus 1 ms, and `now` moves there so that one clock reading gives distinct stamps.
[[nodiscard]] FreshIdentityJournalResult<std::string> next_timestamp(std::string_view previous,
                                                                     rfc3339::Instant& now);

// "fic_" and the first 48 hex digits of a hash over the operation identifier: the same
// on every run of one operation.
[[nodiscard]] std::string fresh_identity_closure_operation_id(std::string_view operation_id);

[[nodiscard]] FreshIdentityJournalResult<void>
validate(const FreshIdentitySeparationRecord& record);

// Compact text, all fifteen members in record order.
[[nodiscard]] std::string write_record_text(const FreshIdentitySeparationRecord& record);
// One object with exactly the fifteen members, no repeats, nothing after it.
[[nodiscard]] std::expected<FreshIdentitySeparationRecord, json::JsonError>
read_record_text(std::string_view text);

json::DecodeResult decode_json(const json::Value& value, FreshIdentitySeparationStatus& out);
json::DecodeResult decode_json(const json::Value& value, FreshIdentitySeparationCheckpoint& out);
json::DecodeResult decode_json(const json::Value& value, FreshIdentityCopyScope& out);
json::DecodeResult decode_json(const json::Value& value, FreshIdentityCopyReceipt& out);
json::OrderedValue encode_json(FreshIdentitySeparationStatus status);
json::OrderedValue encode_json(FreshIdentitySeparationCheckpoint checkpoint);
json::OrderedValue encode_json(const FreshIdentityCopyScope& scope);
json::OrderedValue encode_json(const FreshIdentityCopyReceipt& receipt);

} // namespace corvanthel
