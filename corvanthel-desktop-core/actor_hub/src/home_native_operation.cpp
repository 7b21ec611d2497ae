/*
 * Claims a home native operation at the hub and later reports it there as opened. Both exchanges
 * run the same sequence: build a path from the request id, POST a small contract body, decode the
 * reply, then compare it with what was asked. The first step that fails ends the exchange and its
 * error is returned, so a caller receives a value only after the checks have passed.
 */
#include "corvanthel/actor_hub/home_native_operation.hpp"

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/device_account_records/broker_queue.hpp"
#include "corvanthel/signing_intents/strict_record.hpp"

namespace corvanthel {
namespace {

std::unexpected<DesktopCoreError> home_activation_refused() {
    return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidBrokerActivation));
}

std::expected<std::string, DesktopCoreError> home_native_path(std::string_view request_id,
                                                              std::string_view leaf) {
    // The id becomes a path segment, so its form is checked before any text is joined; a refused
    // id means nothing is sent.
    if (!is_home_lantrove_request_ref(request_id)) {
        return home_activation_refused();
    }
    std::string path(broker_requests_path());
    path.append("/").append(request_id).append("/").append(leaf);
    return path;
}

} // namespace

std::expected<std::string, DesktopCoreError> home_native_claim_path(std::string_view request_id) {
    return home_native_path(request_id, "home-native-claim");
}

std::expected<std::string, DesktopCoreError>
home_native_completion_path(std::string_view request_id) {
    return home_native_path(request_id, "home-native-completion");
}

json::Value home_native_claim_body() {
    return json::Value{{"contract", std::string(home_native_claim_contract)}};
}

// Only the operation varies. The outcome is fixed at "opened", so this body cannot report a failed
// operation.
json::Value home_native_completion_body(HomeNativeLantroveOperation operation) {
    return json::Value{{"contract", std::string(home_native_completion_contract)},
                       {"operation", std::string(wire_name(operation))},
                       {"outcome", "opened"}};
}

std::expected<HomeNativeLantroveRequest, DesktopCoreError>
ActorBrokerClient::claim_home_native_operation(std::string_view request_id,
                                               rfc3339::Instant now) const {
    auto path = home_native_claim_path(request_id);
    if (!path) {
        return std::unexpected(path.error());
    }
    auto reply = send("POST", *path, home_native_claim_body());
    if (!reply) {
        return std::unexpected(reply.error());
    }
    auto request = read_home_native_request(*reply);
    if (!request) {
        return std::unexpected(signing_intents::invalid_contract(request.error()));
    }
    // A well-formed reply can still describe another request; without this comparison the caller
    // would be handed an operation it did not claim.
    if (request->request_id != request_id) {
        return home_activation_refused();
    }
    // The time check uses the caller's now. A refusal here does not undo the claim, because the
    // POST has already gone out.
    if (auto valid = validate_home_native_lantrove_request(*request, now); !valid) {
        return std::unexpected(valid.error());
    }
    return std::move(*request);
}

std::expected<HomeNativeLantroveCompletion, DesktopCoreError>
ActorBrokerClient::complete_home_native_operation(const ClaimedHomeNativeOperation& claimed) const {
    auto path = home_native_completion_path(claimed.request_id);
    if (!path) {
        return std::unexpected(path.error());
    }
    auto reply = send("POST", *path, home_native_completion_body(claimed.operation));
    if (!reply) {
        return std::unexpected(reply.error());
    }
    auto completion = read_home_native_completion(*reply);
    if (!completion) {
        return std::unexpected(signing_intents::invalid_contract(completion.error()));
    }
    // A reply that decodes but does not match the claim gives the same InvalidBrokerActivation
    // error as a malformed request id.
    if (!confirms(*completion, claimed)) {
        return home_activation_refused();
    }
    return std::move(*completion);
}

} // namespace corvanthel
