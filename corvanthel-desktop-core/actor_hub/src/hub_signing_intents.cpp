/*
 * Carries the signing exchanges with the hub: fetch an intent, consume it with an approved result,
 * read the broker request, accept it, and look for this app's active signer. Ids are checked
 * before they enter a path, so a bad one fails without a request being sent. Most replies go
 * through decode_hub_reply together with the reader for the expected record, while the device list
 * is searched directly as JSON.
 */
#include "corvanthel/actor_hub/hub_signing_intents.hpp"

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"
#include "corvanthel/signing_intents/strict_record.hpp"

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;

std::unexpected<DesktopCoreError> mismatched() {
    return std::unexpected(DesktopCoreError(Kind::InvalidSigningIntent));
}

// A member that is absent or not a string counts as a mismatch, not an error. The is_string test
// has to come before get_ref, which requires the stored type to match.
bool text_member_is(const json::Value& object, std::string_view name, std::string_view expected) {
    const json::Value* value = json::member(object, name);
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

} // namespace

// Joins its parts without checking them, so callers validate intent_id first. The suffix brings
// its own slash: id "abc" with "/consume" ends the path in "/abc/consume".
std::string signing_intent_path(std::string_view intent_id, std::string_view suffix) {
    std::string path(signing_intents_path);
    path += '/';
    path += intent_id;
    path += suffix;
    return path;
}

std::string trusted_devices_path(std::string_view principal_id) {
    return "/actor/mobile/principals/" + std::string(principal_id) + "/trusted-devices";
}

// A reply without a devices array gives false, just as an empty list does.
bool lists_active_signer(const json::Value& reply, std::string_view device_id,
                         std::string_view signer_public_key, std::string_view app_instance_id) {
    const json::Value* devices = json::member(reply, "devices");
    if (!devices || !devices->is_array()) {
        return false;
    }
    for (const json::Value& device : *devices) {
        // All seven members must match within one entry; a device id from one entry and a key from
        // another do not add up to a signer. An entry that lacks any of them, revokedAt included,
        // is passed over.
        if (text_member_is(device, "deviceId", device_id) &&
            text_member_is(device, "signerPublicKey", signer_public_key) &&
            text_member_is(device, "appInstanceId", app_instance_id) &&
            text_member_is(device, "role", "active_signer") &&
            text_member_is(device, "trustState", "trusted") &&
            text_member_is(device, "approvalScope", "actor_intent_signing") &&
            text_member_is(device, "revokedAt", "")) {
            return true;
        }
    }
    return false;
}

// --- the exchanges at the hub --------------------------------------------------------------

std::expected<LantroveSigningIntent, DesktopCoreError>
ActorBrokerClient::signing_intent(std::string_view intent_id) const {
    if (!is_identifier(intent_id)) {
        return mismatched();
    }
    return decode_hub_reply(
        send_approval_get(signing_intent_path(intent_id), signing_intent_reply_limit),
        [](const json::Value& v) { return read_signing_intent(v); });
}

std::expected<json::Value, DesktopCoreError>
ActorBrokerClient::send_consume(const LantroveSigningResult& result) const {
    // Only an approved result under the expected contract is sent. Any other outcome stops here
    // with InvalidSigningIntent, before the id reaches the path.
    if (result.contract != signing_result_contract || result.outcome != "approved" ||
        !is_identifier(result.intent_id)) {
        return mismatched();
    }
    // A plain object: its members go out in ascending name order.
    const json::Value body{
        {"contract", result.contract},   {"outcome", result.outcome},
        {"intentId", result.intent_id},  {"intentHash", result.intent_hash},
        {"keyRef", result.key_ref},      {"publicKey", result.public_key},
        {"signature", result.signature}, {"decidedAt", result.decided_at},
    };
    return send("POST", signing_intent_path(result.intent_id, "/consume"), body);
}

std::expected<ConsumedSigningIntent, DesktopCoreError>
ActorBrokerClient::consume_signing_intent(const LantroveSigningResult& result) const {
    // The outcome of send_consume is handed on whole, error or reply, so there is no separate
    // error branch here.
    return decode_hub_reply(send_consume(result),
                            [](const json::Value& v) { return read_consumed_signing_intent(v); });
}

std::expected<BrokerRequest, DesktopCoreError>
ActorBrokerClient::host_request(std::string_view request_id) const {
    // The path builder can refuse the id, and that error is returned before the GET.
    auto path = broker_request_host_path(request_id);
    if (!path) {
        return std::unexpected(path.error());
    }
    return decode_hub_reply(send("GET", *path),
                            [](const json::Value& v) { return read_broker_request(v); });
}

std::expected<BrokerResult, DesktopCoreError>
ActorBrokerClient::accept_consumed_intent(const BrokerRequest& request) const {
    // The request id came from the hub: only an identifier reaches the path.
    auto path = broker_request_decision_path(request.request_id);
    if (!path) {
        return std::unexpected(path.error());
    }
    // The result reference is derived from the intent id, so the caller need not pass the signing
    // result. The state is fixed, which means this method cannot send a rejection.
    const json::Value body{
        {"intentId", request.intent_id},
        {"signedResultRef", signed_result_ref_for(request.intent_id)},
        {"state", "accepted"},
    };
    return decode_hub_reply(send("POST", *path, body),
                            [](const json::Value& v) { return read_broker_result(v); });
}

std::expected<bool, DesktopCoreError>
ActorBrokerClient::has_active_signer(std::string_view device_id,
                                     std::string_view signer_public_key) const {
    // The principal id enters the path, whereas device_id is only compared with the reply; both
    // must still be identifiers, or the lookup ends before anything is sent.
    if (!is_identifier(context_.principal_id) || !is_identifier(device_id)) {
        return mismatched();
    }
    auto reply = send("GET", trusted_devices_path(context_.principal_id));
    if (!reply) {
        return std::unexpected(reply.error());
    }
    // False means the hub replied but no entry matched, while a failed exchange has already
    // returned as an error above. Callers need to keep the two apart.
    return lists_active_signer(*reply, device_id, signer_public_key, context_.app_instance_id);
}

} // namespace corvanthel
