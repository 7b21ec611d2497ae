// Joining an existing account from this computer. Remote enrollment: another
// signed-in device shows an invitation; this computer opens a request for it
// at vidudovu, shows the request's display code, and once the other device
// has approved, confirms the exact request it reviewed and exchanges the
// delivered code for a linked session. At most one such enrollment is pending,
// in memory only. The account link: the browser signs the user in and comes
// back to a loopback listener with the code. Both end by registering this
// installation with the hub and answering the new session's connection status.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>

#include "commands/session/connection_status.hpp"
#include "commands/shared/session_clients.hpp"
#include "corvanthel/gateway_enrollment/browser_authorization.hpp"
#include "corvanthel/gateway_enrollment/invitation_enrollment.hpp"
#include "corvanthel/platform/open_url.hpp"

namespace corvanthel::app {

// Refused while another enrollment is pending, which is then left as it was.
[[nodiscard]] SessionResult<EnrollmentReview>
begin_remote_device_enrollment(const SessionSources& sources, DeviceEnrollmentHost& pending,
                               std::string_view payload);
[[nodiscard]] SessionResult<EnrollmentReview>
review_remote_device_enrollment(const SessionSources& sources, DeviceEnrollmentHost& pending);
// `request_digest` is the digest of the review the user accepted.
[[nodiscard]] SessionResult<ConnectionStatus>
finish_remote_device_enrollment(const SessionSources& sources, DeviceEnrollmentHost& pending,
                                std::string_view request_digest);
void cancel_remote_device_enrollment(DeviceEnrollmentHost& pending);

// Waits at most `limit` for the browser to come back; a stop requested
// through `stop` ends the wait at once with the authorization refusal.
[[nodiscard]] SessionResult<ConnectionStatus> link_existing_actor_account(
    const SessionSources& sources, const platform::UrlOpener& opener = platform::open_url,
    std::chrono::milliseconds limit = browser_callback_limit, std::stop_token stop = {});

// What both roads end with, given the session the code exchange installed.
[[nodiscard]] SessionResult<ConnectionStatus>
complete_account_link(const SessionSources& sources, const DesktopLinkedSession& installed);

} // namespace corvanthel::app
