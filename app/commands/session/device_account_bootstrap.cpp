/*
 * Records bootstrap requests and serves the side that approves them, with the account service as
 * the place where both meet. Beginning one ties the selected account to the gateway public key, a
 * fresh challenge and an expiry. Listing and deciding both register the client first and then read
 * the pending requests. A decision reads them anew, so it acts on the service's present record and
 * not on what a page showed earlier.
 */
#include "commands/session/device_account_bootstrap.hpp"

#include <algorithm>

#include "commands/shared/registered_client.hpp"
#include "corvanthel/actor_hub/device_account_operations.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/gateway_enrollment/gateway_key.hpp"
#include "corvanthel/session_flows/bootstrap_approval.hpp"

namespace corvanthel::app {

// The name shown follows the request's target application: the sibling's id gives "Palavorin", any
// other id gives "Corvanthel".
BootstrapApproval bootstrap_approval(const LocalBootstrapRequest& request) {
    return {request.request_id,
            request.target_application_id == sibling_application_id ? "Palavorin" : "Corvanthel",
            request.device_account_id, request.expires_at, request.state};
}

SessionResult<AccountBootstrapState> begin_device_account_bootstrap(const SessionSources& sources) {
    auto found = account_service_caller(sources);
    if (!found) {
        return std::unexpected(found.error());
    }
    const DeviceAccountClient& service = found->service;
    const LocalApplicationIdentity& caller = found->caller;
    // Only the success of the check matters here; the identity itself is not used further. It runs
    // before the account list is read or anything is recorded.
    if (auto verified = verified_identity(caller); !verified) {
        return std::unexpected(verified.error());
    }
    auto accounts = listed_accounts(service);
    if (!accounts) {
        return std::unexpected(accounts.error());
    }
    // Points into the account list, which must therefore stay unchanged until begin_bootstrap has
    // read the id. With several matches it holds the last one, but it is used only when the count
    // is exactly one, which also rules out null.
    const DeviceAccountSummary* chosen = nullptr;
    std::size_t aligned = 0;
    for (const auto& account : *accounts) {
        if (account.selected && account.alignment_state == "aligned") {
            chosen = &account;
            ++aligned;
        }
    }
    if (aligned != 1) {
        return std::unexpected(
            std::string("Select one aligned Device Account before connecting Corvanthel."));
    }
    // Comes after the account check, so a call without one clear account is refused before an
    // enrollment could be created.
    auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
        sources.store(), desktop_application_id, caller.app_instance_id, sources.trust());
    if (!enrollment) {
        return std::unexpected(error_text(enrollment.error()));
    }
    auto challenge = fresh_bootstrap_challenge_hash();
    if (!challenge) {
        return std::unexpected(error_text(challenge.error()));
    }
    // The clock is read once so that both stamps share a base and lie exactly the lifetime apart:
    // a request begun at 12:00:00 expires at 12:05:00.
    const auto now = current_instant();
    auto request = service.begin_bootstrap(
        chosen->device_account_id, enrollment->public_key(), *challenge, {"home"},
        rfc3339::format_utc(now, 3), rfc3339::format_utc(now + bootstrap_request_lifetime, 3));
    if (!request) {
        return std::unexpected(error_text(request.error()));
    }
    return AccountBootstrapState{request->request_id, "waiting_for_palavorin"};
}

namespace {

SessionResult<std::vector<LocalBootstrapRequest>>
pending_requests(const DeviceAccountClient& service, std::string_view now) {
    auto answer = service.exchange(AccountServiceRequest::list_pending_bootstraps(now));
    if (!answer) {
        return std::unexpected(error_text(answer.error()));
    }
    // The kind is checked before the payload is parsed, since another kind of answer need not
    // carry requests. An answer of the right kind that does not parse is reported as a contract
    // error with the parser's message.
    if (answer->kind != AccountServiceResponseKind::BootstrapRequests) {
        return std::unexpected(
            error_text(DesktopCoreError(DesktopCoreError::Kind::UnexpectedAccountServiceResponse)));
    }
    auto requests = read_local_bootstrap_requests(answer->payload);
    if (!requests) {
        return std::unexpected(
            error_text(DesktopCoreError::invalid_actor_hub_contract(requests.error().message)));
    }
    return std::move(*requests);
}

// Shared by the rejection and the recorded delivery. An exchange that succeeds but answers with a
// kind other than Updated is still a failure, so success means the service confirmed the change.
SessionResult<void> expect_updated(const DeviceAccountClient& service,
                                   const AccountServiceRequest& request) {
    auto answer = service.exchange(request);
    if (!answer) {
        return std::unexpected(error_text(answer.error()));
    }
    if (answer->kind != AccountServiceResponseKind::Updated) {
        return std::unexpected(
            error_text(DesktopCoreError(DesktopCoreError::Kind::UnexpectedAccountServiceResponse)));
    }
    return {};
}

} // namespace

SessionResult<std::vector<BootstrapApproval>>
pending_device_account_bootstraps(const SessionSources& sources) {
    // The registration's negotiated service asks for the requests too.
    auto found = account_service_caller(sources);
    if (!found) {
        return std::unexpected(found.error());
    }
    // The client is not needed for the list; the call is made because registration has to succeed
    // before the requests are read.
    if (auto registered = registered_client(sources, *found); !registered) {
        return std::unexpected(registered.error());
    }
    auto requests = pending_requests(found->service, rfc3339::format_utc(current_instant()));
    if (!requests) {
        return std::unexpected(requests.error());
    }
    std::vector<BootstrapApproval> approvals;
    approvals.reserve(requests->size());
    std::ranges::transform(*requests, std::back_inserter(approvals), bootstrap_approval);
    return approvals;
}

// The checks run in a fixed order: registration, then the request, then the decision's wording. An
// unknown id combined with a misspelt decision therefore gets the message about the unavailable
// request.
SessionResult<void> decide_device_account_bootstrap(const SessionSources& sources,
                                                    std::string_view request_id,
                                                    std::string_view decision) {
    auto caller = account_service_caller(sources);
    if (!caller) {
        return std::unexpected(caller.error());
    }
    auto registered = registered_client(sources, *caller);
    if (!registered) {
        return std::unexpected(registered.error());
    }
    const DeviceAccountClient* service = &caller->service;
    // The same instant goes into the list query and a rejection, so both are judged against one
    // time.
    const auto now = rfc3339::format_utc(current_instant());
    auto requests = pending_requests(*service, now);
    if (!requests) {
        return std::unexpected(requests.error());
    }
    // The result points into the list just read, which has to outlive the calls below that use it.
    // An id missing from that list is refused before the hub or the service is asked to change
    // anything.
    auto found = std::ranges::find(*requests, request_id, &LocalBootstrapRequest::request_id);
    if (found == requests->end()) {
        return std::unexpected(
            std::string("The local bootstrap request is unavailable or expired."));
    }
    // A rejection is settled in the account service alone, without a call to approve anything at
    // the hub.
    if (decision == "rejected") {
        return expect_updated(*service,
                              AccountServiceRequest::reject_bootstrap(found->request_id, now));
    }
    if (decision != "accepted") {
        return std::unexpected(std::string("decision must be accepted or rejected"));
    }
    // The approval has to come first because the delivery it returns is what gets recorded. If it
    // fails, no delivery is recorded.
    auto delivery = approve_device_account_bootstrap(registered->first, *found);
    if (!delivery) {
        return std::unexpected(error_text(delivery.error()));
    }
    return expect_updated(
        *service,
        AccountServiceRequest::record_bootstrap_delivery(
            found->request_id, json::to_value(write_account_bootstrap_delivery(*delivery))));
}

} // namespace corvanthel::app
