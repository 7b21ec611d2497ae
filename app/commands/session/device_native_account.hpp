// The account gate's two device-native commands: start a new account whose only
// point of access is this computer, and renew the stored device-native session.
// Both run under NATIVE_ACCOUNT_CEREMONY (the dispatcher's guarded mode), so a
// second start cannot pass the empty-list check while the first one is still
// creating its account.
#pragma once

#include "commands/session/connection_status.hpp"
#include "commands/shared/session_clients.hpp"

namespace corvanthel::app {

inline constexpr std::string_view existing_account_text =
    "Choose the existing Device Account before starting another account.";
inline constexpr std::string_view refresh_unfinished_text =
    "Session refresh did not finish. Keep the original account and retry; missing or revoked "
    "credentials are never recreated.";
inline constexpr std::string_view refresh_sync_unavailable_text =
    "Session refreshed, but account synchronization is unavailable. Retry with the same account.";

// Caller holds NATIVE_ACCOUNT_CEREMONY.
[[nodiscard]] SessionResult<ConnectionStatus>
start_device_native_account(const SessionSources& sources);

// Caller holds NATIVE_ACCOUNT_CEREMONY.
[[nodiscard]] SessionResult<void> refresh_device_native_session(const SessionSources& sources);

} // namespace corvanthel::app
