/*
 * Reads broker requests and their results from JSON and builds the paths under which the queue is
 * reached. Both records ignore unknown members but insist on the ones listed as plain fields. The
 * paths for a single request share one builder, which checks the id before it becomes part of a
 * path; nothing is sent from here.
 */
#include "corvanthel/device_account_records/broker_queue.hpp"

#include "corvanthel/foundation/validators.hpp"

namespace corvanthel {

namespace {

constexpr std::string_view queue_path = "/actor/desktop/lantrove/broker-requests";

// Only decidedAt and consumedAt may be missing, and they then keep their default value; a request
// without expiresAt, for example, is an error.
const json::Record<BrokerRequest>& request_record() {
    static const auto record =
        json::Record<BrokerRequest>("BrokerRequest", json::UnknownMembers::Ignore)
            .field("requestId", &BrokerRequest::request_id)
            .field("actorRegistrationId", &BrokerRequest::actor_registration_id)
            .field("callerAppInstanceId", &BrokerRequest::caller_app_instance_id)
            .field("verifiedApplicationIdentity", &BrokerRequest::verified_application_identity)
            .field("intentId", &BrokerRequest::intent_id)
            .field("intentHash", &BrokerRequest::intent_hash)
            .field("requiredHostCapability", &BrokerRequest::required_host_capability)
            .field("requestedKeyClass", &BrokerRequest::requested_key_class)
            .field("operationKind", &BrokerRequest::operation_kind)
            .field("callbackMode", &BrokerRequest::callback_mode)
            .field("state", &BrokerRequest::state)
            .field("createdAt", &BrokerRequest::created_at)
            .field("expiresAt", &BrokerRequest::expires_at)
            .field_or_default("decidedAt", &BrokerRequest::decided_at)
            .field_or_default("consumedAt", &BrokerRequest::consumed_at);
    return record;
}

// Unlike in a request, decidedAt is required here. The signed result reference and the error code
// may each be missing, and no rule at this level ties either of them to the state.
const json::Record<BrokerResult>& result_record() {
    static const auto record =
        json::Record<BrokerResult>("BrokerResult", json::UnknownMembers::Ignore)
            .field("requestId", &BrokerResult::request_id)
            .field("intentId", &BrokerResult::intent_id)
            .field("state", &BrokerResult::state)
            .field_or_default("signedResultRef", &BrokerResult::signed_result_ref)
            .field_or_default("errorCode", &BrokerResult::error_code)
            .field("decidedAt", &BrokerResult::decided_at)
            .field_or_default("consumedAt", &BrokerResult::consumed_at);
    return record;
}

std::expected<std::string, DesktopCoreError> request_path(std::string_view request_id,
                                                          std::string_view suffix) {
    // The id is put into the path as it stands, with no escaping, so this test decides which
    // characters can get there. With the suffix "/host", an accepted id "abc" gives
    // "/actor/desktop/lantrove/broker-requests/abc/host".
    if (!is_identifier(request_id)) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract("broker request id is not an identifier"));
    }
    std::string path(queue_path);
    path += '/';
    path += request_id;
    path += suffix;
    return path;
}

} // namespace

std::expected<BrokerRequest, json::JsonError> read_broker_request(const json::Value& value) {
    return request_record().read(value);
}

// The caller gets a list or one error; an error comes without the entries read before it.
std::expected<std::vector<BrokerRequest>, json::JsonError>
read_broker_requests(const json::Value& value) {
    return json::read_list(request_record(), value);
}

std::expected<BrokerResult, json::JsonError> read_broker_result(const json::Value& value) {
    return result_record().read(value);
}

// The view points at a constant, so it stays valid for the whole run of the program.
std::string_view broker_requests_path() {
    return queue_path;
}

std::expected<std::string, DesktopCoreError> broker_request_host_path(std::string_view request_id) {
    return request_path(request_id, "/host");
}

std::expected<std::string, DesktopCoreError>
broker_request_decision_path(std::string_view request_id) {
    return request_path(request_id, "/decision");
}

} // namespace corvanthel
