#include "corvanthel/account_service/ipc_response.hpp"

#include <array>

namespace corvanthel::account_service {

namespace {

constexpr std::array<std::string_view, 13> result_words = {
    "protocol",
    "accounts",
    "migration_accounts",
    "bootstrap_disposition",
    "caller",
    "first_native_lantrove_host_presence",
    "lantrove_host_presence_enrollment_descriptor",
    "lantrove_host_presence_enrollment_preparation",
    "fresh_identity_credential_slot",
    "bootstrap_request",
    "bootstrap_requests",
    "bootstrap_delivery",
    "updated",
};
static_assert(result_words.size() == std::variant_size_v<IpcResponse>);

template <class T> json::OrderedValue encode_list(const std::vector<T>& items) {
    json::OrderedValue array = json::OrderedValue::array();
    for (const T& item : items) array.push_back(encode_json(item));
    return array;
}

template <class T> json::OrderedValue encode_payload(const T& payload) {
    return encode_json(payload);
}
template <class T> json::OrderedValue encode_payload(const std::vector<T>& payload) {
    return encode_list(payload);
}

} // namespace

ProtocolDescriptor ProtocolDescriptor::service_default() {
    return {
        .contract = "corvanthel.desktop.account-service.ipc.v3",
        .protocol_version = 3,
        .minimum_client_version = 3,
        .registry_contract = "corvanthel.device-account.registry-record.v3",
        .capabilities = {"account_discovery", "account_selection",
                         "actor_signed_account_synchronization",
                         "transactional_vault_migration_and_repair", "app_bootstrap_delivery",
                         "app_bootstrap_coordination", "app_logout", "device_account_removal",
                         "first_native_lantrove_host_presence_status",
                         "lantrove_host_presence_enrollment_protocol",
                         "fresh_identity_logical_credential_slot"},
        .lantrove_posture = "not_lantrove_host",
    };
}

json::OrderedValue encode_json(const ProtocolDescriptor& descriptor) {
    json::OrderedValue object = json::OrderedValue::object();
    object["contract"] = descriptor.contract;
    object["protocolVersion"] = descriptor.protocol_version;
    object["minimumClientVersion"] = descriptor.minimum_client_version;
    object["registryContract"] = descriptor.registry_contract;
    object["capabilities"] = descriptor.capabilities;
    object["lantrovePosture"] = descriptor.lantrove_posture;
    return object;
}

json::OrderedValue encode_json(const BootstrapDispositionRecord& disposition) {
    json::OrderedValue object = json::OrderedValue::object();
    object["state"] = disposition.state;
    if (!disposition.device_account_id.empty())
        object["deviceAccountId"] = disposition.device_account_id;
    if (!disposition.source_app_instance_id.empty())
        object["sourceAppInstanceId"] = disposition.source_app_instance_id;
    return object;
}

json::OrderedValue encode_json(const VerifiedCaller& caller) {
    json::OrderedValue object = json::OrderedValue::object();
    object["platform"] = caller.platform;
    object["applicationId"] = caller.application_id;
    object["appInstanceId"] = caller.app_instance_id;
    object["signerIdentity"] = caller.signer_identity;
    return object;
}

std::string_view ipc_result_word(const IpcResponse& response) {
    return result_words[response.index()];
}

std::expected<std::string, VaultError> write_ipc_response(const IpcResponse& response) {
    json::OrderedValue object = json::OrderedValue::object();
    object["result"] = std::string(ipc_result_word(response));
    std::visit(
        [&object](const auto& answer) {
            if constexpr (requires { answer.payload; }) {
                object["payload"] = encode_payload(answer.payload);
            }
        },
        response);
    auto text = json::write_compact(object);
    if (!text) return std::unexpected(VaultError::serialization(text.error().message));
    return std::move(*text);
}

} // namespace corvanthel::account_service
