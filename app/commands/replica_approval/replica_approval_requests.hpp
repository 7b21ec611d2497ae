// The requests of the replica approval and exchange commands and the
// reconstruction review's selection: their strict readers (exact key sets, no
// null, no defaults), checked at the bridge before the lock is tried, and the
// value rules their bodies apply before anything is captured.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "commands/shared/session_clients.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/replica_ceremony/ceremony_ledger.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

inline constexpr std::string_view approval_confirm_phrase = "APPROVE READ-ONLY REPLICA";
inline constexpr std::string_view approval_cancel_phrase = "CANCEL REPLICA APPROVAL";
inline constexpr std::string_view exchange_retry_phrase = "RETRY RETAINED REPLICA PREPARATION";
inline constexpr std::string_view exchange_prepare_phrase = "PREPARE READ-ONLY REPLICA";

// The side and runtime lane of an approval or exchange.
struct ApprovalScope {
    std::string role;
    std::string runtime_family_id;
    std::string runtime_network_lane_id;
    // "source" or "target", and two replica identifiers.
    [[nodiscard]] bool validate() const;
};

struct PeerSelection {
    std::string peer_consent_id;
};

struct ApprovalSelection {
    std::string ceremony_id;
    std::string review_digest;
    [[nodiscard]] static ApprovalSelection from(const CeremonyHandle& handle);
    [[nodiscard]] CeremonyHandle handle() const;
    // Both are 64 lower-case hex digits.
    [[nodiscard]] bool validate() const;
};

enum class ApprovalAction : std::uint8_t { Issue, Resume, List, Approve, Cancel };

// One approval step; only the members of its action are read.
struct ApprovalRequest {
    ApprovalAction action = ApprovalAction::List;
    ApprovalScope scope;
    PeerSelection peer;
    ApprovalSelection ceremony;
    std::string displayed_review_digest;
    std::string confirmation;
};

enum class ExchangeAction : std::uint8_t {
    ListRetained,
    RetryRetained,
    PrepareFiles,
    ListFiles,
    ExportApproval,
    PreviewPeerApproval,
    Prepare,
};

// One exchange step; only the members of its action are read.
struct ExchangeRequest {
    ExchangeAction action = ExchangeAction::ListFiles;
    ApprovalScope scope;
    PeerSelection peer;
    ApprovalSelection local_ceremony;
    std::string operation;
    std::string file_name;
    std::string preview_digest;
    std::string confirmation;
    // A listing named the pairing in `peer`: it offers only that pairing's
    // peer approvals as incoming.
    bool peer_given = false;
};

// Which retained target preparation's reconstruction manifest is reviewed.
struct ReplicaReconstructionSelection {
    std::string expected_device_account;
    std::string runtime_family_id;
    std::string runtime_network_lane_id;
    std::string operation;
    std::string descriptor_digest;
    std::string manifest_digest;
    std::uint64_t through_sequence = 0;
};

// Object form tagged by "action" with exactly that action's keys, or an array
// of the action word and the values in key order. Kinds and key sets only.
[[nodiscard]] std::expected<ApprovalRequest, json::JsonError>
read_approval_request(const json::Value& value);
[[nodiscard]] std::expected<ExchangeRequest, json::JsonError>
read_exchange_request(const json::Value& value);
// Object form with exactly its seven keys, or an array of the seven values.
[[nodiscard]] std::expected<ReplicaReconstructionSelection, json::JsonError>
read_reconstruction_selection(const json::Value& value);

// The value rules of a step, the selected account's identifier included.
[[nodiscard]] bool approval_request_acceptable(const ApprovalRequest& request,
                                               std::string_view expected_device_account_id);
[[nodiscard]] bool exchange_request_acceptable(const ExchangeRequest& request,
                                               std::string_view expected_device_account_id);

inline constexpr std::string_view reconstruction_selection_invalid =
    "Invalid reconstruction selection.";
inline constexpr std::string_view reconstruction_scope_invalid =
    "Invalid reconstruction runtime scope.";
inline constexpr std::string_view preparation_selector_invalid =
    "Invalid local preparation selector.";

// The selection's value rules, each failure with its own sentence.
[[nodiscard]] SessionResult<void>
validate_reconstruction_selection(const ReplicaReconstructionSelection& selection);

// Binds the readers of the three request records to their table names.
void bind_replica_approval_records(CommandBindings& bindings);

} // namespace corvanthel::app
