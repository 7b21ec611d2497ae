/*
 * Links this installation to an existing account, either through a pending enrollment spread over
 * several commands or through one blocking browser sign-in. The caller's DeviceEnrollmentHost
 * alone carries state from one enrollment command to the next; the installation is loaded again
 * each time. Finishing needs an earlier begin and the digest from its review. Both ways meet in
 * complete_account_link.
 */
#include "commands/session/remote_enrollment_commands.hpp"

#include "commands/shared/registered_client.hpp"
#include "corvanthel/foundation/product_identity.hpp"

namespace corvanthel::app {

namespace {

// The alignment request in presence_commands.cpp has its own list, so a change here does not reach
// it.
const std::vector<std::string> runtime_families = {"home"};

} // namespace

SessionResult<EnrollmentReview> begin_remote_device_enrollment(const SessionSources& sources,
                                                               DeviceEnrollmentHost& pending,
                                                               std::string_view payload) {
    // Kept as a named variable because its app_instance_id is read again below, after the identity
    // check, to derive the device id.
    LocalApplicationIdentity local;
    auto verified = verified_local_identity(sources, local);
    if (!verified) {
        return std::unexpected(verified.error());
    }
    auto enrollment = remote_enrollment_installation(sources);
    if (!enrollment) {
        return std::unexpected(enrollment.error());
    }
    auto vidudovu = configured_url(sources, vidudovu_selector);
    if (!vidudovu) {
        return std::unexpected(vidudovu.error());
    }
    // Nothing connects to this listener: it only lends the request a loopback
    // redirect, and closes when begin returns.
    auto listener = bind_browser_authorization_callback();
    if (!listener) {
        return std::unexpected(error_text(listener.error()));
    }
    auto authorization = prepare_browser_authorization(
        *enrollment, {.auth_base_url = *vidudovu,
                      .redirect_uri = listener->redirect_uri(),
                      .platform = verified->platform,
                      .signer_identity = verified->signer_identity,
                      .device_id = stable_device_id(local.app_instance_id),
                      .runtime_families = runtime_families});
    if (!authorization) {
        return std::unexpected(error_text(authorization.error()));
    }
    // The payload is first looked at here, so a configuration problem is reported before a
    // malformed invitation. The authorization is moved in and must not be used afterwards.
    auto target =
        DesktopEnrollmentTarget::create(payload, *vidudovu, std::move(*authorization), *enrollment);
    if (!target) {
        return std::unexpected(error_text(target.error()));
    }
    // Only this call touches the pending slot; a failure in any step above leaves it unchanged.
    return as_session_result(pending.begin(std::move(*target), *enrollment));
}

SessionResult<EnrollmentReview> review_remote_device_enrollment(const SessionSources& sources,
                                                                DeviceEnrollmentHost& pending) {
    auto enrollment = remote_enrollment_installation(sources);
    if (!enrollment) {
        return std::unexpected(enrollment.error());
    }
    return as_session_result(pending.review(*enrollment));
}

SessionResult<ConnectionStatus> finish_remote_device_enrollment(const SessionSources& sources,
                                                                DeviceEnrollmentHost& pending,
                                                                std::string_view request_digest) {
    auto enrollment = remote_enrollment_installation(sources);
    if (!enrollment) {
        return std::unexpected(enrollment.error());
    }
    auto session = pending.finish(*enrollment, request_digest);
    if (!session) {
        return std::unexpected(error_text(session.error()));
    }
    // The code exchange is over by now, so an error from this step reaches the caller although the
    // session is already installed.
    return complete_account_link(sources, *session);
}

// Needs no sources, so it can run even when the installation cannot be loaded.
void cancel_remote_device_enrollment(DeviceEnrollmentHost& pending) {
    pending.cancel();
}

SessionResult<ConnectionStatus> link_existing_actor_account(const SessionSources& sources,
                                                            const platform::UrlOpener& opener,
                                                            std::chrono::milliseconds limit,
                                                            std::stop_token stop) {
    auto installation = enrolled_installation(sources);
    if (!installation) {
        return std::unexpected(installation.error());
    }
    auto vidudovu = configured_url(sources, vidudovu_selector);
    if (!vidudovu) {
        return std::unexpected(vidudovu.error());
    }
    // Blocks until the browser returns, the limit passes or a stop is requested. The device id is
    // derived from app_instance_id just as in begin_remote_device_enrollment, so both ways present
    // the same id for the same instance.
    auto session = link_existing_account_through_browser(
        installation->enrollment, *vidudovu, installation->verified,
        stable_device_id(installation->local.app_instance_id), opener, limit, std::move(stop));
    if (!session) {
        return std::unexpected(error_text(session.error()));
    }
    return complete_account_link(sources, *session);
}

SessionResult<ConnectionStatus> complete_account_link(const SessionSources& sources,
                                                      const DesktopLinkedSession& installed) {
    // Registration comes first so that no connection status is answered for an installation whose
    // registration failed. The status is then built from the session passed in, without loading it
    // again here.
    if (auto linked = link_shared_device_account(sources, installed); !linked) {
        return std::unexpected(linked.error());
    }
    return connection_status_for_session(installed);
}

} // namespace corvanthel::app
