// The host commands of the account gate: enrolling this host's presence key,
// the protected native credential's witness and its enrollment and revocation,
// and aligning this host with an account another device approves.
#pragma once

#include <memory>
#include <string_view>

#include "commands/shared/session_clients.hpp"
#include "corvanthel/device_account_records/protected_credential_status.hpp"
#include "corvanthel/gateway_enrollment/host_alignment.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

inline constexpr std::string_view presence_enrollment_unfinished =
    "Presence enrollment did not finish. It may be cancelled, locked, unconfigured, or require "
    "reconnection. Retry with the same account; no Lantrove authority was enabled.";
inline constexpr std::string_view enrollment_authority_changed =
    "The configured Actor authority changed. Reconnect before enrollment.";
inline constexpr std::string_view protected_credential_witnesses_path =
    "/actor/desktop/device-account/protected-credential-witnesses";

// Runs with the native account ceremony already held by the caller.
[[nodiscard]] SessionResult<void> enroll_lantrove_host_presence(const SessionSources& sources);

// One action ("status", "enroll" or "revoke") on the protected native
// credential; the witness is returned only when it is valid and, for enroll
// and revoke, in the state the action leads to.
[[nodiscard]] SessionResult<ProtectedNativeCredentialStatus>
protected_native_credential(const SessionSources& sources, std::string_view action);

// Opens an alignment session at the hub and keeps it pending.
[[nodiscard]] SessionResult<DesktopAlignmentStatus>
begin_lantrove_host_alignment(const SessionSources& sources);
[[nodiscard]] SessionResult<DesktopAlignmentStatus>
complete_lantrove_host_alignment(const SessionSources& sources);

void bind_presence_commands(CommandBindings& bindings,
                            std::shared_ptr<const SessionSources> sources);

} // namespace corvanthel::app
