// The actor hub's broker queue as the desktop application reads it: one queued
// request (`BrokerRequest`), a list of them, and the hub's answer to a decision
// (`BrokerResult`). Values are held exactly as the hub sent them; nothing beyond the
// JSON shape is checked on reading. A request id goes into a URL path only through
// the path builders below, which refuse ids outside the identifier rule.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/device_account_records/application_identity.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"

namespace corvanthel {

struct BrokerRequest {
    std::string request_id;
    std::string actor_registration_id;
    std::string caller_app_instance_id;
    VerifiedApplicationIdentity verified_application_identity;
    std::string intent_id;
    std::string intent_hash;
    std::string required_host_capability;
    std::string requested_key_class;
    std::string operation_kind;
    std::string callback_mode;
    std::string state;
    std::string created_at;
    std::string expires_at;
    std::string decided_at;  // empty when the hub left it out
    std::string consumed_at; // empty when the hub left it out

    bool operator==(const BrokerRequest&) const = default;
};

struct BrokerResult {
    std::string request_id;
    std::string intent_id;
    std::string state;
    std::string signed_result_ref; // empty when the hub left it out
    std::string error_code;        // empty when the hub left it out
    std::string decided_at;
    std::string consumed_at; // empty when the hub left it out

    bool operator==(const BrokerResult&) const = default;
};

// Object form (unknown members ignored) or array form of 13 to 15 elements.
[[nodiscard]] std::expected<BrokerRequest, json::JsonError>
read_broker_request(const json::Value& value);
// A JSON array of requests; one bad element refuses the whole list.
[[nodiscard]] std::expected<std::vector<BrokerRequest>, json::JsonError>
read_broker_requests(const json::Value& value);
// Object form (unknown members ignored) or array form of 6 or 7 elements.
[[nodiscard]] std::expected<BrokerResult, json::JsonError>
read_broker_result(const json::Value& value);

// "/actor/desktop/lantrove/broker-requests"
[[nodiscard]] std::string_view broker_requests_path();
// The queue path + "/" + id + "/host" and + "/decision". The id comes from a hub
// answer or an activation link; one that breaks `is_identifier` is refused with
// InvalidActorHubContract instead of being escaped, so no id can reach another path.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
broker_request_host_path(std::string_view request_id);
[[nodiscard]] std::expected<std::string, DesktopCoreError>
broker_request_decision_path(std::string_view request_id);

} // namespace corvanthel
