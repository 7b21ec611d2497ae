/*
 * Starts and lists requests to bootstrap a device account through the desktop account service, and
 * shapes the results as JSON. Starting one passes a chain of checks on the caller, the accounts
 * and the gateway key before anything is requested; listing turns the service's pending requests
 * into approvals. In both, the first failure ends the call and comes back as error text.
 */
#include "corvanthel/app/device_account_bootstrap.hpp"

#include <algorithm>

#include "corvanthel/app/registered_client.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/gateway_enrollment/gateway_key.hpp"

namespace corvanthel::app {

json::OrderedValue account_bootstrap_state_body(const AccountBootstrapState& state) {
    json::OrderedValue body = json::OrderedValue::object();
    body["requestId"] = state.request_id;
    body["state"] = state.state;
    return body;
}

json::OrderedValue bootstrap_approval_body(const BootstrapApproval& approval) {
    json::OrderedValue body = json::OrderedValue::object();
    body["requestId"] = approval.request_id;
    body["appName"] = approval.app_name;
    body["deviceAccountId"] = approval.device_account_id;
    body["expiresAt"] = approval.expires_at;
    body["state"] = approval.state;
    return body;
}

BootstrapApproval bootstrap_approval(const LocalBootstrapRequest& request) {
    // Only the sibling id is told apart; whatever else the target holds is shown as Corvanthel.
    return {request.request_id,
            request.target_application_id == sibling_application_id ? "Palavorin" : "Corvanthel",
            request.device_account_id, request.expires_at, request.state};
}

SessionResult<AccountBootstrapState> begin_device_account_bootstrap(const SessionSources& sources) {
    auto service = negotiated_account_service(sources);
    if (!service) {
        return std::unexpected(service.error());
    }
    auto caller = service->describe_caller();
    if (!caller) {
        return std::unexpected(error_text(caller.error()));
    }
    // Only the success of the check matters here; the caller itself is kept, as its
    // app_instance_id is needed for the enrollment below.
    if (auto verified = verified_identity(*caller); !verified) {
        return std::unexpected(verified.error());
    }
    auto accounts = service->list_accounts();
    if (!accounts) {
        return std::unexpected(error_text(accounts.error()));
    }
    // Points into accounts, which must therefore stay alive and unchanged until begin_bootstrap
    // has read the id.
    const DeviceAccountSummary* chosen = nullptr;
    std::size_t aligned = 0;
    for (const auto& account : *accounts) {
        if (account.selected && account.alignment_state == "aligned") {
            chosen = &account;
            ++aligned;
        }
    }
    // None and several are both refused: with two aligned accounts chosen would merely be the last
    // one seen. Past this test chosen is not null.
    if (aligned != 1) {
        return std::unexpected(
            std::string("Select one aligned Device Account before connecting Corvanthel."));
    }
    // May create the enrollment in the store, so it comes after the account choice: a refused
    // choice leaves nothing new behind.
    auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
        sources.store(), desktop_application_id, caller->app_instance_id, sources.trust());
    if (!enrollment) {
        return std::unexpected(error_text(enrollment.error()));
    }
    auto challenge = fresh_bootstrap_challenge_hash();
    if (!challenge) {
        return std::unexpected(error_text(challenge.error()));
    }
    // Read once for both times, so that they lie exactly bootstrap_request_lifetime apart.
    const auto now = current_instant();
    auto request = service->begin_bootstrap(
        chosen->device_account_id, enrollment->public_key(), *challenge, {"home"},
        rfc3339::format_utc(now, 3), rfc3339::format_utc(now + bootstrap_request_lifetime, 3));
    if (!request) {
        return std::unexpected(error_text(request.error()));
    }
    // Only the id comes from the service's answer; the state is fixed text.
    return AccountBootstrapState{request->request_id, "waiting_for_palavorin"};
}

SessionResult<std::vector<BootstrapApproval>>
pending_device_account_bootstraps(const SessionSources& sources) {
    if (auto registered = registered_client(sources); !registered) {
        return std::unexpected(registered.error());
    }
    auto service = negotiated_account_service(sources);
    if (!service) {
        return std::unexpected(service.error());
    }
    auto answer = service->exchange(
        AccountServiceRequest::list_pending_bootstraps(rfc3339::format_utc(current_instant())));
    if (!answer) {
        return std::unexpected(error_text(answer.error()));
    }
    // The kind is tested first because the payload is then read as bootstrap requests.
    if (answer->kind != AccountServiceResponseKind::BootstrapRequests) {
        return std::unexpected(
            std::string("desktop account service returned an unexpected response"));
    }
    auto requests = read_local_bootstrap_requests(answer->payload);
    if (!requests) {
        return std::unexpected(
            error_text(DesktopCoreError::invalid_actor_hub_contract(requests.error().message)));
    }
    std::vector<BootstrapApproval> approvals;
    approvals.reserve(requests->size());
    // Keeps the service's order; no pending requests gives an empty list, not an error.
    std::ranges::transform(*requests, std::back_inserter(approvals), bootstrap_approval);
    return approvals;
}

} // namespace corvanthel::app
