/*
 * Finishes a bootstrap on the requesting side, going from identity to enrollment to delivery to
 * session. A failed step ends the call with its text, so "session_ready" is answered only once the
 * delivery has been consumed.
 */
#include "commands/session/device_account_bootstrap.hpp"

#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/gateway_enrollment/device_account_bootstrap.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"

namespace corvanthel::app {

SessionResult<AccountBootstrapState>
complete_device_account_bootstrap(const SessionSources& sources) {
    auto found = account_service_caller(sources);
    if (!found) {
        return std::unexpected(found.error());
    }
    if (auto verified = verified_identity(found->caller); !verified) {
        return std::unexpected(verified.error());
    }
    // Uses the same store, application id and instance id as begin_device_account_bootstrap, so
    // the enrollment matches the one whose public key went into the request.
    auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
        sources.store(), desktop_application_id, found->caller.app_instance_id, sources.trust());
    if (!enrollment) {
        return std::unexpected(error_text(enrollment.error()));
    }
    auto delivery =
        found->service.deliver_ready_bootstrap(rfc3339::format_utc(current_instant(), 3));
    if (!delivery) {
        return std::unexpected(error_text(delivery.error()));
    }
    auto actor = configured_url(sources, actor_hub_selector);
    if (!actor) {
        return std::unexpected(actor.error());
    }
    auto vidudovu = configured_url(sources, vidudovu_selector);
    if (!vidudovu) {
        return std::unexpected(vidudovu.error());
    }
    // The enrollment's client bounds both answers and ends a stalled service.
    auto session = consume_account_service_delivery(*enrollment, *actor, *vidudovu, *delivery,
                                                    GrantConsumeTarget::OriginPath);
    if (!session) {
        return std::unexpected(error_text(session.error()));
    }
    // The caller passes no request id, so the answer takes it from the delivery that was consumed.
    return AccountBootstrapState{delivery->local_request_id, "session_ready"};
}

} // namespace corvanthel::app
