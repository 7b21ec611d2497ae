/*
 * Encodes an IpcResponse as the JSON text sent back to the caller. The index of the active
 * alternative picks the result word, and the alternative's payload, where it has one, is encoded
 * through the overloads here before the answer record writes everything into one string.
 */
#include "corvanthel/account_service/requests/ipc_response.hpp"

#include "corvanthel/account_service_wire/wire_requests.hpp"

#include <type_traits>

namespace corvanthel::account_service {

namespace {

// ipc_result_word indexes the word table with the variant's index, so both must have the same
// length or a lookup could run past the table.
static_assert(wire::answer_words.size() == std::variant_size_v<IpcResponse>);
// Equal lengths would not reveal a changed order, so the position of Updated is checked as well.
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
// Overload resolution prefers this more specialised form for vectors, so lists become arrays and
// other payloads go to encode_json directly.
template <class T> json::OrderedValue encode_payload(const std::vector<T>& payload) {
    return encode_list(payload);
}

} // namespace

json::OrderedValue encode_json(const ProtocolDescriptor& descriptor) {
    return account_service_protocol_record().write(descriptor);
}

json::OrderedValue encode_json(const VerifiedCaller& caller) {
    static const auto record = application_caller_table<VerifiedCaller>("VerifiedCaller");
    return record.write(caller);
}

std::string_view ipc_result_word(const IpcResponse& response) {
    return wire::answer_words[response.index()];
}

std::expected<std::string, VaultError> write_ipc_response(const IpcResponse& response) {
    AccountServiceAnswer answer{.result = std::string(ipc_result_word(response)), .payload = {}};
    std::visit(
        [&answer](const auto& kind) {
            // An alternative without a payload member compiles to nothing here and leaves
            // answer.payload at its initial value.
            if constexpr (requires { kind.payload; }) {
                answer.payload = encode_payload(kind.payload);
            }
        },
        response);
    // Written straight from the record, so the payload is not copied into a tree first.
    std::string text;
    json::TextWriter w([&text](std::string_view chunk) { text.append(chunk); });
    account_service_answer_record().write_to(w, answer);
    // finish() reports a failed write, so the text is returned only once it has succeeded.
    if (auto written = w.finish(); !written) {
        return std::unexpected(VaultError::serialization(written.error().message));
    }
    return text;
}

} // namespace corvanthel::account_service
