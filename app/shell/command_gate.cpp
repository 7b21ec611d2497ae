#include "shell/command_gate.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "shell/main_window.hpp"

namespace corvanthel::app {

namespace {

constexpr std::string_view gate_listen_command = "plugin:event|listen";

} // namespace

bool same_invocation_key(std::string_view presented, std::string_view own) {
    auto bytes = [](std::string_view text) {
        return crypto::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    return presented.size() == own.size() &&
           crypto::constant_time_equal(bytes(presented), bytes(own));
}

std::expected<void, std::string_view> admit_call(std::optional<std::string_view> origin,
                                                 std::optional<std::string_view> key,
                                                 std::string_view own_origin,
                                                 std::string_view own_key) {
    if (!origin || *origin != own_origin) {
        return std::unexpected(foreign_origin);
    }
    if (!key || own_key.empty() || !same_invocation_key(*key, own_key)) {
        return std::unexpected(missing_key);
    }
    return {};
}

CallSource page_source() {
    return CallSource{std::string(main_window_settings.label), true, std::string(page_origin)};
}

CommandGate::CommandGate(const PermissionAuthority& permissions, Dispatcher& dispatcher)
    : permissions_(permissions), dispatcher_(dispatcher) {}

void CommandGate::call(std::string command, json::Value args, const CallSource& source,
                       GateReply reply) {
    auto route = permissions_.admit(command, source);
    if (!route) {
        reply(std::unexpected(route.error()));
        return;
    }
    if (*route == CallRoute::WindowService) {
        reply(command == gate_listen_command ? json::Value(next_listener_++)
                                             : json::Value(nullptr));
        return;
    }
    const std::string name = command;
    CommandCall dispatched{
        .name = std::move(command),
        .payload = std::move(args),
        .window = CallingWindow{source.window_label},
        .reply = reply,
    };
    if (!dispatcher_.dispatch(std::move(dispatched))) {
        reply(std::unexpected(unknown_command_text(name)));
    }
}

} // namespace corvanthel::app
