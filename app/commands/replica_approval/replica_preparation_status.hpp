// The preparation status command: the retained replica preparations of the
// selected account for one side and runtime lane, each with its selector,
// role, lifecycle and expiry, after an optional refresh of one preparation's
// receipt from the hub. It never creates, cancels or resends a preparation,
// and it answers its own failure texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/shared/replica_operation.hpp"
#include "corvanthel/foundation/json.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

inline constexpr std::string_view preparation_unavailable =
    "The retained preparation is unavailable for this account.";
inline constexpr std::string_view preparation_refresh_failed =
    "Preparation receipt refresh failed. Keep the existing operation and retry.";
inline constexpr std::string_view preparation_binding_changed =
    "The replica binding changed during receipt refresh.";
inline constexpr std::string_view preparation_list_unavailable =
    "Local preparation status is unavailable.";

// The status array: operation, localRole, lifecycle and expiresAt (Unix seconds).
// Where the journals do not open because they were never initialized here,
// `journals_absent` (when given) is set; the answer is the same failure.
[[nodiscard]] SessionResult<json::OrderedValue> replica_preparation_status(
    const ReplicaOperationSources& sources, std::string_view role,
    std::string_view runtime_family_id, std::string_view runtime_network_lane_id,
    const std::optional<std::string>& refresh_operation, bool* journals_absent = nullptr);

// Binds native_replica_preparation_status over `sources`.
void bind_replica_preparation_status(CommandBindings& bindings, ReplicaOperationSources sources);

} // namespace corvanthel::app
