// The web sign-in commands over the one pending request the shell keeps: show
// the request the page opened (as vidudovu presents it, checked), approve it
// with the protected host key through the actor hub, or reject it. A command
// holds the pending record's lock only to copy or clear it, and clears it only
// while it still names the request the command worked on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/web_signin/native_web_signin_request.hpp"
#include "commands/web_signin/web_signin_sources.hpp"
#include "dispatch/dispatcher.hpp"
#include "shell/pending_state.hpp"

namespace corvanthel::app {

inline constexpr std::string_view web_signin_state_unavailable =
    "Native web sign-in state is unavailable.";
inline constexpr std::string_view web_signin_approval_not_pending =
    "Native web sign-in approval does not match the pending request.";
inline constexpr std::string_view web_signin_rejection_not_pending =
    "Native web sign-in rejection does not match the pending request.";
inline constexpr std::string_view web_signin_unavailable =
    "Native web sign-in request is unavailable or expired.";
inline constexpr std::string_view web_signin_approval_refused =
    "Vidudovu did not accept the exact native web sign-in approval.";
inline constexpr std::string_view web_signin_cancellation_refused =
    "Vidudovu did not cancel the exact native web sign-in request.";
inline constexpr std::string_view web_signin_changed_during_approval =
    "Native web sign-in request changed during approval.";
inline constexpr std::string_view web_signin_changed_during_rejection =
    "Native web sign-in request changed during rejection.";
inline constexpr std::string_view web_signin_task_failed = "Protected web sign-in task failed.";

inline constexpr std::string_view web_signin_proxy_refused =
    "A proxy between this computer and Vidudovu asked for credentials (407 Proxy "
    "Authentication Required); the request is kept.";

// Vidudovu's refusal (401, 403) to answer this computer's session about a request.
[[nodiscard]] std::string web_signin_session_refused(std::uint16_t status);
// The failure of a command after which the request is no longer pending, so
// the page takes its card away and says this: named by `origin` where its
// envelope gave one that reads as it is (else empty), or by its id.
[[nodiscard]] std::string web_signin_ended(std::string_view origin, std::string_view request_id,
                                           std::string_view why);

inline constexpr std::string_view web_signin_approval_result_contract =
    "corvanthel.vidudovu.native-web-signin-approval-result.v1";
inline constexpr std::string_view web_signin_cancellation_contract =
    "corvanthel.vidudovu.native-web-signin-cancellation.v1";

// null, or the presentation of the pending request while vidudovu holds it pending.
[[nodiscard]] CommandOutcome pending_native_web_signin(PendingState& state,
                                                       const WebSigninSources& sources);
// The id of the request that holds the slot, or null: what the page offers to
// cancel when the request cannot be read.
[[nodiscard]] CommandOutcome held_native_web_signin(PendingState& state);
// {"requestId", "state": "approved"}; the signing runs as the context's guarded step.
[[nodiscard]] CommandOutcome approve_native_web_signin(CommandContext& context,
                                                       const std::string& request_id,
                                                       const WebSigninSources& sources);
// {"requestId", "state": "cancelled"}.
[[nodiscard]] CommandOutcome reject_native_web_signin(PendingState& state,
                                                      const std::string& request_id,
                                                      const WebSigninSources& sources);

void bind_web_signin_commands(CommandBindings& bindings, WebSigninCommandSources sources);

} // namespace corvanthel::app
