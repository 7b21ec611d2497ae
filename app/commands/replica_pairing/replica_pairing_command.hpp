// The replica pairing command: one step of pairing two installations of one
// device account as source and read-only target, chosen by the request's
// action. The pairing lives in the peer-consent journal and the account's
// candidate-carrier folder; each call captures the operation context afresh,
// checks the account the user sees is the selected one, and rechecks the
// context around every step that asks the hub or writes. The command answers
// one view, or one fixed sentence for any failure of its body.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/shared/replica_operation.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/replica_peer_consent/peer_consent_journal.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

inline constexpr std::string_view pairing_request_invalid =
    "Invalid native replica pairing request.";
inline constexpr std::string_view pairing_expiry_invalid = "Invalid replica expiry.";
inline constexpr std::string_view pairing_begin_unlisted =
    "New pairing unavailable; load current pairings before retrying.";
inline constexpr std::string_view pairing_failed =
    "Native replica pairing failed or was denied. Keep this account selected and check the "
    "current pairing, file and expiry.";
// Answered for every action on a computer that shares its actor hub with
// another (scripts/run-local's second computer beside the first, which names
// itself with `run_beside_variable`): a pairing's two sides need an origin each.
inline constexpr std::string_view pairing_hub_shared =
    "This computer shares its actor hub with another; a pairing needs a hub of its own.";
inline constexpr std::string_view run_beside_variable = "CORVANTHEL_RUN_BESIDE";
inline constexpr std::string_view pairing_begin_phrase = "START READ-ONLY TARGET PAIRING";
inline constexpr std::string_view pairing_join_phrase = "JOIN READ-ONLY TARGET PAIRING";
inline constexpr std::string_view pairing_retire_phrase = "RETIRE EXPIRED LOCAL PAIRINGS";

enum class PairingAction : std::uint8_t {
    PrepareFiles,
    ListFiles,
    PreviewFile,
    BeginTarget,
    JoinTarget,
    List,
    Export,
    Import,
    Review,
    Confirm,
    Cancel,
    RetireExpired,
};

struct PairingScope {
    std::string role;
    std::string runtime_family_id;
    std::string runtime_network_lane_id;
};

// One request; only the members of its action are set.
struct PairingRequest {
    PairingAction action = PairingAction::ListFiles;
    std::string file_name;
    std::string runtime_family_id;
    std::string runtime_network_lane_id;
    std::vector<std::string> stores;
    std::int64_t replica_expires_at = 0; // Unix seconds
    std::string confirmation;
    std::string candidate_digest;
    PairingScope scope;
    std::string handle;
    std::string displayed_fingerprint;
    std::string independently_compared;
};

// Object form tagged by "action" with exactly that action's keys, or an
// array of the action word and the values in key order.
[[nodiscard]] std::expected<PairingRequest, json::JsonError>
read_pairing_request(const json::Value& value);

// The value rules of the request at `now`, before anything is captured.
[[nodiscard]] SessionResult<void> validate_pairing_request(const PairingRequest& request,
                                                           rfc3339::Instant now);

// The body without its fixed failure sentence: the checks, then the action.
[[nodiscard]] SessionResult<json::OrderedValue>
execute_replica_pairing(const ReplicaOperationSources& sources, const PairingRequest& request,
                        std::string_view expected_device_account_id);

// Binds both replica pairing commands and the request's reader.
void bind_replica_pairing_commands(CommandBindings& bindings, ReplicaOperationSources sources);

} // namespace corvanthel::app
