/*
 * Carries out one IPC request for a caller that has already been identified. The entry point
 * checks the caller against the service policy, resolves the logical caller behind it, and then
 * visits the request with a handler that has one overload for each request kind. An overload
 * checks the request's time where it has one, calls the account service or the presence authority,
 * and wraps the outcome as an answer or an error. The handler holds both the verified and the
 * logical caller, and which one an operation receives is part of its contract.
 */
#include "corvanthel/account_service/requests/ipc_dispatch.hpp"

#include "corvanthel/account_service/requests/ipc_time.hpp"

#include <optional>
#include <utility>

namespace corvanthel::account_service {

namespace {

using Kind = VaultError::Kind;
using Result = std::expected<IpcResponse, VaultError>;

constexpr std::uint16_t service_protocol_version = wire::protocol_version;

std::unexpected<VaultError> dispatch_fail(Kind kind) {
    return std::unexpected(VaultError(kind));
}

// Turns an operation's value into its answer, its error into the request's.
template <class Answer, class T> Result answer_with(std::expected<T, VaultError> outcome) {
    if (!outcome) {
        return std::unexpected(std::move(outcome.error()));
    }
    return Answer{std::move(*outcome)};
}

// For operations that return no value: success becomes the plain Updated answer, and an error
// passes through unchanged.
Result updated(std::expected<void, VaultError> outcome) {
    if (!outcome) {
        return std::unexpected(std::move(outcome.error()));
    }
    return answer::Updated{};
}

// Serves a single request. The overloads take the request by mutable reference and move fields out
// of it, so a request must not be visited twice.
class Dispatch {
  public:
    Dispatch(DeviceAccountService& service, const VerifiedCaller& verified, VerifiedCaller logical)
        : service_(service), verified_(verified), logical_(std::move(logical)) {}

    Result operator()(ipc::Negotiate& r) {
        // Accepts when the service's version lies within the client's range, both ends included.
        // If the service spoke version 5, a client offering 3 to 5 would be accepted and one
        // offering 6 to 8 refused.
        if (r.minimum_version > service_protocol_version ||
            r.maximum_version < service_protocol_version) {
            return dispatch_fail(Kind::IncompatibleProtocol);
        }
        return answer::Protocol{ProtocolDescriptor::service_default()};
    }
    Result operator()(ipc::ListAccounts&) {
        return answer_with<answer::Accounts>(service_.accounts_for(logical_));
    }
    Result operator()(ipc::ListMigrationAccounts&) {
        return answer_with<answer::MigrationAccounts>(service_.migration_accounts_for(logical_));
    }
    Result operator()(ipc::BootstrapDisposition& r) {
        auto outcome = service_.bootstrap_disposition(logical_, r.preferred_source_application_id);
        if (!outcome) {
            return std::unexpected(std::move(outcome.error()));
        }
        // Ids the outcome does not carry stay empty and are left out of the answer.
        return answer::BootstrapDisposition{BootstrapDispositionRecord{
            std::string(state_word(outcome->state)), std::move(outcome->device_account_id),
            std::move(outcome->source_app_instance_id)}};
    }
    // Reports the resolved logical caller, which is the identity the account operations act on,
    // not the verified one.
    Result operator()(ipc::DescribeCaller&) { return answer::Caller{logical_}; }

    Result operator()(ipc::FirstNativeLantroveHostPresence& r) {
        auto* authority = service_.presence_authority();
        // The authority is optional and null when none was configured. This is tested first, so
        // such a service gives the same error whatever the request contains.
        if (!authority) {
            return not_wired();
        }
        auto presence = presence_caller(r.request.app_instance_id);
        if (!presence) {
            return std::unexpected(std::move(presence.error()));
        }
        // A missing binding is not an error at this point. The authority receives an empty
        // optional and decides what that means.
        std::optional<LantroveHostPresenceEnrollmentBinding> binding;
        const auto& bindings = service_.working_snapshot().lantrove_host_presence_bindings;
        if (auto found = bindings.find(r.request.actor_registration_id); found != bindings.end()) {
            binding = found->second;
        }
        return answer_with<answer::FirstNativeLantroveHostPresence>(
            authority->assertion_for_logical_credential(std::move(r.request), verified_, *presence,
                                                        std::move(binding)));
    }
    // Description and initialization carry no app instance, so there is no presence caller to
    // resolve and the verified caller alone is passed.
    Result operator()(ipc::DescribeLantroveHostPresenceEnrollment&) {
        auto* authority = service_.presence_authority();
        if (!authority) {
            return not_wired();
        }
        return answer_with<answer::LantroveHostPresenceEnrollmentDescriptor>(
            authority->descriptor(verified_));
    }
    Result operator()(ipc::InitializeLantroveHostPresenceEnrollment&) {
        auto* authority = service_.presence_authority();
        if (!authority) {
            return not_wired();
        }
        return answer_with<answer::LantroveHostPresenceEnrollmentDescriptor>(
            authority->initialize(verified_));
    }
    Result operator()(ipc::PrepareLantroveHostPresenceEnrollment& r) {
        auto* authority = service_.presence_authority();
        if (!authority) {
            return not_wired();
        }
        // Must come before the call below, which moves the request away together with the instance
        // id read here.
        auto presence = presence_caller(r.request.app_instance_id);
        if (!presence) {
            return std::unexpected(std::move(presence.error()));
        }
        return answer_with<answer::LantroveHostPresenceEnrollmentPreparation>(
            authority->prepare_enrollment_for_logical_credential(std::move(r.request), verified_,
                                                                 *presence));
    }
    // Goes to the service and not to the authority, so no authority is looked up in this overload.
    Result operator()(ipc::CommitLantroveHostPresenceEnrollment& r) {
        auto presence = presence_caller(r.request.app_instance_id);
        if (!presence) {
            return std::unexpected(std::move(presence.error()));
        }
        return updated(service_.commit_lantrove_host_presence_enrollment(std::move(r.request),
                                                                         verified_, *presence));
    }
    Result operator()(ipc::RevokeLantroveHostPresenceEnrollment& r) {
        // The binding names the instance; the revocation request carries none.
        const auto& bindings = service_.working_snapshot().lantrove_host_presence_bindings;
        // Without a binding there is no instance to resolve a caller for, and the request is
        // refused as unauthorized.
        auto found = bindings.find(r.request.actor_registration_id);
        if (found == bindings.end()) {
            return dispatch_fail(Kind::Unauthorized);
        }
        // Copied so that the id no longer depends on the map entry in the snapshot during the
        // calls that follow.
        const std::string instance = found->second.app_instance_id;
        auto presence = presence_caller(instance);
        if (!presence) {
            return std::unexpected(std::move(presence.error()));
        }
        return updated(
            service_.revoke_lantrove_host_presence_enrollment(std::move(r.request), *presence));
    }

    // The slot operations judge `now` themselves as well; the window check here
    // keeps a stale request (a replayed receipt among them) from reaching them.
    Result operator()(ipc::DescribeFreshIdentityCredentialSlot& r) {
        return after_window(r.now, [&] {
            return answer_with<answer::FreshIdentityCredentialSlot>(
                service_.fresh_identity_credential_slot(verified_, r.now));
        });
    }
    Result operator()(ipc::PrepareFreshIdentityCredentialSlot& r) {
        // Only the request's now is tested here. The expiry time is handed on untested for the
        // operation to judge.
        return after_window(r.now, [&] {
            return answer_with<answer::FreshIdentityCredentialSlot>(
                service_.prepare_fresh_identity_credential_slot(
                    verified_, r.expected_active_app_instance_id, r.candidate_app_instance_id,
                    r.now, r.expires_at));
        });
    }
    Result operator()(ipc::CloseFreshIdentityOldAccess& r) {
        // The receipt is moved inside the lambda, so a request refused for its time still holds
        // it.
        return after_window(r.now, [&] {
            return answer_with<answer::FreshIdentityCredentialSlot>(
                service_.close_fresh_identity_old_access(
                    verified_, r.expected_old_app_instance_id, r.candidate_app_instance_id,
                    r.closure_operation_id, std::move(r.receipt), r.now));
        });
    }
    Result operator()(ipc::ActivateFreshIdentityCredentialSlot& r) {
        // Passes the closure operation id along with the old and candidate instances, the same
        // three values that closing old access takes.
        return after_window(r.now, [&] {
            return answer_with<answer::FreshIdentityCredentialSlot>(
                service_.activate_fresh_identity_credential_slot(
                    verified_, r.expected_old_app_instance_id, r.candidate_app_instance_id,
                    r.closure_operation_id, r.now));
        });
    }

    Result operator()(ipc::BeginBootstrap& r) {
        // The account, target key, challenge hash and runtime families come from the request, but
        // the caller does not: it is the one resolved before dispatch.
        return after_window(r.now, [&] {
            return answer_with<answer::BootstrapRequest>(service_.begin_bootstrap(
                r.device_account_id, r.target_public_key, r.challenge_hash,
                std::move(r.runtime_families), logical_, r.now, r.expires_at));
        });
    }
    Result operator()(ipc::ListPendingBootstraps& r) {
        return after_window(r.now, [&] {
            return answer_with<answer::BootstrapRequests>(
                service_.pending_bootstraps(logical_, r.now));
        });
    }
    Result operator()(ipc::RejectBootstrap& r) {
        return after_window(r.now, [&] {
            return updated(service_.reject_bootstrap(r.local_request_id, logical_, r.now));
        });
    }
    Result operator()(ipc::RecordBootstrapDelivery& r) {
        // A delivery for another request is refused before its times are looked at.
        if (r.local_request_id != r.delivery.local_request_id) {
            return dispatch_fail(Kind::GrantUnavailable);
        }
        // This request has no now of its own, so the times inside the delivery are tested against
        // the service clock instead.
        if (auto fresh = validate_ipc_delivery_window(r.delivery, service_.clock_now()); !fresh) {
            return std::unexpected(fresh.error());
        }
        return updated(service_.record_bootstrap_delivery(std::move(r.delivery), logical_));
    }
    Result operator()(ipc::DeliverReadyBootstrap& r) {
        // The request names no grant. The operation has only the logical caller and the time to
        // find the delivery by, whereas DeliverBootstrap passes a grant id.
        return after_window(r.now, [&] {
            return answer_with<answer::BootstrapDelivery>(
                service_.deliver_ready_bootstrap(logical_, r.now));
        });
    }
    Result operator()(ipc::SelectAccount& r) {
        return after_window(r.now, [&] {
            return updated(service_.select_account(r.device_account_id, logical_, r.now));
        });
    }
    Result operator()(ipc::DeliverBootstrap& r) {
        return after_window(r.now, [&] {
            return answer_with<answer::BootstrapDelivery>(
                service_.deliver_bootstrap(r.grant_id, logical_, r.now));
        });
    }
    Result operator()(ipc::LogoutApp& r) {
        return after_window(r.now, [&] {
            return updated(service_.logout_app(r.device_account_id, logical_, r.now));
        });
    }
    // The assertion's own times are checked by the operation.
    Result operator()(ipc::SynchronizeActorAccount& r) {
        // No window check comes first, so a stale assertion does reach the operation and has to be
        // refused there.
        return updated(service_.apply_actor_account_sync(std::move(r.assertion), logical_));
    }
    Result operator()(ipc::RemoveDeviceAccount& r) {
        // The receipt is moved only after the time check has passed, and the logical caller goes
        // with it.
        return after_window(r.now, [&] {
            return updated(service_.remove_account(std::move(r.receipt), logical_, r.now));
        });
    }

  private:
    // A `now` outside the window ends the request before the operation runs.
    template <class Run> Result after_window(std::string_view now, Run&& run) const {
        // Compares the client's stated time with the service's clock, so both come into play
        // before the operation starts. The lambda runs at once within this call, which is why the
        // overloads can capture the request by reference.
        if (auto fresh = validate_ipc_now(now, service_.clock_now()); !fresh) {
            return std::unexpected(fresh.error());
        }
        return run();
    }

    // The clock is read once, right before the caller is resolved.
    std::expected<VerifiedCaller, VaultError> presence_caller(std::string_view instance) const {
        const rfc3339::Instant at = service_.clock_now();
        // Resolves a caller for the named instance from the verified caller. The result can
        // therefore differ from the logical caller chosen for the request as a whole.
        return service_.presence_logical_caller(verified_, instance, at);
    }

    // The presence kinds when the service was opened without an authority.
    static Result not_wired() { return dispatch_fail(Kind::VaultUnavailable); }

    DeviceAccountService& service_;
    // Held by reference, so the caller object must outlive the handler. handle_ipc meets this by
    // using the handler as a temporary within one expression.
    const VerifiedCaller& verified_;
    // Owned by the handler, since it is resolved anew for each request and has no other holder.
    VerifiedCaller logical_;
};

} // namespace

// The request is taken by value so that the overloads can move large fields, such as receipts and
// assertions, into the operations without touching the sender's copy.
std::expected<IpcResponse, VaultError> handle_ipc(DeviceAccountService& service, IpcRequest request,
                                                  const VerifiedCaller& caller) {
    // The request's one policy check: the operations take the caller as trusted.
    if (auto allowed = service.policy().verify(caller); !allowed) {
        return std::unexpected(allowed.error());
    }
    // Resolved only after the policy check, so a caller the policy rejects gets the policy's error
    // and causes no lookup. If there is no logical caller, the request ends here, even for kinds
    // that use only the verified one.
    auto logical = service.active_logical_caller(caller);
    if (!logical) {
        return std::unexpected(logical.error());
    }
    // visit needs an overload for each alternative of the request variant, so adding a request
    // kind without a handler fails to compile.
    return std::visit(Dispatch(service, caller, std::move(*logical)), request);
}

} // namespace corvanthel::account_service
