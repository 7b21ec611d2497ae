/*
 * Builds the JSON requests for the Account Service and checks the JSON answers it gives. Each
 * factory puts its arguments into a wire request struct and passes that to `of`; to_json then
 * wraps the operation and the optional payload in an envelope. In the other direction,
 * decode_account_service_response reads the answer's kind, runs the check that payload_check picks
 * for it, and hands the payload on as JSON. A caller who wants a typed protocol or host presence
 * value runs the matching reader at the end on that payload. Failures come back as JsonError
 * values, and no state is kept between calls.
 */
#include "corvanthel/account_service_client/account_service_protocol.hpp"

#include <array>
#include <functional>
#include <utility>

#include "corvanthel/device_account_records/logical_credential_slot.hpp"

namespace corvanthel {

namespace {

using json::JsonError;
using json::Value;

namespace request = wire::request;

// Names the CarriedRecords form of a request template, used below where the caller supplies a
// whole record as JSON and it goes into the request as given.
template <template <class> class Kind> using Carried = Kind<wire::CarriedRecords>;

// Gives a request struct its own string, so that it does not depend on the memory behind a
// caller's view.
std::string owned(std::string_view text) {
    return std::string(text);
}

using PayloadCheck = std::function<json::DecodeResult(const Value&)>;

// Decodes into a scratch record that is then thrown away: only success or the error matters, and
// the response still carries the JSON itself.
template <class T> PayloadCheck record_check() {
    return [](const Value& value) -> json::DecodeResult {
        T record{};
        return decode_json(value, record);
    };
}

// Looks at the outer shape only, so even {} passes and a missing field goes unnoticed here. The
// closure keeps type_name as a view, so the name must outlive the check; the string literals
// passed below do.
PayloadCheck object_check(std::string_view type_name) {
    return [type_name](const Value& value) -> json::DecodeResult {
        if (!value.is_object()) {
            return std::unexpected(json::invalid_type(value, "struct " + std::string(type_name)));
        }
        return {};
    };
}

// Applies one check to each item and stops at the first failure, returning that item's error
// unchanged, without its index. An empty array passes. The element check is copied into the
// closure, so it stays valid after this call returns.
PayloadCheck list_of(PayloadCheck element) {
    return [element](const Value& value) -> json::DecodeResult {
        if (!value.is_array()) {
            return std::unexpected(json::invalid_type(value, "a sequence"));
        }
        for (const Value& item : value) {
            if (auto r = element(item); !r) {
                return r;
            }
        }
        return {};
    };
}

PayloadCheck payload_check(AccountServiceResponseKind kind) {
    using K = AccountServiceResponseKind;
    // The kinds differ in depth: some payloads are read field by field, others only tested for
    // being an object or a list of objects. There is no default case, so a compiler with switch
    // warnings on can point out a kind that was added but not handled; without that, it would fall
    // through to the check at the end that accepts everything.
    switch (kind) {
    case K::Protocol:
        // The reader runs for its error alone; the value it builds is dropped.
        return [](const Value& v) -> json::DecodeResult {
            auto r = read_account_service_protocol(v);
            if (!r) {
                return std::unexpected(r.error());
            }
            return {};
        };
    case K::Accounts:
        // For example, [{}, {}] passes, [{}, 3] fails on its second item, and {} fails for not
        // being a sequence.
        return list_of(object_check("DeviceAccountSummary"));
    case K::Caller:
        return object_check("LocalApplicationIdentity");
    case K::FirstNativeLantroveHostPresence:
        return [](const Value& v) -> json::DecodeResult {
            auto r = read_first_native_lantrove_host_presence_outcome(v);
            if (!r) {
                return std::unexpected(r.error());
            }
            return {};
        };
    case K::LantroveHostPresenceEnrollmentDescriptor:
        return object_check("LantroveHostPresenceEnrollmentDescriptor");
    case K::LantroveHostPresenceEnrollmentPreparation:
        return object_check("LantroveHostPresenceEnrollmentPreparation");
    case K::FreshIdentityCredentialSlot:
        return record_check<FreshIdentityCredentialSlotRecord>();
    case K::BootstrapRequest:
        return object_check("LocalBootstrapRequest");
    case K::BootstrapRequests:
        return list_of(object_check("LocalBootstrapRequest"));
    case K::BootstrapDisposition:
        return object_check("AccountBootstrapDisposition");
    case K::BootstrapDelivery:
        return object_check("AccountBootstrapDelivery");
    // The decoder settles both kinds before it asks for a check: Updated returns early and
    // MigrationAccounts is refused.
    case K::Updated:
    case K::MigrationAccounts:
        break;
    }
    return [](const Value&) -> json::DecodeResult { return {}; };
}

} // namespace

Value AccountServiceRequest::to_json() const {
    Value envelope = Value::object();
    envelope["operation"] = operation;
    // Without a payload the key is left out altogether instead of being written as null.
    if (payload) {
        envelope["payload"] = *payload;
    }
    return envelope;
}

AccountServiceRequest AccountServiceRequest::negotiate(std::uint16_t minimum_version,
                                                       std::uint16_t maximum_version) {
    // Both bounds have the same type and are placed by position, minimum first, so swapping them
    // would still compile.
    return of(request::Negotiate{minimum_version, maximum_version});
}
AccountServiceRequest AccountServiceRequest::list_accounts() {
    return of(request::ListAccounts{});
}
AccountServiceRequest
AccountServiceRequest::bootstrap_disposition(std::string_view preferred_source_application_id) {
    return of(request::BootstrapDisposition{owned(preferred_source_application_id)});
}
AccountServiceRequest AccountServiceRequest::describe_caller() {
    return of(request::DescribeCaller{});
}
AccountServiceRequest AccountServiceRequest::describe_lantrove_host_presence_enrollment() {
    return of(request::DescribeLantroveHostPresenceEnrollment{});
}
AccountServiceRequest AccountServiceRequest::initialize_lantrove_host_presence_enrollment() {
    return of(request::InitializeLantroveHostPresenceEnrollment{});
}
AccountServiceRequest
AccountServiceRequest::prepare_lantrove_host_presence_enrollment(const Value& r) {
    // The record is not decoded or checked at this point; a malformed one is not reported by this
    // call.
    return of(Carried<request::PrepareLantroveHostPresenceEnrollment>{r});
}
AccountServiceRequest
AccountServiceRequest::commit_lantrove_host_presence_enrollment(const Value& r) {
    return of(Carried<request::CommitLantroveHostPresenceEnrollment>{r});
}
AccountServiceRequest
AccountServiceRequest::revoke_lantrove_host_presence_enrollment(const Value& r) {
    return of(Carried<request::RevokeLantroveHostPresenceEnrollment>{r});
}
AccountServiceRequest
AccountServiceRequest::describe_fresh_identity_credential_slot(std::string_view now) {
    // The time is the caller's text, passed on unparsed. None of these factories reads a clock, so
    // requests that belong together can share one instant.
    return of(request::DescribeFreshIdentityCredentialSlot{owned(now)});
}
AccountServiceRequest AccountServiceRequest::prepare_fresh_identity_credential_slot(
    std::string_view expected_active_app_instance_id, std::string_view candidate_app_instance_id,
    std::string_view now, std::string_view expires_at) {
    // Four strings are matched to the struct's fields by position, so a change of field order
    // there has to be repeated here; the compiler would not notice a mix-up.
    return of(request::PrepareFreshIdentityCredentialSlot{owned(expected_active_app_instance_id),
                                                          owned(candidate_app_instance_id),
                                                          owned(now), owned(expires_at)});
}
AccountServiceRequest AccountServiceRequest::close_fresh_identity_old_access(
    std::string_view expected_old_app_instance_id, std::string_view candidate_app_instance_id,
    std::string_view closure_operation_id, const Value& receipt, std::string_view now) {
    // The receipt is the one JSON record among these strings, which is why this request uses the
    // Carried form while the activation request below, with the same three ids, does not.
    return of(Carried<request::CloseFreshIdentityOldAccess>{
        owned(expected_old_app_instance_id), owned(candidate_app_instance_id),
        owned(closure_operation_id), receipt, owned(now)});
}
AccountServiceRequest AccountServiceRequest::activate_fresh_identity_credential_slot(
    std::string_view expected_old_app_instance_id, std::string_view candidate_app_instance_id,
    std::string_view closure_operation_id, std::string_view now) {
    return of(request::ActivateFreshIdentityCredentialSlot{
        owned(expected_old_app_instance_id), owned(candidate_app_instance_id),
        owned(closure_operation_id), owned(now)});
}
AccountServiceRequest AccountServiceRequest::begin_bootstrap(
    std::string_view device_account_id, std::string_view target_public_key,
    std::string_view challenge_hash, const std::vector<std::string>& runtime_families,
    std::string_view now, std::string_view expires_at) {
    // The list of runtime families goes in as given: it is not sorted, stripped of duplicates or
    // refused when empty here.
    return of(request::BeginBootstrap{owned(device_account_id), owned(target_public_key),
                                      owned(challenge_hash), runtime_families, owned(now),
                                      owned(expires_at)});
}
AccountServiceRequest AccountServiceRequest::list_pending_bootstraps(std::string_view now) {
    return of(request::ListPendingBootstraps{owned(now)});
}
AccountServiceRequest AccountServiceRequest::reject_bootstrap(std::string_view local_request_id,
                                                              std::string_view now) {
    return of(request::RejectBootstrap{owned(local_request_id), owned(now)});
}
AccountServiceRequest
AccountServiceRequest::record_bootstrap_delivery(std::string_view local_request_id,
                                                 const Value& delivery) {
    return of(Carried<request::RecordBootstrapDelivery>{owned(local_request_id), delivery});
}
AccountServiceRequest AccountServiceRequest::deliver_ready_bootstrap(std::string_view now) {
    return of(request::DeliverReadyBootstrap{owned(now)});
}
AccountServiceRequest AccountServiceRequest::select_account(std::string_view device_account_id,
                                                            std::string_view now) {
    return of(request::SelectAccount{owned(device_account_id), owned(now)});
}
AccountServiceRequest AccountServiceRequest::deliver_bootstrap(std::string_view grant_id,
                                                               std::string_view now) {
    return of(request::DeliverBootstrap{owned(grant_id), owned(now)});
}
AccountServiceRequest AccountServiceRequest::logout_app(std::string_view device_account_id,
                                                        std::string_view now) {
    return of(request::LogoutApp{owned(device_account_id), owned(now)});
}
AccountServiceRequest AccountServiceRequest::synchronize_actor_account(const Value& assertion) {
    return of(Carried<request::SynchronizeActorAccount>{assertion});
}
AccountServiceRequest AccountServiceRequest::remove_device_account(const Value& receipt,
                                                                   std::string_view now) {
    // No account id is passed separately; the receipt and the time are all this request is given.
    return of(Carried<request::RemoveDeviceAccount>{receipt, owned(now)});
}

std::string_view result_name(AccountServiceResponseKind kind) {
    // Takes the word from the same wire definitions that the decoder asks for the kind, so the
    // names are not repeated here.
    return wire::answer_word(kind);
}

std::expected<AccountServiceResponse, JsonError>
decode_account_service_response(const Value& answer) {
    // The checks run from the outside in, and the first failure decides the error: {} reports the
    // missing `result`, while {"result": 5} reports a wrong type.
    if (!answer.is_object()) {
        return std::unexpected(json::invalid_type(answer, "enum AccountServiceResponse"));
    }
    const Value* result = json::member(answer, "result");
    if (result == nullptr) {
        return std::unexpected(JsonError{"missing field `result`"});
    }
    if (!result->is_string()) {
        return std::unexpected(json::invalid_type(*result, "a string naming an answer kind"));
    }
    const std::string& name = result->get_ref<const std::string&>();
    const auto kind = wire::answer_kind(name);
    // MigrationAccounts is a kind the enum knows, yet as an answer it gets the same error as an
    // unknown word. Letting it through would reach the check that accepts everything.
    if (!kind || *kind == AccountServiceResponseKind::MigrationAccounts) {
        return std::unexpected(JsonError{"unknown variant `" + name + "`"});
    }
    const Value* payload = json::member(answer, "payload");
    AccountServiceResponse response{*kind, Value()};
    // This kind carries no data: a missing payload and an explicit null are both accepted and
    // leave response.payload null, while anything else, even {}, is refused.
    if (*kind == AccountServiceResponseKind::Updated) {
        if (payload != nullptr && !payload->is_null()) {
            return std::unexpected(json::invalid_type(*payload, "unit variant"));
        }
        return response;
    }
    // The remaining kinds need the key. An answer with no accounts must still send [], because a
    // missing list is not read as an empty one.
    if (payload == nullptr) {
        return std::unexpected(JsonError{"missing field `payload`"});
    }
    if (auto checked = payload_check(*kind)(*payload); !checked) {
        return std::unexpected(checked.error());
    }
    // Copied whole only after the check has passed, so fields the check did not look at survive
    // and the response does not point into the answer.
    response.payload = *payload;
    return response;
}

std::expected<AccountServiceProtocol, JsonError> read_account_service_protocol(const Value& value) {
    // Tested first so that the error names the expected struct; the record description then reads
    // the fields.
    if (!value.is_object()) {
        return std::unexpected(json::invalid_type(value, "struct AccountServiceProtocol"));
    }
    return account_service_protocol_record().read(value);
}

std::expected<FirstNativeLantroveHostPresenceOutcome, JsonError>
read_first_native_lantrove_host_presence_outcome(const Value& value) {
    // Same order as in the protocol reader: outer type first, then the fields. Since payload_check
    // also calls this, a stricter rule here makes the decoder refuse the whole answer.
    if (!value.is_object()) {
        return std::unexpected(
            json::invalid_type(value, "struct FirstNativeLantroveHostPresenceOutcome"));
    }
    return first_native_lantrove_host_presence_outcome_record<json::Value>().read(value);
}

} // namespace corvanthel
