// The device-account chooser: the aligned accounts of the account service with
// their display lines, and the selection of one of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/session/connection_status.hpp"
#include "commands/session/session_answers.hpp"
#include "commands/shared/session_clients.hpp"

namespace corvanthel::app {

inline constexpr std::size_t max_device_account_choices = 32;
inline constexpr std::size_t max_choice_label_bytes = 80;
inline constexpr std::size_t max_choice_detail_bytes = 120;

[[nodiscard]] SessionResult<DeviceAccountChoice>
device_account_choice(const DeviceAccountSummary& summary);

// Aligned accounts only, at most 32, ordered by label then id as bytes.
[[nodiscard]] SessionResult<std::vector<DeviceAccountChoice>>
list_device_account_choices(const SessionSources& sources);

// Records the selection, then answers the status `connection` computes afterwards.
[[nodiscard]] SessionResult<ConnectionStatus>
select_device_account(const SessionSources& sources, ConnectionSources& connection,
                      std::string_view device_account_id);

} // namespace corvanthel::app
