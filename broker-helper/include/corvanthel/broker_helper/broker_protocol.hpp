// The broker agent's wire: one length-prefixed JSON request per connection and
// at most one response, the request record and its checks, and the handling
// that turns a request into an activation of the application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "corvanthel/foundation/broker_activation.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/installation_integrity/broker_installation.hpp"

namespace corvanthel::broker_helper {

inline constexpr std::string_view broker_helper_contract =
    "corvanthel.desktop.lantrove-broker-helper.v1";
inline constexpr std::uint16_t broker_helper_protocol_version = 1;
inline constexpr std::string_view activate_broker_request_operation = "activate_broker_request";
inline constexpr std::size_t broker_helper_frame_max_bytes = 16384;
inline constexpr std::string_view foreground_activation_requested =
    "foreground_activation_requested";
inline constexpr std::string_view already_delivered = "already_delivered";
inline constexpr std::string_view broker_activation_link_prefix = "corvanthel://lantrove/requests/";

struct BrokerHelperRequest {
    std::string contract;
    std::uint16_t protocol_version = 0;
    std::string operation;
    std::string delivery_id;
    std::string request_id;

    // The activation for the request id; InvalidBrokerActivation for any defect.
    [[nodiscard]] std::expected<BrokerActivation, DesktopCoreError> validate() const;
};

struct BrokerHelperResponse {
    std::string contract;
    std::uint16_t protocol_version = 0;
    std::string delivery_id;
    std::string request_id;
    std::string state;

    bool operator==(const BrokerHelperResponse&) const = default;
};

// Object form only; every member required, unknown ones refused.
[[nodiscard]] std::expected<BrokerHelperRequest, json::JsonError>
read_broker_helper_request_record(const json::Value& value);
[[nodiscard]] json::OrderedValue write_broker_helper_response_record(const BrokerHelperResponse&);

// "corvanthel://lantrove/requests/<id>".
[[nodiscard]] std::string broker_activation_link(const BrokerActivation& activation);
// Builds the link for the id and parses it back.
[[nodiscard]] std::expected<BrokerActivation, DesktopCoreError>
parse_round_trip(std::string_view request_id);

// Fills the whole span, or false at an early end, a failure or a time-out.
using ReadExact = std::function<bool(std::span<char>)>;
// Writes all the bytes, or false.
using WriteAll = std::function<bool(std::string_view)>;

// A 4-byte little-endian length of 1 to 16,384, then one JSON value of that many
// bytes. The body buffer is sized only after the length is checked.
[[nodiscard]] std::expected<json::Value, std::string>
read_broker_helper_request(const ReadExact& read);

[[nodiscard]] std::expected<void, std::string>
write_broker_helper_response(const WriteAll& write, const BrokerHelperResponse& response);

// Starts the application with the activation's link.
using LaunchForeground = std::function<std::expected<void, std::string>(const BrokerActivation&)>;

// Refuses secret-named members, reads and checks the request, and launches the
// application unless the delivery or the request was already acted on; a
// launch that worked is remembered in the window.
[[nodiscard]] std::expected<BrokerHelperResponse, DesktopCoreError>
handle_broker_helper_message(const json::Value& value, BrokerActivationReplayWindow& window,
                             const LaunchForeground& launch);

} // namespace corvanthel::broker_helper
