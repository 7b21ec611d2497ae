/*
 * Turns typed calls on `DeviceAccountClient` into single request/answer round trips with the
 * account service. A public method builds an `AccountServiceRequest`, `expect` sends it through
 * `exchange` and checks the answer's kind, and the payload is then read into the method's own type
 * by `typed`, `slot` or a reader called in place. A failure at one stage returns at once, so later
 * stages can rely on what earlier ones accepted. No other method here calls `negotiate`, so its
 * version and capability checks protect a caller only when that caller runs it.
 */
#include "corvanthel/account_service_client/account_service_client.hpp"

#include <algorithm>
#include <array>

#include "corvanthel/foundation/validators.hpp"

namespace corvanthel {

namespace {

using ResponseKind = AccountServiceResponseKind;

// Stands for an answer that decoded properly but does not fit the question: the wrong kind, an
// unsuitable protocol, or a presence outcome that cannot be read. It carries no detail, whereas
// `invalid_actor_hub_contract` passes on the JSON error's message.
DesktopCoreError unexpected_response() {
    return DesktopCoreError(DesktopCoreError::Kind::UnexpectedAccountServiceResponse);
}

// Names that must appear in the service's capability list for `negotiate` to succeed. The service
// may list more, in any order; adding a name here makes this client refuse services that lack it.
constexpr std::array<std::string_view, 4> required_capabilities{
    "account_discovery", "app_bootstrap_delivery", "app_bootstrap_coordination",
    "fresh_identity_logical_credential_slot"};

// A record's own writer, as the JSON value a request payload carries.
ClientResult<json::Value> as_value(const json::OrderedValue& record) {
    // Record writers produce an `OrderedValue` but payloads hold a `json::Value`, so the record
    // goes through compact text and is parsed back.
    auto text = json::write_compact(record);
    // A write error is carried over in place of the parse result, so the one check below covers
    // both steps.
    auto value = text ? json::parse(*text) : std::unexpected(text.error());
    if (!value) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(value.error().message));
    }
    return std::move(*value);
}

// The answer's payload through the kind's record reader once more, now into its type.
template <class T, class Read> ClientResult<T> typed(ClientResult<json::Value> payload, Read read) {
    // Taking the whole result of `expect`, not just a payload, lets callers nest the two calls. An
    // earlier failure passes through unchanged and `read` is never run on it.
    if (!payload) {
        return std::unexpected(payload.error());
    }
    auto record = read(*payload);
    if (!record) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(record.error().message));
    }
    return std::move(*record);
}

// The presence-key enrollment requests travel as their typed records.
struct PresenceRecords : wire::CarriedRecords {
    using PresenceRequest = FirstNativeLantroveHostPresenceRequest;
    using PresenceEnrollmentPreparationRequest = LantroveHostPresenceEnrollmentPreparationRequest;
    using PresenceEnrollmentCommitRequest = LantroveHostPresenceEnrollmentCommitRequest;
};

} // namespace

// The one place in this class that touches the transport. The request is screened before it leaves
// and the answer before it is decoded, so neither secret check can be skipped by a public method.
ClientResult<AccountServiceResponse>
DeviceAccountClient::exchange(const AccountServiceRequest& request) const {
    json::Value value = request.to_json();
    // A trial run whose text is dropped: a value that cannot be written fails here as a contract
    // error, not later as a service failure, and nothing is sent.
    if (auto written = json::write_compact(value); !written) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(written.error().message));
    }
    if (auto screened = reject_secret_material(value); !screened) {
        return std::unexpected(screened.error());
    }
    // The value is moved into the transport and must not be used after this line; the checks on it
    // therefore come first.
    auto answer = transport_->exchange(std::move(value));
    if (!answer) {
        // Covers connection faults as well as an {"error": code} answer, which the transport has
        // already turned into failure text.
        return std::unexpected(DesktopCoreError::account_service_failed(answer.error()));
    }
    // Screens the whole envelope. Decoding skips unknown envelope members, so screening only the
    // decoded payload would let secret material in such a member go unnoticed.
    if (auto screened = reject_secret_material(*answer); !screened) {
        return std::unexpected(screened.error());
    }
    auto decoded = decode_account_service_response(*answer);
    if (!decoded) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(decoded.error().message));
    }
    return std::move(*decoded);
}

// Ties the answer to the question. For example, a well-formed `Protocol` answer to `list_accounts`
// decodes without error but is refused here, so its payload never reaches the accounts reader. For
// `Updated` the payload is null, and callers look only at success.
ClientResult<json::Value> DeviceAccountClient::expect(const AccountServiceRequest& request,
                                                      ResponseKind kind) const {
    auto response = exchange(request);
    if (!response) {
        return std::unexpected(response.error());
    }
    if (response->kind != kind) {
        return std::unexpected(unexpected_response());
    }
    return std::move(response->payload);
}

ClientResult<AccountServiceProtocol> DeviceAccountClient::negotiate() const {
    // Both ends of the offered range are the same constant, so the client offers exactly one
    // version.
    auto payload = expect(AccountServiceRequest::negotiate(account_service_protocol_version,
                                                           account_service_protocol_version),
                          ResponseKind::Protocol);
    if (!payload) {
        return std::unexpected(payload.error());
    }
    auto protocol = read_account_service_protocol(*payload);
    if (!protocol) {
        return std::unexpected(unexpected_response());
    }
    const bool capable = std::ranges::all_of(required_capabilities, [&](std::string_view name) {
        return std::ranges::find(protocol->capabilities, name) != protocol->capabilities.end();
    });
    // One mismatch is enough to refuse. The protocol version must be equal, while the minimum
    // client version is only an upper limit: if this client's version were 3, a service asking for
    // at least 2 or 3 would pass and one asking for 4 would not.
    if (protocol->contract != account_service_ipc_contract ||
        protocol->protocol_version != account_service_protocol_version ||
        protocol->minimum_client_version > account_service_protocol_version ||
        protocol->registry_contract != wire::registry_record_contract ||
        protocol->lantrove_posture != wire::not_lantrove_host || !capable) {
        return std::unexpected(unexpected_response());
    }
    return std::move(*protocol);
}

ClientResult<std::vector<DeviceAccountSummary>> DeviceAccountClient::list_accounts() const {
    return typed<std::vector<DeviceAccountSummary>>(
        expect(AccountServiceRequest::list_accounts(), ResponseKind::Accounts),
        [](const json::Value& v) { return read_device_account_summaries(v); });
}

ClientResult<LocalApplicationIdentity> DeviceAccountClient::describe_caller() const {
    return typed<LocalApplicationIdentity>(
        expect(AccountServiceRequest::describe_caller(), ResponseKind::Caller),
        [](const json::Value& v) { return read_local_application_identity(v); });
}

// The times are passed on as given; nothing here reads a clock or checks that `expires_at` is
// later than `now`.
ClientResult<LocalBootstrapRequest> DeviceAccountClient::begin_bootstrap(
    std::string_view device_account_id, std::string_view target_public_key,
    std::string_view challenge_hash, const std::vector<std::string>& runtime_families,
    std::string_view now, std::string_view expires_at) const {
    return typed<LocalBootstrapRequest>(
        expect(AccountServiceRequest::begin_bootstrap(device_account_id, target_public_key,
                                                      challenge_hash, runtime_families, now,
                                                      expires_at),
               ResponseKind::BootstrapRequest),
        [](const json::Value& v) { return read_local_bootstrap_request(v); });
}

ClientResult<void> DeviceAccountClient::reject_bootstrap(std::string_view local_request_id,
                                                         std::string_view now) const {
    auto r = expect(AccountServiceRequest::reject_bootstrap(local_request_id, now),
                    ResponseKind::Updated);
    if (!r) {
        return std::unexpected(r.error());
    }
    return {};
}

ClientResult<AccountBootstrapDisposition>
DeviceAccountClient::bootstrap_disposition(std::string_view preferred_source_application_id) const {
    return typed<AccountBootstrapDisposition>(
        expect(AccountServiceRequest::bootstrap_disposition(preferred_source_application_id),
               ResponseKind::BootstrapDisposition),
        [](const json::Value& v) { return read_account_bootstrap_disposition(v); });
}

ClientResult<AccountBootstrapDelivery>
DeviceAccountClient::deliver_ready_bootstrap(std::string_view now) const {
    return typed<AccountBootstrapDelivery>(
        expect(AccountServiceRequest::deliver_ready_bootstrap(now),
               ResponseKind::BootstrapDelivery),
        [](const json::Value& v) { return read_account_bootstrap_delivery(v); });
}

ClientResult<void>
DeviceAccountClient::synchronize_actor_account(const ActorAccountSyncAssertion& assertion) const {
    // Converted before the request is built, so an assertion that cannot be written is reported
    // without contacting the service.
    auto value = as_value(write_actor_account_sync_assertion(assertion));
    if (!value) {
        return std::unexpected(value.error());
    }
    auto r =
        expect(AccountServiceRequest::synchronize_actor_account(*value), ResponseKind::Updated);
    if (!r) {
        return std::unexpected(r.error());
    }
    return {};
}

// Shared ending of the four credential slot methods, which differ only in the request they build.
ClientResult<FreshIdentityCredentialSlotRecord>
DeviceAccountClient::slot(const AccountServiceRequest& request) const {
    auto payload = expect(request, ResponseKind::FreshIdentityCredentialSlot);
    if (!payload) {
        return std::unexpected(payload.error());
    }
    FreshIdentityCredentialSlotRecord record;
    if (auto read = decode_json(*payload, record); !read) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(read.error().message));
    }
    // Decoding proves only the record's shape; `validate` judges its contents. The errors differ
    // accordingly: an unreadable record is a contract error, a readable but invalid one a service
    // failure.
    if (!record.validate()) {
        return std::unexpected(DesktopCoreError::account_service_failed(
            "Account Service returned an invalid fresh identity credential slot"));
    }
    return record;
}

ClientResult<FreshIdentityCredentialSlotRecord>
DeviceAccountClient::describe_fresh_identity_credential_slot(std::string_view now) const {
    return slot(AccountServiceRequest::describe_fresh_identity_credential_slot(now));
}

ClientResult<FreshIdentityCredentialSlotRecord>
DeviceAccountClient::prepare_fresh_identity_credential_slot(
    std::string_view expected_active_app_instance_id, std::string_view candidate_app_instance_id,
    std::string_view now, std::string_view expires_at) const {
    return slot(AccountServiceRequest::prepare_fresh_identity_credential_slot(
        expected_active_app_instance_id, candidate_app_instance_id, now, expires_at));
}

ClientResult<FreshIdentityCredentialSlotRecord>
DeviceAccountClient::close_fresh_identity_old_access(std::string_view expected_old_app_instance_id,
                                                     std::string_view candidate_app_instance_id,
                                                     std::string_view closure_operation_id,
                                                     const ActorLifecycleReceipt& receipt,
                                                     std::string_view now) const {
    auto value = as_value(write_actor_lifecycle_receipt(receipt));
    if (!value) {
        return std::unexpected(value.error());
    }
    return slot(AccountServiceRequest::close_fresh_identity_old_access(
        expected_old_app_instance_id, candidate_app_instance_id, closure_operation_id, *value,
        now));
}

// Sends the same three identifiers as `close_fresh_identity_old_access`, but no receipt.
ClientResult<FreshIdentityCredentialSlotRecord>
DeviceAccountClient::activate_fresh_identity_credential_slot(
    std::string_view expected_old_app_instance_id, std::string_view candidate_app_instance_id,
    std::string_view closure_operation_id, std::string_view now) const {
    return slot(AccountServiceRequest::activate_fresh_identity_credential_slot(
        expected_old_app_instance_id, candidate_app_instance_id, closure_operation_id, now));
}

ClientResult<LantroveHostPresenceEnrollmentDescriptor>
DeviceAccountClient::initialize_lantrove_host_presence_enrollment() const {
    return typed<LantroveHostPresenceEnrollmentDescriptor>(
        expect(AccountServiceRequest::initialize_lantrove_host_presence_enrollment(),
               ResponseKind::LantroveHostPresenceEnrollmentDescriptor),
        read_presence_record<LantroveHostPresenceEnrollmentDescriptor>);
}

ClientResult<LantroveHostPresenceEnrollmentPreparation>
DeviceAccountClient::prepare_lantrove_host_presence_enrollment(
    const LantroveHostPresenceEnrollmentPreparationRequest& request) const {
    // `of` writes the payload from the typed record through the wire table, so this request needs
    // no `as_value` step.
    return typed<LantroveHostPresenceEnrollmentPreparation>(
        expect(AccountServiceRequest::of(
                   wire::request::PrepareLantroveHostPresenceEnrollment<PresenceRecords>{request}),
               ResponseKind::LantroveHostPresenceEnrollmentPreparation),
        read_presence_record<LantroveHostPresenceEnrollmentPreparation>);
}

ClientResult<void> DeviceAccountClient::commit_lantrove_host_presence_enrollment(
    const LantroveHostPresenceEnrollmentCommitRequest& request) const {
    auto r =
        expect(AccountServiceRequest::of(
                   wire::request::CommitLantroveHostPresenceEnrollment<PresenceRecords>{request}),
               ResponseKind::Updated);
    if (!r) {
        return std::unexpected(r.error());
    }
    return {};
}

ClientResult<FirstNativeLantroveHostUserPresenceAssertion>
DeviceAccountClient::assertion(const FirstNativeLantroveHostPresenceRequest& request) const {
    auto payload =
        expect(AccountServiceRequest::of(
                   wire::request::FirstNativeLantroveHostPresence<PresenceRecords>{request}),
               ResponseKind::FirstNativeLantroveHostPresence);
    if (!payload) {
        return std::unexpected(payload.error());
    }
    // Read directly and not through `typed`, so an unreadable outcome gives the
    // unexpected-response error without the reader's message.
    auto outcome = read_presence_record<PresenceOutcome>(*payload);
    if (!outcome) {
        return std::unexpected(unexpected_response());
    }
    // An outcome may carry no assertion, so a successful exchange is not yet success for the
    // caller; this helper's result is returned as it is.
    return presence_outcome_assertion(std::move(*outcome));
}

} // namespace corvanthel
