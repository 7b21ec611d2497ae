/*
 * Reads and writes the agent's length-prefixed JSON frames and decides what a request leads to. A
 * frame becomes a JSON value, then a request record, then a checked activation, and only that
 * activation reaches the launch callback. Reading, writing and launching all come in as functions,
 * so nothing here touches a socket or a process. The replay window belongs to the caller and must
 * outlive single requests for repeated deliveries to be recognised.
 */
#include "corvanthel/broker_helper/broker_protocol.hpp"

#include <array>
#include <vector>

#include "corvanthel/foundation/validators.hpp"

namespace corvanthel::broker_helper {

namespace {

DesktopCoreError invalid_activation() {
    return DesktopCoreError(DesktopCoreError::Kind::InvalidBrokerActivation);
}

// "delivery_" and 8 to 119 letters, digits, "_" or "-".
bool valid_delivery_id(std::string_view id) {
    // The prefix takes 9 of the 128 characters, which leaves at most 119 for the rest.
    return id.size() <= 128 && opaque_prefixed_identifier(id, "delivery_");
}

// The field table is built on the first call and shared by all later ones; C++ makes that first
// construction thread-safe. The quoted names are the wire names, so changing one changes the
// protocol.
const json::Record<BrokerHelperRequest>& request_record() {
    static const json::Record<BrokerHelperRequest> record = [] {
        using R = BrokerHelperRequest;
        json::Record<R> r("BrokerHelperRequest",
                          json::RecordOptions{.forms = json::Forms::ObjectOnly});
        r.field("contract", &R::contract)
            .field("protocolVersion", &R::protocol_version)
            .field("operation", &R::operation)
            .field("deliveryId", &R::delivery_id)
            .field("requestId", &R::request_id);
        return r;
    }();
    return record;
}

const json::Record<BrokerHelperResponse>& response_record() {
    static const json::Record<BrokerHelperResponse> record = [] {
        using R = BrokerHelperResponse;
        json::Record<R> r("BrokerHelperResponse");
        r.field("contract", &R::contract)
            .field("protocolVersion", &R::protocol_version)
            .field("deliveryId", &R::delivery_id)
            .field("requestId", &R::request_id)
            .field("state", &R::state);
        return r;
    }();
    return record;
}

} // namespace

// Compares the fixed members and the delivery id first, then lets the link parser judge the
// request id. A failure in the first group gives one and the same error, so the caller cannot tell
// which member was wrong.
std::expected<BrokerActivation, DesktopCoreError> BrokerHelperRequest::validate() const {
    if (contract != broker_helper_contract || protocol_version != broker_helper_protocol_version ||
        operation != activate_broker_request_operation || !valid_delivery_id(delivery_id)) {
        return std::unexpected(invalid_activation());
    }
    return parse_round_trip(request_id);
}

std::expected<BrokerHelperRequest, json::JsonError>
read_broker_helper_request_record(const json::Value& value) {
    return request_record().read(value);
}

json::OrderedValue write_broker_helper_response_record(const BrokerHelperResponse& response) {
    return response_record().write(response);
}

std::string broker_activation_link(const BrokerActivation& activation) {
    return std::string(broker_activation_link_prefix) + activation.request_id();
}

// The id has no check of its own here: it is put into a link and the link is parsed, so an id is
// accepted only if the link made from it is.
std::expected<BrokerActivation, DesktopCoreError> parse_round_trip(std::string_view request_id) {
    return BrokerActivation::parse(std::string(broker_activation_link_prefix) +
                                   std::string(request_id));
}

std::expected<json::Value, std::string> read_broker_helper_request(const ReadExact& read) {
    std::array<char, 4> prefix{};
    if (!read(prefix)) {
        return std::unexpected("broker helper frame length is unavailable");
    }
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // The least significant byte comes first: 2c 01 00 00 (hex) gives 44 + 256 = 300. The cast
        // to unsigned char comes first because a plain char may be signed, and a byte such as 0x80
        // would otherwise fill the higher bits with ones.
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[i])) << (8 * i);
    }
    // The length comes from the peer, so it is limited before it decides the size of the buffer
    // below.
    if (length == 0 || length > broker_helper_frame_max_bytes) {
        return std::unexpected("broker helper frame size is invalid");
    }
    std::vector<char> body(length);
    if (!read(body)) {
        return std::unexpected("broker helper frame is incomplete");
    }
    // A repeated member is refused here already: the record must not depend on which copy wins.
    auto value = json::parse(std::string_view(body.data(), body.size()),
                             {.duplicates = json::Duplicates::Refuse});
    if (!value) {
        return std::unexpected("broker helper frame is invalid");
    }
    return std::move(*value);
}

std::expected<void, std::string>
write_broker_helper_response(const WriteAll& write, const BrokerHelperResponse& response) {
    auto body = json::write_compact(write_broker_helper_response_record(response));
    if (!body) {
        return std::unexpected("broker helper frame is invalid");
    }
    // The same bound as on reading, checked before any byte is sent, so a reply that is too large
    // leaves nothing half written.
    if (body->empty() || body->size() > broker_helper_frame_max_bytes) {
        return std::unexpected("broker helper frame size is invalid");
    }
    std::string frame(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) {
        // Mirrors the reader: a body of 300 bytes gets the prefix 2c 01 00 00 (hex).
        frame[i] = static_cast<char>((body->size() >> (8 * i)) & 0xff);
    }
    if (!write(frame) || !write(*body)) {
        return std::unexpected("broker helper frame write failed");
    }
    return {};
}

// The order matters: the value is searched for secret material before it is read as a record, and
// the replay window is asked only about a request that passed validation.
std::expected<BrokerHelperResponse, DesktopCoreError>
handle_broker_helper_message(const json::Value& value, BrokerActivationReplayWindow& window,
                             const LaunchForeground& launch) {
    if (auto clean = reject_secret_material(value); !clean) {
        return std::unexpected(clean.error());
    }
    auto request = read_broker_helper_request_record(value);
    if (!request) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(request.error().message));
    }
    auto activation = request->validate();
    if (!activation) {
        return std::unexpected(activation.error());
    }

    // The reply starts out as already delivered, which is right for the early return below; the
    // state changes only after a launch that worked.
    BrokerHelperResponse response{std::string(broker_helper_contract),
                                  broker_helper_protocol_version, request->delivery_id,
                                  request->request_id, std::string(already_delivered)};
    if (window.disposition(request->delivery_id, request->request_id)) {
        return response;
    }
    // A failed launch returns before the ids are remembered, so the same delivery can be sent
    // again and will be tried again. The launcher's own message is replaced by a fixed one.
    if (!launch(*activation)) {
        return std::unexpected(
            DesktopCoreError::account_service_failed("Corvanthel foreground activation failed"));
    }
    window.remember(request->delivery_id, request->request_id);
    response.state = foreground_activation_requested;
    return response;
}

} // namespace corvanthel::broker_helper
