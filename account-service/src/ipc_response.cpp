/*
 * Builds the JSON reply sent for an IpcResponse: a "result" member naming the alternative held,
 * plus a "payload" member when that alternative carries one. write_ipc_response drives the work,
 * taking the word from the alternative's position in the variant and the payload from the
 * encode_json overload for its type. Word table and variant must therefore stay in the same order.
 */
#include "corvanthel/account_service/ipc_response.hpp"

#include "corvanthel/account_service_wire/wire_requests.hpp"

#include <type_traits>

namespace corvanthel::account_service {

namespace {

static_assert(wire::answer_words.size() == std::variant_size_v<IpcResponse>);
// Pins the position of Updated alone; the order of the other alternatives has to be kept in step
// with the words by hand.
static_assert(
    std::is_same_v<
        std::variant_alternative_t<static_cast<std::size_t>(wire::Answer::Updated), IpcResponse>,
        answer::Updated>);

template <class T> json::OrderedValue encode_list(const std::vector<T>& items) {
    json::OrderedValue array = json::OrderedValue::array();
    for (const T& item : items) {
        array.push_back(encode_json(item));
    }
    return array;
}

template <class T> json::OrderedValue encode_payload(const T& payload) {
    return encode_json(payload);
}
template <class T> json::OrderedValue encode_payload(const std::vector<T>& payload) {
    return encode_list(payload);
}

} // namespace

json::OrderedValue encode_json(const ProtocolDescriptor& descriptor) {
    return account_service_protocol_record().write(descriptor);
}

// An empty id is left out rather than written as "", so a reader tells absence by the missing
// member.
json::OrderedValue encode_json(const BootstrapDispositionRecord& disposition) {
    json::OrderedValue object = json::OrderedValue::object();
    object["state"] = disposition.state;
    if (!disposition.device_account_id.empty()) {
        object["deviceAccountId"] = disposition.device_account_id;
    }
    if (!disposition.source_app_instance_id.empty()) {
        object["sourceAppInstanceId"] = disposition.source_app_instance_id;
    }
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
    return wire::answer_words[response.index()];
}

std::expected<std::string, VaultError> write_ipc_response(const IpcResponse& response) {
    json::OrderedValue object = json::OrderedValue::object();
    object["result"] = std::string(ipc_result_word(response));
    std::visit(
        [&object](const auto& answer) {
            // An alternative without a payload member compiles to nothing here, so its reply holds
            // "result" alone.
            if constexpr (requires { answer.payload; }) {
                object["payload"] = encode_payload(answer.payload);
            }
        },
        response);
    auto text = json::write_compact(object);
    if (!text) {
        return std::unexpected(VaultError::serialization(text.error().message));
    }
    return std::move(*text);
}

} // namespace corvanthel::account_service
