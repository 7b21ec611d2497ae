/*
 * Turns a page's call into one answer. read_bridge_call and admit_call stand before the gate: one
 * parses the JSON text, the other checks a request's origin and key. CommandGate::call then asks
 * the permission authority for a route and either answers from this file or passes the call to the
 * dispatcher. The reply is wrapped for logging and reporting before the route is known, so
 * refusals, window services and commands all answer through the same chain. The stream and the
 * sink are read without a lock, so they must be set before calls begin.
 */
#include "shell/command_gate.hpp"

#include <atomic>
#include <memory>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "shell/app_context_config.hpp"
#include "shell/main_window.hpp"

namespace corvanthel::app {

namespace {

constexpr std::string_view gate_listen_command = "plugin:event|listen";

// Granted services this window answers without a handler of its own: the
// compiled-in names, and events whose only listeners live in the page itself.
std::optional<json::Value> fixed_service_answer(std::string_view command) {
    if (command == "plugin:app|name") {
        return json::Value(std::string(product_name));
    }
    if (command == "plugin:app|version") {
        return json::Value(std::string(product_version));
    }
    if (command == "plugin:app|identifier") {
        return json::Value(std::string(bundle_identifier));
    }
    if (command == "plugin:event|unlisten" || command == "plugin:event|emit" ||
        command == "plugin:event|emit_to") {
        return json::Value(nullptr);
    }
    return std::nullopt;
}

} // namespace

// The lengths are compared openly; only texts of equal length go on to the constant-time
// comparison.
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
    // An absent origin is refused like a foreign one, and before the key is looked at, so a
    // foreign request learns nothing about its key.
    if (!origin || *origin != own_origin) {
        return std::unexpected(foreign_origin);
    }
    // The test for an empty own key matters: without it, an empty presented key would equal an
    // unset own key and be admitted.
    if (!key || own_key.empty() || !same_invocation_key(*key, own_key)) {
        return std::unexpected(missing_key);
    }
    return {};
}

std::optional<BridgeCall> read_bridge_call(std::string_view text) {
    // Read in the secret mode: the call may carry a passphrase or a key, and the
    // library's own reader would free pieces of it unwiped.
    auto parsed = json::parse_secret(text);
    if (!parsed) {
        return std::nullopt;
    }
    json::Value& message = **parsed;
    // Stays empty unless the message is an object with a string command. A key or arguments of the
    // wrong type are ignored rather than refused: {"command":"x","args":[1]} gives the command x
    // with an empty object and no key.
    std::optional<BridgeCall> call;
    if (message.is_object()) {
        auto command = message.find("command");
        if (command != message.end() && command->is_string()) {
            call.emplace();
            call->command = command->get<std::string>();
            if (auto key = message.find("key"); key != message.end() && key->is_string()) {
                call->key = key->get<std::string>();
            }
            if (auto args = message.find("args"); args != message.end() && args->is_object()) {
                call->args = std::move(*args);
            }
        }
    }
    return call;
}

CallSource page_source() {
    return CallSource{std::string(main_window_settings.label), true, std::string(page_origin)};
}

// Both are kept by reference, so they must outlive the gate.
CommandGate::CommandGate(const PermissionAuthority& permissions, Dispatcher& dispatcher)
    : permissions_(permissions), dispatcher_(dispatcher) {}

void CommandGate::log_failures_to(std::FILE* stream) {
    failures_ = stream;
}

void CommandGate::report_to(std::function<void(const json::Value&)> sink) {
    sink_ = std::move(sink);
}

void CommandGate::call(std::string command, json::Value args, const CallSource& source,
                       GateReply reply) {
    // Set by the dispatcher just before it answers, on the answering thread.
    auto failure_is_state = std::make_shared<std::atomic<bool>>(false);
    // This wrapper goes on first and the sink's goes around it, so an answer reaches the sink,
    // then the log, then the caller's reply. Each wrapper holds its own copies, since the answer
    // may come after call has returned.
    if (failures_ != nullptr) {
        reply = [stream = failures_, command, failure_is_state,
                 answer = std::move(reply)](const CommandOutcome& o) {
            if (!o && !failure_is_state->load()) {
                // A failure's text may be a remote party's; it gets one line and
                // never steers the terminal.
                const std::string line = "Corvanthel command " + printable_line(command) +
                                         " failed: " + printable_line(o.error()) + "\n";
                std::fputs(line.c_str(), stream);
                std::fflush(stream);
            }
            answer(o);
        };
    }
    if (sink_) {
        // Reported before admission, so a refused call shows up as well.
        sink_(json::Value{{"call", command}});
        reply = [sink = sink_, command, answer = std::move(reply)](const CommandOutcome& outcome) {
            sink(outcome ? json::Value{{"answered", command}, {"kind", outcome->type_name()}}
                         : json::Value{{"answered", command}, {"error", outcome.error()}});
            answer(outcome);
        };
    }
    auto route = permissions_.admit(command, source);
    if (!route) {
        // A call that stops here never reaches a command that would read its arguments, so they
        // are wiped before the answer.
        json::wipe(args);
        reply(std::unexpected(route.error()));
        return;
    }
    if (*route == CallRoute::WindowService) {
        json::wipe(args);
        if (command == gate_listen_command) {
            // The atomic counter starts at 1 and steps with each listen call, so concurrent calls
            // still get different numbers.
            reply(json::Value(next_listener_++));
        } else if (auto fixed = fixed_service_answer(command)) {
            reply(std::move(*fixed));
        } else {
            // Granted, but this window keeps no state for it: say so rather than answer null.
            reply(std::unexpected(command + " has no handler in this window"));
        }
        return;
    }
    // The name is copied because the next statement moves the command away, and the refusal of an
    // unknown command still needs it. The reply is copied into the call for the same reason: when
    // dispatch returns false, it is answered from here.
    const std::string name = command;
    CommandCall dispatched{
        .name = std::move(command),
        .payload = std::move(args),
        .window = CallingWindow{source.window_label},
        .reply = reply,
        .failure_is_state = [failure_is_state] { failure_is_state->store(true); },
    };
    if (!dispatcher_.dispatch(std::move(dispatched))) {
        reply(std::unexpected(unknown_command_text(name)));
    }
}

} // namespace corvanthel::app
