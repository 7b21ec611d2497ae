/*
 * Turns the text of one IPC message into an IpcRequest, or into a serialization VaultError. Two
 * shapes are accepted: an object with "operation" and an optional "payload", and an array of
 * exactly two elements. Both come down to a request kind index and a pointer to the payload, from
 * which read_payload builds the typed request. The helpers hand refusals up as plain text, and
 * decode_ipc_request wraps them in the error type.
 */
#include "corvanthel/account_service/requests/ipc_request.hpp"

namespace corvanthel::account_service {

namespace {

using Refusal = std::string;
using Decoded = std::expected<IpcRequest, Refusal>;

// Levels of arrays and objects, the envelope counted as the first.
constexpr std::size_t max_nesting = 127;

std::expected<std::size_t, Refusal> kind_from_word(const std::string& word) {
    if (auto kind = wire::request_kind(word)) {
        return *kind;
    }
    return std::unexpected("unknown operation " + json::describe(json::Value(word)));
}

// A kind word, or an object whose one member is the kind word with null.
std::expected<std::size_t, Refusal> read_kind(const json::OrderedValue& value) {
    // The spellings "x" and {"x": null} lead to the same lookup.
    if (value.is_string()) {
        return kind_from_word(value.get_ref<const std::string&>());
    }
    if (value.is_object()) {
        // The size test comes before begin() is read, so an empty object is refused instead of
        // dereferencing the end.
        if (value.size() != 1) {
            return std::unexpected(Refusal{"operation object needs one member"});
        }
        auto it = value.begin();
        if (!it.value().is_null()) {
            return std::unexpected(Refusal{"operation object member must be null"});
        }
        return kind_from_word(it.key());
    }
    return std::unexpected("invalid operation " + json::describe(json::to_value(value)));
}

// `payload` is null when the message has none.
Decoded read_payload(std::size_t kind, const json::OrderedValue* payload) {
    // The parse has already refused repeated members, so member order no longer matters.
    const json::Value value = payload != nullptr ? json::to_value(*payload) : json::Value();
    // An absent payload is passed as a null pointer and an explicit null as a pointer to a null
    // value, so the record reader can tell the two apart.
    auto request = wire::read_request<IpcRecords>(kind, payload != nullptr ? &value : nullptr);
    if (!request) {
        return std::unexpected(std::move(request.error().message));
    }
    return std::move(*request);
}

Decoded read_envelope(const json::OrderedValue& envelope) {
    if (envelope.empty()) {
        return std::unexpected(Refusal{"operation is missing"});
    }
    // Both pointers look into the envelope, which the caller keeps alive. They are only collected
    // in the loop and used after it, so "payload" may stand before "operation".
    const json::OrderedValue* operation = nullptr;
    const json::OrderedValue* payload = nullptr;
    // Members in text order; the parse has already refused a repeated name.
    for (auto it = envelope.begin(); it != envelope.end(); ++it) {
        if (it.key() == "operation") {
            operation = &it.value();
        } else if (it.key() == "payload") {
            payload = &it.value();
        } else {
            return std::unexpected("unknown envelope member " +
                                   json::describe(json::Value(it.key())));
        }
    }
    if (operation == nullptr) {
        return std::unexpected(Refusal{"operation is missing"});
    }
    auto kind = read_kind(*operation);
    if (!kind) {
        return std::unexpected(kind.error());
    }
    return read_payload(*kind, payload);
}

Decoded read_positional(const json::OrderedValue& array) {
    // The second element is mandatory here. ["x", null] therefore reaches read_payload with a
    // payload that is null, while {"operation": "x"} reaches it with no payload.
    if (array.size() != 2) {
        return std::unexpected("positional request needs 2 elements, found " +
                               std::to_string(array.size()));
    }
    // Only the bare word counts in this shape; the object spelling that read_kind accepts is
    // refused.
    if (!array[0].is_string()) {
        return std::unexpected(Refusal{"positional operation must be a string"});
    }
    auto kind = kind_from_word(array[0].get_ref<const std::string&>());
    if (!kind) {
        return std::unexpected(kind.error());
    }
    return read_payload(*kind, &array[1]);
}

} // namespace

std::expected<IpcRequest, VaultError> decode_ipc_request(std::string_view message) {
    // The parser would skip a byte-order mark; the protocol does not allow one.
    if (message.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(VaultError::serialization("byte-order mark before the request"));
    }
    // Refusing duplicates here is what lets read_envelope take each member as it comes and
    // read_payload give up member order.
    auto document = json::parse_ordered(
        message, {.duplicates = json::Duplicates::Refuse, .max_depth = max_nesting});
    if (!document) {
        return std::unexpected(VaultError::serialization(document.error().message));
    }
    Decoded decoded =
        document->is_object() ? read_envelope(*document)
        : document->is_array()
            ? read_positional(*document)
            : Decoded(std::unexpected(Refusal{"request must be an object or an array"}));
    if (!decoded) {
        return std::unexpected(VaultError::serialization(std::move(decoded.error())));
    }
    return std::move(*decoded);
}

} // namespace corvanthel::account_service
