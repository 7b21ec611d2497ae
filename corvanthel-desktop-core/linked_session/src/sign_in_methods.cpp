/*
 * Fetches the account's sign-in methods and accepts the answer only as a whole. The JSON is
 * decoded through field tables and then checked by value; one bad method rejects the complete list
 * and is not just dropped. Decoding errors keep the reader's message, broken value rules give a
 * plain contract error, and errors from the client pass through unchanged.
 */
#include "corvanthel/linked_session/sign_in_methods.hpp"

#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <set>

namespace corvanthel {

namespace {

constexpr std::size_t max_methods = 16;

const json::Record<DesktopSignInMethod>& method_record() {
    using M = DesktopSignInMethod;
    static const auto record = json::Record<M>("DesktopSignInMethod")
                                   .field("id", &M::id)
                                   .field("label", &M::label)
                                   .field("state", &M::state);
    return record;
}

const json::Record<DesktopDeviceAccessMethod>& device_access_record() {
    using D = DesktopDeviceAccessMethod;
    static const auto record = json::Record<D>("DesktopDeviceAccessMethod")
                                   .field("label", &D::label)
                                   .field("state", &D::state);
    return record;
}

} // namespace

json::DecodeResult decode_json(const json::Value& value, DesktopSignInMethod& out) {
    return method_record().read_into(value, out);
}
json::DecodeResult decode_json(const json::Value& value, DesktopDeviceAccessMethod& out) {
    return device_access_record().read_into(value, out);
}
json::OrderedValue encode_json(const DesktopSignInMethod& method) {
    return method_record().write(method);
}
json::OrderedValue encode_json(const DesktopDeviceAccessMethod& access) {
    return device_access_record().write(access);
}

namespace {

const json::Record<DesktopSignInMethods>& methods_record() {
    using S = DesktopSignInMethods;
    static const auto record = json::Record<S>("DesktopSignInMethods")
                                   .field("contract", &S::contract)
                                   .field("methods", &S::methods)
                                   .field("deviceAccess", &S::device_access)
                                   .field("canManageInBrowser", &S::can_manage_in_browser);
    return record;
}

bool valid_methods(const DesktopSignInMethods& m) {
    // The limit is inclusive, so 16 methods pass and 17 fail. An empty list passes too.
    if (m.contract != sign_in_methods_contract || m.methods.size() > max_methods) {
        return false;
    }
    // Both texts are compared exactly, which makes the English label part of the contract: a
    // translated label or one in other case is refused.
    if (m.device_access.label != "This device" || m.device_access.state != "connected") {
        return false;
    }
    // Holds views into the ids of the methods, without copying them; this works because the
    // methods outlive the set and don't change during the loop.
    std::set<std::string_view> seen;
    for (const DesktopSignInMethod& method : m.methods) {
        if (!is_identifier(method.id)) {
            return false;
        }
        // The encoding is tested before the text is trimmed. Trimming serves only this test: a
        // label of white space alone is refused, while " Email " is accepted and keeps its spaces.
        if (!json::is_valid_utf8(method.label) || trim_unicode_white_space(method.label).empty()) {
            return false;
        }
        if (method.state != "connected" && method.state != "available") {
            return false;
        }
        // The second part of the insert result is false when the id is already there, so the ids
        // "a", "b", "a" fail at the third method.
        if (!seen.insert(method.id).second) {
            return false;
        }
    }
    return true;
}

} // namespace

std::expected<std::string, json::JsonError> DesktopSignInMethods::body() const {
    return json::write_compact(methods_record().write(*this));
}

std::expected<DesktopSignInMethods, DesktopCoreError>
parse_desktop_sign_in_methods(const json::Value& answer) {
    auto read = methods_record().read(answer);
    if (!read) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(read.error().message));
    }
    if (!valid_methods(*read)) {
        return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidRuntimeContract));
    }
    // The result to return has another error type than read, so the value has to be passed over;
    // without the move, the list would be copied.
    return std::move(*read);
}

std::expected<DesktopSignInMethods, DesktopCoreError>
desktop_sign_in_methods(const DesktopVidudovuAccountClient& client) {
    auto answer = client.send(AccountApiMethod::Get, sign_in_methods_path);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return parse_desktop_sign_in_methods(*answer);
}

} // namespace corvanthel
